/*
 * Tests the settings file. serialize_settings and parse_settings_json are checked for the exact
 * text written and for the forms accepted or refused, and app_data_dir for where the folder lives.
 * load_settings is checked for how a missing, damaged, oversized or misplaced file falls back to
 * defaults, and autosave_settings for how changes on a WatchSender<Settings> are written back.
 * Expected errors are whole strings or, when they end in '~', prefixes. The autosave tests run the
 * coroutine on a strand of the shared test io_context, so sends made between slices arrive as one
 * change, and they learn of its end through an asio cancellation slot.
 */
#include "cirrolux/app/settings_file.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <sys/stat.h>

namespace cirrolux::app {
namespace {

namespace fs = std::filesystem;
// The settings module's log target; captured lines start with it.
constexpr const char* kTarget = "cirroluxserver::application::settings";
using S = StartupSim;

// The default settings as written: two-space indent, keys in fixed order, checkboxes as "on" or
// "off", no trailing newline, 97 bytes in all.
const std::string kDefaultFile =
    "{\n  \"startup_sim\": \"last\",\n  \"discover_on_startup\": \"on\",\n  \"minimize_window_on_startup\": \"off\"\n}";

TEST(SettingsWriter, ExactBytes) {
  EXPECT_EQ(serialize_settings(Settings{}), kDefaultFile);
  EXPECT_EQ(serialize_settings(Settings{}).size(), 97u);
  EXPECT_EQ(serialize_settings(Settings{.startup_sim = S::sim(FlightSim::XplaneNative),
                                        .discover_on_startup = false,
                                        .minimize_window_on_startup = true}),
            "{\n  \"startup_sim\": \"xplane-native\",\n  \"discover_on_startup\": \"off\",\n"
            "  \"minimize_window_on_startup\": \"on\"\n}");
  // The first 31 bytes are the brace, newline, indent and "startup_sim": "disabled", line, with
  // the comma and newline; no checkbox values follow yet.
  EXPECT_EQ(serialize_settings(
                Settings{.startup_sim = S::none(), .discover_on_startup = true, .minimize_window_on_startup = true})
                .substr(0, 31),
            "{\n  \"startup_sim\": \"disabled\",\n");
  // What is written reads back as itself.
  for (auto s : {Settings{},
                 Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = true},
                 Settings{.startup_sim = S::sim(FlightSim::P3dSimconnect),
                 .discover_on_startup = true,
                 .minimize_window_on_startup = false}})
    EXPECT_EQ(*parse_settings_json(serialize_settings(s)), s);
}

TEST(SettingsReader, AcceptedForms) {
  struct Row {
    const char* text;
    Settings want;
  };
  // In these rows, object keys may come in any order, and checkbox fields left out default to off.
  // "1", "true" and "on" read as on, "0" and "off" as off. The array form is positional and may
  // hold one to three elements. Whitespace around the value is accepted. Unknown keys are skipped
  // whatever they hold, even when repeated, and a startup_sim nested inside one is ignored.
  const Row rows[] = {
      {R"({"startup_sim":"fsuipc"})", {S::sim(FlightSim::Fsuipc), false, false}},
      {R"({"minimize_window_on_startup":"1","discover_on_startup":"true","startup_sim":"disabled"})",
       {S::none(), true, true}},
      {R"(["disabled","on"])", {S::none(), true, false}},
      {R"(["last"])", {S::last(), false, false}},
      {R"(["msfs-simconnect","0","on"])", {S::sim(FlightSim::MsfsSimconnect), false, true}},
      {" \t\r\n{\"startup_sim\": \"p3d-simconnect\", \"discover_on_startup\": \"off\"} \n",
       {S::sim(FlightSim::P3dSimconnect), false, false}},
      {R"({"x":{"a":[1,{"startup_sim":5}],"b":null},"startup_sim":"last","y":[[]],"z":true,"x":2})",
       {S::last(), false, false}},
  };
  for (const auto& r : rows) {
    auto got = parse_settings_json(r.text);
    ASSERT_TRUE(got.ok()) << r.text << ": " << got.error();
    EXPECT_EQ(*got, r.want) << r.text;
  }
}

TEST(SettingsReader, DeepNestingInAnUnknownKeyIsSkipped) {
  // 100000 nested arrays under an unknown key must still parse, with startup_sim read after them.
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"startup_sim\":\"last\"}";
  auto got = parse_settings_json(deep);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->startup_sim, S::last());
}

TEST(SettingsReader, Refusals) {
  struct Row {
    std::string text;
    std::string error;  // the whole error, or its start when it ends with '~'
  };
  // In these rows, columns count from 1 and point past the last character read: "   " gives column
  // 4. Data after the value, a byte-order mark, or a bare string or null is refused. startup_sim
  // is required in both forms, and arrays take one to three elements. Known keys may not repeat.
  // Booleans, numbers, null, arrays and maps are refused where strings go. Checkbox words and sim
  // names are case-sensitive, and "none" is not a sim name ("disabled" is).
  const Row rows[] = {
      {"", "parse error at line 1, column 1~"},
      {"   ", "parse error at line 1, column 4~"},
      {R"({"startup_sim":"last")", "parse error~"},
      {R"({"startup_sim":"last"} x)", "parse error at line 1, column 24~"},
      {R"({"startup_sim":"last"}{})", "parse error~"},
      {"\xEF\xBB\xBF{\"startup_sim\":\"last\"}", "byte-order mark is not allowed at line 1 column 1"},
      {R"("last")", "invalid type: string \"last\", expected struct Settings at line 1 column 6"},
      {"null", "invalid type: null, expected struct Settings~"},
      {"{}", "missing field `startup_sim` at line 1 column 2"},
      {R"({"discover_on_startup":"on"})", "missing field `startup_sim`~"},
      {"[]", "invalid length 0, expected struct Settings with 3 elements at line 1 column 2"},
      {R"(["last","on","off","on"])", "invalid length 4, expected at most 3 elements in array~"},
      {R"(["last","on","off",[]])", "invalid length 4, expected at most 3 elements in array~"},
      {R"({"startup_sim":"last","discover_on_startup":"on","discover_on_startup":"on"})",
       "duplicate field `discover_on_startup`~"},
      {R"({"startup_sim":"last","startup_sim":"last"})", "duplicate field `startup_sim`~"},
      {R"({"startup_sim":"last","discover_on_startup":true})", "invalid type: boolean `true`, expected a string~"},
      {R"({"startup_sim":"last","discover_on_startup":1})", "invalid type: integer `1`, expected a string~"},
      {R"({"startup_sim":null})", "invalid type: null, expected a string~"},
      {R"({"startup_sim":["last"]})", "invalid type: sequence, expected a string~"},
      {R"(["last",{}])", "invalid type: map, expected a string~"},
      {"{\n  \"startup_sim\": \"last\",\n  \"discover_on_startup\": \"On\"\n}",
       "invalid checkbox value: On at line 3 column 29"},
      {R"({"startup_sim":"last","minimize_window_on_startup":"yes"})", "invalid checkbox value: yes~"},
      {R"({"startup_sim":"XPLANE-NATIVE"})", "unknown sim at line 1 column 30"},
      {R"(["none"])", "unknown sim~"},
  };
  for (const auto& r : rows) {
    auto got = parse_settings_json(r.text);
    ASSERT_FALSE(got.ok()) << r.text;
    // Prefix match, as in the last-sim tests: the error must start with the text before '~'.
    if (r.error.back() == '~')
      EXPECT_EQ(got.error().rfind(r.error.substr(0, r.error.size() - 1), 0), 0u) << r.text << " gave: " << got.error();
    else
      EXPECT_EQ(got.error(), r.error) << r.text;
  }
}

class SettingsFileTest : public test::DataDirTest {
 protected:
  testing::ScopedLogCapture cap;
  // The read error quotes the path through log::debug_quote, so expected lines are built the same
  // way.
  std::string path_debug() const { return log::debug_quote(file("settings.json").string()); }
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    // Yields 0 when stat fails. Tests compare inodes to tell a rename, which keeps the inode, from
    // a copy.
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST_F(SettingsFileTest, DataDirFollowsXdgThenHome) {
  // The fixture's environment puts the data folder under root.
  EXPECT_EQ(app_data_dir(), root / "VORTAN-Cirrolux");
  {
    test::ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv h("HOME", "/home/pilot");
    EXPECT_EQ(app_data_dir(), fs::path("/home/pilot/.config/VORTAN-Cirrolux"));
    // A relative XDG_CONFIG_HOME is ignored, so the HOME-based folder still applies.
    test::ScopedEnv rel("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
    EXPECT_EQ(app_data_dir(), fs::path("/home/pilot/.config/VORTAN-Cirrolux"));
  }
  EXPECT_TRUE(cap->lines().empty());
  // An empty XDG_CONFIG_HOME and no HOME fall back to a folder under the working directory. Only
  // this case logs, with a warning.
  test::ScopedEnv x("XDG_CONFIG_HOME", "");
  test::ScopedEnv h("HOME", std::nullopt);
  EXPECT_EQ(app_data_dir(), fs::path("./VORTAN-Cirrolux"));
  EXPECT_EQ(cap->lines(),
            (std::vector<std::string>{std::string(kTarget) + ": could not find data_dir, using default (.)"}));
  EXPECT_EQ(cap->events()[0].level, log::Level::Warn);
}

TEST_F(SettingsFileTest, MissingFileGivesDefaultsSilently) {
  // A missing file yields defaults and logs nothing.
  EXPECT_EQ(load_settings().borrow(), Settings{});
  EXPECT_TRUE(cap->lines().empty());
}

TEST_F(SettingsFileTest, LoadTable) {
  struct Row {
    std::string content;
    Settings want;
    std::string error;  // inside "using default (...)"; empty: no log
  };
  const Row rows[] = {
      {R"(["disabled","on"])", {S::none(), true, false}, ""},
      {R"({"startup_sim":"fsuipc"})", {S::sim(FlightSim::Fsuipc), false, false}, ""},
      {"", Settings{},
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
      {"{\"startup_sim\":\"la\xFFst\"}", Settings{}, "stream did not contain valid UTF-8"},
      {R"({"startup_sim":"Last"})", Settings{}, "unknown sim at line 1 column 21"},
      {R"({"startup_sim":"la)", Settings{}, ""},  // truncated: some parse error
  };
  for (const auto& r : rows) {
    cap->clear();
    write(file("settings.json"), r.content);
    EXPECT_EQ(load_settings().borrow(), r.want) << r.content;
    auto lines = cap->lines();
    // Every row that expects defaults also expects one error line. The truncated row has an empty
    // error text but default settings, so it expects one line whose reason is not checked.
    bool expect_error = !r.error.empty() || r.want == Settings{};
    ASSERT_EQ(lines.size(), expect_error ? 1u : 0u) << r.content;
    if (!expect_error) continue;
    // Every read error shares this prefix, with the reason inside the parentheses.
    std::string prefix = std::string(kTarget) + ": could not read config at '" + path_debug() + "', using default (";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    if (!r.error.empty()) {
      EXPECT_EQ(lines[0], prefix + r.error + ")");
    }
    EXPECT_EQ(cap->events()[0].level, log::Level::Error);
  }
}

// A file past 1 MiB is refused by its size, without being read: a sparse
// 64 MiB file of zero bytes would otherwise be read whole and parsed.
TEST_F(SettingsFileTest, SizeLimit) {
  const std::string small = R"({"startup_sim":"disabled","discover_on_startup":"on"})";
  struct Row {
    std::uintmax_t size;
    bool accepted;
  };
  // The limit is inclusive: 1 << 20 = 1048576 bytes is accepted, one byte more is refused, and so
  // is a 64 MiB file.
  for (const Row r : {Row{1 << 20, true}, Row{(1 << 20) + 1, false}, Row{64u << 20, false}}) {
    cap->clear();
    write(file("settings.json"), small);
    // For refused sizes the tail is zero bytes, which only the size check catches before parsing.
    fs::resize_file(file("settings.json"), r.size);
    if (r.accepted) {
      // Padded with blanks up to the limit: still one JSON value.
      std::string text = small + std::string(r.size - small.size(), ' ');
      write(file("settings.json"), text);
      EXPECT_EQ(load_settings().borrow(),
                (Settings{.startup_sim = S::none(), .discover_on_startup = true, .minimize_window_on_startup = false}));
      EXPECT_TRUE(cap->lines().empty()) << ::testing::PrintToString(cap->lines());
      continue;
    }
    EXPECT_EQ(load_settings().borrow(), Settings{});
    EXPECT_EQ(cap->lines(), (std::vector<std::string>{std::string(kTarget) + ": could not read config at '" +
                                                      path_debug() + "', using default (file is too large (" +
                                                      std::to_string(r.size) + " bytes, at most 1048576))"}));
  }
}

TEST_F(SettingsFileTest, TemporaryFilesOfAKilledSaveGoAtTheNextStart) {
  write(file("settings.json"), kDefaultFile);
  // Only regular files starting with ".settings.json.tmp-" are removed. The last-sim leftover,
  // other names, the backup-like name and a directory with the same prefix all stay.
  for (const char* name : {".settings.json.tmp-4242-0", ".settings.json.tmp-4242-1", ".last_sim.json.tmp-4242-2",
                           ".other.tmp-1", "settings.json.bak"})
    write(file(name), "{\n  \"startup_sim\"");
  fs::create_directories(file(".settings.json.tmp-folder"));
  load_settings();
  EXPECT_EQ(entries(), (std::vector<std::string>{".last_sim.json.tmp-4242-2", ".other.tmp-1",
                                                 ".settings.json.tmp-folder", "settings.json", "settings.json.bak"}));
  // The real settings file itself is untouched by the cleanup.
  EXPECT_EQ(read(file("settings.json")), kDefaultFile);
}

TEST_F(SettingsFileTest, FolderInPlaceOfTheFile) {
  // A directory at the path is reported with the EISDIR text and defaults are used.
  fs::create_directories(file("settings.json"));
  EXPECT_EQ(load_settings().borrow(), Settings{});
  EXPECT_EQ(cap->lines(), (std::vector<std::string>{std::string(kTarget) + ": could not read config at '" +
                                                    path_debug() + "', using default (Is a directory (os error 21))"}));
}

// The autosave task on an io_context the test drives, so that writes made
// while the task cannot run are known to arrive together.
class AutosaveTest : public SettingsFileTest {
 protected:
  boost::asio::io_context& ioc = test::test_ioc();
  boost::asio::cancellation_signal stop_task;
  bool ended = false;
  // start() subscribes to this sender, so any replacement of it must come before start().
  WatchSender<Settings> settings{Settings{}};

  // The task never ends by itself (it holds the channel open); the test
  // ends it through asio's cancellation so that nothing is left parked.
  ~AutosaveTest() override {
    // Terminal cancellation ends the coroutine, and its completion handler sets ended. Driving ioc
    // until then keeps the task from outliving the fixture's members.
    stop_task.emit(boost::asio::cancellation_type::terminal);
    test::run_until(ioc, [&] { return ended; });
  }
  void start() {
    // The receiver is taken before spawning and moved into the coroutine.
    auto changes = settings.subscribe();
    boost::asio::co_spawn(
        boost::asio::make_strand(ioc), autosave_settings(std::move(changes), settings),
        boost::asio::bind_cancellation_slot(stop_task.slot(), [this](std::exception_ptr) { ended = true; }));
    test::run_for(ioc, std::chrono::milliseconds(20));  // parked on its wait
  }
  // One "autosaving config" line is logged per save attempt, so this counts saves.
  std::size_t saves() const { return cap->count(kTarget, "autosaving config"); }
  // 100 ms lets a pending save finish before counts are compared.
  void settle() { test::run_for(ioc, std::chrono::milliseconds(100)); }
  void set(Settings s) {
    // send_modify replaces the whole value through the callback.
    settings.send_modify([&](Settings& v) { v = s; });
  }
  void expect_read_only_file_kept(const std::string& content);
};

TEST_F(AutosaveTest, WritesThatComeTogetherAreSavedOnce) {
  start();
  EXPECT_FALSE(fs::exists(file("settings.json")));  // nothing is written at start
  set(Settings{.startup_sim = S::none(), .discover_on_startup = true, .minimize_window_on_startup = false});
  set(Settings{.startup_sim = S::sim(FlightSim::XplaneNative),
               .discover_on_startup = false,
               .minimize_window_on_startup = true});
  // Both sets happened before ioc ran, so a single save writes the later value.
  ASSERT_TRUE(test::run_until(ioc, [&] { return fs::exists(file("settings.json")); }));
  settle();
  EXPECT_EQ(saves(), 1u);
  EXPECT_EQ(read(file("settings.json")), serialize_settings(Settings{.startup_sim = S::sim(FlightSim::XplaneNative),
                                                                     .discover_on_startup = false,
                                                                     .minimize_window_on_startup = true}));

  // Storing the same value again is still a change, and saved again.
  set(Settings{.startup_sim = S::sim(FlightSim::XplaneNative),
               .discover_on_startup = false,
               .minimize_window_on_startup = true});
  ASSERT_TRUE(test::run_until(ioc, [&] { return saves() == 2; }));
  set(Settings{});
  // A return to the defaults is saved too, byte for byte as kDefaultFile.
  ASSERT_TRUE(test::run_until(ioc, [&] { return read(file("settings.json")) == kDefaultFile; }));
  settle();
  EXPECT_EQ(saves(), 3u);
  // The temporary file used for the save is gone afterwards.
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json"}));  // no temporary file left
}

// A folder that cannot be created skips the save without ending the task, unlike the last-sim
// autosave. Each later change tries again, logging the error once more.
TEST_F(AutosaveTest, UncreatableFolderSkipsTheSaveAndTheNextChangeTriesAgain) {
  write(root / "plain-file", "x");
  test::ScopedEnv x("XDG_CONFIG_HOME", (root / "plain-file").string());
  start();
  set(Settings{.startup_sim = S::none(), .discover_on_startup = true, .minimize_window_on_startup = true});
  ASSERT_TRUE(test::run_until(
      ioc, [&] { return cap->count(kTarget, "could not create config dir (Not a directory (os error 20))") == 1; }));
  set(Settings{.startup_sim = S::none(), .discover_on_startup = true, .minimize_window_on_startup = true});
  ASSERT_TRUE(test::run_until(
      ioc, [&] { return cap->count(kTarget, "could not create config dir (Not a directory (os error 20))") == 2; }));
}

TEST_F(AutosaveTest, FolderInPlaceOfTheFileIsLeftAlone) {
  // A non-empty directory at the file path makes the save fail with EISDIR. The directory is kept
  // and no temporary file stays.
  fs::create_directories(file("settings.json") / "inside");
  start();
  set(Settings{.startup_sim = S::none(), .discover_on_startup = true, .minimize_window_on_startup = true});
  std::string want =
      std::string("could not save config at '") + file("settings.json").string() + "' (Is a directory (os error 21))";
  ASSERT_TRUE(test::run_until(ioc, [&] { return cap->contains(kTarget, want); }))
      << ::testing::PrintToString(cap->lines());
  EXPECT_TRUE(fs::is_directory(file("settings.json") / "inside"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json"}));
}

// Saving through a symlink writes the target: the link stays a link, the target keeps its
// owner-only mode, and nothing extra lands in the data folder.
TEST_F(AutosaveTest, ASymlinkedFileStaysALinkAndKeepsItsMode) {
  write(root / "dotfiles" / "cirrolux.json", kDefaultFile);
  fs::permissions(root / "dotfiles" / "cirrolux.json", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir());
  fs::create_symlink(root / "dotfiles" / "cirrolux.json", file("settings.json"));
  start();
  set(Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = true});
  ASSERT_TRUE(test::run_until(ioc, [&] {
    return read(root / "dotfiles" / "cirrolux.json") ==
           serialize_settings(
               Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = true});
  }));
  EXPECT_TRUE(fs::is_symlink(file("settings.json")));
  EXPECT_EQ(fs::status(root / "dotfiles" / "cirrolux.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json"}));
}

// chmod a-w pins the file; the superuser, who passes every permission
// check, is refused too.
void AutosaveTest::expect_read_only_file_kept(const std::string& content) {
  // r--r--r--: no write bit for anyone.
  const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  write(file("settings.json"), content);
  fs::permissions(file("settings.json"), read_only);
  // The fixture's sender is replaced by the one load_settings returns, before start() subscribes
  // to it.
  settings = load_settings();
  start();
  set(Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = true});
  std::string want =
      "could not save config at '" + file("settings.json").string() + "' (Permission denied (os error 13))";
  ASSERT_TRUE(test::run_until(ioc, [&] { return cap->contains(kTarget, want); }))
      << ::testing::PrintToString(cap->lines());
  EXPECT_EQ(cap->events().back().level, log::Level::Error);
  // Content and mode are unchanged after the refused save.
  EXPECT_EQ(read(file("settings.json")), content);
  EXPECT_EQ(fs::status(file("settings.json")).permissions(), read_only);
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json"})) << "no copy aside, no temporary file";
}

TEST_F(AutosaveTest, AReadOnlyFileIsNotReplaced) { expect_read_only_file_kept(kDefaultFile); }

// Even with unreadable content, a read-only file is neither replaced nor renamed to .bad.
TEST_F(AutosaveTest, AReadOnlyUnreadableFileIsNotReplaced) { expect_read_only_file_kept("{\"startup_sim\": \"On\"}"); }

TEST_F(AutosaveTest, UnreadableFileIsKeptAsideBeforeTheFirstSave) {
  // "On" is not an accepted checkbox word, so loading falls back to defaults.
  const std::string damaged = "{\"startup_sim\": \"xplane-native\", \"discover_on_startup\": \"On\"}";
  write(file("settings.json"), damaged);
  const auto inode = inode_of(file("settings.json"));
  settings = load_settings();
  start();
  set(Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = false});
  ASSERT_TRUE(test::run_until(ioc, [&] {
    return read(file("settings.json")) ==
           serialize_settings(
               Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = false});
  }));
  EXPECT_EQ(read(file("settings.json.bad")), damaged);
  // The same inode shows the damaged file was renamed to .bad, not copied.
  EXPECT_EQ(inode_of(file("settings.json.bad")), inode) << "kept aside by renaming, not copied";
  EXPECT_TRUE(
      cap->contains(kTarget, "kept a copy of the unreadable config at '" + file("settings.json.bad").string() + "'"));

  // Once the file is good, later saves leave the copy alone.
  cap->clear();
  set(Settings{});
  ASSERT_TRUE(test::run_until(ioc, [&] { return read(file("settings.json")) == kDefaultFile; }));
  EXPECT_EQ(read(file("settings.json.bad")), damaged);
  EXPECT_FALSE(
      cap->contains(kTarget, "kept a copy of the unreadable config at '" + file("settings.json.bad").string() + "'"));
  EXPECT_EQ(entries(), (std::vector<std::string>{"settings.json", "settings.json.bad"}));
}

TEST_F(AutosaveTest, AnOversizedFileIsKeptAsideWithoutBeingRead) {
  write(file("settings.json"), "{");
  // 64 MiB is past the size limit. The file is renamed aside at its full size without being read.
  fs::resize_file(file("settings.json"), 64u << 20);  // sparse
  const auto inode = inode_of(file("settings.json"));
  settings = load_settings();
  start();
  set(Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = false});
  ASSERT_TRUE(test::run_until(ioc, [&] { return fs::exists(file("settings.json.bad")); }));
  // Exactly one save happened, and the new file exists next to the .bad one.
  ASSERT_TRUE(test::run_until(
      ioc, [&] { return cap->count(kTarget, "autosaving config") == 1 && fs::exists(file("settings.json")); }));
  EXPECT_EQ(inode_of(file("settings.json.bad")), inode);
  EXPECT_EQ(fs::file_size(file("settings.json.bad")), 64u << 20);
  EXPECT_EQ(read(file("settings.json")),
            serialize_settings(
                Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = false}));
}

TEST_F(AutosaveTest, TheFileIsJudgedOnceForKeepingAside) {
  write(file("settings.json"), kDefaultFile);
  settings = load_settings();
  start();
  set(Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = false});
  ASSERT_TRUE(test::run_until(ioc, [&] {
    return read(file("settings.json")) ==
           serialize_settings(
               Settings{.startup_sim = S::none(), .discover_on_startup = false, .minimize_window_on_startup = false});
  }));
  // From the first save on the file is the program's own: a later save
  // replaces it without reading it again.
  write(file("settings.json"), "{ damaged later");
  set(Settings{});
  ASSERT_TRUE(test::run_until(ioc, [&] { return read(file("settings.json")) == kDefaultFile; }));
  EXPECT_FALSE(fs::exists(file("settings.json.bad")));
}

}  // namespace
}  // namespace cirrolux::app
