/*
 * Raises the soft open-file limit to the hard limit. When the hard limit is unlimited, it uses the
 * kernel's nr_open value instead, and it reports the value before and after.
 */
#include "open_file_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace cirrolux::app {
namespace {

// An unlimited hard limit is refused as a soft limit: the cap is nr_open.
rlim_t per_process_cap(rlim_t hard) {
  if (hard != RLIM_INFINITY) return hard;
  std::ifstream f("/proc/sys/fs/nr_open");
  unsigned long long cap = 0;
  // An unreadable or zero nr_open falls back to the hard limit itself.
  if (f >> cap && cap > 0) return static_cast<rlim_t>(cap);
  return hard;
}

}  // namespace

Result<OpenFileLimit, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Err(std::string(std::strerror(errno)));
  // Both fields start at the current limit; now changes only after setrlimit succeeds.
  OpenFileLimit out{limit.rlim_cur, limit.rlim_cur};
  const rlim_t target = per_process_cap(limit.rlim_max);
  // An unlimited or already sufficient soft limit is left alone, so before equals now.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return out;
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return Err(std::string(std::strerror(errno)));
  out.now = target;
  return out;
}

}  // namespace cirrolux::app
