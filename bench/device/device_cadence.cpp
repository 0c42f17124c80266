// Cadence of the device senders under load: a listener in a child process
// and N simulated devices on distinct 127.x addresses in this one. Reports
// per-device frames/s, inter-arrival p50/p99/max, late arrivals (over two
// periods), sequence gaps and the frames they lost, server CPU per frame and
// RSS per device, against a plain sendto loop on a 10 ms absolute schedule
// measured in the same run, and the ratios of the two; and the same loop
// with its sends spread over twenty 0.5 ms slots of the period ("slotted"),
// the cost of serving devices on phases of their own, and that loop with a
// connected socket per device ("sockets"), as the senders have: the floor of
// what they do. N = 0 measures the
// listener with no device: its CPU over the whole window, in clock ticks.
// Loopback only; every run is bounded in time.
//
//   device_cadence [seconds] [N...]     (defaults: 3 s; N = 1 100 500 1000)
//   CIRROLUX_BENCH_THREADS=k            runtime threads of the listener
//   CIRROLUX_BENCH_ROUNDS=k             rounds of the three, and their medians
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/device/device_listener.hpp"
#include "test_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace cirrolux;
using namespace cirrolux::device;
using namespace cirrolux::sim_data;
using namespace std::chrono;
namespace tp = cirrolux::device::testpeer;

namespace {

constexpr auto kPeriod = milliseconds(10);

struct DeviceEnd {
  in_addr_t ip = 0;
  int udp = -1;
  int tcp = -1;
  std::uint64_t frames = 0, lost = 0, seq_gaps = 0, last_seq = 0;
  steady_clock::time_point last{};
  std::vector<float> gaps_ms;  // inter-arrival times
};

// Every address a device may use: 127.200.a.b.
in_addr_t device_ip(unsigned i) { return (127u << 24) | (200u << 16) | ((i / 250) << 8) | (1 + i % 250); }

std::vector<DeviceEnd> open_devices(unsigned n) {
  std::vector<DeviceEnd> out;
  for (unsigned i = 0; out.size() < n && i < 250 * 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int buf = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    auto a = tp::sockaddr_of(device_ip(i), DEVICE_UDP_PORT);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    DeviceEnd d;
    d.ip = device_ip(i);
    d.udp = fd;
    d.gaps_ms.reserve(1024);
    out.push_back(std::move(d));
  }
  return out;
}

void close_devices(std::vector<DeviceEnd>& ds) {
  for (auto& d : ds) {
    if (d.udp >= 0) ::close(d.udp);
    if (d.tcp >= 0) ::close(d.tcp);
  }
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = tp::sockaddr_of(INADDR_LOOPBACK, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Nanoseconds on CPU of every thread of `pid`.
std::uint64_t cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(dir + "/" + e->d_name + "/schedstat");
      std::uint64_t ns = 0;
      if (f >> ns) total += ns;
    }
    closedir(d);
  }
  return total;
}

// User and system clock ticks of `pid`.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// The simulated devices stand for other machines: they get a processor of
// their own and the server under test the others. Sharing one, every frame
// that wakes the receiver could preempt the sender, and the receiver's
// wake-ups would be billed to the server (by chance: more often to one
// sender than another).
cpu_set_t g_server_cpus;
void keep_devices_apart() {
  cpu_set_t all;
  CPU_ZERO(&g_server_cpus);
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
  cpu_set_t devices;
  CPU_ZERO(&devices);
  bool first = true;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &all)) continue;
    CPU_SET(c, first ? &devices : &g_server_cpus);
    first = false;
  }
  sched_setaffinity(0, sizeof devices, &devices);
}
void pin_server() {
  if (CPU_COUNT(&g_server_cpus) > 0) sched_setaffinity(0, sizeof g_server_cpus, &g_server_cpus);
}

[[noreturn]] void run_listener(std::uint16_t port) {
  // CIRROLUX_BENCH_THREADS overrides the one-thread-per-processor default.
  const char* threads = std::getenv("CIRROLUX_BENCH_THREADS");
  Runtime rt(threads ? static_cast<unsigned>(std::max(1, std::atoi(threads))) : Runtime::default_threads());
  auto sim = SimData::create();
  sim->set(SimSlot::Heading, {90.0f, 0, true});
  sim->set(SimSlot::BaroSetting, {1013.25f, 0, true});
  sim->set(SimSlot::PressureAltitude, {1000.0f, 0, true});
  device_listener::Config c;
  c.addr = boost::asio::ip::make_address("127.0.0.1");
  c.tcp_port = port;
  auto listener = std::make_shared<DeviceListener>(rt.executor(), c, sim);
  listener->start();
  for (;;) pause();
}

// One thread, one socket, every device once per 10 ms on an absolute
// schedule. With `slots` > 1 the devices are served in that many groups
// spread over the period, as devices with phases of their own must be
// (a 0.5 ms slot each at 20), still one frame per device per period. With
// `own_sockets` each device gets a connected socket of its own.
[[noreturn]] void run_plain_loop(std::vector<in_addr_t> ips, int slots, bool own_sockets) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SimFrame frame(kFrameCommandData);
  auto sim = SimData::create();
  std::vector<sockaddr_in> to;
  std::vector<int> fds;
  for (auto ip : ips) {
    to.push_back(tp::sockaddr_of(ip, DEVICE_UDP_PORT));
    if (!own_sockets) continue;
    fds.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ::connect(fds.back(), reinterpret_cast<sockaddr*>(&to.back()), sizeof to.back());
  }
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint64_t period = 1;; ++period) {
    for (int slot = 0; slot < slots; ++slot) {
      build_device_frame(frame, *sim, false);
      frame.set_sequence(period);
      const auto& bytes = frame.encode();
      for (std::size_t i = slot; i < to.size(); i += slots) {
        if (own_sockets)
          ::send(fds[i], bytes.data(), bytes.size(), 0);
        else
          ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to[i]), sizeof to[i]);
      }
      next.tv_nsec += 10'000'000 / slots;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
}

bool connect_devices(std::vector<DeviceEnd>& ds, std::uint16_t port) {
  const auto info = tp::info_message("BENCH");
  for (auto& d : ds) {
    bool ok = false;
    for (int attempt = 0; attempt < 200 && !ok; ++attempt) {
      d.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto local = tp::sockaddr_of(d.ip, 0);
      auto peer = tp::sockaddr_of(INADDR_LOOPBACK, port);
      ok = ::bind(d.tcp, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
           ::connect(d.tcp, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
      if (!ok) {
        ::close(d.tcp);
        d.tcp = -1;
        std::this_thread::sleep_for(milliseconds(10));
      }
    }
    if (!ok || ::send(d.tcp, info.data(), info.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(info.size())) return false;
  }
  return true;
}

// Receives on every device socket for `window`; records the cadence. It
// polls without sleeping, on its processor of its own: a device is another
// machine, whose network card a frame does not have to wake, so the sender
// pays for no receiver wake-up.
void receive(std::vector<DeviceEnd>& ds, steady_clock::duration warmup, steady_clock::duration window) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < ds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, ds[i].udp, &ev);
  }
  const auto start = steady_clock::now();
  const auto measure_from = start + warmup;
  const auto until = measure_from + window;
  std::vector<epoll_event> events(256);
  std::uint8_t buf[512];
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= until) break;
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 0);
    for (int k = 0; k < n; ++k) {
      auto& d = ds[events[k].data.u64];
      for (;;) {
        auto got = ::recv(d.udp, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) break;
        const auto t = steady_clock::now();
        tp::Frame f{std::vector<std::uint8_t>(buf, buf + got)};
        const auto seq = f.sequence();
        if (t >= measure_from && t < until) {
          ++d.frames;
          if (d.last_seq && seq != d.last_seq + 1) {
            ++d.seq_gaps;
            if (seq > d.last_seq + 1) d.lost += seq - d.last_seq - 1;
          }
          if (d.last.time_since_epoch().count() && d.last >= measure_from)
            d.gaps_ms.push_back(duration<float, std::milli>(t - d.last).count());
        }
        d.last_seq = seq;
        d.last = t;
      }
    }
  }
  ::close(ep);
}

struct Row {
  std::string mode;
  unsigned n = 0;
  double fps = 0, fps_min = 0, p50 = 0, p99 = 0, max = 0;
  std::uint64_t late = 0, seq_gaps = 0, lost = 0;
  double cpu_us_per_frame = 0;
  double rss_kb_per_device = 0;
};

Row measure(const std::string& mode, unsigned n, double seconds) {
  Row row{mode, n};
  auto ds = open_devices(n);
  if (ds.size() < n) {
    std::fprintf(stderr, "only %zu device addresses free\n", ds.size());
    close_devices(ds);
    return row;
  }
  const std::uint16_t port = free_port();
  std::vector<in_addr_t> ips;
  for (auto& d : ds) ips.push_back(d.ip);
  pid_t child = fork();
  if (child == 0) {
    pin_server();
    for (auto& d : ds) ::close(d.udp);
    if (mode == "listener") run_listener(port);
    run_plain_loop(ips, mode == "plain" ? 1 : 20, mode == "sockets");
  }
  long rss_before = 0;
  if (mode == "listener") {
    std::this_thread::sleep_for(milliseconds(200));
    rss_before = rss_kb(child);
    if (!connect_devices(ds, port)) std::fprintf(stderr, "connecting the devices failed\n");
  }
  const auto warmup = milliseconds(500);
  std::uint64_t cpu0 = 0;
  std::thread cpu_mark([&] {
    std::this_thread::sleep_for(warmup);
    cpu0 = cpu_ns(child);
  });
  receive(ds, warmup, duration_cast<steady_clock::duration>(duration<double>(seconds)));
  cpu_mark.join();
  const std::uint64_t cpu1 = cpu_ns(child);
  const long rss_after = rss_kb(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  std::vector<float> all;
  std::uint64_t frames = 0;
  row.fps_min = 1e9;
  for (auto& d : ds) {
    frames += d.frames;
    row.lost += d.lost;
    row.seq_gaps += d.seq_gaps;
    row.fps_min = std::min(row.fps_min, d.frames / seconds);
    for (float g : d.gaps_ms) {
      all.push_back(g);
      if (g > 2 * kPeriod.count()) ++row.late;
    }
  }
  row.fps = frames / seconds / n;
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    row.p50 = all[all.size() / 2];
    row.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    row.max = all.back();
  }
  row.cpu_us_per_frame = frames ? (cpu1 - cpu0) / 1000.0 / frames : 0;
  if (mode == "listener") row.rss_kb_per_device = static_cast<double>(rss_after - rss_before) / n;
  close_devices(ds);
  return row;
}

// The listener with no device: CPU over `seconds`, after a settling pause.
void measure_idle(double seconds) {
  const std::uint16_t port = free_port();
  pid_t child = fork();
  if (child == 0) {
    pin_server();
    run_listener(port);
  }
  std::this_thread::sleep_for(milliseconds(500));
  const long ticks0 = cpu_ticks(child);
  const std::uint64_t ns0 = cpu_ns(child);
  std::this_thread::sleep_for(duration<double>(seconds));
  const long ticks1 = cpu_ticks(child);
  const std::uint64_t ns1 = cpu_ns(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::printf("idle listener, no device, %.1f s: %ld clock ticks, %.1f us on CPU\n", seconds, ticks1 - ticks0,
              (ns1 - ns0) / 1000.0);
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3.0;
  std::vector<unsigned> counts;
  if (argc > 1) seconds = std::clamp(std::atof(argv[1]), 0.5, 30.0);
  for (int i = 2; i < argc; ++i) counts.push_back(static_cast<unsigned>(std::clamp(std::atoi(argv[i]), 0, 2000)));
  if (counts.empty()) counts = {1, 100, 500, 1000};
  const char* rounds_env = std::getenv("CIRROLUX_BENCH_ROUNDS");
  const unsigned rounds = rounds_env ? static_cast<unsigned>(std::clamp(std::atoi(rounds_env), 1, 20)) : 1;
  signal(SIGPIPE, SIG_IGN);
  keep_devices_apart();

  std::printf("%-9s %5s %9s %9s %8s %8s %8s %6s %8s %7s %11s %10s\n", "mode", "N", "fps/dev", "min fps", "p50 ms",
              "p99 ms", "max ms", "late", "seq gaps", "lost", "cpu us/frm", "rss KB/dev");
  for (unsigned n : counts) {
    if (n == 0) {
      measure_idle(seconds);
      continue;
    }
    // Each round measures the four modes one after the other; with more
    // than one, the medians of the CPU figures follow, since a virtual
    // machine's neighbours move single runs by a third or more.
    std::vector<double> cpu[4];
    for (unsigned round = 0; round < rounds; ++round) {
      Row rows[4];
      int k = 0;
      for (const char* mode : {"listener", "plain", "slotted", "sockets"}) {
        Row& r = rows[k];
        r = measure(mode, n, seconds);
        cpu[k++].push_back(r.cpu_us_per_frame);
        std::printf("%-9s %5u %9.1f %9.1f %8.2f %8.2f %8.2f %6llu %8llu %7llu %11.2f %10.1f\n", r.mode.c_str(), r.n,
                    r.fps, r.fps_min, r.p50, r.p99, r.max, static_cast<unsigned long long>(r.late),
                    static_cast<unsigned long long>(r.seq_gaps), static_cast<unsigned long long>(r.lost),
                    r.cpu_us_per_frame, r.rss_kb_per_device);
        std::fflush(stdout);
      }
      const Row& l = rows[0];
      const Row& p = rows[1];
      std::printf(
          "ratio     %5u  cpu/frame %.2fx (slotted loop %.2fx, with sockets %.2fx)  fps/dev %.3fx  "
          "seq gaps %llu vs %llu  p99 %+.2f ms (%.2f vs %.2f)\n",
          n, ratio(l.cpu_us_per_frame, p.cpu_us_per_frame), ratio(l.cpu_us_per_frame, rows[2].cpu_us_per_frame),
          ratio(l.cpu_us_per_frame, rows[3].cpu_us_per_frame), ratio(l.fps, p.fps),
          static_cast<unsigned long long>(l.seq_gaps), static_cast<unsigned long long>(p.seq_gaps), l.p99 - p.p99,
          l.p99, p.p99);
      std::fflush(stdout);
    }
    if (rounds > 1) {
      const double l = median(cpu[0]), p = median(cpu[1]), sl = median(cpu[2]), so = median(cpu[3]);
      std::printf(
          "median    %5u  of %u rounds: cpu us/frame listener %.2f, plain %.2f, slotted %.2f, sockets %.2f: "
          "%.2fx (slotted loop %.2fx, with sockets %.2fx)\n",
          n, rounds, l, p, sl, so, ratio(l, p), ratio(l, sl), ratio(l, so));
      std::fflush(stdout);
    }
  }
}
