#pragma once
// The dashboard's event stream: live sources merged in a fresh random order
// on every poll, each value rendered into one named server-sent event, and a
// keep-alive comment after a quiet interval.
#include "cirrolux/common/broadcast.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/trace/app_tracer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace cirrolux::web_ui {

struct SseEvent {
  std::string name;
  std::string data;
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// The wire form: "event: NAME\n", one "data: " line per line of the data (a
// line feed or a carriage return ends a line), then an empty line.
std::string encode_sse(const SseEvent& event);
// The same, appended to `out`.
void append_sse(std::string& out, const SseEvent& event);
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// One source of the merge.
class EventSource {
 public:
  enum class State { Ready, Pending, Ended };
  virtual ~EventSource() = default;
  // Takes the next value without waiting; `out` is set when Ready.
  virtual State poll(SseEvent& out) = 0;
  // The same, the event appended to `out` in its wire form.
  virtual State poll_wire(std::string& out);
  // Completes once a poll may find something. Cancelling it through asio's
  // cancellation slot loses nothing.
  virtual Task<void> wait() = 0;
};

// A latest-value channel: its current value at once, then the value current
// after every change; ends when its senders are gone.
template <class T>
class WatchEventSource : public EventSource {
 public:
  WatchEventSource(std::string name, WatchReceiver<T> rx, std::function<std::string(const T&)> render)
      : name_(std::move(name)), rx_(std::move(rx)), render_(std::move(render)) {}

  State poll(SseEvent& out) override {
    if (first_ || rx_.has_changed()) {
      first_ = false;
      T value = rx_.borrow_and_update();
      out = SseEvent{name_, render_(value)};
      return State::Ready;
    }
    return closed_ ? State::Ended : State::Pending;
  }

  Task<void> wait() override {
    // A copy, so that the wait marks nothing seen on the receiver polled.
    WatchReceiver<T> probe = rx_;
    auto changed = probe.changed();
    auto ev = co_await std::move(changed);
    if (ev == WatchEvent::Closed) closed_ = true;
  }

 private:
  std::string name_;
  WatchReceiver<T> rx_;
  std::function<std::string(const T&)> render_;
  bool first_ = true;
  bool closed_ = false;
};

// The log history replayed oldest first, then the live entries of a fan-out
// receiver taken at the same moment; a lag is reported once, as its own row.
// An entry's wire form is made once and kept with the entry (see
// trace::LogRecord), so every source over one tracer renders alike: a
// replay to many viewers then costs each little more than the copy.
class LogEventSource : public EventSource {
 public:
  using Render = std::function<std::string(const trace::LogEntry&)>;
  using RenderLag = std::function<std::string(std::uint64_t)>;
  LogEventSource(std::string name, trace::LogHistory history, BroadcastReceiver<trace::LogRecordPtr> rx, Render render,
                 RenderLag render_lag);

  State poll(SseEvent& out) override;
  State poll_wire(std::string& out) override;
  Task<void> wait() override;

 private:
  template <class OnEntry, class OnLag>
  State take(OnEntry on_entry, OnLag on_lag);

  std::string name_;
  trace::LogHistory history_;
  std::size_t next_ = 0;
  BroadcastReceiver<trace::LogRecordPtr> rx_;
  std::optional<RecvResult<trace::LogRecordPtr>> stash_;
  Render render_;
  RenderLag render_lag_;
};

// The sources merged: every poll visits them in a fresh random order and
// delivers the first value found.
class MergedEvents {
 public:
  // The dashboard merges five; the wait races that many.
  static constexpr std::size_t kMaxSources = 5;
  explicit MergedEvents(std::vector<std::unique_ptr<EventSource>> sources, std::uint64_t seed = std::random_device{}());

  // One poll: the next event, or none (`ended()` tells whether for good).
  std::optional<SseEvent> poll();
  // The same, the event appended to `out` in its wire form; false for none.
  bool poll_wire(std::string& out);
  bool ended() const { return live_ == 0; }
  // Completes once some source may have something.
  Task<void> wait_any();
  // The next event, waiting as long as it takes; none once every source ended.
  Task<std::optional<SseEvent>> next();

 private:
  template <class Take>
  bool visit(Take take);

  std::vector<std::unique_ptr<EventSource>> sources_;
  std::vector<bool> ended_;
  std::size_t live_;
  std::vector<std::size_t> order_;
  std::mt19937_64 rng_;
};

// The body of GET /events: encoded events, and the keep-alive comment after
// `keep_alive` without one.
class EventStream {
 public:
  EventStream(MergedEvents events, std::chrono::steady_clock::duration keep_alive)
      : events_(std::move(events)), keep_alive_(keep_alive) {}
  // The next piece of the body, or none when the stream has ended.
  Task<std::optional<std::string>> next_chunk();

 private:
  MergedEvents events_;
  std::chrono::steady_clock::duration keep_alive_;
};

}  // namespace cirrolux::web_ui
