// How long a burst of log entries takes to reach many event-stream viewers,
// and what an idle viewer costs in resident memory. Everything on loopback.
// Usage: sse_viewers [viewers=1000] [burst=20]
#include "cirrolux/common/log_dispatch.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/web_ui/web_ui.hpp"
#include "loopback_hub.hpp"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

using namespace cirrolux;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string k;
  long v = 0;
  while (f >> k) {
    if (k == "VmRSS:") {
      f >> v;
      return v;
    }
    std::getline(f, k);
  }
  return 0;
}

struct Viewer {
  int fd = -1;
  std::string seen;  // only the tail is kept, enough to find the marker
  bool done = false;
};

int connect_viewer(int port) {
  int fd = tools::connect_loopback(port);
  if (fd < 0) return -1;
  const char req[] = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  if (::send(fd, req, sizeof req - 1, 0) != static_cast<ssize_t>(sizeof req - 1)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

// Reads whatever is there; returns true once `marker` was seen.
bool pump(Viewer& v, const std::string& marker) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(v.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    v.seen.append(buf, static_cast<std::size_t>(n));
    if (v.seen.size() > 65536) v.seen.erase(0, v.seen.size() - 4096);
  }
  if (!marker.empty() && v.seen.find(marker) != std::string::npos) v.done = true;
  return v.done;
}

}  // namespace

int main(int argc, char** argv) {
  int viewers = argc > 1 ? std::atoi(argv[1]) : 1000;
  int burst = argc > 2 ? std::atoi(argv[2]) : 20;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  Runtime rt;
  trace::AppTracer tracer;
  log::set_global(std::make_shared<log::Dispatcher>(log::Filter::parse("info"),
                                                    std::vector<std::shared_ptr<log::Layer>>{tracer.layer()}));
  std::string config;
  CancellationToken shutdown;
  auto served = tools::serve_loopback_dashboard(rt.executor(), tracer, shutdown.child(), "cirrolux-viewers", config);
  if (!served) return 1;
  int port = *served;

  log::Logger lg("bench::viewers");
  lg.info("warm-up");
  std::this_thread::sleep_for(200ms);
  long rss_before = rss_kib();

  std::vector<Viewer> vs(static_cast<std::size_t>(viewers));
  int ep = epoll_create1(0);
  for (std::size_t i = 0; i < vs.size(); ++i) {
    vs[i].fd = connect_viewer(port);
    if (vs[i].fd < 0) {
      std::fprintf(stderr, "viewer %zu could not connect\n", i);
      return 1;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, vs[i].fd, &e);
  }
  // Every viewer has its first events (the replayed history ends with "warm-up").
  auto settle_deadline = Clock::now() + 30s;
  int ready = 0;
  std::vector<epoll_event> evs(1024);
  while (ready < viewers && Clock::now() < settle_deadline) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int k = 0; k < n; ++k) {
      auto& v = vs[evs[k].data.u64];
      bool was = v.done;
      if (pump(v, "warm-up") && !was) ++ready;
    }
  }
  std::this_thread::sleep_for(500ms);
  for (auto& v : vs) pump(v, "");
  long rss_idle = rss_kib();
  std::printf("viewers connected: %d of %d\n", ready, viewers);
  std::printf("rss per idle viewer: %.1f KiB (server and client sockets in one process)\n",
              static_cast<double>(rss_idle - rss_before) / viewers);

  for (auto& v : vs) {
    v.done = false;
    v.seen.clear();
  }
  auto t0 = Clock::now();
  for (int i = 0; i < burst; ++i) lg.info("burst entry {}", i);
  std::string marker = "burst entry " + std::to_string(burst - 1);
  int done = 0;
  auto deadline = t0 + 30s;
  Clock::time_point last = t0;
  while (done < viewers && Clock::now() < deadline) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 100);
    for (int k = 0; k < n; ++k) {
      auto& v = vs[evs[k].data.u64];
      bool was = v.done;
      if (pump(v, marker) && !was) {
        ++done;
        last = Clock::now();
      }
    }
  }
  std::printf("burst of %d entries reached %d of %d viewers in %.1f ms (target: all within 100 ms)\n", burst, done,
              viewers, std::chrono::duration<double, std::milli>(last - t0).count());

  for (auto& v : vs) ::close(v.fd);
  ::close(ep);
  shutdown.cancel();
  std::this_thread::sleep_for(200ms);
  rt.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(config, ec);
  return done == viewers ? 0 : 2;
}
