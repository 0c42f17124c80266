#pragma once
// Thins out a log line that a peer can make the program repeat without end:
// the first occurrences pass, then at most one per interval, which carries
// the count of those left out since the last one that passed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cirrolux::log {

// Not synchronised: each task keeps its own.
class RepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RepeatLimiter(std::size_t first, Clock::duration interval) : first_(first), interval_(interval) {}

  // One occurrence at `now`: empty when it is to be left out; otherwise the
  // number left out since the last one that passed.
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now());

 private:
  std::size_t first_;
  Clock::duration interval_;
  std::uint64_t passed_ = 0;
  std::uint64_t left_out_ = 0;
  Clock::time_point last_passed_{};
};

// " (N more since the last)" for N > 0, else nothing: appended to the line
// that passes a RepeatLimiter.
std::string more_since_last(std::uint64_t left_out);

}  // namespace cirrolux::log
