#pragma once
// A UDP socket with a periodic schedule, for the frame senders. One cancel
// scope per sender ties both to the stop, so a tick allocates nothing (no
// per-tick race objects).
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/datagram_batch.hpp"
#include "cirrolux/common/io.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/ticker.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <tuple>
#include <utility>

namespace cirrolux::device {

class TickingSocket {
 public:
  using clock = std::chrono::steady_clock;
  using Scope = CancelScope<UdpSocket, Ticker>;
  using Sent = std::optional<std::tuple<boost::system::error_code, std::size_t>>;

  // `ex` must be the executor the owning task runs on.
  TickingSocket(const Executor& ex, clock::duration period, Ticker::WakeUps wake_ups = Ticker::WakeUps::Own)
      : ticker_(ex, period, wake_ups), socket_(ex) {}
  ~TickingSocket() {
    if (bare_ >= 0) ::close(bare_);
  }
  TickingSocket(const TickingSocket&) = delete;
  TickingSocket& operator=(const TickingSocket&) = delete;

  // For setting the socket up, and for the sends of a socket still watched.
  UdpSocket& socket() { return socket_; }

  // Takes the set-up socket out of the reactor; send_now() then sends
  // through its bare descriptor. The reactor's watch costs every datagram a
  // wake-up in the kernel (the socket's wait queue has a waiter, under an
  // interrupt-disabling lock), though nothing waits for room but in the
  // rare send_when_room().
  void unwatch(boost::system::error_code& ec) {
    const int fd = socket_.release(ec);
    if (!ec) bare_ = fd;
  }

  // Sends without waiting: would_block when the socket buffer is full.
  // Only after unwatch(). While the worker's deadline queue serves ticks,
  // the datagram joins the wake-up's batch and leaves at its end; `failed`
  // then reports a send that failed, with `owner`.
  void send_now(asio::const_buffer bytes, boost::system::error_code& ec, void* owner, DatagramBatch::Failed failed) {
    ec = {};
    const std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (DatagramBatch* batch = DatagramBatch::current(); batch && batch->add(bare_, data, owner, failed)) return;
    ec = send_datagram(bare_, data);
  }

  // Ends a pending each_tick as though the tick had returned false: for a
  // batched send that failed.
  void end_ticks() { ticker_.finish_each(); }

  // Waits through `scope` for room in the socket buffer and sends `bytes`:
  // the socket rejoins the reactor for the wait and leaves it after. Empty
  // when the stop came first (the socket is closed then).
  Task<Sent> send_when_room(Scope& scope, asio::const_buffer bytes) {
    boost::system::error_code ec;
    const int fd = std::exchange(bare_, -1);
    socket_.assign(asio::ip::udp::v4(), fd, ec);
    if (ec) {
      bare_ = fd;  // still ours to close
      co_return Sent(std::in_place, ec, 0);
    }
    auto send = scope.run(socket_.async_send(bytes));
    Sent sent = co_await std::move(send);
    if (socket_.is_open()) {
      boost::system::error_code unwatched;
      unwatch(unwatched);
      if (unwatched && sent && !std::get<0>(*sent)) std::get<0>(*sent) = unwatched;
    }
    co_return sent;
  }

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
  // The descriptor comes next to the ticker, which a served tick has
  // fetched already.
  int bare_ = -1;  // the socket's descriptor while the reactor doesn't watch it
  Ticker ticker_;
  UdpSocket socket_;
};

}  // namespace cirrolux::device
