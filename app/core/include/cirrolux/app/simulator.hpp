#pragma once
// The simulator manager: owns the one running simulator interface, starts
// and stops it on request, and publishes the selected simulator and the
// simulator-connected flag.
#include "cirrolux/app/flight_sim.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace cirrolux::app {

// The log target of the simulator manager, its connectors and the last-sim file.
inline constexpr std::string_view kSimulatorTarget = "cirroluxserver::application::simulator";

// A running simulator connection: the X-Plane client, or the FSUIPC
// connector together with the ProSim link. Neither call waits for the
// connector's task or thread.
class SimInterface {
 public:
  virtual ~SimInterface() = default;
  virtual void start() = 0;
  // Asks the connector to end and returns at once; from then on it changes
  // nothing in the simulator data and publishes nothing.
  virtual void stop() = 0;
};

// Builds the simulator interfaces; the real one builds the real connectors,
// tests give fakes.
class SimInterfaceFactory {
 public:
  virtual ~SimInterfaceFactory() = default;
  // Each returns a created, not yet started interface, or null when it could
  // not be created (the factory logs why).
  virtual std::unique_ptr<SimInterface> create_xplane(std::shared_ptr<sim_data::SimData> sim_data,
                                                      WatchSender<bool> connected) = 0;
  virtual std::unique_ptr<SimInterface> create_fsuipc(std::shared_ptr<sim_data::SimData> sim_data,
                                                      WatchSender<bool> connected) = 0;
};

class SimulatorManager {
 public:
  static std::shared_ptr<SimulatorManager> create(std::shared_ptr<sim_data::SimData> sim_data,
                                                  std::unique_ptr<SimInterfaceFactory> factory);

  SimulatorManager(const SimulatorManager&) = delete;
  SimulatorManager& operator=(const SimulatorManager&) = delete;

  // Makes `kind` the running simulator. The kind already running stays as
  // it is and its selection is published again; a kind without a connector
  // leaves the manager idle.
  void select_simulator(FlightSim kind);
  // Stops whatever runs; with nothing running it still resets the simulator
  // data and publishes none and false.
  void stop_simulator();

  // New receivers; the current value counts as seen.
  WatchReceiver<bool> subscribe_connected() const;
  WatchReceiver<std::optional<FlightSim>> subscribe_simulator() const;

  const std::shared_ptr<sim_data::SimData>& sim_data() const { return sim_data_; }

 private:
  SimulatorManager(std::shared_ptr<sim_data::SimData> sim_data, std::unique_ptr<SimInterfaceFactory> factory);
  void stop_interface();  // under m_

  struct Running {
    FlightSim kind;
    std::unique_ptr<SimInterface> iface;
  };

  mutable std::mutex m_;
  std::optional<Running> interface_;
  std::shared_ptr<sim_data::SimData> sim_data_;
  WatchSender<bool> connected_{false};
  WatchSender<std::optional<FlightSim>> selected_{std::nullopt};
  std::unique_ptr<SimInterfaceFactory> factory_;
};

}  // namespace cirrolux::app
