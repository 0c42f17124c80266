/*
 * SimulatorManager runs at most one simulator interface at a time, created by the factory. It
 * publishes the selected simulator and the connection state on watch channels. select_simulator
 * and stop_simulator hold m_ and call stop_interface under it, so starting and stopping never
 * overlap. Each stop resets the shared sim data and sends no selection and no connection before
 * any new interface is started.
 */
#include "cirrolux/app/simulator.hpp"

#include "cirrolux/common/log.hpp"

#include <exception>

namespace cirrolux::app {

namespace {
const log::Logger kLog(kSimulatorTarget);
}

std::shared_ptr<SimulatorManager> SimulatorManager::create(std::shared_ptr<sim_data::SimData> sim_data,
                                                           std::unique_ptr<SimInterfaceFactory> factory) {
  return std::shared_ptr<SimulatorManager>(new SimulatorManager(std::move(sim_data), std::move(factory)));
}

SimulatorManager::SimulatorManager(std::shared_ptr<sim_data::SimData> sim_data,
                                   std::unique_ptr<SimInterfaceFactory> factory)
    : sim_data_(std::move(sim_data)), factory_(std::move(factory)) {}

void SimulatorManager::select_simulator(FlightSim kind) {
  std::lock_guard lock(m_);
  // A second interface of the running kind would run beside the first one,
  // which nobody could stop any more: keep the running one.
  if (interface_ && interface_->kind == kind) {
    // The selection is sent again for subscribers, while the running interface stays untouched.
    selected_.send(kind);
    return;
  }
  // The old interface stops even when the new kind is unsupported or fails to start, which leaves
  // none running.
  stop_interface();

  std::unique_ptr<SimInterface> iface;
  switch (kind) {
    case FlightSim::XplaneNative:
      kLog.info("starting xplane");
      // connected_ is handed to the interface, which reports its own connection state through it.
      iface = factory_->create_xplane(sim_data_, connected_);
      break;
    case FlightSim::Fsuipc:
      iface = factory_->create_fsuipc(sim_data_, connected_);
      break;
    case FlightSim::MsfsSimconnect:
    case FlightSim::P3dSimconnect:
      kLog.warn("simulator {} is not supported", flight_sim_debug(kind));
      return;
  }
  // On a null interface the manager stays idle with no selection, as stop_interface already sent.
  if (!iface) return;
  try {
    iface->start();
  } catch (const std::exception& e) {
    // Leave the manager idle and usable rather than half-started.
    kLog.error("could not start {}: {}", flight_sim_debug(kind), e.what());
    // stop() is called on the failed interface so that whatever start() began is undone before it
    // is dropped.
    iface->stop();
    return;
  }
  // Stored only after a successful start, so interface_ never holds a half-started interface.
  interface_.emplace(Running{kind, std::move(iface)});
  selected_.send(kind);
}

void SimulatorManager::stop_simulator() {
  std::lock_guard lock(m_);
  stop_interface();
}

void SimulatorManager::stop_interface() {
  std::optional<Running> running = std::move(interface_);
  // Moving out of an optional leaves it holding a moved-from value, so it is reset explicitly.
  interface_.reset();
  if (!running) {
    kLog.info("previous sim interface already stopped, skipping");
  } else {
    // Only X-Plane and FSUIPC interfaces are ever stored, so the else branch is FSUIPC.
    if (running->kind == FlightSim::XplaneNative)
      kLog.info("stopping xplane");
    else
      kLog.info("stopping fsuipc");
    running->iface->stop();
    running.reset();
  }
  // Runs even when nothing was running, so the data and both channels are always cleared.
  sim_data_->reset();
  selected_.send(std::nullopt);
  connected_.send(false);
}

WatchReceiver<bool> SimulatorManager::subscribe_connected() const { return connected_.subscribe(); }

WatchReceiver<std::optional<FlightSim>> SimulatorManager::subscribe_simulator() const { return selected_.subscribe(); }

}  // namespace cirrolux::app
