/*
 * Tests the single-instance guard from several sides. instance_lock_path is run against throwaway
 * folders passed as its run root and temporary root. InstanceLock is taken and retaken on files in
 * such folders, within one process, across a forked child and across a spawned program. Each test
 * builds its own folder with TempDir, so no test sees another's files. The last test checks that
 * the quit signals turn one shared descriptor readable.
 */
#include "single_instance.hpp"
#include "quit_signals.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>

// posix_spawn takes the environment explicitly; passing this hands the spawned shell the test
// process's own environment.
extern char** environ;

namespace cirrolux::app {
namespace {

namespace fs = std::filesystem;

// Makes a unique folder under the system temporary folder with mkdtemp, and removes it with all
// its contents when the test ends; removal errors are swallowed through the error_code overload.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "cirrolux-lock-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Where instance_lock_path looks first when given root/run-user as its run root: one folder per
// effective uid.
fs::path run_user_dir(const fs::path& root) { return root / "run-user" / std::to_string(::geteuid()); }
// The fallback folder expected under the temporary root: the instance name, a dash and the
// effective uid.
fs::path fallback_dir(const fs::path& root) { return root / fmt::format("com.vortan.cirrolux-server-{}", ::geteuid()); }

TEST(InstanceLockPath, UsesTheUsersPrivateRunFolder) {
  TempDir tmp;
  fs::create_directories(run_user_dir(tmp.path()));
  ::chmod(run_user_dir(tmp.path()).c_str(), 0700);
  // Passing the temporary folder as both roots keeps the real /run/user and /tmp out of the test.
  auto p = instance_lock_path(kInstanceName, tmp.path() / "run-user", tmp.path());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, run_user_dir(tmp.path()) / "com.vortan.cirrolux-server.lock");
  // A usable run folder means the fallback is never created.
  EXPECT_FALSE(fs::exists(fallback_dir(tmp.path())));
}

TEST(InstanceLockPath, FallsBackToAPrivateTmpFolderWithoutAUsableRunFolder) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& run_dir, const fs::path& tmp);
  };
  // Each case leaves the run folder unusable in a different way. The link case points at a folder
  // that is itself private, so the check must judge the link and not its target.
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}},
      {"open to others",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d);
         ::chmod(d.c_str(), 0755);
       }},
      {"a plain file",
       [](const fs::path& d, const fs::path&) {
         fs::create_directories(d.parent_path());
         std::fclose(std::fopen(d.c_str(), "w"));
       }},
      {"a link to a private folder",
       [](const fs::path& d, const fs::path& tmp) {
         fs::create_directories(tmp / "elsewhere");
         ::chmod((tmp / "elsewhere").c_str(), 0700);
         fs::create_directories(d.parent_path());
         fs::create_directory_symlink(tmp / "elsewhere", d);
       }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.prepare(run_user_dir(tmp.path()), tmp.path());
    auto p = instance_lock_path(kInstanceName, tmp.path() / "run-user", tmp.path());
    ASSERT_TRUE(p.ok()) << c.what << ": " << p.error();
    EXPECT_EQ(*p, fallback_dir(tmp.path()) / "com.vortan.cirrolux-server.lock") << c.what;
    struct stat st {};
    // lstat, not stat, so a symlink made in place of the folder would fail S_ISDIR.
    ASSERT_EQ(::lstat(fallback_dir(tmp.path()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The fallback is made with mode 0700, so only its owner may enter it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second start finds the folder it made and accepts it.
    auto again = instance_lock_path(kInstanceName, tmp.path() / "run-user", tmp.path());
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, *p);
  }
}

TEST(InstanceLockPath, ARunFolderOfAnotherUserIsNotUsed) {
  // Only root can chown a folder to another uid; other users skip.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir tmp;
  fs::create_directories(run_user_dir(tmp.path()));
  ::chmod(run_user_dir(tmp.path()).c_str(), 0700);
  // A run folder owned by uid 4321, a user other than the root test runner, must be passed over
  // for the fallback.
  ASSERT_EQ(::chown(run_user_dir(tmp.path()).c_str(), 4321, 4321), 0);
  auto p = instance_lock_path(kInstanceName, tmp.path() / "run-user", tmp.path());
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(*p, fallback_dir(tmp.path()) / "com.vortan.cirrolux-server.lock");
}

TEST(InstanceLockPath, RefusesAFallbackFolderThatIsNotPrivatelyOurs) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& dir, const fs::path& tmp);
  };
  // No run folder is made here, so the fallback is the only choice; each case spoils it, and the
  // call must then fail rather than take or replace it.
  const Case cases[] = {
      {"open to others",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         ::chmod(dir.c_str(), 0755);
       }},
      {"a link to a private folder",
       [](const fs::path& dir, const fs::path& tmp) {
         fs::create_directory(tmp / "elsewhere");
         ::chmod((tmp / "elsewhere").c_str(), 0700);
         fs::create_directory_symlink(tmp / "elsewhere", dir);
       }},
      {"a plain file", [](const fs::path& dir, const fs::path&) { std::fclose(std::fopen(dir.c_str(), "w")); }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path dir = tmp.path() / fmt::format("com.vortan.cirrolux-server-{}", ::geteuid());
    c.prepare(dir, tmp.path());
    auto p = instance_lock_path(kInstanceName, tmp.path() / "run-user", tmp.path());
    EXPECT_FALSE(p.ok()) << c.what;
  }
}

TEST(InstanceLockPath, RefusesAFallbackFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir tmp;
  // The test runs only as root, so the fallback name ends in uid 0.
  const fs::path dir = tmp.path() / "com.vortan.cirrolux-server-0";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
  auto p = instance_lock_path(kInstanceName, tmp.path() / "run-user", tmp.path());
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("another user"), std::string::npos) << p.error();
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstReleases) {
  TempDir tmp;
  const fs::path file = tmp.path() / "com.vortan.cirrolux-server.lock";
  auto first = InstanceLock::acquire(file);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());

  // Refused even within one process: flock locks belong to each open file description, and this is
  // a second open of the same file.
  auto second = InstanceLock::acquire(file);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(second->has_value());

  (*first)->release();
  EXPECT_TRUE(fs::exists(file)) << "the lock file is never unlinked";
  auto third = InstanceLock::acquire(file);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_TRUE(third->has_value());
}

TEST(InstanceLock, EndsWithTheHoldingProcess) {
  TempDir tmp;
  const fs::path file = tmp.path() / "app.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child takes the lock, reports through the pipe whether it got it, then waits in pause
  // until killed, so the lock lives exactly as long as the child.
  if (child == 0) {
    auto l = InstanceLock::acquire(file);
    char b = (l.ok() && l->has_value()) ? 'y' : 'n';
    [[maybe_unused]] auto n = ::write(ready[1], &b, 1);
    ::pause();
    ::_exit(0);
  }
  char b = 0;
  // The blocking read makes the parent wait until the child holds the lock.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  auto while_held = InstanceLock::acquire(file);
  ASSERT_TRUE(while_held.ok());
  EXPECT_FALSE(while_held->has_value());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid has reaped the killed child, so its descriptors, and with them its lock, are gone
  // before this acquire.
  auto after = InstanceLock::acquire(file);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->has_value());
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(InstanceLock, IsNotInheritedByStartedPrograms) {
  TempDir tmp;
  const fs::path file = tmp.path() / "app.lock";
  auto held = InstanceLock::acquire(file);
  ASSERT_TRUE(held.ok() && held->has_value());
  pid_t child = 0;
  char sh[] = "/bin/sh", dash_c[] = "-c", script[] = "sleep 30";
  char* argv[] = {sh, dash_c, script, nullptr};
  // The shell sleeps 30 seconds, so it is still running when the lock is retaken.
  ASSERT_EQ(::posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ), 0);

  (*held)->release();
  // Acquired before the child is killed. Had the descriptor survived into the shell, the living
  // shell would still hold the lock and this would come back empty.
  auto again = InstanceLock::acquire(file);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->has_value()) << "the started program kept the lock";
}

TEST(InstanceLock, ReportsAFileThatCannotBeOpened) {
  TempDir tmp;
  // The parent folder "missing" does not exist, so creating the lock file fails and an error is
  // returned instead of an empty result.
  auto r = InstanceLock::acquire(tmp.path() / "missing" / "app.lock");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("could not open"), std::string::npos) << r.error();
}

TEST(QuitSignals, TermAndIntMakeTheQuitFdReadable) {
  const int fd = install_quit_signals();
  ASSERT_GE(fd, 0);
  // A second install returns the same descriptor.
  EXPECT_EQ(install_quit_signals(), fd);
  for (int sig : {SIGTERM, SIGINT}) {
    ASSERT_EQ(::raise(sig), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1);
    char buf[16];
    // Each signal's bytes are read away, so the next poll waits on the next signal alone.
    EXPECT_GT(::read(fd, buf, sizeof buf), 0);
  }
}

}  // namespace
}  // namespace cirrolux::app
