#pragma once
// Text forms shared by the device link's log lines and debug forms.
#include "cirrolux/common/text.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>

namespace cirrolux::device {

// A 32-bit float as the log lines print it ("1013.25", "NaN", "inf").
std::string float_text(float v);
using text::duration_text;
// An I/O error's text; the end of the stream is "early eof".
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace cirrolux::device
