#pragma once
// The application hub: the long-lived components that both user interfaces
// reach the system through. Copies are further handles on the same hub.
#include "cirrolux/app/settings.hpp"
#include "cirrolux/app/simulator.hpp"
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/device/device_listener.hpp"
#include "cirrolux/device/discovery.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <memory>

namespace cirrolux::app {

// What App::create builds with; the program uses the defaults, tests aim
// the device link at loopback and give fake connectors.
struct AppOptions {
  device::discovery::Config discovery = device::discovery::Config::defaults();
  device::device_listener::Config listener;  // TCP 54951, UDP 54941, 0.0.0.0
  // Null: the real connectors.
  std::unique_ptr<SimInterfaceFactory> simulators;
};

struct App {
  std::shared_ptr<device::Discovery> discovery;
  std::shared_ptr<device::DeviceListener> device_listener;
  std::shared_ptr<sim_data::SimData> sim_data;
  std::shared_ptr<SimulatorManager> simulator;
  WatchSender<Settings> settings;
  CancellationToken shutdown;  // the token create() was given
  Executor executor;           // where the hub's tasks run

  // Builds the hub on the shutdown token it is given: new simulator data
  // unless given, the discovery broadcaster and the device listener (each
  // with a child token), the simulator manager and the settings read from
  // settings.json. Starts nothing.
  static App create(Executor executor, CancellationToken shutdown,
                    std::shared_ptr<sim_data::SimData> sim_data = nullptr, AppOptions options = {});

  // Starts what the settings ask for at launch: discovery and the device
  // listener, the last-simulator autosave, then the start-up simulator.
  // Called once.
  void start();
};

}  // namespace cirrolux::app
