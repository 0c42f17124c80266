#include "files.hpp"

#include "cirrolux/common/utf8.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cirrolux::app::files {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that close gives.
  int close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Err<std::string> os_err(int err) { return Err{os_error_text(err)}; }

// The error that opening the existing regular file `path` for writing would
// give this process, or 0. The superuser passes every permission check, yet
// a file without any write bit (chmod a-w) is how a user pins it: that one
// is refused for everybody.
int write_refused(const fs::path& path, const struct stat& st) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return EACCES;
  return 0;
}

}  // namespace

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string, std::string> read_bytes(const fs::path& path) {
  // Non-blocking open: a FIFO in place of the file must not hang start-up.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return os_err(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_err(errno);
  if (S_ISDIR(st.st_mode)) return os_err(EISDIR);
  if (!S_ISREG(st.st_mode)) return Err{std::string("not a regular file")};
  auto too_large = [](std::uintmax_t size) {
    return Err{fmt::format("file is too large ({} bytes, at most {})", size, kMaxFileSize)};
  };
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) return too_large(static_cast<std::uintmax_t>(st.st_size));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (out.size() > kMaxFileSize) return too_large(out.size());
  }
  return out;
}

Result<std::string, std::string> read_text(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (bytes.ok() && !is_valid_utf8(*bytes)) return Err{std::string("stream did not contain valid UTF-8")};
  return bytes;
}

Status<std::string> create_dir_all(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_err(ec.value());
  return Ok{};
}

fs::path replaced_path(const fs::path& link_or_path) {
  std::error_code ec;
  if (fs::is_symlink(link_or_path, ec)) {
    fs::path target = fs::weakly_canonical(link_or_path, ec);
    if (!ec) return target;
  }
  return link_or_path;
}

Status<std::string> check_replaceable(const fs::path& link_or_path) {
  const fs::path path = replaced_path(link_or_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Ok{};
  if (int err = write_refused(path, st)) return os_err(err);
  return Ok{};
}

namespace {

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::string temporary_prefix(const fs::path& path) { return fmt::format(".{}.tmp-", path.filename().string()); }

}  // namespace

void remove_stale_temporaries(const fs::path& link_or_path) {
  const fs::path path = replaced_path(link_or_path);
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
  }
}

Status<std::string> write_atomically(const fs::path& link_or_path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const fs::path path = replaced_path(link_or_path);
  const fs::path dir = folder_of(path);
  fs::path tmp = dir / fmt::format("{}{}-{}", temporary_prefix(path), ::getpid(), counter++);

  struct stat old {};
  const bool replaces_file = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  if (replaces_file) {
    if (int err = write_refused(path, old)) return os_err(err);
  }

  // Mode 0666 less the umask, like any file the user's programs create.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (fd.get() < 0) return os_err(errno);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return os_err(err);
  };
  // The replacement keeps the permissions the user gave the old file.
  if (replaces_file && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.close()) return fail(err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable; the new content is in place already.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
  return Ok{};
}

}  // namespace cirrolux::app::files
