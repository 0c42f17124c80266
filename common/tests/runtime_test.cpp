#include "cirrolux/common/runtime.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

using namespace cirrolux;
using namespace std::chrono_literals;

using cirrolux::testing::run;

TEST(Runtime, JoinWaitsForTheEndAndEscapedExceptionsAreContained) {
  Runtime rt(2);
  auto h = spawn(rt.executor(), "thrower", []() -> Task<void> {
    co_await sleep_for(5ms);
    throw std::runtime_error("boom");
  }());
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
  EXPECT_THROW(run(rt, []() -> Task<int> {
                 co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
               }()),
               std::runtime_error);
}

TEST(Runtime, ARuntimeGoesAwayRightAfterBlockingWorkCompletes) {
  // The pool thread that finished the work must not outlive the context it
  // posted the result to.
  for (int i = 0; i < 200; ++i) {
    Runtime rt(1);
    EXPECT_EQ(run(rt, []() -> Task<int> { co_return co_await run_blocking([] { return 7; }); }()), 7);
  }
}
