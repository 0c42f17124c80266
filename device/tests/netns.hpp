#pragma once
// Tests that need links of their own (a broadcast target, a slow link) run
// only inside a network namespace of the test's own, never in the
// machine's: outside it, such a test runs its binary again, for itself
// alone, in a fresh namespace and reports that run.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace cirrolux::device::testpeer {

#define IN_OWN_NETNS()                                                                                           \
  do {                                                                                                           \
    const auto where = ::cirrolux::device::testpeer::inside_own_netns();                                         \
    if (where == ::cirrolux::device::testpeer::Where::Skip) GTEST_SKIP() << "unshare -rn is not permitted here"; \
    if (where == ::cirrolux::device::testpeer::Where::Reported) return;                                          \
  } while (false)

enum class Where { Inside, Reported, Skip };

// Runs this test binary again, with `prefix` in front (environment words
// and a wrapper), for the one test `filter`; whether that run passed, and
// its output.
inline std::pair<bool, std::string> rerun_self(const std::string& prefix, const std::string& filter) {
  char exe[4096];
  const auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {false, "no /proc/self/exe"};
  exe[n] = 0;
  const std::string cmd = prefix + " " + exe + " --gtest_filter=" + filter + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {false, "popen failed"};
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int rc = ::pclose(p);
  const bool passed = WIFEXITED(rc) && WEXITSTATUS(rc) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos;
  return {passed, out};
}

// Where the running test is: inside its namespace, or outside with the
// run inside it reported.
inline Where inside_own_netns() {
  if (std::getenv("CIRROLUX_IN_NETNS")) return Where::Inside;
  if (std::system("unshare -rn true >/dev/null 2>&1") != 0) return Where::Skip;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const auto [passed, output] =
      rerun_self("CIRROLUX_IN_NETNS=1 unshare -rn", std::string(test->test_suite_name()) + "." + test->name());
  EXPECT_TRUE(passed) << output;
  return Where::Reported;
}

// A veth pair cx0/cx1 on one /24: cx0 gets `.1`; cx1, the far end, `.2`
// when `far_end_address`.
enum class Gateway { Default, None };
inline void add_veth_pair(const std::string& net, Gateway gateway, bool far_end_address = true) {
  std::string cmd = "ip link set lo up && ip link add cx0 type veth peer name cx1 && ip addr add " + net +
                    ".1/24 dev cx0 && ip link set cx0 up && ip link set cx1 up";
  if (far_end_address) cmd += " && ip addr add " + net + ".2/24 dev cx1";
  if (gateway == Gateway::Default) cmd += " && ip route add default via " + net + ".2 dev cx0";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace cirrolux::device::testpeer
