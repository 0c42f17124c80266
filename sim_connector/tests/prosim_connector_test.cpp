#include "cirrolux/sim_connector/prosim_connector.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "cirrolux/testing/temp_dir.hpp"
#include "fake_prosim.hpp"
#include "process_memory.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

namespace cirrolux::sim_connector {
namespace {

using namespace std::chrono_literals;
using cirrolux::testing::eventually;
using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;
using test::ChildrenPeak;
using test::Clock;
using test::FakeProsim;
using test::repeated;
using test::reset_peak;
using test::status_mib;
using testing::ScopedLogCapture;

constexpr std::string_view kT = sim_connector::kProsimTarget;
const std::string kSubscriptions =
    "filter B_BATTERY_BUS\r\nfilter B_IRS1_HEADING\r\nfilter B_ELEC_BUS_POWER_DC_BAT\r\n";

std::string page_with(std::string_view sixth) {
  return "<html><body><table><tr><th>item</th></tr><tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT</td>"
         "<td>bool</td><td>-</td><td>-</td><td>-</td><td>" +
         std::string(sixth) + "</td></tr></table></body></html>";
}

// A port that refuses connections: bound once, then released.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

class Prosim : public ::testing::Test {
 protected:
  // Short pauses, aimed at `f` (the fixture's fake by default).
  ProsimOptions options(const FakeProsim* f = nullptr) const {
    if (!f) f = &fake;
    ProsimOptions o;
    o.page_url = f->page_url();
    o.line_port = f->line_port();
    o.connect_retry_pause = 100ms;
    o.subscribe_delay = 50ms;
    o.subscribe_pause = 10ms;
    o.error_pause = 300ms;
    // Roomy: a loaded machine with sanitizers can be slow to serve a page.
    o.page_timeout = 3s;
    o.page_scan.helper = PROSIM_SCAN_PATH;
    return o;
  }
  // Waits until session `i` has received every subscription line.
  bool subscribed(std::size_t i = 0) {
    return eventually([&] { return fake.received(i) == kSubscriptions; });
  }
  void TearDown() override {
    if (HasFailure())
      for (auto& l : cap->lines()) std::fprintf(stderr, "log: %s\n", log::debug_quote(l).c_str());
  }
  std::string err(std::string_view inner) { return "error in prosim connection: (" + std::string(inner) + ")"; }

  ScopedLogCapture cap;
  FakeProsim fake;
  Runtime rt{2};
  std::shared_ptr<SimData> sd = SimData::create();
};

TEST_F(Prosim, InitialValueThenTheSubscriptionsWithTheirPauses) {
  fake.set_page(page_with("TRUE"));
  auto o = options();
  o.subscribe_delay = 200ms;
  o.subscribe_pause = 100ms;
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  ASSERT_TRUE(subscribed());
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
  EXPECT_TRUE(sd->prosim_connected());

  auto page = fake.page_requests().at(0);
  auto l1 = *fake.arrival(0, 22), l2 = *fake.arrival(0, 45), l3 = *fake.arrival(0, 77);
  EXPECT_GE(l1 - page, 190ms);
  // Arrival times carry the fake's own wake-up delays.
  EXPECT_GE(l2 - l1, 60ms);
  EXPECT_GE(l3 - l2, 60ms);

  ASSERT_TRUE(cap->wait_for(kT, "...sent subscribe messages"));
  std::vector<std::string> want = {
      "prosim interface started, trying to connect to prosim on port " + std::to_string(fake.line_port()),
      "prosim connected",
      "getting initial data",
      "got initial B_ELEC_BUS_POWER_DC_BAT: true",
      "Subcribing to prosim messages...",
      "sending subscribe messages...",
      "...sent subscribe messages"};
  std::vector<std::string> got;
  for (auto& e : cap->events()) {
    if (e.target != kT) continue;
    got.push_back(e.message);
    bool in_session = got.size() > 2;
    EXPECT_EQ(e.span, in_session ? "listener_task" : "") << e.message;
  }
  EXPECT_EQ(got, want);
  link.stop();
}

TEST_F(Prosim, LinesUpdateTheDataAndAClosedConnectionReconnectsAtOnce) {
  sd->set(SimSlot::Heading, SimValue{.value = 90.0f, .valid = true});
  fake.set_page("<html>no table</html>");
  auto o = options();
  o.error_pause = 3s;  // so that a reconnection at once stands out
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  ASSERT_TRUE(subscribed());
  EXPECT_TRUE(cap->contains(
      kT, "could not get initial bus power from prosim, this could cause an invalid state of the ISFD for Airbus"));
  EXPECT_FALSE(sd->get(SimSlot::Battery).valid);

  fake.send(0, "B_BATTERY_BUS=1\r\nB_IRS1_HEADING=0\n  # status\nnonsense\nUNKNOWN=1\n");
  ASSERT_TRUE(cap->wait_for(kT, "unknown name from prosim: 'UNKNOWN'"));
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
  EXPECT_EQ(sd->get(SimSlot::Heading), (SimValue{.value = 90.0f}));
  EXPECT_TRUE(cap->contains(kT, "got B_BATTERY_BUS: true"));
  EXPECT_TRUE(cap->contains(kT, "got B_IRS1_HEADING: false"));
  EXPECT_TRUE(cap->contains(kT, "prosim status message:   # status"));
  EXPECT_TRUE(cap->contains(kT, "got invalid message from prosim: 'nonsense'"));

  // A last line without its ending still counts; then ProSim closes.
  fake.send(0, "B_ELEC_BUS_POWER_DC_BAT=0");
  fake.close(0);
  ASSERT_TRUE(cap->wait_for(kT, "prosim disconnected"));
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 0.0f, .valid = true}));
  EXPECT_TRUE(cap->contains(kT, "got B_ELEC_BUS_POWER_DC_BAT: false"));
  auto ended = Clock::now();
  ASSERT_TRUE(eventually([&] { return fake.connections() == 2; }));
  EXPECT_LT(fake.conn(1)->accepted - ended, 1500ms);  // no error pause after a clean end
  ASSERT_TRUE(subscribed(1));
  EXPECT_TRUE(sd->prosim_connected());
  link.stop();
}

TEST_F(Prosim, ReadErrorsEndTheSessionAndTheNextWaitsTheErrorPause) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"invalid UTF-8", "B_BATTERY_BUS=\xff\xfe\n", "stream did not contain valid UTF-8"},
      {"endless line", std::string(70 * 1024, 'x'), "line longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap->clear();
    FakeProsim f;
    auto o = options(&f);
    ProsimConnector link(rt.executor(), sd, o);
    link.start();
    ASSERT_TRUE(eventually([&] { return f.received(0) == kSubscriptions; }));
    f.send(0, c.bytes);
    std::string want = err("error while reading data from prosim (" + c.error + ")");
    ASSERT_TRUE(cap->wait_for(kT, want));
    auto failed = Clock::now();
    EXPECT_TRUE(eventually([&] { return !sd->prosim_connected(); }));
    ASSERT_TRUE(eventually([&] { return f.connections() == 2; }));
    EXPECT_GE(f.conn(1)->accepted - failed, 200ms);  // the 300 ms pause, less this thread's wake-up
    EXPECT_TRUE(eventually([&] { return f.conn(0)->closed_by_peer.load(); }));
    link.stop();
  }
}

TEST_F(Prosim, LinesUpToTheCapAreFine) {
  fake.set_page(page_with("false"));
  ProsimConnector link(rt.executor(), sd, options());
  link.start();
  ASSERT_TRUE(subscribed());
  std::string name(64 * 1024 - 2, 'N');
  fake.send(0, name + "=1\r\nB_BATTERY_BUS=1\n");
  ASSERT_TRUE(cap->wait_for(kT, "got B_BATTERY_BUS: true"));
  // Its log line carries only the start of the name.
  EXPECT_TRUE(cap->contains(kT, "unknown name from prosim: '" + name.substr(0, 512) + "…'"));
  EXPECT_FALSE(cap->contains(kT, "prosim disconnected"));
  link.stop();
}

// A peer that repeats lines without a pause cannot flood the log: each log
// line of the reader passes 10 times, then at most once a second with the
// count of those left out, and a reconnection does not start it afresh.
// Every line still makes its change to the data. At the real timing, since
// the timing is the behaviour.
TEST_F(Prosim, LinesRepeatedWithoutPauseAreThinnedOutInTheLog) {
  struct Kind {
    std::string line;    // as sent
    std::string logged;  // the start of its log line
    std::size_t sent = 0;
  };
  Kind kinds[] = {
      {"garbage line without equals", "got invalid message from prosim: 'garbage line without equals'"},
      {"# status", "prosim status message: # status"},
      {"OTHER_ITEM=1", "unknown name from prosim: 'OTHER_ITEM'"},
      {"B_BATTERY_BUS=0", "got B_BATTERY_BUS: "},
      {"B_ELEC_BUS_POWER_DC_BAT=0", "got B_ELEC_BUS_POWER_DC_BAT: "},
      {"B_IRS1_HEADING=0", "got B_IRS1_HEADING: "},
  };
  // Log lines of each kind, with the count each carries of those left out.
  auto passed = [&](const Kind& k) {
    static const std::regex more(R"( \((\d+) more since the last\)$)");
    std::vector<std::uint64_t> out;
    for (auto& e : cap->events()) {
      if (e.target != kT || e.message.rfind(k.logged, 0) != 0) continue;
      std::smatch m;
      out.push_back(std::regex_search(e.message, m, more) ? std::stoull(m[1]) : 0);
    }
    return out;
  };
  fake.set_page("<html>no table</html>");
  ProsimConnector link(rt.executor(), sd, options());
  link.start();
  ASSERT_TRUE(subscribed());

  constexpr int kFlood = 5000;
  std::string flood;
  for (int i = 0; i < kFlood; ++i)
    for (auto& k : kinds) {
      flood += k.line + "\n";
      ++k.sent;
    }
  // The last lines of the flood are left out of the log, not out of the data.
  flood += "B_BATTERY_BUS=1\nB_IRS1_HEADING=1\n";
  ++kinds[3].sent;
  ++kinds[5].sent;
  auto t0 = Clock::now();
  fake.send(0, flood);
  ASSERT_TRUE(eventually([&] { return sd->get(SimSlot::Heading).valid; }, 30s));
  auto took = Clock::now() - t0;
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  for (auto& k : kinds) {
    SCOPED_TRACE(k.logged);
    auto n = passed(k).size();
    EXPECT_GE(n, 10u);
    EXPECT_LE(n, 10u + static_cast<std::size_t>(seconds) + 1);
  }

  fake.close(0);
  ASSERT_TRUE(cap->wait_for(kT, "prosim disconnected"));
  ASSERT_TRUE(subscribed(1));
  std::this_thread::sleep_until(t0 + took + 1100ms);
  std::string again;
  for (auto& k : kinds) {
    again += k.line + "\n";
    ++k.sent;
  }
  fake.send(1, again);
  // Past the interval, each passes with the count of all left out before,
  // on the earlier connection too.
  for (auto& k : kinds) {
    SCOPED_TRACE(k.logged);
    ASSERT_TRUE(eventually([&] {
      auto p = passed(k);
      return !p.empty() && p.back() > 0;
    }));
    std::uint64_t seen = 0;
    for (auto left_out : passed(k)) seen += 1 + left_out;
    EXPECT_EQ(seen, k.sent);
  }
  link.stop();
}

TEST_F(Prosim, PageFailuresEndTheSessionBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<void(FakeProsim&, ProsimOptions&)> setup;
    std::function<std::string(const ProsimOptions&)> error;
  };
  const Case cases[] = {
      {"web server down",
       [](FakeProsim&, ProsimOptions& o) { o.page_url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/sdk"; },
       [](const ProsimOptions& o) {
         return "could not get initial data (error sending request for url (" + o.page_url + "): Connection refused)";
       }},
      {"page that never answers",
       [](FakeProsim& f, ProsimOptions& o) {
         f.set_page_mode(FakeProsim::PageMode::Hang);
         o.page_timeout = 300ms;
       },
       [](const ProsimOptions& o) {
         return "could not get initial data (error sending request for url (" + o.page_url + "): operation timed out)";
       }},
      {"page that never ends",
       [](FakeProsim& f, ProsimOptions& o) {
         f.set_page_mode(FakeProsim::PageMode::Trickle);
         o.page_timeout = 300ms;
       },
       [](const ProsimOptions& o) {
         return "could not get initial data (error reading response body for url (" + o.page_url +
                "): operation timed out)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap->clear();
    FakeProsim f;
    auto o = options(&f);
    c.setup(f, o);
    auto data = SimData::create();
    ProsimConnector link(rt.executor(), data, o);
    auto t0 = Clock::now();
    link.start();
    ASSERT_TRUE(cap->wait_for(kT, err(c.error(o))));
    EXPECT_LT(Clock::now() - t0, 3s);
    EXPECT_EQ(f.received(0), "");
    EXPECT_TRUE(eventually([&] { return !data->prosim_connected(); }));
    link.stop();
  }
}

constexpr std::size_t kMiB = 1024 * 1024;
// Pages of many MiB take a while under a sanitizer beside other tests, and
// the sanitizers' memory comes on top of the page's tree; how long the scan
// takes and what it costs with the program's own limits is the page
// benchmark's to measure.
constexpr auto kPageWait = 60s;
const ProsimScanLimits kRoomy{.memory_bytes = 2048 * kMiB, .cpu_time = 120s, .deadline = 120s};

// A helper of the test's own: a shell script in `dir`.
std::string script(const testing::TempDir& dir, std::string_view name, std::string_view body) {
  auto path = dir.path() / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// True once this process has no child left, running or unreaped. It reaps
// nothing, so that a helper the link did not reap stays to be seen.
bool no_child_left() {
  siginfo_t info{};
  errno = 0;
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Pages the helper does not scan within its limits, or that it does not
// answer for, are left unscanned with one warning that says why; the
// session goes on as for a page without the row, and the helper is gone.
TEST_F(Prosim, PagesNotScannedAreWarnedAboutAndTheSessionGoesOn) {
  testing::TempDir dir;
  const std::string hangs = script(dir, "hangs", "exec sleep 30");
  const std::string crashes = script(dir, "crashes", "kill -SEGV $$");
  const std::string babbles = script(dir, "babbles", "echo nonsense");
  const std::string floods = script(dir, "floods", "exec head -c 268435456 /dev/zero");
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* name;
    std::string page;
    std::string helper;  // empty: the real one
    ProsimScanLimits limits;
    std::string reason;
    // From the start to the last subscription line.
    std::chrono::seconds within = kPageWait;
    // How much the program's peak may grow; nothing: not looked at.
    std::optional<double> max_growth_mib = std::nullopt;
  };
  const Case cases[] = {
      {"20 MiB", test::sdk_page(20 * kMiB), "", {}, "response body larger than 16777216 bytes"},
      {"past the memory limit", repeated("<p>x", kMiB), "", {.memory_bytes = 32 * kMiB, .cpu_time = 120s, .deadline = 120s},
       "page needs more than 32 MiB of memory to scan"},
      {"past the processor time limit", test::merged_attributes_page(kMiB) + page_with("true"), "",
       {.memory_bytes = 1024 * kMiB, .cpu_time = 1s, .deadline = 120s},
       "page needs more than 1s of processor time to scan"},
      // Well within the helper's own 30 s: it is killed at the deadline.
      {"past the deadline", page_with("true"), hangs, {.deadline = 500ms}, "page scan took longer than 500ms", 10s},
      // Read up to the longest answer only: the rest waits in the helper
      // until the deadline.
      {"helper that answers without end", page_with("true"), floods, {.deadline = 2s},
       "page scan took longer than 2s", kPageWait, 32},
      // It answers before it reads the body, and closes with the body unread.
      {"answer before the whole page is read", repeated("<p>x", 2 * kMiB / 4), "",
       {.memory_bytes = kMiB, .cpu_time = 120s, .deadline = 120s}, "page needs more than 1 MiB of memory to scan"},
      {"helper that cannot be started", page_with("true"), missing, {},
       "cannot start the page scan helper " + missing + ": No such file or directory (os error 2)"},
      {"helper that dies on a signal", page_with("true"), crashes, {},
       "page scan helper " + crashes + " ended on signal 11 (Segmentation fault)"},
      {"helper that answers nonsense", page_with("true"), babbles, {},
       "page scan helper " + babbles + " answered something malformed: 'nonsense\n'"},
      {"more tag names than Modest's table holds",
       test::own_tag_names_page(1200000) + page_with("true"), "", {},
       "page names more than 4096 tags of its own"},
  };
  const SimValue held{.value = 0.0f, .valid = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap->clear();
    FakeProsim f;
    f.set_page(c.page);
    auto data = SimData::create();
    data->set(SimSlot::Battery, held);
    auto o = options(&f);
    if (!c.helper.empty()) o.page_scan.helper = c.helper;
    o.page_scan.limits = c.limits;
    const double rss = status_mib("VmRSS");
    const bool peak_reset = reset_peak();
    ProsimConnector link(rt.executor(), data, o);
    link.start();
    ASSERT_TRUE(eventually([&] { return f.received(0) == kSubscriptions; }, c.within));
    if (c.max_growth_mib && peak_reset) {
      EXPECT_LT(status_mib("VmHWM") - rss, *c.max_growth_mib) << "the answer was read without its bound";
    }
    EXPECT_EQ(data->get(SimSlot::Battery), held);
    EXPECT_TRUE(no_child_left());
    ASSERT_TRUE(cap->wait_for(kT, "...sent subscribe messages"));
    std::vector<std::pair<log::Level, std::string>> got;
    for (auto& e : cap->events())
      if (e.target == kT && e.span == "listener_task") got.emplace_back(e.level, e.message);
    const std::vector<std::pair<log::Level, std::string>> want = {
        {log::Level::Warn, "prosim page not scanned: " + c.reason},
        {log::Level::Debug, "getting initial data"},
        {log::Level::Debug,
         "could not get initial bus power from prosim, this could cause an invalid state of the ISFD for Airbus"},
        {log::Level::Trace, "Subcribing to prosim messages..."},
        {log::Level::Trace, "sending subscribe messages..."},
        {log::Level::Trace, "...sent subscribe messages"},
    };
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.connections(), 1u);
    link.stop();
  }
}

// ProSim's page lists every data reference of the aircraft and can pass
// 1 MiB: the row at the end of a large page still gives the bus power, as
// ProSim may lay its table out either way. The program's own memory does
// not grow by the page's tree: the helper builds it.
TEST_F(Prosim, ALargePageIsScannedToItsEndOutsideTheProgram) {
  struct Case {
    const char* name;
    std::string page;
  };
  const Case cases[] = {
      {"compact, 8 MiB", test::sdk_page(8 * kMiB)},
      {"indented, 6 MiB", test::sdk_page(6 * kMiB, "True", test::Layout::Indented)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap->clear();
    FakeProsim f;
    f.set_page(c.page);
    auto data = SimData::create();
    auto o = options(&f);
    o.page_scan.limits = kRoomy;
    ChildrenPeak helpers;
    const double rss = status_mib("VmRSS");
    const bool peak_reset = reset_peak();
    ProsimConnector link(rt.executor(), data, o);
    link.start();
    ASSERT_TRUE(cap->wait_for(kT, "got initial B_ELEC_BUS_POWER_DC_BAT: true", kPageWait));
    // The line comes before the write; the subscriptions after it.
    EXPECT_TRUE(eventually([&] { return f.received(0) == kSubscriptions; }));
    EXPECT_EQ(data->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
    const double helper_peak = helpers.mib();
    // Under a sanitizer the program's share grows too, by its shadow of the
    // page it holds, but stays a small part of the helper's.
    EXPECT_GT(helper_peak, 150) << "the helper built no tree of this page";
    if (peak_reset) {
      EXPECT_LT(status_mib("VmHWM") - rss, helper_peak / 5) << "the program built the tree";
    }
    link.stop();
  }
}

// The head the helper reads is bounded; a content type past it is cut, and
// the page is scanned as any other.
TEST_F(Prosim, APageWithAContentTypeLongerThanTheHelpersHeadIsScanned) {
  fake.set_page(page_with("true"), "200 OK", "text/html; charset=utf-8; " + std::string(5000, 'x'));
  ProsimConnector link(rt.executor(), sd, options());
  link.start();
  ASSERT_TRUE(subscribed());
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
  link.stop();
}

// Every matching row is handled, the last one winning, but a page of them
// logs no more of them than the link's other repeatable lines.
TEST_F(Prosim, APageOfMatchingRowsIsThinnedOutInTheLog) {
  const std::string row = "<tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT<td><td><td><td><td>";
  fake.set_page("<table>" + repeated(row + "false", 1000) + repeated(row + "true", 4 * kMiB / (row.size() + 4)));
  sd->set(SimSlot::Battery, {.value = 0.0f, .valid = false});
  auto o = options();
  o.page_scan.limits = kRoomy;
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  ASSERT_TRUE(eventually([&] { return fake.received(0) == kSubscriptions; }, kPageWait));
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
  std::size_t logged = 0;
  for (auto& e : cap->events())
    if (e.target == kT && e.message.rfind("got initial B_ELEC_BUS_POWER_DC_BAT: ", 0) == 0) ++logged;
  EXPECT_GE(logged, 10u);
  EXPECT_LE(logged, 20u);
  link.stop();
}

// Many cells in one row are scanned in a time that grows with their size
// alone.
TEST_F(Prosim, AWideRowIsScannedInTime) {
  fake.set_page("<table><tr>" + repeated("<td>x</td>", (kMiB - 1024) / 10) + "</tr></table>" + page_with("true"));
  auto o = options();
  o.page_scan.limits = kRoomy;
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  ASSERT_TRUE(cap->wait_for(kT, "got initial B_ELEC_BUS_POWER_DC_BAT: true", 10s));
  EXPECT_TRUE(subscribed());
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
  link.stop();
}

// A page that keeps the helper busy for many seconds: a stop does not wait
// for it, kills the helper and leaves no process behind.
TEST_F(Prosim, StopDuringAScanEndsTheSessionAndTheHelperAtOnce) {
  fake.set_page(test::merged_attributes_page(kMiB) + page_with("true"));
  auto o = options();
  o.page_scan.limits = kRoomy;
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  ASSERT_TRUE(eventually([&] { return fake.page_requests().size() == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(no_child_left());
  auto t0 = Clock::now();
  link.stop();
  ASSERT_TRUE(cap->wait_for(kT, "prosim disconnected"));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(eventually(no_child_left));
  EXPECT_FALSE(sd->get(SimSlot::Battery).valid);
  EXPECT_FALSE(cap->contains(kT, "prosim page not scanned: page scan stopped"));
  EXPECT_EQ(fake.received(0), "");
}

TEST_F(Prosim, AnErrorPageWithoutTheRowStillSubscribes) {
  fake.set_page("<html><body><h1>Not Found</h1></body></html>", "404 Not Found");
  ProsimConnector link(rt.executor(), sd, options());
  link.start();
  ASSERT_TRUE(subscribed());
  EXPECT_TRUE(cap->contains(
      kT, "could not get initial bus power from prosim, this could cause an invalid state of the ISFD for Airbus"));
  link.stop();
}

TEST_F(Prosim, StopWhileTheFetchHangsEndsTheSessionAtOnce) {
  fake.set_page_mode(FakeProsim::PageMode::Hang);
  auto o = options();
  o.page_timeout = 30s;
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  ASSERT_TRUE(eventually([&] { return fake.page_requests().size() == 1; }));
  auto t0 = Clock::now();
  link.stop();
  ASSERT_TRUE(cap->wait_for(kT, "prosim disconnected"));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(fake.received(0), "");
  EXPECT_TRUE(sd->prosim_connected());  // a stop leaves the flag to the manager
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.connections(), 1u);
}

TEST_F(Prosim, StopWhileWaitingForLinesLeavesTheFlagAndEndsTheTask) {
  fake.set_page(page_with("true"));
  ProsimConnector link(rt.executor(), sd, options());
  link.start();
  ASSERT_TRUE(subscribed());
  link.stop();
  ASSERT_TRUE(cap->wait_for(kT, "prosim disconnected"));
  EXPECT_TRUE(sd->prosim_connected());
  EXPECT_TRUE(eventually([&] { return fake.conn(0)->closed_by_peer.load(); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_FALSE(cap->contains(kT, err("")));
}

TEST_F(Prosim, AStoppedSessionWritesNothingMore) {
  fake.set_page(page_with("true"));
  auto o = options();
  o.subscribe_delay = 300ms;
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  ASSERT_TRUE(eventually([&] { return sd->get(SimSlot::Battery).valid; }));
  // ProSim speaks early; the lines wait in the connection.
  fake.send(0, "B_BATTERY_BUS=0\nB_IRS1_HEADING=1\n");
  link.stop();
  sd->reset();  // what the manager does after a stop
  ASSERT_TRUE(cap->wait_for(kT, "prosim disconnected"));
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f}));
  EXPECT_FALSE(sd->get(SimSlot::Heading).valid);
  EXPECT_TRUE(sd->prosim_connected());
}

TEST_F(Prosim, AbsentProsimRetriesAfterThePause) {
  sd->set_prosim_connected(true);
  auto o = options();
  o.line_port = closed_port();
  ProsimConnector link(rt.executor(), sd, o);
  auto t0 = Clock::now();
  link.start();
  ASSERT_TRUE(cap->wait_for_count(kT, "connect to prosim failed (Connection refused), retrying after 100ms", 3));
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_FALSE(sd->prosim_connected());
  EXPECT_EQ(
      cap->count(kT, "prosim interface started, trying to connect to prosim on port " + std::to_string(o.line_port)),
      1u);
  link.stop();
}

TEST_F(Prosim, AStopCutsTheRetryPauseShort) {
  auto o = options();
  o.line_port = closed_port();
  o.connect_retry_pause = 1h;
  {
    ProsimConnector link(rt.executor(), sd, o);
    link.start();
    ASSERT_TRUE(cap->wait_for(kT, "connect to prosim failed (Connection refused), retrying after 3600s"));
    link.stop();
  }
  // The task's frame holds the data; it lets go once the task has ended.
  EXPECT_TRUE(eventually([&] { return sd.use_count() == 1; }));
}

TEST_F(Prosim, StartStopStartRunsANewTask) {
  fake.set_page(page_with("true"));
  ProsimConnector link(rt.executor(), sd, options());
  link.start();
  ASSERT_TRUE(subscribed(0));
  link.stop();
  ASSERT_TRUE(cap->wait_for(kT, "prosim disconnected"));
  link.start();
  ASSERT_TRUE(eventually([&] { return fake.connections() == 2; }));
  ASSERT_TRUE(subscribed(1));
  fake.send(1, "B_BATTERY_BUS=0\n");
  ASSERT_TRUE(eventually([&] { return sd->get(SimSlot::Battery).value == 0.0f; }));
  link.stop();
}

}  // namespace
}  // namespace cirrolux::sim_connector

namespace cirrolux::sim_connector {
namespace {

TEST(ProsimOptionsTest, DefaultsAreTheSystemsValues) {
  ProsimOptions o;
  EXPECT_EQ(o.page_url, "http://localhost:8080/sdk");
  EXPECT_EQ(o.line_host, "127.0.0.1");
  EXPECT_EQ(o.line_port, 8091);
  EXPECT_EQ(o.connect_retry_pause, 5000ms);
  EXPECT_EQ(o.subscribe_delay, 1000ms);
  EXPECT_EQ(o.subscribe_pause, 100ms);
  EXPECT_EQ(o.error_pause, 1000ms);
  EXPECT_EQ(o.page_timeout, 10000ms);
  EXPECT_EQ(o.max_page_bytes, 16777216u);
  EXPECT_EQ(o.page_scan.helper, "");
  EXPECT_EQ(o.page_scan.limits.memory_bytes, 284u * 1024 * 1024);
  EXPECT_EQ(o.page_scan.limits.cpu_time, 4s);
  EXPECT_EQ(o.page_scan.limits.deadline, 5000ms);
  EXPECT_EQ(o.max_line_bytes, 65536u);
}

}  // namespace
}  // namespace cirrolux::sim_connector
