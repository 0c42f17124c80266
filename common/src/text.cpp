/*
 * Small text helpers: ASCII-only case folding and comparison, trimming, an OS error message with
 * its code, and a duration written in its largest whole unit, with trailing zeros of the fraction
 * cut.
 */
#include "cirrolux/common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace cirrolux::text {

namespace {
// Only ASCII letters fold; other bytes, including UTF-8 ones, compare as they are.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s, std::string_view spaces) {
  auto first = s.find_first_not_of(spaces);
  // Input made only of spaces gives an empty view at the end of s.
  if (first == std::string_view::npos) return s.substr(s.size());
  return s.substr(first, s.find_last_not_of(spaces) - first + 1);
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }

std::string duration_text(std::chrono::nanoseconds d) {
  // Negative durations print as 0ns.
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
    // 1'500'000 ns picks ms: "1", and frac 500000 padded to six digits, trimmed to "5", gives
    // "1.5ms".
    std::string digits = fmt::format("{:0{}}", frac, unit == 1'000'000'000 ? 9 : unit == 1'000'000 ? 6 : 3);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + suffix;
}

}  // namespace cirrolux::text
