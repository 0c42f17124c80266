#pragma once
// The in-program log tracer: keeps the newest events that pass the log
// filter and feeds them live to the dashboard's log viewers. The viewers
// share the entries: a new one holds references to the history, not a copy.
#include "cirrolux/common/broadcast.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/log_dispatch.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <iterator>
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

// One captured entry as the history and the live feed share it: it never
// changes once captured, so every viewer reads the same one.
class LogRecord : public LogEntry {
 public:
  LogRecord() = default;
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;

  // The text `make` gives for this entry, made by the first caller and kept
  // with the entry: the dashboard's event for it is made once for all its
  // viewers. Every caller must pass the same `make`.
  template <class Make>
  const std::string& text(Make&& make) const {
    std::call_once(text_once_, [&] { text_ = make(static_cast<const LogEntry&>(*this)); });
    return text_;
  }

 private:
  mutable std::once_flag text_once_;
  mutable std::string text_;
};
using LogRecordPtr = std::shared_ptr<const LogRecord>;

// The history as a snapshot holds it: the entries of that moment, oldest
// first, in chunks shared with the tracer and every other snapshot, so that
// taking one copies no entry.
class LogHistory {
 public:
  static constexpr std::size_t kChunkSize = 256;
  struct Chunk {
    std::array<LogRecord, kChunkSize> records;
  };

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const LogRecord& operator[](std::size_t i) const {
    const std::size_t k = first_ + i;
    return chunks_[k / kChunkSize]->records[k % kChunkSize];
  }
  const LogRecord& front() const { return (*this)[0]; }
  const LogRecord& back() const { return (*this)[size_ - 1]; }

  // Lets go of the chunks that hold only entries before `i`: a reader that
  // has passed them no longer keeps them alive. Those entries are not to be
  // read any more.
  void release_before(std::size_t i);

  class iterator {
   public:
    using value_type = LogRecord;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const LogHistory* h, std::size_t i) : h_(h), i_(i) {}
    const LogRecord& operator*() const { return (*h_)[i_]; }
    const LogRecord* operator->() const { return &(*h_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }

   private:
    const LogHistory* h_ = nullptr;
    std::size_t i_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

 private:
  friend class AppTracer;
  std::vector<std::shared_ptr<const Chunk>> chunks_;
  std::size_t first_ = 0;  // index of the first entry in chunks_[0]
  std::size_t size_ = 0;
  std::size_t released_ = 0;  // chunks let go of, from the front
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
    LogHistory history;                        // the newest kHistoryCapacity, oldest first
    BroadcastReceiver<LogRecordPtr> receiver;  // every entry after those
  };
  // Taken under the history lock, so each entry reaches a viewer exactly
  // once: in `history` or through `receiver`. Copies no entry.
  Snapshot snapshot() const;

  // The tracer as a layer of the dispatcher.
  std::shared_ptr<log::Layer> layer() const;

 private:
  struct Shared {
    std::mutex mutex;
    // The history's entries are those from `first` in the front chunk on,
    // `size` of them; entries are only ever added behind the last one, so
    // what a snapshot holds never changes.
    std::deque<std::shared_ptr<LogHistory::Chunk>> chunks;
    std::size_t first = 0;
    std::size_t size = 0;
    BroadcastSender<LogRecordPtr> sender{kChannelCapacity};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace cirrolux::trace
