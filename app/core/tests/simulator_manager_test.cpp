/*
 * Tests for SimulatorManager, built over shared SimData and a fake connector factory that records
 * into a Journal. The journal gets "create", "start" and "stop" entries tagged with numbered ids,
 * exposes the connected channel handed to each connector, runs an on_start hook, and counts
 * running connectors. Each test drives select_simulator and stop_simulator. It then compares the
 * drained journal, the lines captured under the simulator log target, whether the data slots are
 * still valid, and what subscribers to the selected kind and the connected flag observe.
 */
#include "cirrolux/app/simulator.hpp"
#include "cirrolux/app/test/fake_connectors.hpp"
#include "cirrolux/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace cirrolux::app {
namespace {

using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;
using test::FakeFactory;
using test::Journal;

constexpr std::string_view kTarget = kSimulatorTarget;

class SimulatorManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<SimData> data = SimData::create();
  // Members initialize in declaration order, so journal must stay declared above this line because
  // the factory is built from it.
  std::shared_ptr<SimulatorManager> manager = SimulatorManager::create(data, std::make_unique<FakeFactory>(journal));
  testing::ScopedLogCapture cap;

  // Only lines under kTarget are kept, so output from other targets cannot break the exact list
  // comparisons.
  std::vector<std::string> log_lines() { return cap->lines_of(kTarget); }
  // Marks three slots valid, so a later check can tell whether a stop or switch reset them.
  void fill_data() {
    for (auto s : {SimSlot::Heading, SimSlot::Pitch, SimSlot::PressureAltitude})
      data->set(s, SimValue{.value = 1.0f, .valid = true});
  }
  // True while any of the three slots keeps its valid flag; false once the manager has reset the
  // data.
  bool any_valid() {
    for (auto s : {SimSlot::Heading, SimSlot::Pitch, SimSlot::PressureAltitude})
      if (data->get(s).valid) return true;
    return false;
  }
};

// Builds a captured line as it appears in the log: line("stopping xplane") gives kTarget followed
// by ": stopping xplane".
std::string line(const char* msg) { return std::string(kTarget) + ": " + msg; }

TEST_F(SimulatorManagerTest, SwitchingKindsStopsThenStartsAndPublishesInOrder) {
  // With nothing running, the stop step only logs that it skipped, and the first connector gets id
  // 1.
  manager->select_simulator(FlightSim::Fsuipc);
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"create fsuipc#1", "start fsuipc#1"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line("previous sim interface already stopped, skipping")}));

  // The connector got the manager's own connected flag.
  auto connected = manager->subscribe_connected();
  // Sending through the connector's channel reaches the manager's subscriber, which proves both
  // use one flag.
  journal->connected->send(true);
  EXPECT_TRUE(connected.borrow_and_update());
  fill_data();

  auto selected = manager->subscribe_simulator();
  EXPECT_EQ(selected.borrow(), FlightSim::Fsuipc);
  // These start opposite to the expected results, so the checks below pass only if the hook ran
  // and saw the reset.
  std::optional<FlightSim> selected_at_start = FlightSim::Fsuipc;
  bool connected_at_start = true, valid_at_start = true;
  journal->on_start = [&] {
    selected_at_start = selected.borrow();
    connected_at_start = connected.borrow();
    valid_at_start = any_valid();
  };
  cap->clear();
  manager->select_simulator(FlightSim::XplaneNative);

  // The old connector stops before the new one is created and started; ids keep counting across
  // connectors, so xplane is #2.
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"stop fsuipc#1", "create xplane#2", "start xplane#2"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line("stopping fsuipc"), line("starting xplane")}));
  // By the time the new connector starts, the old state is cleared and published.
  EXPECT_EQ(selected_at_start, std::nullopt);
  EXPECT_FALSE(connected_at_start);
  EXPECT_FALSE(valid_at_start);
  // A receiver that reads only now sees just the last selection.
  EXPECT_TRUE(selected.has_changed());
  EXPECT_EQ(selected.borrow_and_update(), FlightSim::XplaneNative);
  EXPECT_FALSE(selected.has_changed());
  EXPECT_FALSE(connected.borrow_and_update());

  cap->clear();
  manager->select_simulator(FlightSim::Fsuipc);
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"stop xplane#2", "create fsuipc#3", "start fsuipc#3"}));
  // Selecting Fsuipc logs no start line under this target, the same as on the first selection.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line("stopping xplane")}));
}

// Stop resets the data and republishes none and false even though both were already at those
// values, so has_changed is true; no connector is touched.
TEST_F(SimulatorManagerTest, StopWithNothingRunningStillResetsAndPublishes) {
  fill_data();
  auto selected = manager->subscribe_simulator();
  auto connected = manager->subscribe_connected();
  manager->stop_simulator();
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line("previous sim interface already stopped, skipping")}));
  EXPECT_FALSE(any_valid());
  EXPECT_TRUE(selected.has_changed());
  EXPECT_TRUE(connected.has_changed());
  EXPECT_EQ(selected.borrow_and_update(), std::nullopt);
  EXPECT_FALSE(connected.borrow_and_update());
  EXPECT_TRUE(journal->take().empty());
}

TEST_F(SimulatorManagerTest, StopEndsTheRunningInterface) {
  manager->select_simulator(FlightSim::XplaneNative);
  journal->take();
  fill_data();
  cap->clear();
  manager->stop_simulator();
  EXPECT_EQ(journal->take(), (std::vector<std::string>{"stop xplane#1"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{line("stopping xplane")}));
  EXPECT_FALSE(any_valid());
  EXPECT_EQ(manager->subscribe_simulator().borrow(), std::nullopt);
}

// Reselecting the running kind creates and stops nothing and logs nothing. It republishes the kind
// but not the connected flag, and the data stays valid.
TEST_F(SimulatorManagerTest, SelectingTheRunningKindKeepsItAndPublishesAgain) {
  manager->select_simulator(FlightSim::XplaneNative);
  journal->take();
  journal->connected->send(true);
  fill_data();
  auto selected = manager->subscribe_simulator();
  auto connected = manager->subscribe_connected();
  cap->clear();

  manager->select_simulator(FlightSim::XplaneNative);

  EXPECT_TRUE(journal->take().empty());  // no second connector, no stop
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(selected.has_changed());
  EXPECT_EQ(selected.borrow_and_update(), FlightSim::XplaneNative);
  EXPECT_FALSE(connected.has_changed());
  EXPECT_TRUE(connected.borrow());
  EXPECT_TRUE(any_valid());
}

TEST_F(SimulatorManagerTest, UnsupportedKindsStopAndLeaveTheManagerIdleAndUsable) {
  struct Row {
    FlightSim kind;
    const char* warn;
  };
  for (auto r : {Row{FlightSim::MsfsSimconnect, "simulator MsfsSimconnect is not supported"},
                 Row{FlightSim::P3dSimconnect, "simulator P3dSimconnect is not supported"}}) {
    // Each row starts a fresh xplane connector. Ids continue across rows, so the expected stop is
    // computed from next_id minus one.
    manager->select_simulator(FlightSim::XplaneNative);
    journal->take();
    auto selected = manager->subscribe_simulator();
    cap->clear();

    manager->select_simulator(r.kind);

    EXPECT_EQ(journal->take(), (std::vector<std::string>{"stop xplane#" + std::to_string(journal->next_id - 1)}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("stopping xplane"), line(r.warn)}));
    // The unsupported-kind message is logged at Warn, after the stop line.
    EXPECT_EQ(cap->events().back().level, log::Level::Warn);
    EXPECT_EQ(selected.borrow_and_update(), std::nullopt);
    EXPECT_FALSE(selected.has_changed());  // the stop's none is the last publication

    cap->clear();
    manager->select_simulator(FlightSim::Fsuipc);
    // After an unsupported kind nothing runs, so the next selection takes the skip path.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{line("previous sim interface already stopped, skipping")}));
    EXPECT_EQ(selected.borrow_and_update(), FlightSim::Fsuipc);
    manager->stop_simulator();
    journal->take();
  }
}

// Four threads each make 50 requests that rotate through xplane, fsuipc and stop. The thread index
// offsets the rotation: thread 0 starts with xplane, thread 1 with fsuipc, thread 2 with stop.
// max_running of 1 shows two connectors never ran at once.
TEST_F(SimulatorManagerTest, ConcurrentRequestsNeverRunTwoInterfaces) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        switch ((i + t) % 3) {
          case 0:
            manager->select_simulator(FlightSim::XplaneNative);
            break;
          case 1:
            manager->select_simulator(FlightSim::Fsuipc);
            break;
          default:
            manager->stop_simulator();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // A final stop, so running must reach 0 whatever request each thread made last.
  manager->stop_simulator();
  EXPECT_EQ(journal->max_running, 1);
  EXPECT_EQ(journal->running, 0);
}

}  // namespace
}  // namespace cirrolux::app
