#pragma once
// A UDP socket with a periodic schedule, for the frame senders. Cancellation
// reaches the pending wait or send by cancelling them on the task's own
// executor, so a tick allocates nothing (no per-tick race objects).
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/ticker.hpp"

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>

namespace cirrolux::device {

class TickingSocket : public std::enable_shared_from_this<TickingSocket> {
 public:
  using clock = std::chrono::steady_clock;

  // `ex` must be the executor the owning task runs on.
  static std::shared_ptr<TickingSocket> create(Executor ex, clock::duration period,
                                               Ticker::WakeUps wake_ups = Ticker::WakeUps::Own) {
    return std::shared_ptr<TickingSocket>(new TickingSocket(std::move(ex), period, wake_ups));
  }

  boost::asio::ip::udp::socket& socket() { return socket_; }

  // Cancels the pending wait or send when `token` fires, on the task's
  // executor.
  [[nodiscard]] CancelRegistration link(const CancellationToken& token) {
    std::weak_ptr<TickingSocket> weak = weak_from_this();
    Executor ex = ex_;
    return token.on_cancel([weak, ex] {
      boost::asio::post(ex, [weak] {
        if (auto self = weak.lock()) {
          boost::system::error_code ignored;
          self->ticker_.cancel();
          self->socket_.cancel(ignored);
        }
      });
    });
  }

  // Starts the schedule over with its first tick due at `first`.
  void schedule_from(clock::time_point first) { ticker_.schedule_from(first); }

  // The first tick is due at once; missed ticks fall due one after the
  // other until the schedule has caught up. False once `token` is cancelled.
  Task<bool> next_tick(const CancellationToken& token) { return ticker_.next_tick(token); }

 private:
  TickingSocket(Executor ex, clock::duration period, Ticker::WakeUps wake_ups)
      : ex_(ex), socket_(ex), ticker_(ex, period, wake_ups) {}

  Executor ex_;
  boost::asio::ip::udp::socket socket_;
  Ticker ticker_;
};

}  // namespace cirrolux::device
