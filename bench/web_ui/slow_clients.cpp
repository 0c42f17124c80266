// What many slow clients cost a normal one: the latency of GET / (a fresh
// connection each time) alone, then beside clients that send a request head
// one header line a second and never end it; and when the server cuts those
// off. Everything on loopback, with the server's real time limits.
// Usage: [THREADS=n] slow_clients [slow clients=500] [seconds with them=13]
#include "cirrolux/common/log_dispatch.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/web_ui/web_ui.hpp"
#include "loopback_hub.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace cirrolux;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One GET / on a fresh connection: milliseconds until the whole answer is in,
// or a negative value when it failed.
double timed_get(int port) {
  // The clock starts before connecting, so the connect is part of the latency.
  const auto t0 = Clock::now();
  int fd = tools::connect_loopback(port);
  if (fd < 0) return -1;
  // "Connection: close" makes the server end the stream, so recv returns 0 once the whole answer
  // is in.
  const char req[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
    ::close(fd);
    return -1;
  }
  // With a 5 s receive timeout, a stalled answer ends the loop with recv returning -1 instead of
  // hanging the series.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // An answer under 17,000 bytes, whether cut short or an error reply, counts as failed.
  if (total < 17000) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
  std::size_t count = 0;
};

// Negative samples are counted as failures and dropped, and the rest sorted; with 150 samples p50
// is ms[75] and p99 is ms[148], and with 50 samples p99 is ms[49], the maximum.
Figures figures(std::vector<double> ms) {
  Figures f;
  for (double v : ms) f.failed += v < 0;
  std::erase_if(ms, [](double v) { return v < 0; });
  f.count = ms.size();
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

struct Sample {
  double at_s;  // since the series began
  double ms;
};

// GETs every 20 ms until `stop`.
std::vector<Sample> get_series(int port, const std::atomic<bool>& stop) {
  // GETs run one after another, so the period is 20 ms plus each GET's own time.
  std::vector<Sample> out;
  const auto t0 = Clock::now();
  while (!stop) {
    const double at = std::chrono::duration<double>(Clock::now() - t0).count();
    out.push_back({at, timed_get(port)});
    std::this_thread::sleep_for(20ms);
  }
  return out;
}

// Keeps samples taken in [from_s, to_s).
Figures figures(const std::vector<Sample>& samples, double from_s, double to_s) {
  std::vector<double> ms;
  for (const auto& s : samples)
    if (s.at_s >= from_s && s.at_s < to_s) ms.push_back(s.ms);
  return figures(std::move(ms));
}

}  // namespace

int main(int argc, char** argv) {
  const int slow_count = argc > 1 ? std::atoi(argv[1]) : 500;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 13;
  // Raises the soft descriptor limit to the hard one, because each slow client holds a socket for
  // the whole run.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  // THREADS sets the runtime's worker threads (default: logical processors).
  const char* threads = std::getenv("THREADS");
  Runtime rt(threads ? static_cast<unsigned>(std::atoi(threads)) : Runtime::default_threads());
  trace::AppTracer tracer;
  // Only warnings and errors are logged, so logging stays out of the latency.
  log::set_global(std::make_shared<log::Dispatcher>(log::Filter::parse("warn"),
                                                    std::vector<std::shared_ptr<log::Layer>>{tracer.layer()}));
  std::string config;
  CancellationToken shutdown;
  // Yields the port, or nothing when serving fails; `config` receives a directory that is removed
  // at the end.
  auto served = tools::serve_loopback_dashboard(rt.executor(), tracer, shutdown.child(), "cirrolux-slow", config);
  if (!served) return 1;
  const int port = *served;

  std::printf(
      "GET / on a fresh connection every 20 ms; %d slow clients connected at once, one header line a second "
      "each, %u worker threads\n",
      slow_count, rt.threads());
  // Baseline: three seconds of GETs with no slow client connected.
  std::atomic<bool> stop{false};
  auto alone_f = std::async(std::launch::async, [&] { return get_series(port, stop); });
  std::this_thread::sleep_for(3s);
  stop = true;
  const auto alone = figures(alone_f.get(), 0, 1e9);

  struct Slow {
    int fd;
    Clock::time_point first_byte;
    std::optional<Clock::time_point> closed;
  };
  std::vector<Slow> slow;
  // Each client sends only the request line, never the blank line that ends the head, and is then
  // made non-blocking so the polling loop below never waits on one socket.
  for (int i = 0; i < slow_count; ++i) {
    int fd = tools::connect_loopback(port);
    if (fd < 0) {
      std::fprintf(stderr, "slow client %d could not connect\n", i);
      return 1;
    }
    ::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // The cut-off time is measured from this first byte.
    slow.push_back({fd, Clock::now(), std::nullopt});
  }
  stop = false;
  auto beside_f = std::async(std::launch::async, [&] { return get_series(port, stop); });
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  auto next_line = Clock::now() + 1s;
  // Every 5 ms each open client is checked for being closed, and once a second each is sent one
  // more header line.
  while (Clock::now() < until) {
    const bool send_line = Clock::now() >= next_line;
    // Advancing from the planned time, not from now, keeps the lines one second apart on average
    // even when a pass runs late.
    if (send_line) next_line += 1s;
    for (auto& s : slow) {
      if (s.closed) continue;
      char c;
      // A one-byte non-blocking read: 0 means the server closed the connection, EAGAIN means it is
      // still open, and any other error also counts as closed.
      ssize_t n = ::recv(s.fd, &c, 1, 0);
      bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
      if (!gone && send_line) gone = ::send(s.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
      if (gone) s.closed = Clock::now();
    }
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  const auto beside_samples = beside_f.get();
  // The first second takes the server's accepting of the whole burst.
  const auto burst = figures(beside_samples, 0, 1);
  // Samples from the first second onward, once the burst of connections has been accepted.
  const auto beside = figures(beside_samples, 1, 1e9);

  std::vector<double> cut;
  int still_open = 0;
  for (auto& s : slow) {
    if (s.closed)
      cut.push_back(std::chrono::duration<double>(*s.closed - s.first_byte).count());
    else
      ++still_open;
    ::close(s.fd);
  }
  // Sorted so that the first and last entries give the shortest and longest time to cut-off.
  std::sort(cut.begin(), cut.end());

  auto row = [](const char* label, const Figures& f) {
    std::printf("%-26s %5zu GETs (%d failed)  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", label, f.count, f.failed,
                f.p50, f.p99, f.max);
  };
  row("GET / alone", alone);
  row("first second beside them", burst);
  row("then beside them", beside);
  // Each delay is the figure beside the slow clients minus the same figure alone.
  std::printf(
      "delay added by %d slow clients: p99 %+.2f ms, max %+.2f ms; in the first second (their connections "
      "still being accepted) max %+.2f ms (target: at most 100 ms)\n",
      slow_count, beside.p99 - alone.p99, beside.max - alone.max, burst.max - alone.max);
  if (!cut.empty())
    std::printf(
        "slow clients cut off: %zu of %d, %.2f s to %.2f s after their first byte (limit 10 s); %d still open\n",
        cut.size(), slow_count, cut.front(), cut.back(), still_open);
  else
    std::printf("slow clients cut off: none of %d\n", slow_count);

  // Cancelling first and waiting 200 ms lets the server stop before the runtime shuts down and its
  // config directory is removed.
  shutdown.cancel();
  std::this_thread::sleep_for(200ms);
  rt.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(config, ec);
  return 0;
}
