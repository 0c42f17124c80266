#pragma once
// A UDP socket with a periodic schedule, for the frame senders. One cancel
// scope per sender ties both to the stop, so a tick allocates nothing (no
// per-tick race objects).
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/io.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/ticker.hpp"

#include <chrono>

namespace cirrolux::device {

class TickingSocket {
 public:
  using clock = std::chrono::steady_clock;
  using Scope = CancelScope<UdpSocket, Ticker>;

  // `ex` must be the executor the owning task runs on.
  TickingSocket(const Executor& ex, clock::duration period, Ticker::WakeUps wake_ups = Ticker::WakeUps::Own)
      : socket_(ex), ticker_(ex, period, wake_ups) {}

  UdpSocket& socket() { return socket_; }

  // Once `token` fires, the socket is closed and a pending tick ends, on the
  // task's executor. The scope must not outlive this object.
  [[nodiscard]] Scope link(const CancellationToken& token) { return Scope(token, socket_, ticker_); }

  // Starts the schedule over with its first tick due at `first`.
  void schedule_from(clock::time_point first) { ticker_.schedule_from(first); }

  // The first tick is due at once; missed ticks fall due one after the
  // other until the schedule has caught up. False once `token` is cancelled.
  Task<bool> next_tick(const CancellationToken& token) { return ticker_.next_tick(token); }

  // Calls `tick()` on each tick until it returns false (then true) or
  // `token` is cancelled (then false); see Ticker::each_tick.
  template <class F>
  Task<bool> each_tick(const CancellationToken& token, F& tick) {
    return ticker_.each_tick(token, tick);
  }

 private:
  UdpSocket socket_;
  Ticker ticker_;
};

}  // namespace cirrolux::device
