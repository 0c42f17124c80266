#pragma once
// One running instance per user session: an exclusive, non-blocking flock
// on a lock file in the user's runtime folder. The lock goes with the file
// descriptor, so it is released however the process ends; the file itself
// is never unlinked (unlinking would let a third instance lock a new file
// while the second still holds the old one).
#include "cirrolux/common/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::app {

inline constexpr std::string_view kInstanceName = "com.vortan.cirrolux-server";

// The lock file of `name`, placed by the user id alone, so that no
// environment lets a second instance of the same user start:
// `<run_user_root>/<uid>/<name>.lock` when that folder is a real folder owned
// by the user and closed to everybody else; else the same file in a folder
// of the user's own under `tmp_root`, created 0700 when missing and refused
// when it is not a real folder owned by the user and closed to others.
Result<std::filesystem::path, std::string> instance_lock_path(std::string_view name,
                                                              const std::filesystem::path& run_user_root = "/run/user",
                                                              const std::filesystem::path& tmp_root = "/tmp");

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  // Opens (creating) and locks `path`. Nothing when another process (or
  // another open of the file) holds the lock; an error text when the file
  // cannot be opened or locked.
  static Result<std::optional<InstanceLock>, std::string> acquire(const std::filesystem::path& path);

  // Closes the descriptor, which drops the lock.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace cirrolux::app
