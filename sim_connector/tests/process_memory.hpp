#pragma once
// This process's memory, and its children's, as /proc shows it, for the
// ProSim tests and the page benchmark.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace cirrolux::sim_connector::test {

// A field of /proc/self/status (VmRSS, VmHWM) in MiB; -1 when absent.
inline double status_mib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return -1;
}

// Starts the peak (VmHWM) afresh from the current resident size; false
// where the kernel does not let it.
inline bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// The largest peak (VmHWM) of this process's children while it is alive,
// in MiB, read from /proc every 2 ms. Unlike getrusage's figure for the
// children, which keeps the largest of every child reaped so far, it sees
// only the children that ran meanwhile. A look allocates nothing, so that
// it adds nothing to this process's own peak, even with a sanitizer's
// quarantine.
class ChildrenPeak {
 public:
  ChildrenPeak() : tasks_(::opendir("/proc/self/task")), thread_([this](std::stop_token stop) { watch(stop); }) {}
  ~ChildrenPeak() {
    mib();
    if (tasks_) ::closedir(tasks_);
  }
  double mib() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    return peak_;
  }

 private:
  // The whole of a small /proc file into `buf`, ended by a NUL; false when
  // it cannot be read.
  template <std::size_t N>
  static bool read_small(const char* path, char (&buf)[N]) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buf, N - 1);
    ::close(fd);
    buf[n > 0 ? n : 0] = '\0';
    return n > 0;
  }
  static double peak_of(long pid) {
    char path[64], status[4096];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    if (!read_small(path, status)) return -1;
    const char* at = std::strstr(status, "\nVmHWM:");
    return at ? std::strtod(at + 7, nullptr) / 1024.0 : -1;
  }
  void watch(const std::stop_token& stop) {
    while (tasks_ && !stop.stop_requested()) {
      ::rewinddir(tasks_);
      while (const dirent* task = ::readdir(tasks_)) {
        if (task->d_name[0] == '.') continue;
        char path[300], children[1024];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
        if (!read_small(path, children)) continue;
        for (char *at = children, *end = nullptr;; at = end) {
          const long pid = std::strtol(at, &end, 10);
          if (end == at) break;
          peak_ = std::max(peak_, peak_of(pid));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  DIR* tasks_;
  double peak_ = 0;
  std::jthread thread_;
};

}  // namespace cirrolux::sim_connector::test
