// Where the runtime runs its tasks, how it ends them, and the periodic
// schedules of the ticker.
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/ticker.hpp"
#include "cirrolux/common/watch.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

using namespace cirrolux;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using cirrolux::testing::run;

namespace {

// The threads one task ran on, across every kind of wait.
Task<void> record_threads(std::shared_ptr<std::set<std::thread::id>> seen, WatchReceiver<int> rx,
                          std::promise<void> done) {
  // Records the thread after each kind of wait: a timer, a watch change sent from another thread
  // and a run_blocking call; one id in the set means the task always resumed on the worker it
  // started on.
  seen->insert(std::this_thread::get_id());
  co_await sleep_for(1ms);
  seen->insert(std::this_thread::get_id());
  auto changed = rx.changed();  // sent from the test thread
  co_await std::move(changed);
  seen->insert(std::this_thread::get_id());
  co_await run_blocking([] { return 0; });
  seen->insert(std::this_thread::get_id());
  done.set_value();
}

// kPeriod and kTicks drive the shared-ticker schedule test; kSlow is the period of the late-tick
// test.
constexpr auto kPeriod = 10ms;
constexpr std::size_t kTicks = 25;
constexpr auto kSlow = 100ms;

// Reads the kernel's count of voluntary context switches for one thread from /proc, that is, how
// often it blocked and was woken. The file is scanned word by word; when a word is not the key,
// getline drops the rest of its line. Returns -1 if the key never appears.
long voluntary_switches(long tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "voluntary_ctxt_switches:") {
      long n = 0;
      f >> n;
      return n;
    }
    std::getline(f, key);
  }
  return -1;
}

}  // namespace

TEST(Runtime, TasksAreSpreadAndEachCompletesOnItsOwnWorker) {
  Runtime rt(4);
  WatchSender<int> tx(0);
  constexpr int kTasks = 12;
  std::vector<std::shared_ptr<std::set<std::thread::id>>> seen;
  std::vector<std::future<void>> done;
  // Twelve tasks on four workers, each with its own receiver, subscribed when spawn is called.
  for (int i = 0; i < kTasks; ++i) {
    seen.push_back(std::make_shared<std::set<std::thread::id>>());
    std::promise<void> p;
    done.push_back(p.get_future());
    spawn(rt.executor(), "record", record_threads(seen.back(), tx.subscribe(), std::move(p)));
  }
  // Gives every task time to reach its watch wait before the send that wakes them all.
  std::this_thread::sleep_for(20ms);
  tx.send(1);
  std::set<std::thread::id> all;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_EQ(done[i].wait_for(10s), std::future_status::ready);
    EXPECT_EQ(seen[i]->size(), 1u) << "task " << i << " changed threads";
    all.insert(seen[i]->begin(), seen[i]->end());
  }
  // Three workers take the spread tasks; the fourth keeps the periodic ones.
  EXPECT_EQ(all.size(), 3u);
  // Nor did any task run on the test thread that called spawn.
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

TEST(Runtime, PlacementPicksTheWorker) {
  // Placement::Periodic always picks the same worker, Spread never picks it, and Here keeps a task
  // on the worker of the executor it is given; pick_executor returns a worker executor, the
  // periodic one when asked.
  Runtime rt(3);
  auto thread_of = [&](Executor ex, Placement where) {
    std::promise<std::thread::id> p;
    auto f = p.get_future();
    spawn(
        ex, "where",
        [](std::promise<std::thread::id> pr) -> Task<void> {
          pr.set_value(std::this_thread::get_id());
          co_return;
        }(std::move(p)),
        where);
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  };
  const auto periodic = thread_of(rt.executor(), Placement::Periodic);
  EXPECT_EQ(thread_of(rt.executor(), Placement::Periodic), periodic);
  for (int i = 0; i < 6; ++i) EXPECT_NE(thread_of(rt.executor(), Placement::Spread), periodic);
  const Executor second = pick_executor(rt.executor());
  const auto here = thread_of(second, Placement::Here);
  EXPECT_EQ(thread_of(second, Placement::Here), here);
  EXPECT_EQ(thread_of(pick_executor(rt.executor(), Placement::Periodic), Placement::Here), periodic);

  // One worker does everything.
  Runtime one(1);
  // With one worker, Periodic and the default placement land on the same thread.
  std::promise<std::thread::id> a, b;
  auto fa = a.get_future(), fb = b.get_future();
  spawn(
      one.executor(), "a",
      [](std::promise<std::thread::id> pr) -> Task<void> {
        pr.set_value(std::this_thread::get_id());
        co_return;
      }(std::move(a)),
      Placement::Periodic);
  spawn(one.executor(), "b", [](std::promise<std::thread::id> pr) -> Task<void> {
    pr.set_value(std::this_thread::get_id());
    co_return;
  }(std::move(b)));
  EXPECT_EQ(fa.get(), fb.get());
}

TEST(Runtime, EveryWorkerSharesOneBlockingPool) {
  Runtime rt(4);
  // Every worker executor of one runtime maps to the same blocking pool; an io_context outside the
  // runtime gets another.
  asio::thread_pool& pool = blocking_pool(rt.executor());
  for (auto where : {Placement::Spread, Placement::Spread, Placement::Periodic})
    EXPECT_EQ(&blocking_pool(pick_executor(rt.executor(), where)), &pool);
  asio::io_context own;
  EXPECT_NE(&blocking_pool(own.get_executor()), &pool);
}

// Tasks that wait on each other across workers, holding I/O objects of
// other workers, end where they stand when the runtime goes: nothing after
// their waits runs, and nothing is touched after it is gone.
TEST(Runtime, GoingAwayDropsTasksAcrossWorkersWhereTheyStand) {
  for (int round = 0; round < 20; ++round) {
    // ran_on is a shared_ptr, so it outlives the runtime and is read after the block that destroys
    // it.
    auto ran_on = std::make_shared<std::atomic<int>>(0);
    {
      Runtime rt(4);
      WatchSender<int> tx(0);
      CancellationToken token;
      std::vector<std::future<void>> parked;
      for (int i = 0; i < 8; ++i) {
        std::promise<void> p;
        parked.push_back(p.get_future());
        // The socket belongs to rt.executor()'s worker, not necessarily the one the task runs on.
        auto socket = std::make_shared<asio::ip::udp::socket>(rt.executor(), asio::ip::udp::v4());
        spawn(
            rt.executor(), "waiter",
            [](std::shared_ptr<asio::ip::udp::socket> s, WatchReceiver<int> rx, CancellationToken t,
               std::shared_ptr<std::atomic<int>> ran, std::promise<void> pr) -> Task<void> {
              auto guard = t.drop_guard();  // dropping the task cancels the others' token
              pr.set_value();
              auto changed = rx.changed(t);
              co_await std::move(changed);
              // Any increment of ran means code after a wait ran; the test expects none.
              ran->fetch_add(1);
              auto pause = sleep_or_cancelled(10s, t);
              co_await std::move(pause);
              ran->fetch_add(1);
              s->close();
            }(socket, tx.subscribe(), token, ran_on, std::move(p)),
            i % 3 == 0 ? Placement::Periodic : Placement::Spread);
      }
      // All eight tasks have started and hold their guards before the runtime stops.
      for (auto& f : parked) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      rt.shutdown();
      // The send comes after shutdown, so a task resumed by it would show in ran_on; the runtime
      // is then destroyed at the brace with every task still parked.
      tx.send(1);
    }
    EXPECT_EQ(ran_on->load(), 0);
  }
}

TEST(Ticker, SharedTicksKeepTheirOwnScheduleAndNeverComeMoreThanASlotEarly) {
  Runtime rt(2);
  constexpr int kTickers = 40;
  struct Run {
    Clock::time_point start;
    std::vector<Clock::time_point> ticks;
  };
  std::vector<std::future<Run>> runs;
  CancellationToken token;
  // 40 tickers started 250 us apart: 40 x 250 us = 10 ms spreads their start phases over exactly
  // one period.
  for (int i = 0; i < kTickers; ++i) {
    std::promise<Run> p;
    runs.push_back(p.get_future());
    spawn(
        rt.executor(), "ticker",
        [](CancellationToken t, std::promise<Run> pr) -> Task<void> {
          Run r;
          r.start = Clock::now();
          // Shared wake-ups let tickers on one worker be served together, while each keeps its own
          // schedule.
          Ticker ticker(co_await asio::this_coro::executor, kPeriod, Ticker::WakeUps::Shared);
          // 25 ticks at 10 ms span about 240 ms; the first is due at once, so tick k may come no
          // earlier than k periods after start.
          while (r.ticks.size() < kTicks) {
            auto tick = ticker.next_tick(t);
            if (!co_await std::move(tick)) break;
            r.ticks.push_back(Clock::now());
          }
          pr.set_value(std::move(r));
        }(token, std::move(p)),
        Placement::Periodic);
    std::this_thread::sleep_for(250us);  // phases spread over the period
  }
  for (auto& f : runs) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    Run r = f.get();
    // The 500 us tolerance is one slot, the most a shared wake-up may serve a tick ahead of its
    // time.
    ASSERT_EQ(r.ticks.size(), kTicks);
    // Tick k is due k periods after the start: never served before its slot.
    for (std::size_t k = 0; k < kTicks; ++k)
      EXPECT_GE(r.ticks[k] - r.start, static_cast<int>(k) * kPeriod - 500us) << "tick " << k << " came early";
  }
}

TEST(Ticker, SharedWakeUpsServeTheTickersDueInOneSlotTogether) {
  Runtime rt(2);
  constexpr int kTickers = 100;
  constexpr auto kRun = 300ms;
  std::promise<long> tid;
  auto tid_f = tid.get_future();
  spawn(
      rt.executor(), "tid",
      [](std::promise<long> pr) -> Task<void> {
        // /proc needs the kernel thread id, which std::thread::id does not give; a task placed
        // Periodic reports the worker that all tickers below will share.
        pr.set_value(static_cast<long>(::syscall(SYS_gettid)));
        co_return;
      }(std::move(tid)),
      Placement::Periodic);
  const long worker = tid_f.get();

  CancellationToken token;
  std::atomic<int> started{0};
  // 100 tickers 100 us apart: 100 x 0.1 ms = 10 ms, one period, so due times are spread over every
  // slot.
  for (int i = 0; i < kTickers; ++i) {
    spawn(
        rt.executor(), "ticker",
        [](CancellationToken t, std::atomic<int>* s) -> Task<void> {
          Ticker ticker(co_await asio::this_coro::executor, 10ms, Ticker::WakeUps::Shared);
          ++*s;
          for (;;) {
            auto tick = ticker.next_tick(t);
            if (!co_await std::move(tick)) break;
          }
        }(token, &started),
        Placement::Periodic);
    std::this_thread::sleep_for(100us);  // every phase of the period taken
  }
  while (started.load() < kTickers) std::this_thread::sleep_for(1ms);
  // Counting starts only once every ticker is built, so the window sees ticking alone.
  const long before = voluntary_switches(worker);
  std::this_thread::sleep_for(kRun);
  const long wakeups = voluntary_switches(worker) - before;
  token.cancel();
  // Own timers would wake the worker once per tick: 100 x 30 = 3000 times.
  // One wake-up per 0.5 ms slot at most: 600.
  EXPECT_LE(wakeups, 900) << "the tickers do not share wake-ups";
  // A positive count also shows that the /proc reads worked, since two failed reads give -1 - (-1)
  // = 0.
  EXPECT_GT(wakeups, 0);
}

TEST(Ticker, TheFirstTickIsDueAtOnceAndMissedTicksFollowWithoutAWait) {
  Runtime rt(1);
  // Each combination of wake-up mode and waiting style, on one worker, so the sleep in on_tick
  // stalls the whole worker.
  for (auto wake_ups : {Ticker::WakeUps::Own, Ticker::WakeUps::Shared}) {
    for (bool callback : {false, true}) {
      std::promise<std::vector<Clock::duration>> p;
      auto f = p.get_future();
      spawn(rt.executor(), "late",
            [](Ticker::WakeUps w, bool callback, std::promise<std::vector<Clock::duration>> pr) -> Task<void> {
              CancellationToken t;
              {
                // A period far longer than the test: only a tick due at once comes.
                Ticker once(co_await asio::this_coro::executor, std::chrono::hours(1), w);
                // Only the first tick is awaited; the scope then destroys this ticker before the
                // timed one starts.
                auto first = once.next_tick(t);
                co_await std::move(first);
              }
              const auto start = Clock::now();
              Ticker ticker(co_await asio::this_coro::executor, kSlow, w);
              std::vector<Clock::duration> at;
              // Tick 0, then held up: ticks 1 to 5 are missed; 8 ticks in all.
              auto on_tick = [&] {
                at.push_back(Clock::now() - start);
                // The first tick sleeps 5.5 periods, 550 ms, on the worker: ticks due at 100 to
                // 500 ms pass while it sleeps.
                if (at.size() == 1) std::this_thread::sleep_for(5 * kSlow + kSlow / 2);
                // Returning false after the eighth tick ends each_tick and stops the loop.
                return at.size() < 8;
              };
              if (callback) {
                auto ticks = ticker.each_tick(t, on_tick);
                // each_tick gives true when the callback stopped it.
                EXPECT_TRUE(co_await std::move(ticks));
              } else {
                for (;;) {
                  auto tick = ticker.next_tick(t);
                  co_await std::move(tick);
                  if (!on_tick()) break;
                }
              }
              pr.set_value(std::move(at));
            }(wake_ups, callback, std::move(p)));
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      auto at = f.get();
      ASSERT_EQ(at.size(), 8u);
      SCOPED_TRACE(callback ? "each_tick" : "next_tick");
      // Tick 0 is due at once, under half a period; tick 1 comes when the sleep ends, near 550 ms.
      EXPECT_LT(at[0], kSlow / 2) << "the first tick waited";
      // The missed ticks follow one another without waiting for the schedule ...
      for (int k = 2; k <= 5; ++k) EXPECT_LT(at[k] - at[1], kSlow) << "missed tick " << k;
      // ... which then goes on as it was.
      EXPECT_GE(at[6], 6 * kSlow - 500us);
      EXPECT_GE(at[7], 7 * kSlow - 500us);
    }
  }
}

TEST(Ticker, EachTickRunsNoTickOnceTheTokenIsCancelled) {
  Runtime rt(2);
  for (auto wake_ups : {Ticker::WakeUps::Own, Ticker::WakeUps::Shared}) {
    struct Seen {
      int ticks = 0;
      int after_stop = 0;
      bool stopped = false;  // set on the worker, right after the cancel
    };
    CancellationToken token;
    auto seen = std::make_shared<Seen>();
    std::promise<bool> ended;
    auto ended_f = ended.get_future();
    // The task runs on this worker by Placement::Here, and the posted handlers below run there
    // too, so each handler is ordered against the ticks without locks.
    const Executor worker = pick_executor(rt.executor(), Placement::Periodic);
    spawn(
        worker, "ticks",
        [](Ticker::WakeUps w, CancellationToken t, std::shared_ptr<Seen> s, std::promise<bool> pr) -> Task<void> {
          Ticker ticker(co_await asio::this_coro::executor, 1ms, w);
          auto on_tick = [&] {
            ++s->ticks;
            if (s->stopped) ++s->after_stop;
            return true;
          };
          auto ticks = ticker.each_tick(t, on_tick);
          pr.set_value(co_await std::move(ticks));
        }(wake_ups, token, seen, std::move(ended)),
        Placement::Here);
    std::this_thread::sleep_for(30ms);
    // Nothing here ends the ticker's wait: only the token's test can.
    asio::post(worker, [token, seen] {
      // Cancel and flag are set in one handler on the worker, so no tick can run between them; a
      // tick seeing stopped came after the cancel.
      token.cancel();
      seen->stopped = true;
    });
    ASSERT_EQ(ended_f.wait_for(5s), std::future_status::ready) << "a cancelled token did not end each_tick";
    // each_tick gives false when the token ended it.
    EXPECT_FALSE(ended_f.get());
    std::promise<void> read;
    int ticks = 0, after_stop = 0;
    // The counters are read on the worker as well, after each_tick has ended.
    asio::post(worker, [&] {
      ticks = seen->ticks;
      after_stop = seen->after_stop;
      read.set_value();
    });
    read.get_future().wait();
    // 30 ms of 1 ms ticks should yield well over five.
    EXPECT_GT(ticks, 5);
    EXPECT_EQ(after_stop, 0);
  }
}

TEST(Ticker, AnExceptionFromATickReachesTheWaitingTask) {
  Runtime rt(2);
  for (auto wake_ups : {Ticker::WakeUps::Own, Ticker::WakeUps::Shared}) {
    std::promise<int> p;
    auto f = p.get_future();
    spawn(
        rt.executor(), "throws",
        [](Ticker::WakeUps w, std::promise<int> pr) -> Task<void> {
          CancellationToken t;
          Ticker ticker(co_await asio::this_coro::executor, 1ms, w);
          int calls = 0;
          // The third tick comes from the worker's wake-up, not from the wait.
          auto on_tick = [&] {
            // The throw on the third call must leave the co_await so the catch sees calls == 3; -1
            // marks an end without an exception.
            if (++calls == 3) throw std::runtime_error("tick failed");
            return true;
          };
          try {
            auto ticks = ticker.each_tick(t, on_tick);
            co_await std::move(ticks);
          } catch (const std::runtime_error&) {
            pr.set_value(calls);
            co_return;
          }
          pr.set_value(-1);
        }(wake_ups, std::move(p)),
        Placement::Periodic);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 3);
  }
}

TEST(Ticker, CancelEndsAPendingWaitAndTheOthersGoOn) {
  Runtime rt(2);
  for (auto wake_ups : {Ticker::WakeUps::Own, Ticker::WakeUps::Shared}) {
    struct Shared {
      std::mutex m;
      Ticker* ticker = nullptr;
    };
    auto shared = std::make_shared<Shared>();
    CancellationToken stop, others;
    std::promise<bool> ended;
    auto ended_f = ended.get_future();
    spawn(
        rt.executor(), "slow",
        [](Ticker::WakeUps w, CancellationToken t, std::shared_ptr<Shared> sh, std::promise<bool> pr) -> Task<void> {
          // With a 10 s period the second tick cannot come during the test; only a cancel can end
          // that wait.
          Ticker ticker(co_await asio::this_coro::executor, 10s, w);
          auto first = ticker.next_tick(t);
          co_await std::move(first);
          {
            std::lock_guard g(sh->m);
            // The pointer is set under the mutex after the first tick and cleared before the
            // ticker is destroyed, so the posted handler only calls cancel on a live ticker.
            sh->ticker = &ticker;
          }
          auto second = ticker.next_tick(t);  // due in 10 s
          bool ticked = co_await std::move(second);
          {
            std::lock_guard g(sh->m);
            sh->ticker = nullptr;
          }
          pr.set_value(ticked);
        }(wake_ups, stop, shared, std::move(ended)),
        Placement::Periodic);
    std::atomic<int> fast_ticks{0};
    spawn(
        rt.executor(), "fast",
        [](CancellationToken t, std::atomic<int>* n) -> Task<void> {
          // Same worker, shared wake-ups: this ticker must keep ticking after the slow one is
          // cancelled.
          Ticker ticker(co_await asio::this_coro::executor, 5ms, Ticker::WakeUps::Shared);
          for (;;) {
            auto tick = ticker.next_tick(t);
            if (!co_await std::move(tick)) break;
            ++*n;
          }
        }(others, &fast_ticks),
        Placement::Periodic);
    // Spins until the slow task waits on its second tick.
    while (true) {
      std::lock_guard g(shared->m);
      if (shared->ticker) break;
    }
    // Both the token and the ticker's own cancel() are used; the handler runs on the worker the
    // slow task sits on.
    stop.cancel();
    asio::post(pick_executor(rt.executor(), Placement::Periodic), [shared] {
      std::lock_guard g(shared->m);
      if (shared->ticker) shared->ticker->cancel();
    });
    ASSERT_EQ(ended_f.wait_for(5s), std::future_status::ready);
    // The cancelled wait yields false rather than a tick.
    EXPECT_FALSE(ended_f.get());
    const int seen = fast_ticks.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(fast_ticks.load(), seen) << "a cancelled ticker stopped the others";
    // others ends the fast ticker before the next round.
    others.cancel();
  }
}

TEST(Runtime, JoinWaitsForTheEndAndEscapedExceptionsAreContained) {
  Runtime rt(2);
  auto h = spawn(rt.executor(), "thrower", []() -> Task<void> {
    co_await sleep_for(5ms);
    throw std::runtime_error("boom");
  }());
  // join only waits for the end; the task's exception does not reach the joiner.
  run(rt, [](JoinHandle jh) -> Task<int> {
    co_await jh.join();
    co_return 0;
  }(h));
  EXPECT_TRUE(h.finished());
}

TEST(Runtime, RunBlockingReturnsResultOnCallersExecutor) {
  Runtime rt(2);
  // The blocking work's result, and below its exception, come back through the co_await.
  int v = run(rt, []() -> Task<int> { co_return co_await run_blocking([] { return 41 + 1; }); }());
  EXPECT_EQ(v, 42);
  EXPECT_THROW(
      run(rt, []() -> Task<int> { co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); }); }()),
      std::runtime_error);
}

TEST(Runtime, ARuntimeGoesAwayRightAfterBlockingWorkCompletes) {
  // The pool thread that finished the work must not outlive the context it
  // posted the result to.
  for (int i = 0; i < 200; ++i) {
    // 200 one-worker runtimes, each destroyed right after its blocking result arrives.
    Runtime rt(1);
    EXPECT_EQ(run(rt, []() -> Task<int> { co_return co_await run_blocking([] { return 7; }); }()), 7);
  }
}
