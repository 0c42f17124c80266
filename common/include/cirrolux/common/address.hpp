#pragma once
// Host and port in text: the one splitter and port reader behind every
// address the program is given (listen addresses, URLs, the FSUIPC
// emulator), and the one text form of a socket address.
#include "cirrolux/common/result.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::address {

struct HostPort {
  std::string_view host;                 // brackets of "[...]" removed
  std::optional<std::string_view> port;  // empty optional: no colon at all
  bool bracketed = false;
};

enum class SplitError {
  Unterminated,  // "[" without its "]"
  AfterBracket,  // something other than ":port" after the "]"
};

// "host", "host:port", "[host]" or "[host]:port". Without brackets the last
// colon starts the port, so "a:b:80" is host "a:b", port "80".
Result<HostPort, SplitError> split_host_port(std::string_view text);

inline constexpr std::size_t kAnyDigits = static_cast<std::size_t>(-1);

// A port of decimal digits only, 0 to 65535, and at most `max_digits` of
// them (leading zeros count).
std::optional<std::uint16_t> parse_port(std::string_view digits, std::size_t max_digits = kAnyDigits);

// "1.2.3.4:80", "[::1]:80".
std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port);
template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
  return endpoint_text(ep.address(), ep.port());
}

}  // namespace cirrolux::address
