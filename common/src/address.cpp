/*
 * Splits host:port text, reads a decimal port and writes an address with its port as text,
 * bracketing IPv6 so its colons stay apart from the port's.
 */
#include "cirrolux/common/address.hpp"

#include <fmt/core.h>

namespace cirrolux::address {

// A leading '[' marks a bracketed host, e.g. "[::1]:80" gives host "::1" and port "80"; nothing
// after ']' leaves the port unset.
Result<HostPort, SplitError> split_host_port(std::string_view text) {
  HostPort hp;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return Err{SplitError::Unterminated};
    hp.host = text.substr(1, close - 1);
    hp.bracketed = true;
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Err{SplitError::AfterBracket};
      hp.port = rest.substr(1);
    }
    return hp;
  }
  // The last colon splits: "a:b:80" gives host "a:b"; with no colon, substr(0, npos) keeps the
  // whole text as host.
  auto colon = text.rfind(':');
  hp.host = text.substr(0, colon);
  if (colon != std::string_view::npos) hp.port = text.substr(colon + 1);
  return hp;
}

std::optional<std::uint16_t> parse_port(std::string_view digits, std::size_t max_digits) {
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so "65536" is refused before p can overflow.
    if (p > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(p);
}

std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

}  // namespace cirrolux::address
