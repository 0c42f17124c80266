/*
 * Provides a fake simulator factory and fake interfaces for tests, all writing to one shared
 * Journal. Each created interface gets a numbered name such as "xplane#1", and creation, start and
 * stop are logged as events in call order. running and max_running count live interfaces, so a
 * test can check that two never ran at once. on_start lets a test add behaviour at the start of
 * start(), such as a throw.
 */
#pragma once
// Test support: fake simulator connectors that record what the manager does
// with them.
#include "cirrolux/app/simulator.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cirrolux::app::test {

// What the fake connectors saw, in order.
struct Journal {
  std::mutex m;
  std::vector<std::string> events;
  // Lets a test drive the connection channel that the manager handed over.
  std::optional<WatchSender<bool>> connected;  // the sender the last interface got
  // Runs before the lock is taken and before the start is recorded, so a throw leaves no "start"
  // event and no running count.
  std::function<void()> on_start;              // runs inside start()
  int running = 0;
  // The highest number of interfaces that were started and not yet stopped at any one time.
  int max_running = 0;
  int next_id = 1;

  void add(std::string e) {
    std::lock_guard g(m);
    events.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard g(m);
    // Empties the list, so each call returns only the events since the previous call.
    return std::exchange(events, {});
  }
};

class FakeInterface : public SimInterface {
 public:
  FakeInterface(std::shared_ptr<Journal> j, std::string name) : j_(std::move(j)), name_(std::move(name)) {}
  void start() override {
    if (j_->on_start) j_->on_start();
    std::lock_guard g(j_->m);
    j_->events.push_back("start " + name_);
    j_->max_running = std::max(j_->max_running, ++j_->running);
  }
  void stop() override {
    std::lock_guard g(j_->m);
    j_->events.push_back("stop " + name_);
    --j_->running;
  }

 private:
  std::shared_ptr<Journal> j_;
  std::string name_;
};

class FakeFactory : public SimInterfaceFactory {
 public:
  explicit FakeFactory(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  std::unique_ptr<SimInterface> create_xplane(std::shared_ptr<sim_data::SimData>, WatchSender<bool> c) override {
    return make("xplane", std::move(c));
  }
  std::unique_ptr<SimInterface> create_fsuipc(std::shared_ptr<sim_data::SimData>, WatchSender<bool> c) override {
    return make("fsuipc", std::move(c));
  }

 private:
  std::unique_ptr<SimInterface> make(const std::string& kind, WatchSender<bool> c) {
    std::lock_guard g(j_->m);
    // One counter serves both kinds, so the numbers count all creations: xplane#1 and then
    // fsuipc#2.
    std::string name = kind + "#" + std::to_string(j_->next_id++);
    j_->events.push_back("create " + name);
    j_->connected = std::move(c);
    return std::make_unique<FakeInterface>(j_, name);
  }
  std::shared_ptr<Journal> j_;
};

}  // namespace cirrolux::app::test
