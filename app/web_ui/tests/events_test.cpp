/*
 * Checks the server-sent-event pieces: encode_sse framing, MergedEvents polling several sources,
 * LogEventSource replaying history and reporting lag, and EventStream grouping ready events into
 * chunks and sending keep-alives when quiet. Watch sources here render ints as decimal text, and
 * log sources prefix each message with "e" and render a lag as "lag N". poll() returns at once
 * with an event or nothing, while next() and next_chunk() are awaited on a Runtime through run.
 */
#include "cirrolux/web_ui/events.hpp"

#include "cirrolux/common/runtime.hpp"

#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <set>

using namespace cirrolux;
using namespace cirrolux::web_ui;
using namespace std::chrono_literals;

namespace {

using cirrolux::testing::run;

// A line ends at "\n", "\r\n" or a lone "\r", each line gets its own "data:" line, a trailing line
// break adds an empty one, and empty data still gets a single "data:" line; a blank line closes
// the event.
TEST(Sse, EncodesEachLineOfTheDataOnItsOwnDataLine) {
  EXPECT_EQ(encode_sse({"log", "<div>x</div>"}), "event: log\ndata: <div>x</div>\n\n");
  EXPECT_EQ(encode_sse({"log", "one\ntwo"}), "event: log\ndata: one\ndata: two\n\n");
  EXPECT_EQ(encode_sse({"log", "a\r\nb\rc\n"}), "event: log\ndata: a\ndata: b\ndata: c\ndata: \n\n");
  EXPECT_EQ(encode_sse({"x", ""}), "event: x\ndata: \n\n");
}

std::unique_ptr<EventSource> watch_source(std::string name, WatchReceiver<int> rx) {
  return std::make_unique<WatchEventSource<int>>(std::move(name), std::move(rx),
                                                 [](const int& v) { return std::to_string(v); });
}

// A live entry whose message is `v`.
trace::LogRecordPtr record(int v) {
  auto r = std::make_shared<trace::LogRecord>();
  r->message = std::to_string(v);
  return r;
}

// A tracer's history holding one entry per value.
trace::LogHistory history_of(const std::vector<int>& values) {
  // A fresh tracer for each call, so the history holds only these values, in order.
  trace::AppTracer tracer;
  for (int v : values)
    tracer.on_event(log::Event{log::Level::Info, "cirroluxserver", nullptr, {{"message", std::to_string(v)}}});
  return tracer.snapshot().history;
}

std::unique_ptr<EventSource> log_source(trace::LogHistory history, BroadcastReceiver<trace::LogRecordPtr> rx) {
  return std::make_unique<LogEventSource>(
      "log", std::move(history), std::move(rx), [](const trace::LogEntry& e) { return "e" + e.message; },
      [](std::uint64_t n) { return "lag " + std::to_string(n); });
}

TEST(MergedEvents, CurrentValuesFirstThenOnlyChangesWithTheNewestValue) {
  Runtime rt(2);
  WatchSender<int> a(1), b(10);
  std::vector<std::unique_ptr<EventSource>> s;
  s.push_back(watch_source("a", a.subscribe()));
  s.push_back(watch_source("b", b.subscribe()));
  // The second argument is the seed that picks the order in which ready sources are polled.
  MergedEvents m(std::move(s), 7);
  std::set<std::string> first;
  // Both current values are ready at once and their order depends on the seed, so they are
  // compared as a set.
  for (int i = 0; i < 2; ++i) {
    auto ev = m.poll();
    ASSERT_TRUE(ev);
    first.insert(ev->name + "=" + ev->data);
  }
  EXPECT_EQ(first, (std::set<std::string>{"a=1", "b=10"}));
  EXPECT_FALSE(m.poll());

  // Changes that come together are delivered once, newest value.
  a.send(2);
  a.send(3);
  EXPECT_EQ(m.poll(), (SseEvent{"a", "3"}));
  EXPECT_FALSE(m.poll());
  // An equal value still counts as a change.
  b.send(10);
  // The value equals the one already sent, yet the send still wakes next() with an event.
  auto next = run(rt, m.next());
  EXPECT_EQ(next, (SseEvent{"b", "10"}));
}

TEST(MergedEvents, OrderIsRandomOnEveryPoll) {
  std::set<std::string> firsts;
  // With 40 seeds and three ready sources, each source must come first at least once for the set
  // to hold all three names.
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    WatchSender<int> a(1), b(2), c(3);
    std::vector<std::unique_ptr<EventSource>> s;
    s.push_back(watch_source("a", a.subscribe()));
    s.push_back(watch_source("b", b.subscribe()));
    s.push_back(watch_source("c", c.subscribe()));
    MergedEvents m(std::move(s), seed);
    firsts.insert(m.poll()->name);
  }
  EXPECT_EQ(firsts.size(), 3u);
}

TEST(MergedEvents, WakesWhenAnySourceHasSomethingAndEndsWhenAllEnd) {
  Runtime rt(2);
  auto a = std::make_unique<WatchSender<int>>(1);
  auto log = std::make_unique<BroadcastSender<trace::LogRecordPtr>>(8);
  std::vector<std::unique_ptr<EventSource>> s;
  s.push_back(watch_source("a", a->subscribe()));
  s.push_back(log_source({}, log->subscribe()));
  // No seed is given here.
  MergedEvents m(std::move(s));
  EXPECT_EQ(m.poll(), (SseEvent{"a", "1"}));

  // The entry arrives 50 ms later, so next() must wait and wake when the log source becomes ready.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    log->send(record(5));
  });
  EXPECT_EQ(run(rt, m.next()), (SseEvent{"log", "e5"}));
  t.join();

  // The one source that ends drops out; the other goes on.
  a.reset();
  std::thread t2([&] {
    std::this_thread::sleep_for(50ms);
    log->send(record(6));
  });
  EXPECT_EQ(run(rt, m.next()), (SseEvent{"log", "e6"}));
  t2.join();
  // Once the log sender is gone too, no source is left: next() yields nullopt and the merge
  // reports that it has ended.
  log.reset();
  EXPECT_EQ(run(rt, m.next()), std::nullopt);
  EXPECT_TRUE(m.ended());
}

TEST(LogEventSource, HistoryThenLiveEntriesAndOneLagRow) {
  BroadcastSender<trace::LogRecordPtr> tx(4);
  auto rx = tx.subscribe();
  auto src = log_source(history_of({1, 2}), std::move(rx));
  // Sends 3 to 9 into a ring of 4 leave 6 to 9; after history 1 and 2, the lost 3, 4 and 5 show up
  // as a single "lag 3" row, then the rest.
  for (int i = 3; i <= 9; ++i) tx.send(record(i));  // 7 sent into a ring of 4
  std::vector<std::string> got;
  SseEvent ev;
  while (src->poll(ev) == EventSource::State::Ready) got.push_back(ev.data);
  EXPECT_EQ(got, (std::vector<std::string>{"e1", "e2", "lag 3", "e6", "e7", "e8", "e9"}));
}

TEST(LogEventSource, EntriesRacingTheKeepAliveTimerComeOutExactlyOnce) {
  Runtime rt(4);
  // Room for every entry: a lag would be a different story.
  BroadcastSender<trace::LogRecordPtr> tx(1024);
  std::vector<std::unique_ptr<EventSource>> s;
  s.push_back(log_source({}, tx.subscribe()));
  // A keep-alive so short that the timer keeps cancelling waits that may
  // just have taken an entry.
  EventStream es(MergedEvents(std::move(s)), 200us);
  constexpr int kCount = 300;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      tx.send(record(i));
      // Every seventh send pauses 150 to 310 µs, which is near the 200 µs keep-alive, so entries
      // keep arriving while the timer fires.
      if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(150 + (i % 5) * 40));
    }
  });
  // A chunk may carry several ready events; the stream as a whole must hold
  // every entry once, in order.
  std::string want;
  for (int i = 0; i < kCount; ++i) want += "event: log\ndata: e" + std::to_string(i) + "\n\n";
  std::string got;
  auto collect = [&]() -> Task<void> {
    // Keep-alive chunks are dropped; a lost or repeated entry makes the text differ from want.
    while (got.size() < want.size()) {
      auto c = es.next_chunk();
      auto chunk = co_await std::move(c);
      if (chunk && *chunk != kSseKeepAlive) got += *chunk;
    }
  };
  // The collector is wrapped in a task that returns a value and run on the runtime until every
  // entry is in.
  run(rt, [&]() -> Task<bool> {
    auto c = collect();
    co_await std::move(c);
    co_return true;
  }());
  producer.join();
  EXPECT_EQ(got, want);
}

TEST(EventStream, KeepAliveAfterAQuietIntervalThenEventsAgain) {
  Runtime rt(2);
  WatchSender<int> a(1);
  std::vector<std::unique_ptr<EventSource>> s;
  s.push_back(watch_source("a", a.subscribe()));
  // With 30 ms and no changes, the first chunk is the current value and each later quiet wait
  // gives ":\n\n" until the value changes.
  EventStream es(MergedEvents(std::move(s)), 30ms);
  EXPECT_EQ(run(rt, es.next_chunk()), "event: a\ndata: 1\n\n");
  EXPECT_EQ(run(rt, es.next_chunk()), ":\n\n");
  EXPECT_EQ(run(rt, es.next_chunk()), ":\n\n");
  a.send(2);
  EXPECT_EQ(run(rt, es.next_chunk()), "event: a\ndata: 2\n\n");
}

}  // namespace

TEST(EventStream, EventsReadyTogetherGoOutInOneChunk) {
  Runtime rt(2);
  BroadcastSender<trace::LogRecordPtr> tx(16);
  std::vector<std::unique_ptr<EventSource>> s;
  s.push_back(log_source({}, tx.subscribe()));
  // Both entries are ready before the first chunk, and the 10 s keep-alive never fires, so one
  // chunk holds both events.
  EventStream es(MergedEvents(std::move(s)), 10s);
  tx.send(record(1));
  tx.send(record(2));
  EXPECT_EQ(run(rt, es.next_chunk()), "event: log\ndata: e1\n\nevent: log\ndata: e2\n\n");
}
