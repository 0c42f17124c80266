/*
 * Tests of CancellationToken. Cancelling a token reaches its children and grandchildren, including
 * children made afterwards, but never its parent. Children that go out of scope are dropped from
 * their parent, and callbacks run once. Awaiting cancelled() or sleep_or_cancelled wakes correctly
 * across threads and across races with a timer.
 */
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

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
  for (int i = 0; i < 10000; ++i) {
    auto c = root.child();
    auto gc = c.child();
  }
  // Ten thousand children, each with a grandchild, are destroyed at the end of every turn. A count
  // of zero shows the parent keeps none of them, and one live child counts as one.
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
  auto r1 = t.on_cancel([&] { ++hits; });
  {
    auto r2 = t.on_cancel([&] { ++dropped; });
  }
  t.cancel();
  // The second cancel runs no callback again.
  t.cancel();
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(dropped, 0);
  auto r3 = t.on_cancel([&] { ++hits; });  // already cancelled: runs at once
  EXPECT_EQ(hits, 2);
}

TEST(CancellationToken, AwaitingWakesOnCancelFromAnotherThread) {
  Runtime rt(2);
  CancellationToken t;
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
    // Each 1 ms sleep should end by its timer and return false. After 100 such races the cancel
    // must still reach the later wait, which returns true at once instead of sleeping for 10 s.
    bool cancelled = run(rt, sleep_or_cancelled(1ms, t));
    EXPECT_FALSE(cancelled);
  }
  t.cancel();
  EXPECT_TRUE(run(rt, sleep_or_cancelled(10s, t)));
}
