/*
 * Tests load_last_sim and autosave_last_sim. The loader reads last_sim.json from the data folder
 * and asks a SimulatorManager to select the sim named there; the autosave watches a selection
 * channel and writes each new selection to that file. LoadLastSimTest runs the loader as a task on
 * the shared test io_context until it finishes, against a manager backed by the fake factory.
 * AutosaveLastSimTest feeds a WatchSender of its own and advances the io_context in short slices,
 * so sends made between slices reach the task together. The tests pin the exact log lines, their
 * levels, and the files left in the folder.
 */
#include "cirrolux/app/last_sim.hpp"
#include "cirrolux/app/test/fake_connectors.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace cirrolux::app {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = kSimulatorTarget;

// Captured lines have the form "target: message"; this builds the expected form.
std::string line(const std::string& msg) { return std::string(kTarget) + ": " + msg; }

class LastSimTest : public test::DataDirTest {
 protected:
  // Tasks only make progress inside run_until and run_for calls on this shared context, which
  // keeps timing in the test's hands.
  boost::asio::io_context& ioc = test::test_ioc();
  testing::ScopedLogCapture cap;
};

class LoadLastSimTest : public LastSimTest {
 protected:
  std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
  std::shared_ptr<SimulatorManager> manager =
      SimulatorManager::create(sim_data::SimData::create(), std::make_unique<test::FakeFactory>(journal));

  void load() {
    // run_until drives ioc until the join handle reports finished; the ASSERT fails the test if
    // that does not happen.
    auto h = spawn(ioc.get_executor(), "load_last_sim", load_last_sim(manager));
    ASSERT_TRUE(test::run_until(ioc, [&] { return h.finished(); }));
  }
  fs::path path() const { return file("last_sim.json"); }
};

TEST_F(LoadLastSimTest, MissingFileWarnsAndStartsNothing) {
  load();
  EXPECT_EQ(cap->lines(),
            (std::vector<std::string>{line("last sim was selected but no file could be found at " + path().string())}));
  EXPECT_EQ(cap->events()[0].level, log::Level::Warn);
  EXPECT_TRUE(journal->take().empty());
  // A failed load never creates the file.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(LoadLastSimTest, ContentTable) {
  struct Row {
    std::string content;
    std::optional<FlightSim> selected;
    std::vector<std::string> lines;  // the last entry may be a prefix ending in '~'
  };
  const std::string unreadable = "could not read last sim (" + path().string() + "): ";
  // In these rows, whitespace around the value and a trailing newline are accepted, and a one-key
  // map with a null value also names a sim. JSON null selects nothing and logs nothing. Names are
  // case-sensitive. A number, two values, empty text and a cut-off string are refused by the
  // parser. An invalid UTF-8 byte fails while reading, before parsing starts.
  const Row rows[] = {
      {"\"fsuipc\"\n",
       FlightSim::Fsuipc,
       {line("previous sim interface already stopped, skipping"), line("selected sim from last session Fsuipc")}},
      {"{\"xplane-native\": null}",
       FlightSim::XplaneNative,
       {line("previous sim interface already stopped, skipping"), line("starting xplane"),
        line("selected sim from last session XplaneNative")}},
      {"null", std::nullopt, {}},
      {" \r\n\tnull \n", std::nullopt, {}},
      {"\"FSUIPC\"", std::nullopt, {line("could not deserialize last sim: unknown variant `FSUIPC`~")}},
      {"5",
       std::nullopt,
       {line("could not deserialize last sim: invalid type: integer `5`, expected variant identifier~")}},
      {"\"fsuipc\" \"fsuipc\"", std::nullopt, {line("could not deserialize last sim: parse error~")}},
      {"", std::nullopt, {line("could not deserialize last sim: parse error at line 1, column 1~")}},
      {"\"fsu", std::nullopt, {line("could not deserialize last sim: parse error~")}},
      {"\"fs\xFFuipc\"", std::nullopt, {line(unreadable + "stream did not contain valid UTF-8")}},
  };
  for (const auto& r : rows) {
    cap->clear();
    write(path(), r.content);
    // Every row reuses one manager. stop_simulator clears the previous row's selection and take()
    // drops its journal entries, so each row starts with nothing selected.
    manager->stop_simulator();
    journal->take();
    // Subscribing after the reset means has_changed reports only what the loader sends.
    auto selected = manager->subscribe_simulator();
    // Cleared again so the stop's own log lines do not count against the row.
    cap->clear();
    load();
    auto got = cap->lines();
    ASSERT_EQ(got.size(), r.lines.size()) << r.content << ::testing::PrintToString(got);
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::string& want = r.lines[i];
      if (want.back() == '~')
        EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << got[i];
      else
        EXPECT_EQ(got[i], want);
    }
    // A null file or a failed load sends nothing on the selection channel, so has_changed stays
    // false.
    EXPECT_EQ(selected.has_changed(), r.selected.has_value()) << r.content;
    EXPECT_EQ(selected.borrow(), r.selected) << r.content;
    EXPECT_EQ(read(path()), r.content);  // the loader never changes the file
  }
}

TEST_F(LoadLastSimTest, AFilePastOneMebibyteIsRefusedByItsSize) {
  write(path(), "\"fsuipc\"");
  // 64u << 20 is 67108864 bytes, the number in the expected message, against a limit of 1 << 20 =
  // 1048576. The extension is all zero bytes, so only the size check can refuse it.
  fs::resize_file(path(), 64u << 20);  // sparse: zero bytes, valid UTF-8
  load();
  EXPECT_EQ(cap->lines(), (std::vector<std::string>{line("could not read last sim (" + path().string() +
                                                         "): file is too large (67108864 bytes, at most 1048576)")}));
  EXPECT_TRUE(journal->take().empty());
}

TEST_F(LoadLastSimTest, FolderInPlaceOfTheFile) {
  // A directory at the path makes reading fail with the OS error text for EISDIR (21).
  fs::create_directories(path());
  load();
  EXPECT_EQ(cap->lines(), (std::vector<std::string>{line("could not read last sim (" + path().string() +
                                                         "): Is a directory (os error 21)")}));
  EXPECT_TRUE(journal->take().empty());
}

class AutosaveLastSimTest : public LastSimTest {
 protected:
  // The selection channel the task watches; tests send into it directly.
  WatchSender<std::optional<FlightSim>> selected{std::nullopt};
  CancellationToken token;
  JoinHandle task;

  // Cancel, then run until the task ends, so the task never outlives the channel, the token or the
  // log capture it uses.
  ~AutosaveLastSimTest() override {
    token.cancel();
    test::run_until(ioc, [&] { return task.finished(); });
  }
  void start() {
    task = spawn(ioc.get_executor(), "autosave_last_sim", autosave_last_sim(selected.subscribe(), token));
    // 20 ms lets the task clear old temporary files and reach its first wait on the channel before
    // the test sends anything.
    test::run_for(ioc, std::chrono::milliseconds(20));
  }
  // 60 ms lets any pending save finish, so a following check of "nothing more happened" means
  // something.
  void settle() { test::run_for(ioc, std::chrono::milliseconds(60)); }
  fs::path path() const { return file("last_sim.json"); }
  std::vector<std::string> lines() { return cap->lines_of(kTarget); }
};

TEST_F(AutosaveLastSimTest, SavesEachSelectionButNoStop) {
  start();
  selected.send(FlightSim::XplaneNative);
  ASSERT_TRUE(test::run_until(ioc, [&] { return read(path()) == "\"xplane-native\""; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("saving current sim as last sim (XplaneNative)")}));
  EXPECT_EQ(cap->events()[0].level, log::Level::Debug);

  selected.send(std::nullopt);  // a stop
  settle();
  // A stop leaves the file holding the last selection.
  EXPECT_EQ(read(path()), "\"xplane-native\"");

  // Selections made while the task cannot run are saved as the last of them.
  selected.send(FlightSim::XplaneNative);
  // Both sends happen while ioc is idle, so the task sees only the latest value. The count for the
  // first name stays at 1, from the save at the start of this test.
  selected.send(FlightSim::Fsuipc);
  ASSERT_TRUE(test::run_until(ioc, [&] { return read(path()) == "\"fsuipc\""; }));
  settle();
  EXPECT_EQ(cap->count(kTarget, "saving current sim as last sim (XplaneNative)"), 1u);
  EXPECT_EQ(cap->count(kTarget, "saving current sim as last sim (Fsuipc)"), 1u);
  // Only the final file remains: the save leaves no temporary file behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"last_sim.json"}));

  token.cancel();
  ASSERT_TRUE(test::run_until(ioc, [&] { return task.finished(); }));
  // Cancelling ends the task with the stopping line as its last log.
  EXPECT_EQ(lines().back(), line("stopping autosave of last sim"));
}

TEST_F(AutosaveLastSimTest, ClosedChannelEndsWithoutTheStoppingLine) {
  auto only = std::make_unique<WatchSender<std::optional<FlightSim>>>(std::nullopt);
  task = spawn(ioc.get_executor(), "autosave_last_sim", autosave_last_sim(only->subscribe(), token));
  test::run_for(ioc, std::chrono::milliseconds(20));
  // Destroying the only sender closes the channel. The task then ends at Trace level without the
  // stopping line it logs on cancel.
  only.reset();
  ASSERT_TRUE(test::run_until(ioc, [&] { return task.finished(); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("last sim autosave channel closed")}));
  EXPECT_EQ(cap->events()[0].level, log::Level::Trace);
}

TEST_F(AutosaveLastSimTest, FolderCreationFailureEndsTheTask) {
  write(root / "plain-file", "x");
  // XDG_CONFIG_HOME now points at a regular file, so creating the data folder beneath it fails
  // with ENOTDIR (20). The task logs an error and ends.
  test::ScopedEnv x("XDG_CONFIG_HOME", (root / "plain-file").string());
  fs::path dir = root / "plain-file" / "VORTAN-Cirrolux";
  start();
  selected.send(FlightSim::Fsuipc);
  ASSERT_TRUE(test::run_until(ioc, [&] { return task.finished(); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("saving current sim as last sim (Fsuipc)"),
                                               line("could not create dir for autosaving last sim (" + dir.string() +
                                                    "): Not a directory (os error 20)"),
                                               line("stopping autosave of last sim")}));
  // events()[1] is the error between the Debug save line and the stopping line.
  EXPECT_EQ(cap->events()[1].level, log::Level::Error);
}

TEST_F(AutosaveLastSimTest, WriteFailureEndsTheTaskAndLaterSelectionsAreNotSaved) {
  // A non-empty directory sits where the file goes. The save fails with EISDIR, and the directory
  // and its child survive.
  fs::create_directories(path() / "inside");
  start();
  selected.send(FlightSim::XplaneNative);
  ASSERT_TRUE(test::run_until(ioc, [&] { return task.finished(); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         line("saving current sim as last sim (XplaneNative)"),
                         line("could not autosave last sim at " + path().string() + ": Is a directory (os error 21)"),
                         line("stopping autosave of last sim")}));
  EXPECT_TRUE(fs::is_directory(path() / "inside"));
  // The failed save's temporary file is removed.
  EXPECT_EQ(entries(), (std::vector<std::string>{"last_sim.json"}));  // no temporary file left

  cap->clear();
  selected.send(FlightSim::Fsuipc);
  settle();
  // The task has already ended, so later selections produce no log and no save.
  EXPECT_TRUE(lines().empty());
}

TEST_F(AutosaveLastSimTest, AReadOnlyFileIsNotReplaced) {
  write(path(), "\"fsuipc\"");
  // The file is read-only for everyone; the save is refused with EACCES and the old content stays.
  fs::permissions(path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  start();
  selected.send(FlightSim::XplaneNative);
  ASSERT_TRUE(test::run_until(ioc, [&] { return task.finished(); }));
  EXPECT_EQ(lines(), (std::vector<std::string>{line("saving current sim as last sim (XplaneNative)"),
                                               line("could not autosave last sim at " + path().string() +
                                                    ": Permission denied (os error 13)"),
                                               line("stopping autosave of last sim")}));
  EXPECT_EQ(read(path()), "\"fsuipc\"");
  EXPECT_EQ(entries(), (std::vector<std::string>{"last_sim.json"}));
}

TEST_F(AutosaveLastSimTest, TemporaryFilesOfAKilledSaveGoAtTheStart) {
  write(path(), "\"fsuipc\"");
  // Only leftovers named after last_sim.json are removed when the task starts; the settings file's
  // leftover is left for its own module.
  for (const char* name : {".last_sim.json.tmp-4242-0", ".last_sim.json.tmp-4242-7", ".settings.json.tmp-4242-1"})
    write(file(name), "\"xpl");
  start();
  settle();
  EXPECT_EQ(entries(), (std::vector<std::string>{".settings.json.tmp-4242-1", "last_sim.json"}));
  EXPECT_EQ(read(path()), "\"fsuipc\"");
}

TEST_F(AutosaveLastSimTest, ReplacesAnExistingFile) {
  write(path(), "\"fsuipc\"");
  start();
  selected.send(FlightSim::P3dSimconnect);
  ASSERT_TRUE(test::run_until(ioc, [&] { return read(path()) == "\"p3d-simconnect\""; }));
}

}  // namespace
}  // namespace cirrolux::app
