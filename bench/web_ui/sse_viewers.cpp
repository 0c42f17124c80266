// Event-stream viewers against a full log history, with devices streaming
// from the same program. The dashboard and the device link run in a child
// process (the program under test); viewers and devices in this one, all on
// loopback. Phases, one after the other:
//   stalled  viewers with a 4 KiB receive buffer that never read: the
//            program's resident memory per viewer, and after they are gone;
//   replay   viewers connecting at once, each reading the whole history: how
//            long until all have it, and the devices' largest frame gap;
//   waves    waves of viewers, one after another, each the same;
//   burst    a burst of new entries to the viewers of the replay: how long
//            until all have it, and the memory of an idle viewer.
// Every device's largest inter-frame gap is reported per phase, beside the
// phase before any viewer. Every wait is bounded in time.
//
//   sse_viewers [viewers=1000] [burst=20] [stalled=200] [devices=200] [waves=4] [wave size=500]
#include "cirrolux/common/log_dispatch.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/web_ui/web_ui.hpp"
#include "loopback_hub.hpp"
#include "test_peer.hpp"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace cirrolux;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace tp = cirrolux::device::testpeer;

namespace {

constexpr std::size_t kHistoryEntries = 10'000;

long rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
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

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// ---- the program under test, in the child ----

// Commands on a pipe, one a line: "mark N" logs the marker entry N, "burst
// N" logs N entries; each is answered with a line on the other pipe.
[[noreturn]] void run_program(int commands, int answers) {
  Runtime rt;
  trace::AppTracer tracer;
  log::set_global(std::make_shared<log::Dispatcher>(log::Filter::parse("info"),
                                                    std::vector<std::shared_ptr<log::Layer>>{tracer.layer()}));
  // A full history of entries like a device's connect, identify and close.
  log::Logger dev("vortan_cirroluxdevice::device_listener::device");
  for (std::size_t i = 0; i < kHistoryEntries; ++i)
    dev.info(
        "got device info DeviceInfo {{ name: \"BENCH-{}\", serial_number: {}, working_hours: 12, "
        "software_version: \"4006\" }}",
        i % 1000, 100000 + i);

  std::string config;
  CancellationToken shutdown;
  auto listening = std::make_shared<std::promise<int>>();
  auto device_port = listening->get_future();
  // The device listener of the same hub, on a port of the system's choice.
  auto served = tools::serve_loopback_dashboard(
      rt.executor(), tracer, shutdown.child(), "cirrolux-viewers", config,
      [listening](const boost::asio::ip::tcp::endpoint& ep) { listening->set_value(ep.port()); });
  if (!served || device_port.wait_for(5s) != std::future_status::ready) _exit(1);
  dprintf(answers, "ports %d %d\n", *served, device_port.get());

  log::Logger lg("bench::viewers");
  FILE* in = fdopen(commands, "r");
  char line[128];
  while (std::fgets(line, sizeof line, in)) {
    int n = 0;
    if (std::sscanf(line, "mark %d", &n) == 1) {
      lg.info("replay marker {}", n);
    } else if (std::sscanf(line, "burst %d", &n) == 1) {
      for (int i = 0; i < n; ++i) lg.info("burst entry {}", i);
    }
    dprintf(answers, "ok\n");
  }
  _exit(0);
}

// ---- the devices ----

// A device stands for another machine: its receiver polls on a processor of
// its own, so that its wake-ups are nobody's frame delay.
struct Devices {
  struct End {
    int udp = -1, tcp = -1;
    Clock::time_point last{};
  };
  std::vector<End> ends;
  std::atomic<int> phase{-1};
  std::atomic<bool> stop{false};
  static constexpr int kPhases = 16;
  // Per phase: the largest gap of any device, and gaps over 25 ms.
  std::array<std::atomic<float>, kPhases> max_gap_ms{};
  std::array<std::atomic<unsigned>, kPhases> over_25{};
  std::thread receiver;

  bool open(unsigned n, int port) {
    const auto info = tp::info_message("BENCH");
    for (unsigned i = 0; ends.size() < n && i < 50'000; ++i) {
      const in_addr_t ip = (127u << 24) | (201u << 16) | ((i / 250) << 8) | (1 + i % 250);
      End e;
      e.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int buf = 1 << 20;
      ::setsockopt(e.udp, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
      auto a = tp::sockaddr_of(ip, device::DEVICE_UDP_PORT);
      if (::bind(e.udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(e.udp);
        continue;
      }
      e.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto local = tp::sockaddr_of(ip, 0);
      auto peer = tp::sockaddr_of(INADDR_LOOPBACK, static_cast<std::uint16_t>(port));
      if (::bind(e.tcp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
          ::connect(e.tcp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
          ::send(e.tcp, info.data(), info.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(info.size()))
        return false;
      ends.push_back(e);
    }
    return ends.size() == n;
  }

  void start(int cpu) {
    receiver = std::thread([this, cpu] {
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      int ep = epoll_create1(EPOLL_CLOEXEC);
      for (std::size_t i = 0; i < ends.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, ends[i].udp, &ev);
      }
      std::vector<epoll_event> events(256);
      std::uint8_t buf[512];
      while (!stop.load(std::memory_order_relaxed)) {
        const int ph = phase.load(std::memory_order_relaxed);
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 0);
        for (int k = 0; k < n; ++k) {
          auto& e = ends[events[k].data.u64];
          while (::recv(e.udp, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            const auto t = Clock::now();
            // A gap counts in the phase it ends in.
            if (ph >= 0 && ph < kPhases && e.last != Clock::time_point{}) {
              const float g = std::chrono::duration<float, std::milli>(t - e.last).count();
              if (g > max_gap_ms[ph].load(std::memory_order_relaxed)) max_gap_ms[ph].store(g);
              if (g > 25.0f) over_25[ph].fetch_add(1, std::memory_order_relaxed);
            }
            e.last = t;
          }
        }
      }
      ::close(ep);
    });
  }

  void finish() {
    stop = true;
    if (receiver.joinable()) receiver.join();
    for (auto& e : ends) {
      ::close(e.udp);
      ::close(e.tcp);
    }
  }
};

// ---- the viewers ----

struct Viewer {
  int fd = -1;
  std::string tail;  // enough of the end to find a marker
  std::size_t bytes = 0;
  bool done = false;
};

int connect_viewer(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char req[] = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

class Viewers {
 public:
  explicit Viewers(std::size_t n) : vs_(n), ep_(epoll_create1(EPOLL_CLOEXEC)), events_(1024) {}
  ~Viewers() {
    close_all();
    ::close(ep_);
  }

  bool connect_all(int port, int rcvbuf, bool watch) {
    for (std::size_t i = 0; i < vs_.size(); ++i) {
      vs_[i].fd = connect_viewer(port, rcvbuf);
      if (vs_[i].fd < 0) {
        std::fprintf(stderr, "viewer %zu could not connect\n", i);
        return false;
      }
      if (!watch) continue;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.u64 = i;
      epoll_ctl(ep_, EPOLL_CTL_ADD, vs_[i].fd, &e);
    }
    return true;
  }

  // Reads until every viewer has seen `marker` or `limit` has passed: how
  // many have.
  std::size_t read_until(const std::string& marker, Clock::duration limit) {
    for (auto& v : vs_) v.done = false;
    std::size_t done = 0;
    const auto deadline = Clock::now() + limit;
    while (done < vs_.size() && Clock::now() < deadline) {
      int n = epoll_wait(ep_, events_.data(), static_cast<int>(events_.size()), 100);
      for (int k = 0; k < n; ++k) {
        auto& v = vs_[events_[k].data.u64];
        const bool was = v.done;
        if (pump(v, marker) && !was) ++done;
      }
    }
    return done;
  }

  // Takes what is there, without waiting.
  void drain() {
    for (auto& v : vs_) pump(v, "");
  }

  void close_all() {
    for (auto& v : vs_)
      if (v.fd >= 0) {
        ::close(v.fd);
        v.fd = -1;
      }
  }
  std::size_t size() const { return vs_.size(); }

 private:
  static bool pump(Viewer& v, const std::string& marker) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(v.fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      v.bytes += static_cast<std::size_t>(n);
      v.tail.append(buf, static_cast<std::size_t>(n));
      if (!marker.empty() && v.tail.find(marker) != std::string::npos) v.done = true;
      if (v.tail.size() > 4096) v.tail.erase(0, v.tail.size() - 256);
    }
    return v.done;
  }

  std::vector<Viewer> vs_;
  int ep_;
  std::vector<epoll_event> events_;
};

// Waits until the resident memory of `pid` has not moved by more than 256
// KiB for `still`, at most `limit`: the reading then.
long settled_rss(pid_t pid, Clock::duration still, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  long last = rss_kib(pid);
  auto since = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    long now = rss_kib(pid);
    if (std::labs(now - last) > 256) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= still) {
      return now;
    }
  }
  return rss_kib(pid);
}

struct Program {
  pid_t pid = -1;
  FILE* answers = nullptr;
  int commands = -1;
  int dashboard_port = 0, device_port = 0;

  bool start() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid = fork();
    if (pid == 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      run_program(to_child[0], from_child[1]);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    commands = to_child[1];
    answers = fdopen(from_child[0], "r");
    char line[128];
    return std::fgets(line, sizeof line, answers) &&
           std::sscanf(line, "ports %d %d", &dashboard_port, &device_port) == 2;
  }
  void command(const std::string& c) {
    dprintf(commands, "%s\n", c.c_str());
    char line[128];
    if (!std::fgets(line, sizeof line, answers)) std::fprintf(stderr, "the program did not answer %s\n", c.c_str());
  }
  void end() {
    ::close(commands);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

int g_mark = 0;
std::string mark(Program& p) {
  ++g_mark;
  p.command("mark " + std::to_string(g_mark));
  return "replay marker " + std::to_string(g_mark) + "<";
}

}  // namespace

int main(int argc, char** argv) {
  auto arg = [&](int i, int def) { return argc > i ? std::max(0, std::atoi(argv[i])) : def; };
  const int viewers = arg(1, 1000), burst = arg(2, 20), stalled = arg(3, 200), devices = arg(4, 200),
            waves = std::min(arg(5, 4), Devices::kPhases - 5), wave_size = arg(6, 500);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  // The device receiver keeps the first processor to itself; the program,
  // like a browser beside it, the others.
  cpu_set_t all;
  int receiver_cpu = -1;
  if (sched_getaffinity(0, sizeof all, &all) == 0 && CPU_COUNT(&all) >= 2) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &all)) {
        receiver_cpu = c;
        break;
      }
    cpu_set_t rest = all;
    CPU_CLR(receiver_cpu, &rest);
    sched_setaffinity(0, sizeof rest, &rest);
  }

  Program program;
  if (!program.start()) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(300ms);
  const long rss_start = settled_rss(program.pid, 500ms, 5s);
  std::printf("program with a full history (%zu entries): %.1f MiB resident\n", kHistoryEntries, mib(rss_start));

  // Stalled viewers.
  {
    Viewers vs(static_cast<std::size_t>(stalled));
    if (!vs.connect_all(program.dashboard_port, 4096, false)) return 1;
    const long rss_stalled = settled_rss(program.pid, 1s, 20s);
    std::printf(
        "stalled: %d viewers that never read: %.1f MiB -> %.1f MiB, %.1f KiB per viewer (target: < 64 MiB "
        "in all)\n",
        stalled, mib(rss_start), mib(rss_stalled),
        stalled ? static_cast<double>(rss_stalled - rss_start) / stalled : 0.0);
    vs.close_all();
    std::this_thread::sleep_for(500ms);
    const long rss_gone = settled_rss(program.pid, 1s, 10s);
    std::printf("stalled: after they are gone: %.1f MiB, %+.1f MiB from before (target: within 40 MiB)\n",
                mib(rss_gone), mib(rss_gone - rss_start));
  }

  Devices ds;
  if (devices > 0) {
    if (!ds.open(static_cast<unsigned>(devices), program.device_port)) {
      std::fprintf(stderr, "could not connect %d devices\n", devices);
      return 1;
    }
    ds.start(receiver_cpu);
    std::this_thread::sleep_for(1s);
  }
  auto phase = [&](int p) { ds.phase.store(p); };
  auto gap = [&](int p) {
    return devices > 0 ? std::to_string(ds.max_gap_ms[p].load()).substr(0, 5) + " ms largest device gap, " +
                             std::to_string(ds.over_25[p].load()) + " over 25 ms"
                       : std::string("no devices");
  };

  phase(0);
  std::this_thread::sleep_for(3s);
  phase(1);
  std::printf("no viewers, %d devices, 3 s: %s\n", devices, gap(0).c_str());

  // Replay to many at once, then the burst to them.
  {
    const std::string marker = mark(program);
    Viewers vs(static_cast<std::size_t>(viewers));
    phase(2);
    const auto t0 = Clock::now();
    if (!vs.connect_all(program.dashboard_port, 0, true)) return 1;
    const std::size_t got = vs.read_until(marker, 60s);
    const auto took = Clock::now() - t0;
    std::this_thread::sleep_for(300ms);
    phase(3);
    std::printf("replay: %zu of %d viewers connecting at once had the whole history in %.0f ms; %s\n", got, viewers,
                std::chrono::duration<double, std::milli>(took).count(), gap(2).c_str());

    std::this_thread::sleep_for(500ms);
    vs.drain();
    const long rss_idle = settled_rss(program.pid, 500ms, 5s);
    std::printf("burst: rss per idle viewer: %.1f KiB\n",
                viewers ? static_cast<double>(rss_idle - rss_start) / viewers : 0.0);
    const auto b0 = Clock::now();
    program.command("burst " + std::to_string(burst));
    const std::size_t reached = vs.read_until("burst entry " + std::to_string(burst - 1) + "<", 30s);
    std::printf("burst: %d entries reached %zu of %d viewers in %.1f ms (target: all within 100 ms)\n", burst, reached,
                viewers, std::chrono::duration<double, std::milli>(Clock::now() - b0).count());
  }

  // Waves, one after another.
  for (int w = 0; w < waves; ++w) {
    std::this_thread::sleep_for(500ms);
    const std::string marker = mark(program);
    Viewers vs(static_cast<std::size_t>(wave_size));
    phase(4 + w);
    const auto t0 = Clock::now();
    if (!vs.connect_all(program.dashboard_port, 0, true)) return 1;
    const std::size_t got = vs.read_until(marker, 60s);
    const auto took = Clock::now() - t0;
    std::this_thread::sleep_for(300ms);
    phase(4 + waves);
    std::printf("wave %d: %zu of %d viewers had the whole history in %.0f ms; %s\n", w + 1, got, wave_size,
                std::chrono::duration<double, std::milli>(took).count(), gap(4 + w).c_str());
  }

  ds.finish();
  program.end();
  return 0;
}
