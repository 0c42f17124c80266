/*
 * Assembles the hub and starts it. create() only builds the parts: the discovery broadcaster and
 * the device listener get child tokens of the shutdown token, and the simulator manager gets the
 * given or the real connector factory. start() then acts on the settings read at creation.
 */
#include "cirrolux/app/app.hpp"

#include "cirrolux/app/connectors.hpp"
#include "cirrolux/app/last_sim.hpp"
#include "cirrolux/app/settings_file.hpp"

namespace cirrolux::app {

App App::create(Executor executor, CancellationToken shutdown, std::shared_ptr<sim_data::SimData> sim_data,
                AppOptions options) {
  if (!sim_data) sim_data = sim_data::SimData::create();
  // Each gets a child token of shutdown, so cancelling shutdown reaches both of them.
  auto discovery =
      std::make_shared<device::Discovery>(executor, std::move(options.discovery), sim_data, shutdown.child());
  auto listener =
      std::make_shared<device::DeviceListener>(executor, std::move(options.listener), sim_data, shutdown.child());
  auto factory = options.simulators ? std::move(options.simulators) : make_connector_factory(executor);
  auto simulator = SimulatorManager::create(sim_data, std::move(factory));
  auto settings = load_settings();
  return App{.discovery = std::move(discovery),
             .device_listener = std::move(listener),
             .sim_data = std::move(sim_data),
             .simulator = std::move(simulator),
             .settings = std::move(settings),
             .shutdown = std::move(shutdown),
             .executor = std::move(executor)};
}

void App::start() {
  // Discovery and the listener are started together or not at all.
  bool discover = settings.with_value([](const Settings& s) { return s.discover_on_startup; });
  if (discover) {
    discovery->start();
    device_listener->start();
  }

  // Subscribed before the start-up choice below, so that choice is saved too.
  auto selected = simulator->subscribe_simulator();
  spawn(executor, "autosave_last_sim", autosave_last_sim(std::move(selected), shutdown.child()));

  StartupSim startup = settings.with_value([](const Settings& s) { return s.startup_sim; });
  switch (startup.kind()) {
    case StartupSim::Kind::None:
      break;
    case StartupSim::Kind::Last:
      // Read in a spawned task rather than here, unlike an explicit choice, which is selected at
      // once below.
      spawn(executor, "load_last_sim", load_last_sim(simulator));
      break;
    case StartupSim::Kind::Sim:
      // flight_sim() is set for Kind::Sim, so this dereference holds.
      simulator->select_simulator(*startup.flight_sim());
      break;
  }
}

}  // namespace cirrolux::app
