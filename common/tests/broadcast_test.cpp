/*
 * Tests of the broadcast channel, where a bounded sender delivers each value to every receiver
 * that subscribed before it was sent. One test overfills a small buffer to see a slow receiver
 * told how many values it lost. The other runs eight receivers on a four-thread runtime and checks
 * that each one sums every value.
 */
#include "cirrolux/common/broadcast.hpp"
#include "cirrolux/common/runtime.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

using namespace cirrolux;
using namespace std::chrono_literals;

using cirrolux::testing::run;

TEST(Broadcast, LaggingReceiverLearnsHowManyItMissed) {
  Runtime rt(2);
  BroadcastSender<int> tx(4);
  // send returns how many receivers it reached. With none subscribed the value is dropped and is
  // not counted later as missed.
  EXPECT_EQ(tx.send(-1), 0u);  // nobody listens: dropped
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto r = run(rt, [](BroadcastReceiver<int>& r) -> Task<RecvResult<int>> { co_return co_await r.recv(); }(rx));
  ASSERT_TRUE(std::holds_alternative<Lagged>(r));
  // A capacity of 4 and ten sends (0 to 9) leave only 6 to 9 buffered. The first recv therefore
  // reports 10 - 4 = 6 missed, and the following try_recv calls yield 6, 7, 8 and 9.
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
  BroadcastSender<int> tx(128);
  constexpr int kReceivers = 8, kValues = 100;
  std::vector<std::future<int>> sums;
  std::vector<BroadcastReceiver<int>> rxs;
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
  // With 128 slots for 100 values no receiver can lag, and the short sleeps give the receivers
  // turns while values are still being sent.
  for (int i = 0; i < kValues; ++i) {
    tx.send(i);
    if (i % 32 == 0) std::this_thread::sleep_for(1ms);
  }
  for (auto& f : sums) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    // Each receiver should see 0 to 99 once each, which sums to 100 * 99 / 2 = 4950.
    EXPECT_EQ(f.get(), kValues * (kValues - 1) / 2);
  }
}
