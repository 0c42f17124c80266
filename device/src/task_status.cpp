/*
 * Gives the debug text of each status kind; Error also shows its quoted message, and kinds outside
 * the enumerators print "Stopped".
 */
#include "cirrolux/device/task_status.hpp"

#include "cirrolux/common/log.hpp"

namespace cirrolux::device {

std::string TaskStatus::debug_string() const {
  switch (kind) {
    case Kind::Stopped:
      return "Stopped";
    case Kind::Starting:
      return "Starting";
    case Kind::Running:
      return "Running";
    case Kind::Stopping:
      return "Stopping";
    case Kind::Error:
      return "Error(" + log::debug_quote(error) + ")";
  }
  return "Stopped";
}

}  // namespace cirrolux::device
