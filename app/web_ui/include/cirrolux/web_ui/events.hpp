#pragma once
// The dashboard's event stream: live sources merged in a fresh random order
// on every poll, each value rendered into one named server-sent event, and a
// keep-alive comment after a quiet interval.
#include "cirrolux/common/broadcast.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"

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
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

// One source of the merge.
class EventSource {
 public:
  enum class State { Ready, Pending, Ended };
  virtual ~EventSource() = default;
  // Takes the next value without waiting; `out` is set when Ready.
  virtual State poll(SseEvent& out) = 0;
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

// A history replayed oldest first, then the live entries of a fan-out
// receiver taken at the same moment; a lag is reported once, as its own row.
template <class Entry>
class LogEventSource : public EventSource {
 public:
  LogEventSource(std::string name, std::vector<Entry> history, BroadcastReceiver<Entry> rx,
                 std::function<std::string(const Entry&)> render, std::function<std::string(std::uint64_t)> render_lag)
      : name_(std::move(name)),
        history_(std::move(history)),
        rx_(std::move(rx)),
        render_(std::move(render)),
        render_lag_(std::move(render_lag)) {}

  State poll(SseEvent& out) override {
    if (next_ < history_.size()) {
      out = SseEvent{name_, render_(history_[next_])};
      // Replayed entries are not needed again.
      history_[next_] = Entry{};
      if (++next_ == history_.size()) history_ = {};
      return State::Ready;
    }
    std::optional<RecvResult<Entry>> r = std::move(stash_);
    stash_.reset();
    if (!r) r = rx_.try_recv();
    if (!r) return State::Pending;
    if (auto* e = std::get_if<0>(&*r)) {
      out = SseEvent{name_, render_(*e)};
      return State::Ready;
    }
    if (auto* lag = std::get_if<Lagged>(&*r)) {
      out = SseEvent{name_, render_lag_(lag->missed)};
      return State::Ready;
    }
    if (std::holds_alternative<BroadcastClosed>(*r)) return State::Ended;
    return State::Pending;
  }

  Task<void> wait() override {
    if (stash_ || next_ < history_.size()) co_return;
    // What the receive takes is kept for the next poll, also when this wait
    // loses a race and is cancelled after the value arrived.
    auto recv = rx_.recv();
    auto r = co_await std::move(recv);
    if (!std::holds_alternative<RecvCancelled>(r)) stash_ = std::move(r);
  }

 private:
  std::string name_;
  std::vector<Entry> history_;
  std::size_t next_ = 0;
  BroadcastReceiver<Entry> rx_;
  std::optional<RecvResult<Entry>> stash_;
  std::function<std::string(const Entry&)> render_;
  std::function<std::string(std::uint64_t)> render_lag_;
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
  bool ended() const { return live_ == 0; }
  // Completes once some source may have something.
  Task<void> wait_any();
  // The next event, waiting as long as it takes; none once every source ended.
  Task<std::optional<SseEvent>> next();

 private:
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
