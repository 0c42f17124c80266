/*
 * Finds a lock-file path in a folder only the current user controls, then holds an exclusive flock
 * on it. The path is under run_user_root/uid when that folder is private; otherwise it is under
 * tmp_root/name-uid, created with mode 0700 and checked. InstanceLock owns the descriptor: move
 * assignment hands it over, and release closes it once.
 */
#include "single_instance.hpp"

#include "cirrolux/common/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace cirrolux::app {

namespace {

using text::os_error_text;

}  // namespace

Result<std::filesystem::path, std::string> instance_lock_path(std::string_view name,
                                                              const std::filesystem::path& run_user_root,
                                                              const std::filesystem::path& tmp_root) {
  // Example: name "srv" and uid 1000 give the file srv.lock, and the fallback folder srv-1000.
  const std::string file = fmt::format("{}.lock", name);
  const uid_t uid = ::geteuid();
  // Folders anybody could have made first: only one that is really ours,
  // not a link and closed to others, may hold the lock.
  auto private_to_us = [uid](const struct stat& st) {
    // Mode 0700 passes, while 0755 fails because a group or other bit is set.
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
  };

  const std::filesystem::path run_dir = run_user_root / std::to_string(uid);
  struct stat st {};
  // lstat does not follow links, so a symlink fails S_ISDIR and the fallback folder is used.
  if (::lstat(run_dir.c_str(), &st) == 0 && private_to_us(st)) return run_dir / file;

  const std::filesystem::path dir = tmp_root / fmt::format("{}-{}", name, uid);
  // An existing folder (EEXIST) is accepted here, but it must pass the same checks below as a new
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Err(fmt::format("could not create {}: {}", dir.string(), os_error_text(errno)));
  }
  if (::lstat(dir.c_str(), &st) != 0)
    return Err(fmt::format("could not inspect {}: {}", dir.string(), os_error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != uid) return Err(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0)
    return Err(fmt::format("{} is open to other users (mode {:o})", dir.string(), st.st_mode & 0777));
  return dir / file;
}

// The current lock is released before taking the other's fd; the self-check stops it from closing
// its own descriptor.
InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<std::optional<InstanceLock>, std::string> InstanceLock::acquire(const std::filesystem::path& path) {
  // Close-on-exec: a browser started from the window must not inherit the
  // lock and keep the next start of the program out.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(fmt::format("could not open {}: {}", path.string(), os_error_text(errno)));
  for (;;) {
    // EINTR retries the flock; EWOULDBLOCK means another holder, reported as an empty optional
    // rather than an error. The fd is closed on every path that fails.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(fd));
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<InstanceLock>{};
    return Err(fmt::format("could not lock {}: {}", path.string(), os_error_text(err)));
  }
}

// fd_ is set to -1, so a second release does nothing.
void InstanceLock::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace cirrolux::app
