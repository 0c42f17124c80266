#pragma once
// The async runtime: one io_context per worker thread (a worker per logical
// processor), each task pinned at spawn to one of them, and one pool for
// blocking work.
//
// Why not one io_context run by every thread with a strand per task: there
// nearly every timer expiry and I/O completion was picked up by one thread
// and handed to the strand's next free thread, and those cross-thread
// wake-ups (futex, scheduler) cost several times the work they carried. A
// context run by a single thread completes a task's timers, sockets and
// posts on the thread that waits for them, and needs no strand; a task's
// I/O objects are made on its own worker (pick_executor) for that. Tasks
// are spread round robin over all workers but the last; the periodic frame
// senders go to the last one (when there are two workers or more), so their
// ticks share wake-ups (ticker.hpp) and no other task's burst delays a
// frame. A wake-up costs far more than a frame here, so the senders fill one
// worker up to a bound and only then spill over to the next from the end.
// Channels and tokens wake a waiter by posting to the waiter's own
// executor, whatever thread sends. Blocking work goes to one pool shared by
// all contexts.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace cirrolux {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {
class RuntimeCore;
}

class Runtime {
 public:
  explicit Runtime(unsigned threads = default_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker context's executor. Tasks spawned on it (or on any
  // executor of the runtime) are spread over the workers; I/O objects made
  // with it belong to the first worker.
  Executor executor();
  asio::io_context& context();
  unsigned threads() const;

  // Stops the workers: every task ends where it stands, without running
  // its cancellation path; then joins the worker threads and the blocking
  // pool.
  void shutdown();

  static unsigned default_threads();

 private:
  std::unique_ptr<detail::RuntimeCore> core_;
};

// Where spawn puts a task on a runtime. Elsewhere (an io_context of the
// caller's own) the task runs on a new strand of the given executor.
enum class Placement {
  Spread,    // the next worker, round robin
  Here,      // the worker of the given executor
  Periodic,  // the worker of the periodic senders
};

// The executor of the worker that `where` picks, for making a task's I/O
// objects on its own worker before spawning it there with Placement::Here.
// Elsewhere: `ex` itself.
Executor pick_executor(const Executor& ex, Placement where = Placement::Spread);

namespace detail {
// True when `ex` belongs to a runtime worker, whose context only one thread
// runs.
bool on_worker(const Executor& ex);
}  // namespace detail

// Awaits the end of a spawned task.
class JoinHandle {
 public:
  JoinHandle() = default;
  bool finished() const;
  // Completes once the task has ended, whatever its outcome; at once when
  // it already has.
  Task<void> join() const;

 private:
  friend struct SpawnAccess;
  struct State : detail::WaitState {
    bool done = false;
  };
  std::shared_ptr<State> st_;
};

// Spawns `task` where `where` says (see Placement). An exception that
// escapes the task is logged as an error naming the task; the task is
// otherwise detached.
JoinHandle spawn(Executor ex, std::string name, Task<void> task, Placement where = Placement::Spread);

// The pool for blocking work of `ex`: its runtime's one pool, else a pool
// that belongs to `ex`'s context (joined by the context's shutdown).
asio::thread_pool& blocking_pool(const Executor& ex);

namespace detail {
template <class R>
struct BlockingSig {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSig<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception) of `fn`.
template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto& pool = blocking_pool(co_await asio::this_coro::executor);
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, typename detail::BlockingSig<R>::type>(
      [&pool](auto handler, F f) {
        asio::post(pool, [h = std::move(handler), f = std::move(f)]() mutable {
          auto ex = asio::get_associated_executor(h);
          if constexpr (std::is_void_v<R>) {
            std::exception_ptr ep;
            try {
              f();
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
          } else {
            std::exception_ptr ep;
            std::optional<R> r;
            try {
              r.emplace(f());
            } catch (...) {
              ep = std::current_exception();
            }
            asio::post(
                ex, [h = std::move(h), ep, r = std::move(r)]() mutable { std::move(h)(ep, r ? std::move(*r) : R{}); });
          }
        });
      },
      asio::use_awaitable, std::move(fn));
  co_return co_await std::move(op);
}

// Sleeps on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Sleeps, cut short by `token`. Returns true when the token was cancelled.
Task<bool> sleep_or_cancelled(std::chrono::steady_clock::duration d, CancellationToken token);

}  // namespace cirrolux
