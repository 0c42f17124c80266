#pragma once
// A task's periodic schedule: the first tick is due at once; ticks that were
// missed fall due one after the other until the schedule has caught up.
//
// Its wake-ups are its own timer's, or shared: the sharing tickers of a
// runtime worker wait in one deadline queue under one timer, and every
// ticker whose tick falls due within the same 0.5 ms slot of the clock is
// served in one wake-up. Such a tick may come up to 0.5 ms early, never late
// by design; the schedule stays the ticker's own, so it neither drifts nor
// takes another ticker's phase. A hundred tickers at 10 ms then wake their
// worker at most 2,000 times a second, not 10,000. While the queue serves a
// wake-up it holds a batch open on its thread (datagram_batch.hpp): the
// datagrams its ticks send leave together, in one system call, at its end.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace cirrolux {

namespace detail {
class TickQueue;
}

class Ticker {
 public:
  using clock = std::chrono::steady_clock;
  enum class WakeUps { Own, Shared };

  // `ex` is the owning task's executor. Shared wake-ups need a runtime
  // worker; elsewhere the ticker has its own timer.
  Ticker(Executor ex, clock::duration period, WakeUps wake_ups = WakeUps::Own);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Waits for the next tick. False when `token` is cancelled, before or
  // after the wait; the wait itself ends early only through cancel().
  Task<bool> next_tick(const CancellationToken& token);

  // Calls `tick()` on each tick until it returns false (then true), or
  // until `token` is cancelled or cancel() ends the wait (then false);
  // `tick` never runs once `token` is. With shared wake-ups the worker's
  // wake-up calls `tick` itself and the waiting task is resumed only at the
  // end: a tick costs a call, not two coroutine resumptions. `tick` runs on
  // the owning task's executor and must not wait; what it throws, each_tick
  // throws.
  template <class F>
  Task<bool> each_tick(const CancellationToken& token, F& tick) {
    return run_each(token, Callback{&tick, [](void* f) { return static_cast<bool>((*static_cast<F*>(f))()); }});
  }

  // Ends a pending wait at once. Only on the owning task's executor.
  void cancel();

  // Ends a pending each_tick as though its tick had returned false: for a
  // tick whose work failed after it returned. Only on the owning task's
  // executor.
  void finish_each();

  // Starts the schedule over with its next tick due at `first`. Not while
  // a wait is pending.
  void schedule_from(clock::time_point first) { next_ = first; }

 private:
  friend class detail::TickQueue;
  using Handler = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;
  struct Callback {
    void* target = nullptr;
    bool (*call)(void*) = nullptr;
  };

  Task<bool> run_each(const CancellationToken& token, Callback tick);
  // Parks the task until the queue serves the tick due at `due`.
  Task<void> park(clock::time_point due);
  // The due time of the next tick; the schedule moves on a period.
  clock::time_point take_tick() { return std::exchange(next_, next_ + period_); }
  // Asks for what a served tick reads to be brought into the cache: the
  // fields below (two lines, wherever the ticker falls); and beyond the
  // ticker, the stop it tests and the first 64 bytes of the callback's
  // object.
  void prefetch() const {
    __builtin_prefetch(this);
    __builtin_prefetch(reinterpret_cast<const char*>(this) + 64);
  }
  void prefetch_tick() const {
    if (!each_.call) return;
    each_token_->prefetch();
    __builtin_prefetch(each_.target);
    __builtin_prefetch(static_cast<const char*>(each_.target) + 63);
  }
  Handler take_waiting() {
    Handler h = std::move(*waiting_);
    waiting_.reset();
    return h;
  }

  // What a served tick reads comes first, within a cache line or two: the
  // kernel's send path between two ticks leaves little of it cached.
  clock::duration period_;
  clock::time_point next_;
  detail::TickQueue* queue_ = nullptr;
  // While queued: the tick waited for and the parked wait (held as it is,
  // so a tick allocates nothing).
  clock::time_point due_{};
  bool queued_ = false;
  // While each_tick waits: what the queue calls, the stop it tests first
  // (a copy, so the test reads one node less), and how the wait ended
  // (true: `tick` returned false; or what `tick` threw).
  bool each_done_ = false;
  Callback each_{};
  std::optional<CancellationToken> each_token_;
  std::exception_ptr each_error_;
  std::optional<Handler> waiting_;
  std::optional<asio::steady_timer> own_;
};

}  // namespace cirrolux
