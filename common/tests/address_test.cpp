/*
 * Table-driven checks of the address helpers split_host_port, parse_port and endpoint_text, and of
 * the text helpers iequals, trim and duration_text. Each row pairs an input with the exact result
 * expected, and SCOPED_TRACE or a streamed message labels any failure with that input.
 */
#include "cirrolux/common/address.hpp"
#include "cirrolux/common/text.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace cirrolux::address {
namespace {

using boost::asio::ip::make_address;

struct SplitCase {
  std::string_view text;
  bool ok;
  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed;
};

TEST(Address, SplitsHostAndPort) {
  // Each row gives the input, ok, host, port, and whether the host was bracketed. The port is
  // nullopt when no colon follows the host and empty when a colon ends the text. Without brackets
  // the split is at the last colon, so "::1:80" yields host "::1" and port "80".
  const SplitCase cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80", false},
      {"localhost", true, "localhost", std::nullopt, false},
      {"host:", true, "host", "", false},
      {":80", true, "", "80", false},
      {"", true, "", std::nullopt, false},
      {"a:b:80", true, "a:b", "80", false},  // the last colon starts the port
      {"::1:80", true, "::1", "80", false},
      {"[::1]:80", true, "::1", "80", true},
      {"[::1]", true, "::1", std::nullopt, true},
      {"[::1]:", true, "::1", "", true},
      {"[]:80", true, "", "80", true},
      {"[127.0.0.1]:80", true, "127.0.0.1", "80", true},
  };
  // Every row expects ok, and ASSERT_EQ ends the test before a failed split could be dereferenced
  // below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = split_host_port(c.text);
    ASSERT_EQ(hp.ok(), c.ok);
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
    EXPECT_EQ(hp->bracketed, c.bracketed);
  }
}

TEST(Address, BracketsMustCloseAndBeFollowedByAPort) {
  auto open = split_host_port("[::1");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), SplitError::Unterminated);
  // A closing bracket may be followed only by the end of the text or a colon. A digit, another
  // character or a second bracket each give AfterBracket.
  for (std::string_view text : {"[::1]80", "[::1]x:80", "[::1]]"}) {
    auto after = split_host_port(text);
    ASSERT_FALSE(after) << text;
    EXPECT_EQ(after.error(), SplitError::AfterBracket) << text;
  }
}

TEST(Address, PortsAreDecimalUpTo65535WithinTheDigitLimit) {
  struct Case {
    std::string_view digits;
    std::size_t max_digits;
    std::optional<std::uint16_t> port;
  };
  // max_digits counts every digit, leading zeros included, so "000080" (six digits) fails a limit
  // of 5 while "00080" passes. kAnyDigits removes the limit and leaves the 65535 bound and the
  // all-digits rule, which refuse signs, spaces and letters.
  const Case cases[] = {
      {"0", kAnyDigits, 0},
      {"80", kAnyDigits, 80},
      {"65535", kAnyDigits, 65535},
      {"65536", kAnyDigits, {}},
      {"99999999999999999999", kAnyDigits, {}},
      {"", kAnyDigits, {}},
      {"+80", kAnyDigits, {}},
      {"-1", kAnyDigits, {}},
      {" 80", kAnyDigits, {}},
      {"8o", kAnyDigits, {}},
      {"000080", kAnyDigits, 80},
      {"000080", 5, {}},  // leading zeros count against the limit
      {"00080", 5, 80},
      {"65535", 5, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.digits, c.max_digits), c.port) << c.digits;
}

TEST(Address, EndpointTextBracketsIpv6Only) {
  // Only IPv6 addresses get brackets, whether address and port come apart or as a tcp endpoint.
  EXPECT_EQ(endpoint_text(make_address("127.0.0.1"), 8080), "127.0.0.1:8080");
  EXPECT_EQ(endpoint_text(make_address("::1"), 0), "[::1]:0");
  EXPECT_EQ(endpoint_text(boost::asio::ip::tcp::endpoint(make_address("fe80::1"), 49152)), "[fe80::1]:49152");
}

TEST(Text, IequalsFoldsAsciiLettersOnly) {
  EXPECT_TRUE(text::iequals("HTTP://", "http://"));
  EXPECT_TRUE(text::iequals("", ""));
  EXPECT_FALSE(text::iequals("http", "https"));
  EXPECT_FALSE(text::iequals("[", "{"));        // 0x5B and 0x7B differ by the case bit, and are no letters
  EXPECT_FALSE(text::iequals("\xC9", "\xE9"));  // nor are bytes beyond ASCII
}

TEST(Text, TrimTakesTheGivenSpacesFromBothEnds) {
  EXPECT_EQ(text::trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(text::trim(" \t\r\n"), "");
  EXPECT_EQ(text::trim(""), "");
  // With a custom set of spaces only those characters are removed, so the leading \r and the
  // trailing \n stay.
  EXPECT_EQ(text::trim("\r a \n", " \t"), "\r a \n");
}

TEST(Text, DurationsCarryTheirUnit) {
  using namespace std::chrono_literals;
  // Whole seconds drop the fraction (5000 ms gives "5s"), 1500 ms gives "1.5s", and an hour stays
  // in seconds as "3600s". Under a second the value is shown in ms, µs or ns, as these cases show.
  EXPECT_EQ(text::duration_text(5000ms), "5s");
  EXPECT_EQ(text::duration_text(1500ms), "1.5s");
  EXPECT_EQ(text::duration_text(100ms), "100ms");
  EXPECT_EQ(text::duration_text(10us), "10µs");
  EXPECT_EQ(text::duration_text(7ns), "7ns");
  EXPECT_EQ(text::duration_text(1h), "3600s");
}

}  // namespace
}  // namespace cirrolux::address
