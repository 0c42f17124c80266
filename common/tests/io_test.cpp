// How a cancel scope and a deadline end the operations of real sockets.
#include "cirrolux/common/io.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <thread>

using namespace cirrolux;
using namespace std::chrono_literals;
using asio::ip::tcp;
using cirrolux::testing::run;

namespace {

// A connected loopback pair whose far end never writes.
struct Pair {
  // The acceptor listens on a free loopback port, and near connects before accept is called, which
  // the listen backlog allows. The acceptor closes when the constructor returns, leaving only the
  // pair.
  explicit Pair(const Executor& ex) : near(ex), far(ex) {
    TcpAcceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    near.connect(acceptor.local_endpoint());
    far = acceptor.accept();
  }
  TcpSocket near;
  TcpSocket far;
};

// Cancels `token` from a thread of its own while the test waits.
std::jthread cancel_soon(CancellationToken token) {
  // The lambda holds a copy of the token that shares its cancel state, as the tests' is_cancelled
  // checks show. std::jthread joins when destroyed, so each test waits for the stopper at the end
  // of its scope.
  return std::jthread([token] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
}

TEST(CancelScope, AStopFromAnotherThreadEndsAPendingRead) {
  Runtime rt(2);
  CancellationToken token;
  auto stopper = cancel_soon(token);
  auto ended = run(rt, [](CancellationToken t) -> Task<bool> {
    Pair p(co_await asio::this_coro::executor);
    CancelScope stop(t, p.near);
    std::array<char, 8> buf{};
    auto read = stop.run(p.near.async_read_some(asio::buffer(buf)));
    auto got = co_await std::move(read);
    // True only if the read failed and the scope had closed near by the time the read ended.
    co_return !got && !p.near.is_open();
  }(token));
  EXPECT_TRUE(ended);
}

TEST(CancelScope, AnOperationAfterTheStopDoesNotStart) {
  Runtime rt(1);
  CancellationToken token;
  // Cancelled before the scope exists, so run must not start op, and ran stays false.
  token.cancel();
  auto started = run(rt, [](CancellationToken t) -> Task<bool> {
    Pair p(co_await asio::this_coro::executor);
    CancelScope stop(t, p.near);
    bool ran = false;
    auto op = [](bool& flag) -> Task<int> {
      flag = true;
      co_return 1;
    }(ran);
    auto r = stop.run(std::move(op));
    co_await std::move(r);
    co_return ran;
  }(token));
  EXPECT_FALSE(started);
}

TEST(Deadline, EndsTheScopeOnceTheTimeIsUpAndTellsItFromAStop) {
  Runtime rt(1);
  struct Outcome {
    bool ended, expired;
  };
  auto read_within = [](CancellationToken parent, bool stop_first) -> Task<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    Pair p(ex);
    // With stop_first the deadline is 10 s and the parent is cancelled at once, so the read ends
    // through the parent and expired() is false. Otherwise the 50 ms deadline ends the read, and
    // expired() is true.
    Deadline deadline(ex, parent, stop_first ? 10s : 50ms);
    if (stop_first) parent.cancel();
    CancelScope stop(deadline.token(), p.near);
    std::array<char, 8> buf{};
    auto read = stop.run(p.near.async_read_some(asio::buffer(buf)));
    auto got = co_await std::move(read);
    co_return Outcome{!got, deadline.expired()};
  };
  auto timed_out = run(rt, read_within(CancellationToken(), false));
  EXPECT_TRUE(timed_out.ended);
  EXPECT_TRUE(timed_out.expired);
  auto stopped = run(rt, read_within(CancellationToken(), true));
  EXPECT_TRUE(stopped.ended);
  EXPECT_FALSE(stopped.expired);
}

TEST(SleepOrCancelled, AStopEndsTheSleep) {
  Runtime rt(1);
  CancellationToken token;
  auto stopper = cancel_soon(token);
  // The 1 h sleep returns true once the stopper cancels at 50 ms. With a token nobody cancels, the
  // 1 ms sleep ends by its timer and returns false.
  EXPECT_TRUE(run(rt, sleep_or_cancelled(1h, token)));
  EXPECT_FALSE(run(rt, sleep_or_cancelled(1ms, CancellationToken())));
}

}  // namespace
