#pragma once
// A UDP socket with a periodic schedule, for the frame senders. Cancellation
// reaches the pending wait or send by cancelling the I/O objects on the
// task's strand, so a tick allocates nothing (no per-tick race objects).
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <tuple>

namespace cirrolux::device {

class TickingSocket : public std::enable_shared_from_this<TickingSocket> {
 public:
  using clock = std::chrono::steady_clock;

  // `strand` must be the executor the owning task runs on.
  static std::shared_ptr<TickingSocket> create(Executor strand, clock::duration period) {
    return std::shared_ptr<TickingSocket>(new TickingSocket(std::move(strand), period));
  }

  boost::asio::ip::udp::socket& socket() { return socket_; }

  // Cancels the pending wait or send when `token` fires, on the strand.
  [[nodiscard]] CancelRegistration link(const CancellationToken& token) {
    std::weak_ptr<TickingSocket> weak = weak_from_this();
    Executor ex = strand_;
    return token.on_cancel([weak, ex] {
      boost::asio::post(ex, [weak] {
        if (auto self = weak.lock()) {
          boost::system::error_code ignored;
          self->timer_.cancel();
          self->socket_.cancel(ignored);
        }
      });
    });
  }

  // Starts the schedule over with its first tick due at `first`.
  void schedule_from(clock::time_point first) { next_ = first; }

  // The first tick is due at once; missed ticks fall due one after the
  // other until the schedule has caught up. False once `token` is cancelled.
  Task<bool> next_tick(const CancellationToken& token) {
    if (token.is_cancelled()) co_return false;
    timer_.expires_at(next_);
    next_ += period_;
    auto wait = timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    (void)ec;
    co_return !token.is_cancelled();
  }

 private:
  TickingSocket(Executor strand, clock::duration period)
      : strand_(strand), socket_(strand), timer_(strand), period_(period), next_(clock::now()) {}

  Executor strand_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::steady_timer timer_;
  clock::duration period_;
  clock::time_point next_;
};

}  // namespace cirrolux::device
