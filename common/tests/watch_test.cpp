/*
 * Tests of a watch channel, where one sender holds a current value and each receiver subscribed
 * from it tracks whether it has seen the latest send. Waits on `changed()` run as tasks on a
 * two-worker runtime. They end in one of three ways: a send, the last sender going away, or a
 * token cancelled from another thread after a 20 ms delay.
 */
#include "cirrolux/common/watch.hpp"
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

using namespace cirrolux;
using namespace std::chrono_literals;

using cirrolux::testing::run;

// Sending a value equal to the current one still counts as a change, and several sends before one
// wait give a single Changed result with the last value.
TEST(Watch, WakesOnEqualValueAndCoalesces) {
  Runtime rt(2);
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  EXPECT_FALSE(rx.has_changed());  // the current value counts as seen
  tx.send(0);
  EXPECT_TRUE(rx.has_changed());
  auto ev = run(rt, [](WatchReceiver<int>& r) -> Task<WatchEvent> { co_return co_await r.changed(); }(rx));
  EXPECT_EQ(ev, WatchEvent::Changed);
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
  std::optional<WatchSender<int>> tx(std::in_place, 5);
  auto rx = tx->subscribe();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    tx.reset();
  });
  auto ev = run(rt, [](WatchReceiver<int>& r) -> Task<WatchEvent> { co_return co_await r.changed(); }(rx));
  // The closer thread holds `tx` by reference, so it must be joined before `tx` leaves scope.
  closer.join();
  EXPECT_EQ(ev, WatchEvent::Closed);
}

TEST(Watch, ChangedEndsWhenTokenIsCancelled) {
  Runtime rt(2);
  WatchSender<int> tx(0);
  auto rx = tx.subscribe();
  CancellationToken t;
  // `t` is captured by copy, yet cancelling that copy ends the wait on `tok`, so copies share one
  // cancelled state.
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
  // The refused send leaves the earlier `true` in place.
  EXPECT_TRUE(tx.borrow());
}
