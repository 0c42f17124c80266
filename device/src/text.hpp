#pragma once
// Text forms shared by the device link's log lines and debug forms.
#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

namespace cirrolux::device {

// A 32-bit float as the log lines print it ("1013.25", "NaN", "inf").
std::string float_text(float v);
// A duration with its unit, e.g. "1s", "1.5s", "250ms".
std::string duration_text(std::chrono::nanoseconds d);
// An I/O error's text; the end of the stream is "early eof".
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace cirrolux::device
