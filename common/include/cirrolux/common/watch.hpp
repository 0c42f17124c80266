#pragma once
// Latest-value channel. Every send wakes every receiver, also when the value
// is equal to the previous one; a new receiver counts the current value as
// seen. The channel closes when the last sender goes away.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/completion.hpp"
#include "cirrolux/common/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace cirrolux {

enum class WatchEvent { Changed, Closed, Cancelled };

template <class T>
class WatchReceiver;
template <class T>
class WatchSender;

namespace detail {
template <class T>
struct WatchState : WaitState {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 0;
  bool closed = false;
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {
    st_->senders = 1;
  }
  WatchSender(const WatchSender& o) : st_(o.st_) { add_sender(); }
  WatchSender& operator=(const WatchSender& o) {
    if (this != &o) {
      drop();
      st_ = o.st_;
      add_sender();
    }
    return *this;
  }
  WatchSender(WatchSender&& o) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    std::list<detail::Waiter> ws;
    {
      std::lock_guard g(st_->mutex);
      st_->value = std::move(value);
      ++st_->version;
      ws = st_->take_waiters();
    }
    detail::wake_all(std::move(ws));
  }

  // Sends only while `guard` is not cancelled. The test is made under the
  // channel's lock, so a send of a stopped producer can never land after a
  // send made by whoever cancelled it.
  bool send_unless_cancelled(T value, const CancellationToken& guard) {
    std::list<detail::Waiter> ws;
    {
      std::lock_guard g(st_->mutex);
      if (guard.is_cancelled()) return false;
      st_->value = std::move(value);
      ++st_->version;
      ws = st_->take_waiters();
    }
    detail::wake_all(std::move(ws));
    return true;
  }

  // Changes the value in place and marks it changed.
  template <class F>
  void send_modify(F&& f) {
    std::list<detail::Waiter> ws;
    {
      std::lock_guard g(st_->mutex);
      f(st_->value);
      ++st_->version;
      ws = st_->take_waiters();
    }
    detail::wake_all(std::move(ws));
  }

  T borrow() const {
    std::lock_guard g(st_->mutex);
    return st_->value;
  }

  // Runs `f` on the value under the channel's lock (no waiting inside).
  template <class F>
  decltype(auto) with_value(F&& f) const {
    std::lock_guard g(st_->mutex);
    return f(std::as_const(st_->value));
  }

  WatchReceiver<T> subscribe() const;

 private:
  friend class WatchReceiver<T>;
  void add_sender() {
    std::lock_guard g(st_->mutex);
    ++st_->senders;
  }
  void drop() {
    if (!st_) return;
    std::list<detail::Waiter> ws;
    {
      std::lock_guard g(st_->mutex);
      if (--st_->senders == 0) {
        st_->closed = true;
        ws = st_->take_waiters();
      }
    }
    detail::wake_all(std::move(ws));
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard g(st_->mutex);
    return st_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard g(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard g(st_->mutex);
    return st_->version != seen_;
  }

  // Waits for a send newer than the last value seen and marks it seen.
  // Closed once no sender is left and everything sent has been seen;
  // Cancelled when the wait is cancelled through asio's cancellation slot.
  boost::asio::awaitable<WatchEvent> changed() { return wait_changed(nullptr); }

  // As changed(), but also ends with Cancelled when `token` is cancelled.
  boost::asio::awaitable<WatchEvent> changed(const CancellationToken& token) { return wait_changed(&token); }

 private:
  friend class WatchSender<T>;

  // `token` may be null; when given, it outlives the wait (the caller's).
  boost::asio::awaitable<WatchEvent> wait_changed(const CancellationToken* token) {
    CancelRegistration reg;
    if (token) {
      std::shared_ptr<detail::WatchState<T>> st = st_;
      reg = token->on_cancel([st] {
        std::list<detail::Waiter> ws;
        {
          std::lock_guard g(st->mutex);
          ws = st->take_waiters();
        }
        detail::wake_all(std::move(ws));
      });
    }
    for (;;) {
      if (token && token->is_cancelled()) co_return WatchEvent::Cancelled;
      {
        std::lock_guard g(st_->mutex);
        if (st_->version != seen_) {
          seen_ = st_->version;
          co_return WatchEvent::Changed;
        }
        if (st_->closed) co_return WatchEvent::Closed;
      }
      auto* raw = st_.get();
      auto seen = seen_;
      // Built apart from the co_await: g++ 12 mishandles non-trivial
      // temporaries inside a co_await expression.
      auto wait = detail::async_wait_until(
          st_, [raw, seen, token] { return raw->version != seen || raw->closed || (token && token->is_cancelled()); },
          kNoThrow);
      auto [ec] = co_await std::move(wait);
      if (ec) co_return WatchEvent::Cancelled;
    }
  }
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard g(st_->mutex);
  return WatchReceiver<T>(st_, st_->version);
}

}  // namespace cirrolux
