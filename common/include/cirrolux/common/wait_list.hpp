#pragma once
// Parked asynchronous waiters that are woken from any thread and resumed on
// their own executor, never inline under the owner's lock.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace cirrolux::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// The executor is kept apart from the type-erased handler: the erased
// handler's executor cannot be posted to.
// Move-constructible only. The erased handler's constructor template takes
// any lvalue by wrapping it, and its move assignment (Boost 1.81) goes through
// that path and recurses without end: never copy or move-assign one.
struct Waiter {
  Waiter(std::uint64_t i, WaitHandler h, boost::asio::any_io_executor ex)
      : id(i), handler(std::move(h)), executor(std::move(ex)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&&) = delete;
  std::uint64_t id;
  WaitHandler handler;
  boost::asio::any_io_executor executor;
};

// Owners embed this and guard it with `mutex`; the state must be held by a
// shared_ptr because a cancellation of a parked wait comes back to it.
struct WaitState {
  std::mutex mutex;
  std::list<Waiter> waiters;  // a list: erasing must not move-assign
  std::uint64_t next_waiter = 0;

  virtual ~WaitState() = default;

  // Under `mutex`: removes every waiter so the caller can wake them unlocked.
  std::list<Waiter> take_waiters() {
    std::list<Waiter> out;
    out.splice(out.end(), waiters);
    return out;
  }
};

// Resumes a handler on `ex`, its own executor, with `ec`.
inline void complete(WaitHandler handler, boost::asio::any_io_executor ex, boost::system::error_code ec) {
  boost::asio::post(ex, [h = std::move(handler), ec]() mutable {
    // The slot must be cleared on the handler's own executor, where a
    // cancellation is emitted too.
    auto slot = boost::asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

inline void wake_all(std::list<Waiter> ws) {
  for (auto& w : ws) complete(std::move(w.handler), std::move(w.executor), {});
}

// Waits until `ready()` (evaluated under the state's mutex) is true at the
// time of the call, or until the state wakes its waiters. Completes with
// operation_aborted when the wait is cancelled through its cancellation slot.
// Callers re-check their condition after every completion.
template <class State, class Ready, class Token>
auto async_wait_until(std::shared_ptr<State> state, Ready ready, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<State> st, Ready rdy) {
        boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
        std::unique_lock lock(st->mutex);
        if (rdy()) {
          lock.unlock();
          complete(WaitHandler(std::move(handler)), std::move(ex), {});
          return;
        }
        // Erase first: a slot handler assigned before the erasure is lost.
        WaitHandler erased(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(erased);
        std::uint64_t id = st->next_waiter++;
        if (slot.is_connected()) {
          std::weak_ptr<State> weak = st;
          slot.assign([weak, id](boost::asio::cancellation_type) {
            auto s = weak.lock();
            if (!s) return;
            std::list<Waiter> mine;
            {
              std::lock_guard g(s->mutex);
              for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it) {
                if (it->id == id) {
                  mine.splice(mine.end(), s->waiters, it);
                  break;
                }
              }
            }
            for (auto& w : mine)
              complete(std::move(w.handler), std::move(w.executor), boost::asio::error::operation_aborted);
          });
        }
        st->waiters.emplace_back(id, std::move(erased), std::move(ex));
      },
      token, std::move(state), std::move(ready));
}

}  // namespace cirrolux::detail
