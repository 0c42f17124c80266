#include "cirrolux/common/runtime.hpp"

#include "cirrolux/common/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace cirrolux {

namespace {
constexpr std::string_view kTarget = "cirrolux_common::runtime";
}

unsigned Runtime::default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime(unsigned threads) : ioc_(static_cast<int>(threads)) {
  work_.emplace(ioc_.get_executor());
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

struct SpawnAccess {
  static std::shared_ptr<JoinHandle::State> make(JoinHandle& h) {
    h.st_ = std::make_shared<JoinHandle::State>();
    return h.st_;
  }
};

bool JoinHandle::finished() const {
  if (!st_) return true;
  std::lock_guard g(st_->mutex);
  return st_->done;
}

Task<void> JoinHandle::join() const {
  if (!st_) co_return;
  auto st = st_;
  auto* raw = st.get();
  auto wait = detail::async_wait_until(st, [raw] { return raw->done; }, asio::as_tuple(asio::use_awaitable));
  co_await std::move(wait);
}

JoinHandle spawn(Executor ex, std::string name, Task<void> task) {
  JoinHandle h;
  auto st = SpawnAccess::make(h);
  auto on_end = [st, name = std::move(name)](std::exception_ptr ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        log::Logger(kTarget).error("task {} ended with an exception: {}", name, e.what());
      } catch (...) {
        log::Logger(kTarget).error("task {} ended with an unknown exception", name);
      }
    }
    std::list<detail::Waiter> ws;
    {
      std::lock_guard g(st->mutex);
      st->done = true;
      ws = st->take_waiters();
    }
    detail::wake_all(std::move(ws));
  };
  // A strand over the io_context's own executor fits inside an
  // any_io_executor; a strand over an any_io_executor does not, and every
  // operation of the task would then allocate to copy its executor.
  if (auto* io = ex.target<asio::io_context::executor_type>()) {
    asio::co_spawn(asio::make_strand(*io), std::move(task), std::move(on_end));
  } else {
    asio::co_spawn(asio::make_strand(ex), std::move(task), std::move(on_end));
  }
  return h;
}

asio::thread_pool& blocking_pool(const Executor& ex) {
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).pool();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

Task<bool> sleep_or_cancelled(std::chrono::steady_clock::duration d, CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  if (token.is_cancelled()) co_return true;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto race = t.async_wait(asio::as_tuple(asio::use_awaitable)) || token.cancelled();
  auto r = co_await std::move(race);
  co_return r.index() == 1;
}

}  // namespace cirrolux
