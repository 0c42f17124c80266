/*
 * Senders and receivers share one BroadcastState guarded by its mutex. Sends are numbered by head,
 * each receiver keeps the number of the next value it wants, and a value lives in slot number
 * modulo capacity until overwritten. Dropping the last sender copy closes the channel and wakes
 * every waiter; receivers still read what is kept before seeing BroadcastClosed. recv alternates
 * try_recv with an asynchronous wait on the shared state.
 */
#pragma once
// Fan-out channel over a bounded ring. A receiver that falls more than the
// capacity behind learns how many values it missed and goes on with the
// oldest one still kept. A send with no receiver drops the value.
#include "cirrolux/common/completion.hpp"
#include "cirrolux/common/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace cirrolux {

struct Lagged {
  std::uint64_t missed;
};
struct BroadcastClosed {};
struct RecvCancelled {};

template <class T>
using RecvResult = std::variant<T, Lagged, BroadcastClosed, RecvCancelled>;

template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState : WaitState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}
  std::vector<std::optional<T>> ring;
  std::uint64_t head = 0;  // sequence number of the next value sent
  std::size_t receivers = 0;
  // Counts the constructing sender; copies add one, and a moved-from sender has no state and
  // counts for nothing.
  std::size_t senders = 1;
  bool closed = false;
  // With capacity 4 and head 10, oldest is 6: sequences 6 to 9 sit in slots 2, 3, 0 and 1.
  std::uint64_t oldest() const { return head > ring.size() ? head - ring.size() : 0; }
};
}  // namespace detail

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard g(st_->mutex);
    ++st_->senders;
  }
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender(BroadcastSender&&) noexcept = default;
  ~BroadcastSender() {
    if (!st_) return;
    std::list<detail::Waiter> ws;
    {
      std::lock_guard g(st_->mutex);
      // The last sender closes the channel; waiters are collected under the lock and woken after
      // it is released.
      if (--st_->senders == 0) {
        st_->closed = true;
        ws = st_->take_waiters();
      }
    }
    detail::wake_all(std::move(ws));
  }

  // Returns the number of receivers the value was offered to.
  std::size_t send(T value) {
    std::list<detail::Waiter> ws;
    std::size_t n;
    {
      std::lock_guard g(st_->mutex);
      n = st_->receivers;
      // With nobody subscribed the value is dropped and head does not advance.
      if (n == 0) return 0;
      st_->ring[st_->head % st_->ring.size()] = std::move(value);
      ++st_->head;
      ws = st_->take_waiters();
    }
    detail::wake_all(std::move(ws));
    return n;
  }

  // A new receiver starts at the current head, so it sees only values sent after it subscribed.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard g(st_->mutex);
    return st_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  // Leaves the source without state, so its destructor does not decrement the receiver count.
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value without waiting, if one is there.
  std::optional<RecvResult<T>> try_recv() {
    // Needs state from subscribe; a default-constructed or moved-from receiver has none.
    std::lock_guard g(st_->mutex);
    return take_locked();
  }

  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      if (auto r = try_recv()) co_return std::move(*r);
      auto* raw = st_.get();
      auto next = next_;
      // The predicate checks a copy of the position, so any new send or close ends the wait; the
      // loop then lets try_recv report a value, Lagged or BroadcastClosed.
      auto wait = detail::async_wait_until(
          st_, [raw, next] { return raw->head != next || raw->closed; }, kNoThrow);
      auto [ec] = co_await std::move(wait);
      if (ec) co_return RecvCancelled{};
    }
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  std::optional<RecvResult<T>> take_locked() {
    auto& s = *st_;
    // Capacity 4, head 10, next 3: missed is 3, next jumps to 6, and the following call returns
    // value 6.
    if (next_ < s.oldest()) {
      auto missed = s.oldest() - next_;
      next_ = s.oldest();
      return RecvResult<T>(Lagged{missed});
    }
    if (next_ < s.head) {
      // Copies the value, since other receivers may still read the same slot.
      return RecvResult<T>(std::in_place_index<0>, *s.ring[next_++ % s.ring.size()]);
    }
    // Closing is reported only after every kept value has been read.
    if (s.closed) return RecvResult<T>(BroadcastClosed{});
    return std::nullopt;
  }
  void release() {
    if (!st_) return;
    std::lock_guard g(st_->mutex);
    --st_->receivers;
    // Drop stored values once nobody can read them any more.
    if (st_->receivers == 0)
      for (auto& v : st_->ring) v.reset();
  }
  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard g(st_->mutex);
  ++st_->receivers;
  return BroadcastReceiver<T>(st_, st_->head);
}

}  // namespace cirrolux
