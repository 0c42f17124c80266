#include "text.hpp"

#include "cirrolux/device/device.hpp"

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include <cmath>

namespace cirrolux::device {

std::string addr_text(const PeerAddr& a) {
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

std::string duration_text(std::chrono::nanoseconds d) {
  auto ns = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
  std::uint64_t unit;
  const char* suffix;
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    suffix = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    suffix = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    suffix = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  std::string out = fmt::format("{}", ns / unit);
  std::uint64_t frac = ns % unit;
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac, unit == 1'000'000'000 ? 9 : unit == 1'000'000 ? 6 : 3);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + suffix;
}

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "early eof";
  return ec.message();
}

}  // namespace cirrolux::device
