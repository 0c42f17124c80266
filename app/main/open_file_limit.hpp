#pragma once
// The open-file limit. The inherited soft limit is often 1024, far below the
// hard limit, and every device, viewer and idle peer holds a descriptor.
#include "cirrolux/common/result.hpp"

#include <cstdint>
#include <string>

namespace cirrolux::app {

struct OpenFileLimit {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
};

// Raises the soft limit to the hard limit (to the system's cap on open files
// per process when the hard limit is unlimited).
Result<OpenFileLimit, std::string> raise_open_file_limit();

}  // namespace cirrolux::app
