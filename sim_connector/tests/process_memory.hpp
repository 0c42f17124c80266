#pragma once
// This process's memory, as /proc shows it, for the ProSim tests and the
// page benchmark.
#include <fstream>
#include <string>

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

}  // namespace cirrolux::sim_connector::test
