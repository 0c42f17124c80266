// The ProSim page at its size bound: a page like ProSim's SDK page (a table
// of many rows, the battery-bus power row last) as large as the link takes,
// decoded and scanned on a pool thread as the link does it. Reports, for
// each run, the time and the resident memory before the body arrives, at
// the peak and after the scan. Targets: under 2 s; back within 20 MB.
//
//   prosim_page_bench [runs]     (default 3)
#include "cirrolux/sim_connector/prosim_connector.hpp"
#include "cirrolux/sim_connector/prosim_protocol.hpp"
#include "fake_prosim.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

namespace {

using namespace cirrolux;
using namespace cirrolux::sim_connector;

// A field of /proc/self/status in MB.
double status_mb(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
}

// CPU time of the calling thread so far: user and system, in seconds.
std::pair<double, double> thread_cpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {s(u.ru_utime), s(u.ru_stime)};
}

// Starts the peak (VmHWM) afresh from the current resident size.
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::size_t bytes = ProsimOptions{}.max_page_bytes;
  const std::string page = test::sdk_page(bytes);
  // One long-lived thread, as the blocking pool has: its malloc arena
  // outlives each scan.
  asio::thread_pool pool(1);
  std::printf("ProSim page of %zu bytes (%.1f MiB), %d runs\n", page.size(), page.size() / 1048576.0, runs);
  for (int run = 1; run <= runs; ++run) {
    const double before = status_mb("VmRSS");
    const bool peak_known = reset_peak();
    struct Outcome {
      bool found;
      double seconds, user, system;
    };
    std::promise<Outcome> done;
    auto finished = done.get_future();
    // The body as the HTTP GET hands it over: a copy of its own, made on
    // another thread than the scan's.
    std::string body = page;
    asio::post(pool, [&done, body = std::move(body)]() mutable {
      auto t0 = std::chrono::steady_clock::now();
      auto [user0, system0] = thread_cpu();
      auto scan = scan_prosim_body(std::move(body), "text/html; charset=utf-8", kProsimPageMaxDepth, {});
      auto [user1, system1] = thread_cpu();
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
      done.set_value({scan && scan->values == std::vector<bool>{true}, took.count(), user1 - user0, system1 - system0});
    });
    auto r = finished.get();
    const double peak = status_mb("VmHWM");
    const double after = status_mb("VmRSS");
    std::printf(
        "run %d: %s in %.3f s (target < 2 s; CPU %.3f s user, %.3f s system); resident memory %.1f MB "
        "before, peak %s%.1f MB, %.1f MB after: %+.1f MB (target within 20 MB)\n",
        run, r.found ? "row found" : "ROW NOT FOUND", r.seconds, r.user, r.system, before,
        peak_known ? "" : "since start ", peak, after, after - before);
  }
  pool.join();
  return 0;
}
