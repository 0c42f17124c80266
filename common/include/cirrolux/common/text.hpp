#pragma once
// Small text helpers shared by the parsers and log lines of every unit.
#include <chrono>
#include <string>
#include <string_view>

namespace cirrolux::text {

// ASCII letters compared without case; every other byte as it is.
bool iequals(std::string_view a, std::string_view b);

// `s` without the leading and trailing bytes found in `spaces`.
std::string_view trim(std::string_view s, std::string_view spaces = " \t\r\n");

// A system error as every error text of the program shows it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// A duration with its unit, e.g. "1s", "1.5s", "250ms", "10µs", "7ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace cirrolux::text
