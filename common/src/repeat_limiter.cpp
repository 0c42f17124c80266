/*
 * Throttles a repeated event: the first `first_` calls pass freely, then at most one per interval,
 * and each passing call returns how many were held back since, which more_since_last turns into a
 * suffix.
 */
#include "cirrolux/common/repeat_limiter.hpp"

#include <fmt/format.h>

namespace cirrolux::log {

std::optional<std::uint64_t> RepeatLimiter::admit(Clock::time_point now) {
  if (passed_ >= first_ && passed_ > 0 && now - last_passed_ < interval_) {
    ++left_out_;
    return std::nullopt;
  }
  ++passed_;
  last_passed_ = now;
  const std::uint64_t left_out = left_out_;
  left_out_ = 0;
  return left_out;
}

std::string more_since_last(std::uint64_t left_out) {
  if (left_out == 0) return {};
  return fmt::format(" ({} more since the last)", left_out);
}

}  // namespace cirrolux::log
