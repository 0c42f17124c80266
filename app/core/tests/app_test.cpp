/*
 * Tests the App hub. Creating it starts nothing; start() follows the settings file to bring up
 * device discovery, the device listener and a startup simulator, with the last-sim autosave behind
 * them. The fixture points discovery at a loopback UDP probe socket. It also gives the simulator
 * factory a fake that records each create and start in a journal shared with the test, so each
 * case can check frames, task status, log lines and journal entries. Teardown stops the simulator
 * and both device tasks, waits for both to report Stopped, then cancels the shutdown token. A last
 * test drives the real connector factory through the manager.
 */
#include "cirrolux/app/app.hpp"
#include "cirrolux/app/connectors.hpp"
#include "cirrolux/app/settings_file.hpp"
#include "cirrolux/app/test/fake_connectors.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "test_support.hpp"

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

namespace cirrolux::app {
namespace {

namespace fs = std::filesystem;
using device::TaskStatus;
namespace udp = boost::asio::ip;
using cirrolux::testing::eventually;

// Log lines of the simulator module carry this target; tests filter captured lines by it.
constexpr std::string_view kSim = kSimulatorTarget;

// One runtime for the binary, never destroyed, like the io_context of the
// other file tests.
Runtime& test_runtime() {
  // Built on first call and then shared by every App test and by the real-connector test below.
  static auto* rt = new Runtime(2);
  return *rt;
}

class AppTest : public test::DataDirTest {
 protected:
  AppTest() : probe(io, udp::udp::endpoint(udp::make_address_v4("127.0.0.1"), 0)) {}

  ~AppTest() override {
    // A test that never built an App has nothing to stop, and no autosave line to wait for.
    if (!app) return;
    app->simulator->stop_simulator();
    app->discovery->stop();
    app->device_listener->stop();
    // The subscriptions are taken after the stop calls, and borrow() reads the current status. A
    // task may only report Stopped some time after stop() returns, so eventually polls both.
    auto d = app->discovery->subscribe_status();
    auto l = app->device_listener->subscribe_status();
    eventually([&] { return d.borrow().is(TaskStatus::Kind::Stopped) && l.borrow().is(TaskStatus::Kind::Stopped); });
    // The last-sim autosave is expected to log its stopping line once shutdown is cancelled. That
    // line only exists when start() ran, which is why the wait is guarded by started.
    shutdown.cancel();
    if (started) eventually([&] { return cap->contains(kSim, "stopping autosave of last sim"); });
  }

  // The device link on loopback: the broadcaster sends to `probe`, the
  // listener takes an ephemeral port.
  AppOptions options() {
    AppOptions o;
    // 50 ms between pings keeps several frames inside the 300 ms and 2 s windows the tests use.
    o.discovery.ping_interval = std::chrono::milliseconds(50);
    o.discovery.udp_addr = udp::make_address_v4("127.0.0.1");
    // Broadcasting to loopback keeps frames on this host, addressed to the probe's port.
    o.discovery.broadcast_addr = udp::make_address_v4("127.0.0.1");
    o.discovery.port = probe.local_endpoint().port();
    o.listener.addr = udp::make_address_v4("127.0.0.1");
    // Port 0: the listener takes any free TCP port, so parallel runs do not collide.
    o.listener.tcp_port = 0;
    // The factory gets a copy of the journal pointer, so entries it records show up in
    // journal->take() here.
    o.simulators = std::make_unique<test::FakeFactory>(journal);
    return o;
  }
  void create() { app.emplace(App::create(test_runtime().executor(), shutdown.child(), nullptr, options())); }
  void start() {
    // Set first so that the destructor waits for the autosave's stopping line whenever start() was
    // reached.
    started = true;
    app->start();
  }

  // True when a discovery frame reaches the probe within `wait`.
  bool frame_arrives(std::chrono::milliseconds wait) {
    // With a non-blocking socket, receive_from returns at once with an error when nothing is
    // queued. eventually can then keep retrying until wait runs out instead of blocking forever.
    probe.non_blocking(true);
    char buf[512];
    return eventually(
        [&] {
          boost::system::error_code ec;
          udp::udp::endpoint from;
          // A frame counts only when at least one byte arrived and no error code was set.
          return probe.receive_from(boost::asio::buffer(buf), from, 0, ec) > 0 && !ec;
        },
        wait);
  }
  TaskStatus discovery_status() { return app->discovery->subscribe_status().borrow(); }
  TaskStatus listener_status() { return app->device_listener->subscribe_status().borrow(); }
  fs::path last_sim() const { return file("last_sim.json"); }

  testing::ScopedLogCapture cap;
  boost::asio::io_context io;
  udp::udp::socket probe;
  std::shared_ptr<test::Journal> journal = std::make_shared<test::Journal>();
  CancellationToken shutdown;
  // Members are destroyed in reverse order after the destructor body, so app goes before the
  // token, the probe, the io_context and the log capture.
  std::optional<App> app;
  bool started = false;
};

TEST_F(AppTest, CreateStartsNothingAndSharesOneSimData) {
  auto data = sim_data::SimData::create();
  app.emplace(App::create(test_runtime().executor(), shutdown.child(), data, options()));
  EXPECT_EQ(app->sim_data, data);
  EXPECT_EQ(app->simulator->sim_data(), data);
  // No settings file exists in the fresh data folder, so the defaults apply.
  EXPECT_EQ(app->settings.borrow(), Settings{});
  EXPECT_TRUE(discovery_status().is(TaskStatus::Kind::Stopped));
  EXPECT_TRUE(listener_status().is(TaskStatus::Kind::Stopped));
  EXPECT_TRUE(journal->take().empty());

  // A copy is a second handle on the same hub.
  App copy = *app;
  copy.settings.send(
      Settings{.startup_sim = StartupSim::none(), .discover_on_startup = false, .minimize_window_on_startup = true});
  EXPECT_EQ(
      app->settings.borrow(),
      (Settings{.startup_sim = StartupSim::none(), .discover_on_startup = false, .minimize_window_on_startup = true}));
  copy.shutdown.cancel();
  EXPECT_TRUE(app->shutdown.is_cancelled());
  // Without start() no autosave runs, so even the settings change leaves the data folder
  // uncreated.
  EXPECT_FALSE(fs::exists(dir()));  // nothing written
}

TEST_F(AppTest, DefaultSettingsStartDiscoveryAndLoadTheLastSim) {
  create();
  start();
  EXPECT_TRUE(eventually([&] { return discovery_status().is(TaskStatus::Kind::Running); }));
  EXPECT_TRUE(eventually([&] { return listener_status().is(TaskStatus::Kind::Running); }));
  EXPECT_TRUE(frame_arrives(std::chrono::seconds(2)));
  // Default settings select the last sim. With no last_sim.json the loader only warns with the
  // path, and the journal stays empty.
  EXPECT_TRUE(cap->wait_for(kSim, "last sim was selected but no file could be found at " + last_sim().string()));
  EXPECT_TRUE(journal->take().empty());

  // The autosave runs: a selection on the dashboard is saved.
  app->simulator->select_simulator(FlightSim::XplaneNative);
  EXPECT_TRUE(eventually([&] { return read(last_sim()) == "\"xplane-native\""; }));
}

TEST_F(AppTest, DiscoveryOffStartsNoDeviceLink) {
  // Fields left out of the object default to off, so discovery stays off and "disabled" starts no
  // simulator.
  write(file("settings.json"), R"({"startup_sim":"disabled"})");
  create();
  start();
  // 300 ms covers six ping intervals; no frame means the broadcaster never started.
  EXPECT_FALSE(frame_arrives(std::chrono::milliseconds(300)));
  EXPECT_TRUE(discovery_status().is(TaskStatus::Kind::Stopped));
  EXPECT_TRUE(listener_status().is(TaskStatus::Kind::Stopped));
  EXPECT_TRUE(journal->take().empty());
  EXPECT_FALSE(fs::exists(last_sim()));
  // With the startup sim disabled the last-sim loader is not run at all.
  EXPECT_TRUE(cap->lines_of(kSim).empty());  // not even the loader's WARN
}

TEST_F(AppTest, NamedStartupSimStartsBeforeStartReturnsAndIsSaved) {
  // Array form: startup sim first, then discover_on_startup; "off" leaves the device link down.
  write(file("settings.json"), R"(["xplane-native","off"])");
  create();
  start();
  // Synchronous: started on this thread, before anything else runs.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"create xplane#1", "start xplane#1"}));
  EXPECT_TRUE(cap->contains(kSim, "starting xplane"));
  EXPECT_EQ(app->simulator->subscribe_simulator().borrow(), FlightSim::XplaneNative);
  EXPECT_TRUE(eventually([&] { return read(last_sim()) == "\"xplane-native\""; }));
}

TEST_F(AppTest, LastStartupSimSelectsTheSavedOneAndSavesItAgain) {
  write(file("settings.json"), R"(["last","off"])");
  // The trailing newline is accepted on load; the autosave then writes the name back without it.
  write(last_sim(), "\"fsuipc\"\n");
  create();
  start();
  // Unlike a named sim, loading the last one finishes later, so the log line is waited for.
  EXPECT_TRUE(cap->wait_for(kSim, "selected sim from last session Fsuipc"));
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"create fsuipc#1", "start fsuipc#1"}));
  EXPECT_TRUE(eventually([&] { return read(last_sim()) == "\"fsuipc\""; }));  // rewritten without the line end
}

TEST_F(AppTest, UnsupportedStartupSimLeavesTheManagerUsable) {
  write(file("settings.json"), R"(["msfs-simconnect","off"])");
  create();
  start();
  // The fake factory refuses this sim. The manager then holds no selection, yet a later selection
  // still works and is autosaved.
  EXPECT_TRUE(cap->contains(kSim, "simulator MsfsSimconnect is not supported"));
  EXPECT_EQ(app->simulator->subscribe_simulator().borrow(), std::nullopt);
  app->simulator->select_simulator(FlightSim::Fsuipc);
  EXPECT_TRUE(eventually([&] { return read(last_sim()) == "\"fsuipc\""; }));
}

// The real connectors behind the manager: they are created, started and
// stopped in the order the manager gives (they only ever reach loopback).
TEST(RealConnectors, StartAndStopThroughTheManager) {
  testing::ScopedLogCapture cap;
  // The expected lines are the complete simulator log of this sequence, in order. The first
  // selection finds nothing running and logs the skip, the switch stops the first connector, and
  // stop_simulator stops the second.
  auto manager =
      SimulatorManager::create(sim_data::SimData::create(), make_connector_factory(test_runtime().executor()));
  manager->select_simulator(FlightSim::XplaneNative);
  EXPECT_EQ(manager->subscribe_simulator().borrow(), FlightSim::XplaneNative);
  manager->select_simulator(FlightSim::Fsuipc);
  EXPECT_EQ(manager->subscribe_simulator().borrow(), FlightSim::Fsuipc);
  manager->stop_simulator();
  EXPECT_EQ(cap->lines_of(kSim),
            (std::vector<std::string>{std::string(kSim) + ": previous sim interface already stopped, skipping",
                                      std::string(kSim) + ": starting xplane", std::string(kSim) + ": stopping xplane",
                                      std::string(kSim) + ": stopping fsuipc"}));
}

}  // namespace
}  // namespace cirrolux::app
