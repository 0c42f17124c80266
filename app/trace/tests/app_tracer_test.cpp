/*
 * Checks the tracer directly and behind an installed dispatcher: how fields become an entry, that
 * clones share state, that viewers opened while threads log get each entry exactly once, lag
 * reports, the history bound, shared entries with text made once, and LocalTime text.
 * TracerInstalled swaps the global subscriber for a test's lifetime; drain collects what a
 * receiver holds.
 */
#include "cirrolux/trace/app_tracer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

using namespace cirrolux;
using namespace cirrolux::trace;
using json = nlohmann::json;

namespace {

// Installs a dispatcher with `tracer` as its only layer while alive.
class TracerInstalled {
 public:
  // The filter defaults to "trace" so nothing is dropped; set_global's return is kept and put back
  // in the destructor.
  explicit TracerInstalled(const AppTracer& tracer, const char* filter = "trace")
      : previous_(log::set_global(std::make_shared<log::Dispatcher>(
            log::Filter::parse(filter), std::vector<std::shared_ptr<log::Layer>>{tracer.layer()}))) {}
  ~TracerInstalled() { log::set_global(previous_); }

 private:
  std::shared_ptr<log::Subscriber> previous_;
};

std::vector<std::string> messages(const LogHistory& entries) {
  std::vector<std::string> out;
  for (auto& e : entries) out.push_back(e.message);
  return out;
}

// Everything the receiver holds now.
std::vector<RecvResult<LogRecordPtr>> drain(BroadcastReceiver<LogRecordPtr>& rx) {
  // Stops at the first empty try_recv or at a close; Lagged notices stay in the result.
  std::vector<RecvResult<LogRecordPtr>> out;
  while (auto r = rx.try_recv()) {
    if (std::holds_alternative<BroadcastClosed>(*r)) break;
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

// "twice" is recorded twice and the later string wins; infinity and NaN become null, and the
// largest uint64 is kept as it is.
TEST(AppTracer, EntryCarriesLevelTargetSpanTimeAndTheVisitedFields) {
  AppTracer tracer;
  auto outer = log::Span::root("device_listener_task", {{"config", log::DebugText{"ListenerConfig"}}});
  log::Span inner(outer, "device_handle_task", {{"addr", log::DebugText{"127.0.0.1:50000"}}});
  log::Event e{log::Level::Warn,
               "vortan_cirroluxdevice::device_listener::device",
               inner.get(),
               {{"message", log::DebugText{"device name \x1b[31mPFD\n"}},
                {"text", std::string("a \"b\"")},
                {"debug", log::DebugText{"Some(3)"}},
                {"flag", false},
                {"signed", std::int64_t{-5}},
                {"unsigned", std::uint64_t{18446744073709551615u}},
                {"finite", 2.5},
                {"infinite", 1e308 * 10},
                {"nan", std::nan("")},
                {"twice", std::int64_t{1}},
                {"twice", std::string("later")}}};
  auto now = std::chrono::system_clock::now();
  tracer.on_event(e, now);

  auto snap = tracer.snapshot();
  ASSERT_EQ(snap.history.size(), 1u);
  auto& entry = snap.history[0];
  EXPECT_EQ(entry.level, log::Level::Warn);
  EXPECT_EQ(entry.target, "vortan_cirroluxdevice::device_listener::device");
  EXPECT_EQ(entry.message, "device name \x1b[31mPFD\n");  // kept as it is, unlike the file
  EXPECT_EQ(entry.span, std::optional<std::string>("device_handle_task"));
  std::unordered_map<std::string, json> expected{{"text", "a \"b\""},
                                                 {"debug", "Some(3)"},
                                                 {"flag", false},
                                                 {"signed", -5},
                                                 {"unsigned", 18446744073709551615u},
                                                 {"finite", 2.5},
                                                 {"infinite", nullptr},
                                                 {"nan", nullptr},
                                                 {"twice", "later"}};
  EXPECT_EQ(entry.fields, expected);
  // `utc` is the instant given, not floored to seconds.
  EXPECT_EQ(entry.time.utc, now);

  // The local offset is the one that applied at that moment.
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&tt, &local);
  EXPECT_EQ(entry.time.offset.count(), local.tm_gmtoff);
  EXPECT_EQ(entry.time.tm().tm_hour, local.tm_hour);
  EXPECT_EQ(entry.time.tm().tm_min, local.tm_min);
}

// Goes through a real Logger so the dispatcher builds the events; a non-text message leaves
// `message` empty.
TEST(AppTracer, MessageGivenAsBoolOrNumberGoesToFields) {
  AppTracer tracer;
  TracerInstalled installed(tracer);
  log::Logger log("cirroluxserver");
  log.event(log::Level::Info, {{"message", true}});
  log.event(log::Level::Info, {{"message", std::int64_t{42}}});
  log.event(log::Level::Info, {{"message", 0.25}});
  log.event(log::Level::Info, {{"other", std::string("x")}});  // no message at all

  auto h = tracer.snapshot().history;
  ASSERT_EQ(h.size(), 4u);
  for (auto& e : h) EXPECT_EQ(e.message, "");
  EXPECT_EQ(h[0].fields, (std::unordered_map<std::string, json>{{"message", true}}));
  EXPECT_EQ(h[1].fields, (std::unordered_map<std::string, json>{{"message", 42}}));
  EXPECT_EQ(h[2].fields, (std::unordered_map<std::string, json>{{"message", 0.25}}));
  EXPECT_EQ(h[3].fields, (std::unordered_map<std::string, json>{{"other", "x"}}));
  EXPECT_FALSE(h[0].span.has_value());
}

// The snapshot is taken before the clone logs, so the entry must reach its receiver as well as the
// shared history.
TEST(AppTracer, ClonesShareHistoryAndChannel) {
  AppTracer tracer;
  AppTracer clone = tracer;
  auto snap = tracer.snapshot();
  log::Event e{log::Level::Info, "cirroluxserver", nullptr, {{"message", log::DebugText{"from the clone"}}}};
  clone.on_event(e);
  EXPECT_EQ(messages(tracer.snapshot().history), std::vector<std::string>{"from the clone"});
  auto live = drain(snap.receiver);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(std::get<LogRecordPtr>(live[0])->message, "from the clone");
}

// Viewers that open while loggers on several threads are busy get every entry
// exactly once: those before their snapshot in the copy, the rest live.
TEST(AppTracer, HistoryThenLiveReachesEachViewerExactlyOnceAcrossTheSeam) {
  // 500 entries before the viewers open exceed the channel's 128 but fit the history, so they can
  // reach a viewer only through its snapshot.
  AppTracer tracer;
  TracerInstalled installed(tracer, "info");
  log::Logger log("cirroluxserver::application");
  for (int i = 0; i < 500; ++i) log.info("before {}", i);

  // Fewer live entries than the channel holds, so no viewer can lag.
  constexpr int kThreads = 4, kPerThread = 30, kViewers = 6;
  std::atomic<bool> go{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t)
    loggers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      log::Logger mine("cirroluxserver::worker", log::Span::root("worker_task"));
      for (int i = 0; i < kPerThread; ++i) {
        mine.info("t{} n{}", t, i);
        // Dropped by the "info" filter, so the expected total is 500 + 4 × 30 = 620.
        mine.debug("filtered out");
        if (i % 7 == 0) std::this_thread::yield();
      }
    });
  std::vector<AppTracer::Snapshot> snaps;
  go = true;
  // Snapshots are taken while the loggers run, so each viewer's seam between history and live
  // falls at a different entry.
  for (int v = 0; v < kViewers; ++v) {
    snaps.push_back(tracer.snapshot());
    std::this_thread::yield();
  }
  for (auto& t : loggers) t.join();

  std::multiset<std::string> all;
  for (auto& e : tracer.snapshot().history) all.insert(e.message);
  ASSERT_EQ(all.size(), 500u + kThreads * kPerThread);
  for (auto& s : snaps) {
    std::multiset<std::string> seen;
    // Holds each thread's last number, so every viewer must see a thread's entries in rising order
    // across the seam.
    std::map<int, int> last_of_thread;  // each thread's entries in order
    auto note = [&](const LogEntry& e) {
      seen.insert(e.message);
      int t, n;
      if (std::sscanf(e.message.c_str(), "t%d n%d", &t, &n) == 2) {
        auto [it, fresh] = last_of_thread.try_emplace(t, n);
        if (!fresh) {
          EXPECT_GT(n, it->second);
          it->second = n;
        }
      }
    };
    for (auto& e : s.history) note(e);
    for (auto& r : drain(s.receiver)) {
      ASSERT_TRUE(std::holds_alternative<LogRecordPtr>(r)) << "viewer lagged or closed";
      note(*std::get<LogRecordPtr>(r));
    }
    EXPECT_EQ(seen, all);
  }
}

// The snapshot is taken before any logging, so all 130 entries must come live: 130 − 128 = 2
// missed, then "entry 2" to "entry 129".
TEST(AppTracer, ViewerMoreThanTheCapacityBehindIsToldHowManyItMissed) {
  AppTracer tracer;
  TracerInstalled installed(tracer);
  auto snap = tracer.snapshot();
  log::Logger log("cirroluxserver");
  for (int i = 0; i < 130; ++i) log.info("entry {}", i);

  auto got = drain(snap.receiver);
  ASSERT_EQ(got.size(), 1u + AppTracer::kChannelCapacity);
  ASSERT_TRUE(std::holds_alternative<Lagged>(got[0]));
  EXPECT_EQ(std::get<Lagged>(got[0]).missed, 2u);
  EXPECT_EQ(std::get<LogRecordPtr>(got[1])->message, "entry 2");
  EXPECT_EQ(std::get<LogRecordPtr>(got.back())->message, "entry 129");
  EXPECT_EQ(tracer.snapshot().history.size(), 130u);  // the history keeps far more than the channel
}

// A peer that makes the program log without end must not grow the history
// without end: it keeps the newest 10,000 entries, and a new viewer replays
// those, oldest first.
TEST(AppTracer, HistoryKeepsTheNewestTenThousandEntries) {
  // 10,250 entries and a bound of 10,000 leave entries 250 to 10249; the early receiver missed
  // 10,250 − 128 = 10,122.
  AppTracer tracer;
  TracerInstalled installed(tracer);
  auto early = tracer.snapshot();
  log::Logger log("cirroluxserver");
  for (int i = 0; i < 10'250; ++i) log.info("entry {}", i);

  auto history = tracer.snapshot().history;
  ASSERT_EQ(history.size(), 10'000u);
  EXPECT_EQ(history.front().message, "entry 250");
  EXPECT_EQ(history.back().message, "entry 10249");
  for (std::size_t i = 1; i < history.size(); ++i) ASSERT_EQ(history[i].message, fmt::format("entry {}", 250 + i));

  // The live feed is not affected: an earlier viewer lags as before.
  auto got = drain(early.receiver);
  ASSERT_EQ(got.size(), 1u + AppTracer::kChannelCapacity);
  EXPECT_EQ(std::get<Lagged>(got[0]).missed, 10'250u - AppTracer::kChannelCapacity);
  EXPECT_EQ(std::get<LogRecordPtr>(got.back())->message, "entry 10249");
}

// A viewer's snapshot holds the entries themselves, shared with the tracer
// and every other viewer, not copies; and they outlive the history that let
// them go.
TEST(AppTracer, SnapshotsShareTheEntriesAndKeepThemAfterTheHistoryMovesOn) {
  // 1,000 entries stay under the bound, so both snapshots index the same objects at every
  // position.
  AppTracer tracer;
  TracerInstalled installed(tracer);
  log::Logger log("cirroluxserver");
  for (int i = 0; i < 1'000; ++i) log.info("entry {}", i);
  auto first = tracer.snapshot();
  auto second = tracer.snapshot();
  ASSERT_EQ(first.history.size(), 1'000u);
  for (std::size_t i = 0; i < first.history.size(); ++i) ASSERT_EQ(&first.history[i], &second.history[i]);

  // The live feed carries the history's own entry.
  log.info("live");
  auto live = drain(first.receiver);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(std::get<LogRecordPtr>(live[0]).get(), &tracer.snapshot().history.back());

  // Total 1,000 + 1 + 12,000 = 13,001; the newest 10,000 start at index 3,001, which is "later
  // 2000". The first snapshot still reads entries 0 to 999 because it holds their chunks.
  for (int i = 0; i < 12'000; ++i) log.info("later {}", i);
  EXPECT_EQ(tracer.snapshot().history.front().message, "later 2000");
  for (std::size_t i = 0; i < first.history.size(); ++i)
    ASSERT_EQ(first.history[i].message, fmt::format("entry {}", i));

  // A reader that has passed part of its history keeps the rest.
  first.history.release_before(600);
  for (std::size_t i = 600; i < first.history.size(); ++i)
    ASSERT_EQ(first.history[i].message, fmt::format("entry {}", i));
}

// Four threads over two snapshots call text() on the same record with one `make`; call_once lets
// it run once.
TEST(AppTracer, AnEntrysTextIsMadeOnceForAllItsReaders) {
  AppTracer tracer;
  tracer.on_event(log::Event{log::Level::Info, "cirroluxserver", nullptr, {{"message", std::string("once")}}});
  auto a = tracer.snapshot();
  auto b = tracer.snapshot();
  std::atomic<int> made{0};
  auto make = [&](const LogEntry& e) {
    ++made;
    return "<" + e.message + ">";
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] { EXPECT_EQ((t % 2 ? a : b).history[0].text(make), "<once>"); });
  for (auto& r : readers) r.join();
  EXPECT_EQ(made.load(), 1);
}

// 23:30:15.250 UTC plus 1:30 is 01:00:15 on the next day; 02:00 UTC minus 5 h is 21:00 the day
// before, so tm_mday is 13.
TEST(LocalTime, Rfc3339WithOffset) {
  using namespace std::chrono;
  LocalTime t{sys_days{year{2026} / 12 / 14} + 23h + 30min + 15s + 250ms, hours{1} + minutes{30}};
  EXPECT_EQ(t.rfc3339(), "2026-12-15T01:00:15.250000+01:30");
  EXPECT_EQ(t.milliseconds(), 250);
  LocalTime west{sys_days{year{2026} / 12 / 14} + 2h, -hours{5}};
  EXPECT_EQ(west.rfc3339(), "2026-12-13T21:00:00.000000-05:00");
  EXPECT_EQ(west.tm().tm_mday, 13);
  // The dashboard's row time.
  EXPECT_EQ(t.format("%d-%m-%yT%H:%M:%S.%3f"), "15-12-26T01:00:15.250");
  EXPECT_EQ(t.format("%H%%%f %Y"), "01%250000 2026");
}
