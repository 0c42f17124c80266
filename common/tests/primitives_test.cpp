/*
 * Exercises the concurrency primitives: CancellationToken trees, callbacks and guards, the
 * WatchSender/WatchReceiver latest-value channel, the bounded BroadcastSender/BroadcastReceiver
 * channel, and Runtime's spawn, join and run_blocking. Coroutine tests go through run, which
 * drives a Task on the runtime from the test thread and returns its result or rethrows its
 * exception; other threads cancel tokens or drop senders to wake those tasks.
 */
#include "cirrolux/common/broadcast.hpp"
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>

using namespace cirrolux;
using namespace std::chrono_literals;

using cirrolux::testing::run;

TEST(CancellationToken, CancellingParentCancelsChildrenAndLateChildrenStartCancelled) {
  CancellationToken root;
  auto a = root.child();
  auto b = a.child();
  EXPECT_FALSE(b.is_cancelled());
  root.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancellationToken, CancellingChildLeavesParent) {
  CancellationToken root;
  auto a = root.child();
  a.cancel();
  EXPECT_FALSE(root.is_cancelled());
}

TEST(CancellationToken, DeadChildrenDoNotAccumulate) {
  CancellationToken root;
  // Each round destroys the grandchild and then the child; child_count counts only live children,
  // so it is back to 0 after 10000 rounds.
  for (int i = 0; i < 10000; ++i) {
    auto c = root.child();
    auto gc = c.child();
  }
  EXPECT_EQ(root.child_count(), 0u);
  auto keep = root.child();
  EXPECT_EQ(root.child_count(), 1u);
}

TEST(CancellationToken, DropGuardCancels) {
  CancellationToken t;
  { auto g = t.drop_guard(); }
  EXPECT_TRUE(t.is_cancelled());
}

TEST(CancellationToken, OnCancelRunsOnceAndRegistrationCanBeDropped) {
  CancellationToken t;
  int hits = 0, dropped = 0;
  // on_cancel returns a registration; destroying it, as happens to r2 at the brace, removes the
  // callback, and a second cancel runs nothing again.
  auto r1 = t.on_cancel([&] { ++hits; });
  {
    auto r2 = t.on_cancel([&] { ++dropped; });
  }
  t.cancel();
  t.cancel();
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(dropped, 0);
  auto r3 = t.on_cancel([&] { ++hits; });  // already cancelled: runs at once
  EXPECT_EQ(hits, 2);
}

TEST(CancellationToken, AwaitingWakesOnCancelFromAnotherThread) {
  Runtime rt(2);
  CancellationToken t;
  // The lambda copies the token; the copy shares its state, so its cancel wakes the task and shows
  // in t.
  std::thread canceller([t] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  run(rt, [](CancellationToken tok) -> Task<int> {
    co_await tok.cancelled();
    co_return 1;
  }(t));
  canceller.join();
  EXPECT_TRUE(t.is_cancelled());
}

TEST(CancellationToken, RaceWithTimerLeavesNoWaiterBehind) {
  Runtime rt(2);
  CancellationToken t;
  for (int i = 0; i < 100; ++i) {
    // Each round ends on the 1 ms timer, so sleep_or_cancelled returns false; after the cancel
    // even a 10 s sleep returns true at once.
    bool cancelled = run(rt, sleep_or_cancelled(1ms, t));
    EXPECT_FALSE(cancelled);
  }
  t.cancel();
  EXPECT_TRUE(run(rt, sleep_or_cancelled(10s, t)));
}

TEST(Watch, WakesOnEqualValueAndCoalesces) {
  Runtime rt(2);
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());  // the current value counts as seen
  // Sending an equal value still marks the receiver changed.
  tx.send(0);
  EXPECT_TRUE(rx.has_changed());
  auto ev = run(rt, [](WatchReceiver<int>& r) -> Task<WatchEvent> { co_return co_await r.changed(); }(rx));
  EXPECT_EQ(ev, WatchEvent::Changed);
  // Three sends before the next wait coalesce into one Changed, and borrow gives the last value.
  tx.send(1);
  tx.send(2);
  tx.send(3);
  ev = run(rt, [](WatchReceiver<int>& r) -> Task<WatchEvent> { co_return co_await r.changed(); }(rx));
  EXPECT_EQ(ev, WatchEvent::Changed);
  EXPECT_EQ(rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ClosesWhenLastSenderGoes) {
  Runtime rt(2);
  // optional lets another thread destroy the only sender while the task waits.
  std::optional<WatchSender<int>> tx(std::in_place, 5);
  auto rx = tx->subscribe();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  auto ev = run(rt, [](WatchReceiver<int>& r) -> Task<WatchEvent> { co_return co_await r.changed(); }(rx));
  closer.join();
  EXPECT_EQ(ev, WatchEvent::Closed);
}

TEST(Watch, ChangedEndsWhenTokenIsCancelled) {
  Runtime rt(2);
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  CancellationToken t;
  std::thread c([t] {
    std::this_thread::sleep_for(20ms);
    t.cancel();
  });
  auto ev = run(rt, [](WatchReceiver<int>& r, CancellationToken tok) -> Task<WatchEvent> {
    co_return co_await r.changed(tok);
  }(rx, t));
  c.join();
  EXPECT_EQ(ev, WatchEvent::Cancelled);
}

TEST(Watch, SendUnlessCancelledRefusesAfterCancel) {
  WatchSender<bool> tx(false);
  CancellationToken t;
  EXPECT_TRUE(tx.send_unless_cancelled(true, t));
  t.cancel();
  EXPECT_FALSE(tx.send_unless_cancelled(false, t));
  EXPECT_TRUE(tx.borrow());
}

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  Runtime rt(2);
  BroadcastSender<int> tx(4);
  // send returns how many receivers the value reached.
  EXPECT_EQ(tx.send(-1), 0u);  // nobody listens: dropped
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  // With room for 4 and 10 values sent, the oldest 6 (0 to 5) were overwritten, so recv first
  // reports Lagged with missed 6, then 6 to 9 come in order.
  auto r = run(rt, [](BroadcastReceiver<int>& r) -> Task<RecvResult<int>> { co_return co_await r.recv(); }(rx));
  ASSERT_TRUE(std::holds_alternative<Lagged>(r));
  EXPECT_EQ(std::get<Lagged>(r).missed, 6u);
  for (int want = 6; want < 10; ++want) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v);
    EXPECT_EQ(std::get<0>(*v), want);
  }
  EXPECT_FALSE(rx.try_recv());
}

TEST(Broadcast, EveryReceiverSeesEveryValueAcrossThreads) {
  Runtime rt(4);
  // Capacity 128 is above the 100 values, so no receiver can lag and each sum is 0 + ... + 99 =
  // 4950.
  BroadcastSender<int> tx(128);
  constexpr int kReceivers = 8, kValues = 100;
  std::vector<std::future<int>> sums;
  std::vector<BroadcastReceiver<int>> rxs;
  // All receivers subscribe before the first send, so none misses a value.
  for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
  for (auto& rx : rxs) {
    std::promise<int> p;
    sums.push_back(p.get_future());
    spawn(rt.executor(), "rx", [](BroadcastReceiver<int> r, std::promise<int> pr) -> Task<void> {
      int sum = 0;
      for (int n = 0; n < kValues; ++n) {
        auto v = co_await r.recv();
        if (auto* x = std::get_if<0>(&v)) sum += *x;
      }
      pr.set_value(sum);
    }(std::move(rx), std::move(p)));
  }
  for (int i = 0; i < kValues; ++i) {
    tx.send(i);
    if (i % 32 == 0) std::this_thread::sleep_for(1ms);
  }
  for (auto& f : sums) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), kValues * (kValues - 1) / 2);
  }
}

TEST(Runtime, JoinWaitsForTheEndAndEscapedExceptionsAreContained) {
  Runtime rt(2);
  auto h = spawn(rt.executor(), "thrower", []() -> Task<void> {
    co_await sleep_for(5ms);
    throw std::runtime_error("boom");
  }());
  // The exception thrown inside the spawned task stays there: join only waits for the end, and run
  // returns normally.
  run(rt, [](JoinHandle jh) -> Task<int> {
    co_await jh.join();
    co_return 0;
  }(h));
  EXPECT_TRUE(h.finished());
}

TEST(Runtime, RunBlockingReturnsResultOnCallersExecutor) {
  Runtime rt(2);
  int v = run(rt, []() -> Task<int> { co_return co_await run_blocking([] { return 41 + 1; }); }());
  EXPECT_EQ(v, 42);
  // An exception in the blocking work comes back through the co_await and out of run.
  EXPECT_THROW(run(rt, []() -> Task<int> {
                 co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, ARuntimeGoesAwayRightAfterBlockingWorkCompletes) {
  // The pool thread that finished the work must not outlive the context it
  // posted the result to.
  for (int i = 0; i < 200; ++i) {
    // 200 rounds of a one-worker runtime destroyed right after its blocking result arrives.
    Runtime rt(1);
    EXPECT_EQ(run(rt, []() -> Task<int> { co_return co_await run_blocking([] { return 7; }); }()), 7);
  }
}
