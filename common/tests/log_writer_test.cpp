/*
 * Checks DailyFileSink, which writes lines to a file named after the UTC day of each line's time,
 * and NonBlockingWriter, which queues lines for a writer thread and hands back a guard that drains
 * the queue. StallingSink holds the writer thread on its first line, so the tests can fill the
 * queue on purpose and see what is dropped or left when the guard gives up.
 */
#include "cirrolux/common/log_writer.hpp"

#include "cirrolux/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

using namespace cirrolux::log;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

TimePoint at_utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

using cirrolux::testing::read_file;
using TempDir = cirrolux::testing::TempDir;

// A sink whose first write waits until the test lets it go.
struct StallingSink : LineSink {
  // Kept in a shared_ptr because the sink moves into the writer while the test still reads the
  // same state; lines are appended under m.
  struct Shared {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex m;
    std::vector<std::string> lines;
  };
  explicit StallingSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write(std::string_view line, TimePoint) override {
    // Only the first write stalls: it signals entered, then waits on released, so every later line
    // passes straight through.
    if (first_) {
      first_ = false;
      s_->entered.set_value();
      s_->released.wait();
    }
    std::lock_guard g(s_->m);
    s_->lines.emplace_back(line);
  }
  std::shared_ptr<Shared> s_;
  bool first_ = true;
};

}  // namespace

TEST(DailyFileSink, OneFilePerUtcDayAndLinesAppended) {
  TempDir dir;
  auto evening = at_utc(2026, 12, 14, 23, 59, 59);
  {
    auto sink = DailyFileSink::open(dir.path(), "cirrolux-server.log", evening);
    ASSERT_TRUE(sink.ok()) << sink.error();
    (*sink)->write("first\n", evening);
    (*sink)->flush();
  }
  // Reopening on the same day appends to the existing file instead of truncating it.
  auto sink = DailyFileSink::open(dir.path(), "cirrolux-server.log", evening);
  ASSERT_TRUE(sink.ok());
  auto& s = **sink;
  s.write("second\n", evening);
  // The file name is the base name, a dot and the UTC day as YYYY-MM-DD; a line stamped with a new
  // day switches files.
  s.write("after midnight\n", at_utc(2026, 12, 15, 0, 0, 0));
  // A line that still carries yesterday's time does not reopen yesterday's file.
  s.write("late\n", evening);
  s.write("new year\n", at_utc(2027, 1, 1, 0, 0, 1));
  s.flush();
  EXPECT_EQ(read_file(dir.path() / "cirrolux-server.log.2026-12-14"), "first\nsecond\n");
  EXPECT_EQ(read_file(dir.path() / "cirrolux-server.log.2026-12-15"), "after midnight\nlate\n");
  EXPECT_EQ(read_file(dir.path() / "cirrolux-server.log.2027-01-01"), "new year\n");
  EXPECT_EQ(s.current_path(), dir.path() / "cirrolux-server.log.2027-01-01");
}

TEST(DailyFileSink, OpenFailureGivesTheSystemText) {
  TempDir dir;
  auto now = at_utc(2026, 12, 14, 12, 0, 0);
  // A directory with the day's file name makes the open fail; the error is the system message with
  // the error number in parentheses.
  std::filesystem::create_directory(dir.path() / "cirrolux-server.log.2026-12-14");
  auto sink = DailyFileSink::open(dir.path(), "cirrolux-server.log", now);
  ASSERT_FALSE(sink.ok());
  EXPECT_EQ(sink.error(), "Is a directory (os error 21)");
}

TEST(NonBlockingWriter, FullQueueDropsNewLinesWithoutBlocking) {
  auto shared = std::make_shared<StallingSink::Shared>();
  auto [writer, guard] = NonBlockingWriter::start(std::make_unique<StallingSink>(shared), 2);
  auto t = system_clock::now();
  ASSERT_TRUE(writer->try_write("1\n", t));
  ASSERT_EQ(shared->entered.get_future().wait_for(5s), std::future_status::ready);  // writer holds line 1
  // Two lines fill the queue; the third is dropped at once, the writer still stalled.
  auto pushes = std::async(std::launch::async, [&, w = writer] {
    // Run on its own thread so a blocking try_write shows as a timeout instead of hanging the
    // test.
    return std::vector<bool>{w->try_write("2\n", t), w->try_write("3\n", t), w->try_write("4\n", t)};
  });
  ASSERT_EQ(pushes.wait_for(5s), std::future_status::ready) << "try_write blocked on a full queue";
  EXPECT_EQ(pushes.get(), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(writer->dropped(), 1u);
  shared->release.set_value();
  // release() lets the writer drain the queue and returns true when it finished in time.
  EXPECT_TRUE(guard.release());
  EXPECT_EQ(shared->lines, (std::vector<std::string>{"1\n", "2\n", "3\n"}));
  // After the release nothing more is taken.
  EXPECT_FALSE(writer->try_write("5\n", t));
}

TEST(NonBlockingWriter, GuardWritesOutTheQueueAndWaitsOnlyABoundedTime) {
  TempDir dir;
  auto now = system_clock::now();
  {
    auto sink = DailyFileSink::open(dir.path(), "x.log", now);
    ASSERT_TRUE(sink.ok());
    auto path = (*sink)->current_path();
    auto [writer, guard] = NonBlockingWriter::start(std::move(sink).value());
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
      auto line = "line " + std::to_string(i) + "\n";
      expected += line;
      ASSERT_TRUE(writer->try_write(line, now));
    }
    EXPECT_TRUE(guard.release());
    EXPECT_EQ(read_file(path), expected);
  }

  // A writer stuck on its output: the guard gives up after its timeout.
  auto shared = std::make_shared<StallingSink::Shared>();
  auto [writer, guard] =
      NonBlockingWriter::start(std::make_unique<StallingSink>(shared), NonBlockingWriter::kDefaultCapacity, 20ms);
  ASSERT_TRUE(writer->try_write("stuck\n", now));
  shared->entered.get_future().wait();
  auto start = steady_clock::now();
  EXPECT_FALSE(guard.release());
  EXPECT_LT(steady_clock::now() - start, 5s);
  shared->release.set_value();  // the detached writer ends by itself
}
