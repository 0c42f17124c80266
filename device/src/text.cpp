/*
 * Text forms for device log lines: peer endpoints through the shared address text, floats with
 * fixed names for NaN and infinities, and I/O errors with end of stream shown as "early eof".
 */
#include "text.hpp"

#include "cirrolux/common/address.hpp"
#include "cirrolux/device/device.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

#include <cmath>

namespace cirrolux::device {

std::string addr_text(const PeerAddr& a) { return address::endpoint_text(a); }

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{}", v);
}

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return "early eof";
  return ec.message();
}

}  // namespace cirrolux::device
