#pragma once
// The in-program log tracer: keeps the newest events that pass the log
// filter and feeds them live to the dashboard's log viewers.
#include "cirrolux/common/broadcast.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/log_dispatch.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cirrolux::trace {

// A moment with the local offset from UTC that applied then.
struct LocalTime {
  std::chrono::system_clock::time_point utc;
  std::chrono::seconds offset{0};

  static LocalTime at(std::chrono::system_clock::time_point t);
  // The local wall-clock reading (fields as if it were UTC).
  std::chrono::system_clock::time_point wall() const { return utc + offset; }
  // Local broken-down time (tm_gmtoff is the offset).
  std::tm tm() const;
  // Sub-second part, 0..999.
  int milliseconds() const;
  // "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM".
  std::string rfc3339() const;
  // strftime conversions of the local time, plus %f (microseconds) and
  // %3f / %6f (that many sub-second digits), e.g. "%d-%m-%yT%H:%M:%S.%3f".
  std::string format(std::string_view pattern) const;
};

struct LogEntry {
  log::Level level = log::Level::Info;
  std::string target;
  // The text of the field "message"; empty when the message was not text.
  std::string message;
  // Every other field (and a non-text "message").
  std::unordered_map<std::string, nlohmann::json> fields;
  // Name of the innermost span of the event, if any.
  std::optional<std::string> span;
  LocalTime time;
};

// Records an event's fields into an entry's message and fields.
class LogEntryVisitor {
 public:
  LogEntryVisitor(std::string& message, std::unordered_map<std::string, nlohmann::json>& fields)
      : message_(message), fields_(fields) {}
  void record(const log::Field& f);

 private:
  std::string& message_;
  std::unordered_map<std::string, nlohmann::json>& fields_;
};

// Cloned freely: every copy shares the history and the fan-out channel.
class AppTracer {
 public:
  static constexpr std::size_t kChannelCapacity = 128;
  // A busy or verbose run (or a peer that makes the program log) must not
  // grow the history for the life of the process.
  static constexpr std::size_t kHistoryCapacity = 10'000;

  AppTracer();

  // Captures one event; runs on the thread that logs. The tracer filters
  // nothing: the dispatcher's filter stands in front of it.
  void on_event(const log::Event& e) const;
  void on_event(const log::Event& e, std::chrono::system_clock::time_point now) const;

  struct Snapshot {
    std::vector<LogEntry> history;         // the newest kHistoryCapacity, oldest first
    BroadcastReceiver<LogEntry> receiver;  // every entry after the copy
  };
  // Taken under the history lock, so each entry reaches a viewer exactly
  // once: in `history` or through `receiver`.
  Snapshot snapshot() const;

  // The tracer as a layer of the dispatcher.
  std::shared_ptr<log::Layer> layer() const;

 private:
  struct Shared {
    std::mutex mutex;
    std::deque<LogEntry> history;
    BroadcastSender<LogEntry> sender{kChannelCapacity};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace cirrolux::trace
