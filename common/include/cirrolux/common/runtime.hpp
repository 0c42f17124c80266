#pragma once
// The async runtime: one io_context run by a thread per logical processor,
// every task on a strand of its own, and a pool for blocking work.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/wait_list.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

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

class Runtime {
 public:
  explicit Runtime(unsigned threads = default_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ioc_.get_executor(); }
  asio::io_context& context() { return ioc_; }
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Stops the scheduler: every task ends where it stands, without running
  // its cancellation path; then joins the worker threads.
  void shutdown();

  static unsigned default_threads();

 private:
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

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

// Spawns `task` on a new strand of `ex`. An exception that escapes the task
// is logged as an error naming the task; the task is otherwise detached.
JoinHandle spawn(Executor ex, std::string name, Task<void> task);

// Blocking work runs on a small pool that belongs to the execution context
// of the caller's executor: the context's shutdown stops and joins it, so no
// pool thread still holds one of the context's executors when it goes away.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx) : service(ctx), pool_(4) {}
  asio::thread_pool& pool() { return pool_; }

 private:
  void shutdown() override {
    pool_.stop();
    pool_.join();
  }
  asio::thread_pool pool_;
};

// The blocking pool of `ex`'s execution context.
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
            asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable {
              std::move(h)(ep, r ? std::move(*r) : R{});
            });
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
