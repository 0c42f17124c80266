#include "cirrolux/common/runtime.hpp"

#include "cirrolux/common/io.hpp"
#include "cirrolux/common/log.hpp"

namespace cirrolux {

namespace {
constexpr std::string_view kTarget = "cirrolux_common::runtime";
}

namespace detail {

// A worker's context, run by one thread.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  // Destroys the handlers the context holds, and with them the tasks that
  // wait there; may be called again for handlers posted since.
  using asio::execution_context::shutdown;

  // Periodic tasks spawned here that have not ended.
  std::atomic<unsigned> periodic_tasks{0};
};

class RuntimeCore {
 public:
  explicit RuntimeCore(unsigned threads);
  ~RuntimeCore();

  WorkerContext& pick(Placement where, WorkerContext& here) {
    switch (where) {
      case Placement::Here:
        return here;
      case Placement::Periodic:
        return periodic();
      case Placement::Spread:
        break;
    }
    return *workers[next.fetch_add(1, std::memory_order_relaxed) % spread];
  }
  void stop();

  std::vector<std::unique_ptr<WorkerContext>> workers;
  // Workers [0, spread) take the spread tasks; the last one keeps the
  // periodic tasks to itself when there are two workers or more.
  unsigned spread = 1;
  std::atomic<unsigned> next{0};
  std::optional<asio::thread_pool> blocking;

 private:
  // A periodic sender costs its worker some 100 frames a second; past this
  // many (half a core at 10 us a frame) the next worker from the end takes
  // the new ones, so no worker runs short of time for its ticks. Below it,
  // all share one worker's wake-ups.
  static constexpr unsigned kPeriodicPerWorker = 500;
  WorkerContext& periodic() {
    for (auto w = workers.rbegin(); w != workers.rend(); ++w)
      if ((*w)->periodic_tasks.load(std::memory_order_relaxed) < kPeriodicPerWorker) return **w;
    return *workers.back();
  }

  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> guards_;
  std::vector<std::thread> threads_;
};

// Leads from a worker's context back to its runtime.
class WorkerLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WorkerLink(asio::execution_context& ctx, RuntimeCore* c = nullptr, WorkerContext* w = nullptr)
      : service(ctx), core(c), self(w) {}
  RuntimeCore* const core;
  WorkerContext* const self;

 private:
  void shutdown() override {}
};

RuntimeCore::RuntimeCore(unsigned threads) : blocking(std::in_place, 4) {
  for (unsigned i = 0; i < threads; ++i) {
    workers.push_back(std::make_unique<WorkerContext>());
    asio::make_service<WorkerLink>(*workers.back(), this, workers.back().get());
    guards_.emplace_back(workers.back()->get_executor());
  }
  spread = threads > 1 ? threads - 1 : 1;
  for (auto& w : workers) threads_.emplace_back([ctx = w.get()] { ctx->run(); });
}

void RuntimeCore::stop() {
  for (auto& g : guards_) g.reset();
  for (auto& w : workers) w->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  if (blocking) {
    blocking->stop();
    blocking->join();
  }
}

RuntimeCore::~RuntimeCore() {
  stop();
  // The pool's queued jobs and the workers' handlers hold tasks, whose
  // frames hold I/O objects of any worker: every handler goes while every
  // worker is still there. A task destroyed on one worker posts its
  // unwinding (and its wake-ups) to others, so the shutdown goes round a
  // few times to catch what was posted to a worker already shut down.
  blocking.reset();
  constexpr int kRounds = 4;
  for (int round = 0; round < kRounds; ++round)
    for (auto& w : workers) w->shutdown();
}

namespace {
WorkerLink* link_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  return asio::has_service<WorkerLink>(ctx) ? &asio::use_service<WorkerLink>(ctx) : nullptr;
}
}  // namespace

bool on_worker(const Executor& ex) { return link_of(ex) != nullptr; }

}  // namespace detail

unsigned Runtime::default_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Runtime::Runtime(unsigned threads) : core_(std::make_unique<detail::RuntimeCore>(std::max(1u, threads))) {}

Runtime::~Runtime() = default;

Executor Runtime::executor() { return core_->workers.front()->get_executor(); }

asio::io_context& Runtime::context() { return *core_->workers.front(); }

unsigned Runtime::threads() const { return static_cast<unsigned>(core_->workers.size()); }

void Runtime::shutdown() { core_->stop(); }

Executor pick_executor(const Executor& ex, Placement where) {
  if (auto* link = detail::link_of(ex)) return link->core->pick(where, *link->self).get_executor();
  return ex;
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
  auto wait = detail::async_wait_until(
      st, [raw] { return raw->done; }, kNoThrow);
  co_await std::move(wait);
}

JoinHandle spawn(Executor ex, std::string name, Task<void> task, Placement where) {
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
  if (auto* link = detail::link_of(ex)) {
    detail::WorkerContext& worker = link->core->pick(where, *link->self);
    if (where == Placement::Periodic) {
      worker.periodic_tasks.fetch_add(1, std::memory_order_relaxed);
      auto counted = [end = std::move(on_end), count = &worker.periodic_tasks](std::exception_ptr ep) mutable {
        count->fetch_sub(1, std::memory_order_relaxed);
        end(ep);
      };
      asio::co_spawn(worker.get_executor(), std::move(task), std::move(counted));
    } else {
      asio::co_spawn(worker.get_executor(), std::move(task), std::move(on_end));
    }
    return h;
  }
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

namespace {
// The pool of a context that is not a runtime's: the context's shutdown
// stops and joins it, so no pool thread still holds one of the context's
// executors when it goes away.
class BlockingPool : public asio::execution_context::service {
 public:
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
}  // namespace

asio::thread_pool& blocking_pool(const Executor& ex) {
  if (auto* link = detail::link_of(ex)) return *link->core->blocking;
  return asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).pool();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  SteadyTimer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait();
}

Task<bool> sleep_or_cancelled(std::chrono::steady_clock::duration d, CancellationToken token) {
  SteadyTimer t(co_await asio::this_coro::executor, d);
  auto wait = until_cancelled(std::move(token), t, t.async_wait());
  auto slept = co_await std::move(wait);
  co_return !slept;
}

}  // namespace cirrolux
