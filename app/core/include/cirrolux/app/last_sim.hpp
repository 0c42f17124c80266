#pragma once
// last_sim.json: the simulator selected most recently, saved on every
// selection and started again at launch when the settings ask for it.
#include "cirrolux/app/flight_sim.hpp"
#include "cirrolux/app/simulator.hpp"
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"

#include <memory>
#include <optional>

namespace cirrolux::app {

// Reads last_sim.json once and selects the simulator it names.
Task<void> load_last_sim(std::shared_ptr<SimulatorManager> manager);

// Writes every selection (never a stop) to last_sim.json until `token` is
// cancelled, the channel closes, or a folder creation or write fails.
Task<void> autosave_last_sim(WatchReceiver<std::optional<FlightSim>> selected, CancellationToken token);

}  // namespace cirrolux::app
