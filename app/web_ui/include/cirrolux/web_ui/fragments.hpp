#pragma once
// The HTML fragments that the event stream sends, one per delivered value.
#include "cirrolux/app/flight_sim.hpp"
#include "cirrolux/app/settings.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/device/task_status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::web_ui {

// "sim-current": the simulator selector, the selected choice marked.
std::string render_sim_current(std::optional<app::FlightSim> selected);
// "sim-status": the connection lamp.
std::string render_sim_status(bool connected);
// "discovery-status": the discovery switch.
std::string render_discovery_status(const device::TaskStatus& status);
// "minimized-status": the start-minimized switch.
std::string render_minimized_status(const app::Settings& settings);
// "log": one console row; `time` is already formatted.
std::string render_log_row(log::Level level, std::string_view time, std::string_view target, std::string_view message);
// "log": the row telling a slow viewer how many entries it missed.
std::string render_log_lag(std::uint64_t missed);

}  // namespace cirrolux::web_ui
