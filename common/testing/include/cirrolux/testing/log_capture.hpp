#pragma once
// Test support: captures log events while alive and restores the previous
// process-wide subscriber afterwards.
#include "cirrolux/common/log.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace cirrolux::testing {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::string span;                // innermost span name, empty when none
  std::vector<std::string> spans;  // outermost first
  std::vector<log::Field> fields;  // fields other than "message"
  std::string line() const { return target + ": " + message; }
};

class LogCapture : public log::Subscriber, public std::enable_shared_from_this<LogCapture> {
 public:
  // Installs a capture that records events at `min` and above.
  static std::shared_ptr<LogCapture> install(log::Level min = log::Level::Trace);
  ~LogCapture() override = default;
  void uninstall();

  bool enabled(log::Level level, std::string_view, const log::SpanData*) const override { return level >= min_; }
  void on_event(const log::Event& e) override;

  std::vector<CapturedEvent> events() const;
  // "target: message" of every event, in order.
  std::vector<std::string> lines() const;
  // Lines whose target starts with `prefix`.
  std::vector<std::string> lines_of(std::string_view prefix) const;
  bool contains(std::string_view target, std::string_view message) const;
  std::size_t count(std::string_view target, std::string_view message) const;
  // Waits until an event with that target and message is captured.
  bool wait_for(std::string_view target, std::string_view message,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits until `n` events with that target and message are captured.
  bool wait_for_count(std::string_view target, std::string_view message, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  log::Level min_ = log::Level::Trace;
  std::shared_ptr<log::Subscriber> previous_;
  bool installed_ = false;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<CapturedEvent> events_;
};

// RAII form for a test body.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(log::Level min = log::Level::Trace) : cap_(LogCapture::install(min)) {}
  ~ScopedLogCapture() { cap_->uninstall(); }
  LogCapture* operator->() const { return cap_.get(); }
  LogCapture& operator*() const { return *cap_; }

 private:
  std::shared_ptr<LogCapture> cap_;
};

}  // namespace cirrolux::testing
