/*
 * Checks where the log folder comes from, the error texts init_logging returns when the folder or
 * the day file cannot be made, that one filter serves the file and the tracer while the file
 * changes at UTC midnight, and the defaults taken from the environment. The fixture saves the
 * global subscriber and every variable a test changes, and puts them back after it.
 */
#include "cirrolux/trace/logging.hpp"

#include "cirrolux/common/log_writer.hpp"

#include "cirrolux/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace cirrolux;
using namespace cirrolux::trace;
using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

using cirrolux::testing::read_file;
using TempDir = cirrolux::testing::TempDir;

// Sets environment variables for one test and puts back the old values and
// the process-wide subscriber afterwards.
class LoggingTest : public ::testing::Test {
 protected:
  // TearDown puts the variables back before the subscriber, whichever test changed them.
  void SetUp() override { previous_ = log::global(); }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    log::set_global(previous_);
  }
  // Only the first change of a name saves its old value, so a loop that sets it again still
  // restores the value from before the test.
  void set_env(const std::string& name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      setenv(name.c_str(), value, 1);
    else
      unsetenv(name.c_str());
  }

 private:
  std::shared_ptr<log::Subscriber> previous_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

// An empty or relative XDG_STATE_HOME falls back to HOME; with neither usable the folder is under
// ".".
TEST_F(LoggingTest, LogFolderFromTheEnvironment) {
  struct Case {
    const char* state;
    const char* home;
    std::filesystem::path expected;
  } cases[] = {
      {"/var/state", "/home/pilot", "/var/state/VORTAN-Cirrolux/logs"},
      {nullptr, "/home/pilot", "/home/pilot/.local/state/VORTAN-Cirrolux/logs"},
      {"", "/home/pilot", "/home/pilot/.local/state/VORTAN-Cirrolux/logs"},
      {"relative/state", "/home/pilot", "/home/pilot/.local/state/VORTAN-Cirrolux/logs"},
      {nullptr, nullptr, "./VORTAN-Cirrolux/logs"},
  };
  for (auto& c : cases) {
    set_env("XDG_STATE_HOME", c.state);
    set_env("HOME", c.home);
    EXPECT_EQ(log_folder(), c.expected);
  }
}

// The state folder sits under a plain file, so create_directories fails; with VORTAN_LOG unset the
// default filter still lets the error through to the tracer installed on that failure path.
TEST_F(LoggingTest, FolderThatCannotBeCreatedGivesTheErrorTextAndTheTracerStillCaptures) {
  TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  set_env("XDG_STATE_HOME", (dir.path() / "plain-file" / "state").c_str());
  set_env("VORTAN_LOG", nullptr);

  AppTracer tracer;
  auto result = init_logging(tracer);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error(),
      "could not init file writer (could not create logfile, only logging to stdout: (Not a directory (os error 20))), "
      "log files wont be written");
  log::Logger("cirroluxserver").error("{}", result.error());
  auto h = tracer.snapshot().history;
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].message, result.error());
}

// The folder exists, so creation succeeds; a directory with the day's file name, fixed by the
// clock at noon on that day, makes the file open fail.
TEST_F(LoggingTest, DayFileThatCannotBeOpenedGivesTheErrorText) {
  TempDir dir;
  auto now = sys_days{year{2026} / 12 / 14} + 12h;
  std::filesystem::create_directories(dir.path() / "cirrolux-server.log.2026-12-14");
  AppTracer tracer;
  auto result = init_logging(tracer, {dir.path(), log::Filter::parse(""), false, [now] { return now; }});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "could not init file writer (Is a directory (os error 21)), log files wont be written");
}

// The file and the tracer see the same events; the first line after UTC
// midnight opens the next day's file.
TEST_F(LoggingTest, OneFilterForFileAndTracerAndOneFilePerUtcDay) {
  // The clock moves from 23:59:59.5 to 00:00:00.2 the next day between the two logged lines, so
  // each lands in its own dated file.
  TempDir dir;
  auto folder = dir.path() / "VORTAN-Cirrolux" / "logs";
  auto before = sys_days{year{2026} / 12 / 14} + 23h + 59min + 59s + 500ms;
  auto after = sys_days{year{2026} / 12 / 15} + 200ms;
  auto now = std::make_shared<std::atomic<log::TimePoint>>(before);
  AppTracer tracer;
  auto result =
      init_logging(tracer, {folder, log::Filter::parse("cirroluxserver=debug"), false, [now] { return now->load(); }});
  ASSERT_TRUE(result.ok()) << result.error();

  log::Logger app("cirroluxserver::application::last_sim");
  // With "cirroluxserver=debug" this passes, while trace for this target and any level for another
  // target are dropped from both the file and the tracer.
  app.debug("saving current sim as last sim ({})", 1);
  app.trace("not this");
  log::Logger("vortan_cirroluxdevice::discovery").error("nor this: other targets are hidden");
  now->store(after);
  app.child_span("autosave_task", {{"file", std::string("last_sim.json")}}).info("stopping autosave of last sim");
  // The guard is released before the files are read, so the queued lines are written out.
  result.value().release();

  EXPECT_EQ(read_file(folder / "cirrolux-server.log.2026-12-14"),
            "2026-12-14T23:59:59.500000Z DEBUG cirroluxserver::application::last_sim: "
            "saving current sim as last sim (1)\n");
  EXPECT_EQ(read_file(folder / "cirrolux-server.log.2026-12-15"),
            "2026-12-15T00:00:00.200000Z  INFO autosave_task{file=\"last_sim.json\"}: "
            "cirroluxserver::application::last_sim: stopping autosave of last sim\n");
  auto h = tracer.snapshot().history;
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].message, "saving current sim as last sim (1)");
  EXPECT_EQ(h[1].message, "stopping autosave of last sim");
  EXPECT_EQ(h[1].span, std::optional<std::string>("autosave_task"));
  // The tracer keeps the exact instant from the clock, while the file writes it as UTC with "Z".
  EXPECT_EQ(h[1].time.utc, after);
}

// With NO_COLOR set to "1" the file has no escape bytes; with it empty colours stay on. The
// default filter hides debug, so the tracer holds only the info and warn entries.
TEST_F(LoggingTest, FromTheEnvironmentInfoByDefaultAndColoursUnlessNoColor) {
  struct Case {
    const char* no_color;
    bool colours;
  } cases[] = {{"1", false}, {"", true}};
  for (auto& c : cases) {
    TempDir dir;
    set_env("XDG_STATE_HOME", dir.path().c_str());
    set_env("VORTAN_LOG", nullptr);
    set_env("NO_COLOR", c.no_color);
    AppTracer tracer;
    auto result = init_logging(tracer);
    ASSERT_TRUE(result.ok()) << result.error();
    log::Logger log("cirroluxserver");
    log.debug("hidden at the default level");
    log.info("running VORTAN Cirrolux Server version 2.0.5");
    log.warn("a warning");
    result.value().release();

    auto folder = dir.path() / "VORTAN-Cirrolux" / "logs";
    // No clock is given, so the day file is named from the system clock.
    auto file = folder / log::DailyFileSink::file_name(kLogFilePrefix, system_clock::now());
    auto text = read_file(file);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("running VORTAN Cirrolux Server version 2.0.5\n"), std::string::npos) << text;
    EXPECT_NE(text.find("a warning\n"), std::string::npos);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.colours) << "NO_COLOR=\"" << c.no_color << "\"";
    EXPECT_EQ(tracer.snapshot().history.size(), 2u);
  }
}
