#pragma once
// Small helpers shared by the connector tests.
#include <chrono>
#include <thread>

namespace cirrolux::sim_connector::test {

// Polls `pred` until it holds or `timeout` passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace cirrolux::sim_connector::test
