/*
 * Converts StartupSim and the checkbox flags to and from their words for settings.json, display
 * and debug logs. Each switch handles None and Last itself and falls through for Sim, which then
 * reads the held simulator. deserialize_startup_sim accepts the words that startup_sim_word
 * writes: "last", "disabled" or a simulator id.
 */
#include "cirrolux/app/settings.hpp"

#include <fmt/format.h>

namespace cirrolux::app {

std::string_view startup_sim_word(StartupSim s) {
  switch (s.kind()) {
    case StartupSim::Kind::None:
      return "disabled";
    case StartupSim::Kind::Last:
      return "last";
    case StartupSim::Kind::Sim:
      break;
  }
  // Reached only for Kind::Sim, whose value carries the simulator that is dereferenced here.
  return flight_sim_id(*s.flight_sim());
}

std::string startup_sim_debug(StartupSim s) {
  switch (s.kind()) {
    case StartupSim::Kind::None:
      return "None";
    case StartupSim::Kind::Last:
      return "Last";
    case StartupSim::Kind::Sim:
      break;
  }
  return fmt::format("Sim({})", flight_sim_debug(*s.flight_sim()));
}

std::string_view startup_sim_display(StartupSim s) {
  switch (s.kind()) {
    case StartupSim::Kind::None:
      return "Disabled";
    case StartupSim::Kind::Last:
      return "Last selected";
    case StartupSim::Kind::Sim:
      break;
  }
  return flight_sim_display(*s.flight_sim());
}

std::string settings_debug(const Settings& s) {
  return fmt::format("Settings {{ startup_sim: {}, discover_on_startup: {}, minimize_window_on_startup: {} }}",
                     startup_sim_debug(s.startup_sim), s.discover_on_startup, s.minimize_window_on_startup);
}

// Writes only "on" or "off". The parser below also accepts "1"/"0" and "true"/"false", and it
// matches exactly, so "On" or "yes" is an error.
std::string_view checkbox_word(bool value) { return value ? "on" : "off"; }

Result<bool, std::string> deserialize_checkbox(std::string_view text) {
  if (text == "1" || text == "on" || text == "true") return true;
  if (text == "0" || text == "off" || text == "false") return false;
  return Err{fmt::format("invalid checkbox value: {}", text)};
}

// "last" and "disabled" are tested before the ids; for example, "xplane-native" gives
// StartupSim::sim(XplaneNative).
Result<StartupSim, std::string> deserialize_startup_sim(std::string_view text) {
  if (text == "last") return StartupSim::last();
  if (text == "disabled") return StartupSim::none();
  if (auto sim = simulator_kind_from_id(text)) return StartupSim::sim(*sim);
  return Err{std::string("unknown sim")};
}

}  // namespace cirrolux::app
