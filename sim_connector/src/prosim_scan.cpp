#include "cirrolux/sim_connector/prosim_scan.hpp"

#include "cirrolux/common/io.hpp"
#include "cirrolux/common/log_text.hpp"
#include "cirrolux/common/text.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

extern char** environ;

namespace cirrolux::sim_connector {

namespace {

using LocalSocket = DefaultToken::as_default_on_t<asio::local::stream_protocol::socket>;
using Descriptor = DefaultToken::as_default_on_t<asio::posix::stream_descriptor>;

std::string helper_path(const ProsimScanOptions& o) {
  if (!o.helper.empty()) return o.helper;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::string(kProsimScanHelper);
  return (self.parent_path() / kProsimScanHelper).string();
}

// A started helper, killed and reaped when dropped before it was reaped.
class Helper {
 public:
  // Starts `path` with `io` as its standard input and output and nothing
  // else of the program's but its standard error. The error is an errno.
  static Result<Helper, int> start(const std::string& path, const ProsimScanLimits& limits, int io) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, io, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&files, io, STDOUT_FILENO);
    // Sockets, the instance lock and the log file are not all close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE may be ignored here
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string memory = std::to_string(limits.memory_bytes), cpu = std::to_string(limits.cpu_time.count());
    char* argv[] = {const_cast<char*>(path.c_str()), memory.data(), cpu.data(), nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, path.c_str(), &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (err != 0) return Err{err};
    // glibc 2.36 declares pidfd_open without C linkage for C++.
    Helper h(pid, static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (h.pidfd_ < 0) return Err{errno};
    return h;
  }

  Helper(Helper&& o) noexcept : pid_(std::exchange(o.pid_, -1)), pidfd_(std::exchange(o.pidfd_, -1)) {}
  Helper& operator=(Helper&&) = delete;
  ~Helper() {
    if (pid_ > 0) {
      kill();
      reap();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // A descriptor on `ex` that turns readable once the helper has ended.
  // Close-on-exec, as the pidfd is, so that no other child inherits it.
  Result<Descriptor, int> watch(const Executor& ex) const {
    int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Err{errno};
    Descriptor d(ex);
    boost::system::error_code ec;
    d.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return Err{ec.value()};
    }
    return d;
  }
  // Nothing once reaped: the pid may be another process's by then.
  void kill() const {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  // How it ended, once it has: the waitpid status.
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  Helper(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
};

// The content type goes on the head line.
std::string one_line(std::string s) {
  for (auto& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// The body's size and the content type, cut to what the helper reads.
std::string scan_head(std::size_t body_size, std::string content_type) {
  std::string head = fmt::format("{} {}", body_size, one_line(std::move(content_type)));
  head.resize(std::min(head.size(), kMaxProsimScanHead - 1));
  return head + '\n';
}

// Why a helper that gave no usable answer gave none.
std::string ending_text(int status, const std::string& path, const ProsimScanLimits& limits) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    if (sig == SIGXCPU)
      return fmt::format("page needs more than {} of processor time to scan", text::duration_text(limits.cpu_time));
    const char* what = sigdescr_np(sig);
    return fmt::format("page scan helper {} ended on signal {} ({})", path, sig, what ? what : "unknown");
  }
  return fmt::format("page scan helper {} exited with status {}", path, WEXITSTATUS(status));
}

}  // namespace

std::string prosim_scan_answer(const Result<ProsimPageScan, std::string>& scan) {
  if (!scan) return "not-scanned " + one_line(scan.error()) + "\n";
  if (!scan->found) return "none\n";
  std::string out = "found ";
  out.reserve(out.size() + scan->values.size() + 1);
  for (bool on : scan->values) out += on ? '1' : '0';
  return out + '\n';
}

std::optional<Result<ProsimPageScan, std::string>> read_prosim_scan_answer(std::string_view answer) {
  using Answer = Result<ProsimPageScan, std::string>;
  if (answer.empty() || answer.back() != '\n') return std::nullopt;
  answer.remove_suffix(1);
  if (answer.find('\n') != std::string_view::npos) return std::nullopt;
  if (answer == "none") return Answer(ProsimPageScan{});
  constexpr std::string_view kNotScanned = "not-scanned ", kFound = "found ";
  if (answer.starts_with(kNotScanned) && answer.size() > kNotScanned.size())
    return Answer(Err{std::string(answer.substr(kNotScanned.size()))});
  if (!answer.starts_with(kFound)) return std::nullopt;
  ProsimPageScan scan;
  scan.found = true;
  for (char c : answer.substr(kFound.size())) {
    if (c != '0' && c != '1') return std::nullopt;
    scan.values.push_back(c == '1');
  }
  return Answer(std::move(scan));
}

Task<Result<ProsimPageScan, std::string>> scan_page_in_helper(std::string body, std::string content_type,
                                                             ProsimScanOptions options, CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  const ProsimScanLimits& limits = options.limits;
  const std::string path = helper_path(options);
  auto cannot_start = [&](int err) {
    return Err{fmt::format("cannot start the page scan helper {}: {}", path, text::os_error_text(err))};
  };

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) co_return cannot_start(errno);
  LocalSocket sock(ex);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), pair[0], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    co_return cannot_start(ec.value());
  }
  auto started = Helper::start(path, limits, pair[1]);
  ::close(pair[1]);
  if (!started) co_return cannot_start(started.error());
  Helper helper = std::move(started).value();
  auto watched = helper.watch(ex);
  if (!watched) co_return cannot_start(watched.error());
  Descriptor ended = std::move(watched).value();

  // The page, then the answer until the helper closes its end, then its
  // end; all of it within the deadline and cut short by a stop.
  const std::string head = scan_head(body.size(), std::move(content_type));
  const std::size_t max_answer = body.size() + 1024;
  std::string answer;
  bool answered = false, exited = false, timed_out = false;
  {
    Deadline deadline(ex, token, limits.deadline);
    CancelScope scope(deadline.token(), sock, ended);
    const std::array<asio::const_buffer, 2> page{asio::buffer(head), asio::buffer(body)};
    auto write = scope.run(asio::async_write(sock, page));
    co_await std::move(write);
    std::string().swap(body);
    // A helper that stopped reading (a limit reached) may still answer.
    if (!scope.fired()) {
      sock.shutdown(asio::socket_base::shutdown_send, ec);
      auto read = scope.run(asio::async_read(sock, asio::dynamic_buffer(answer, max_answer)));
      auto got = co_await std::move(read);
      // A helper that answered before it had read the whole page closed
      // with data unread, which the socket reports after the answer as a
      // reset instead of an end.
      const auto read_end = got ? std::get<0>(*got) : boost::system::error_code();
      answered = read_end == asio::error::eof || read_end == asio::error::connection_reset;
    }
    if (!scope.fired()) {
      auto wait = scope.run(ended.async_wait(asio::posix::descriptor_base::wait_read));
      auto waited = co_await std::move(wait);
      exited = waited && !std::get<0>(*waited);
    }
    timed_out = deadline.expired();
  }
  if (!exited) {
    // The watch above may be closed by now; the reap blocks only without one.
    helper.kill();
    auto killed = helper.watch(ex);
    if (killed) {
      auto wait = killed->async_wait(asio::posix::descriptor_base::wait_read);
      co_await std::move(wait);
    }
  }
  const int status = helper.reap();

  if (token.is_cancelled()) co_return Err{std::string("page scan stopped")};
  if (!exited && timed_out)
    co_return Err{fmt::format("page scan took longer than {}", text::duration_text(limits.deadline))};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return Err{ending_text(status, path, limits)};
  auto read = answered ? read_prosim_scan_answer(answer) : std::nullopt;
  if (!read) co_return Err{fmt::format("page scan helper {} answered something malformed: '{}'", path,
                                       log::peer_text(answer))};
  co_return std::move(*read);
}

}  // namespace cirrolux::sim_connector
