#pragma once
// Test support: waits for something another thread does.
#include <chrono>
#include <thread>

namespace cirrolux::testing {

// Polls `pred` until it holds or `timeout` passes; true when it holds.
template <class P>
bool eventually(P&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace cirrolux::testing
