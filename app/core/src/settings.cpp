#include "cirrolux/app/settings.hpp"

#include <fmt/format.h>

namespace cirrolux::app {

std::string_view startup_sim_word(StartupSim s) {
  switch (s.kind()) {
    case StartupSim::Kind::None: return "disabled";
    case StartupSim::Kind::Last: return "last";
    case StartupSim::Kind::Sim: break;
  }
  return flight_sim_id(*s.flight_sim());
}

std::string startup_sim_debug(StartupSim s) {
  switch (s.kind()) {
    case StartupSim::Kind::None: return "None";
    case StartupSim::Kind::Last: return "Last";
    case StartupSim::Kind::Sim: break;
  }
  return fmt::format("Sim({})", flight_sim_debug(*s.flight_sim()));
}

std::string_view startup_sim_display(StartupSim s) {
  switch (s.kind()) {
    case StartupSim::Kind::None: return "Disabled";
    case StartupSim::Kind::Last: return "Last selected";
    case StartupSim::Kind::Sim: break;
  }
  return flight_sim_display(*s.flight_sim());
}

std::string settings_debug(const Settings& s) {
  return fmt::format("Settings {{ startup_sim: {}, discover_on_startup: {}, minimize_window_on_startup: {} }}",
                     startup_sim_debug(s.startup_sim), s.discover_on_startup, s.minimize_window_on_startup);
}

std::string_view checkbox_word(bool value) { return value ? "on" : "off"; }

Result<bool, std::string> deserialize_checkbox(std::string_view text) {
  if (text == "1" || text == "on" || text == "true") return true;
  if (text == "0" || text == "off" || text == "false") return false;
  return Err{fmt::format("invalid checkbox value: {}", text)};
}

Result<StartupSim, std::string> deserialize_startup_sim(std::string_view text) {
  if (text == "last") return StartupSim::last();
  if (text == "disabled") return StartupSim::none();
  if (auto sim = simulator_kind_from_id(text)) return StartupSim::sim(*sim);
  return Err{std::string("unknown sim")};
}

Result<Settings, std::string> decode_settings_form(const FormFields& fields) {
  static constexpr std::string_view kKeys[] = {"startup_sim", "discover_on_startup", "minimize_window_on_startup"};
  const std::string* values[3] = {};
  for (const auto& [key, value] : fields) {
    for (int i = 0; i < 3; ++i) {
      if (key != kKeys[i]) continue;
      if (values[i]) return Err{fmt::format("duplicate field `{}`", key)};
      values[i] = &value;
    }
  }
  if (!values[0]) return Err{std::string("missing field `startup_sim`")};
  auto startup = deserialize_startup_sim(*values[0]);
  if (!startup) return Err{std::move(startup).error()};
  Settings s{*startup, false, false};
  bool* flags[2] = {&s.discover_on_startup, &s.minimize_window_on_startup};
  for (int i = 0; i < 2; ++i) {
    if (!values[i + 1]) continue;
    auto b = deserialize_checkbox(*values[i + 1]);
    if (!b) return Err{std::move(b).error()};
    *flags[i] = *b;
  }
  return s;
}

Result<SimulatorForm, std::string> decode_simulator_form(const FormFields& fields) {
  const std::string* sim = nullptr;
  for (const auto& [key, value] : fields) {
    if (key != "sim") continue;
    if (sim) return Err{std::string("duplicate field `sim`")};
    sim = &value;
  }
  if (!sim) return Err{std::string("missing field `sim`")};
  return SimulatorForm{*sim};
}

}  // namespace cirrolux::app
