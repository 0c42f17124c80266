#pragma once
// The user's start-up choices and their text forms (settings file, settings
// form, settings page, log lines).
#include "cirrolux/app/flight_sim.hpp"
#include "cirrolux/common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::app {

// What to start when the program starts: nothing, the simulator selected
// last, or a named simulator.
class StartupSim {
 public:
  enum class Kind : std::uint8_t { None, Last, Sim };

  static constexpr StartupSim none() { return StartupSim(Kind::None, FlightSim::MsfsSimconnect); }
  static constexpr StartupSim last() { return StartupSim(Kind::Last, FlightSim::MsfsSimconnect); }
  static constexpr StartupSim sim(FlightSim s) { return StartupSim(Kind::Sim, s); }

  constexpr Kind kind() const { return kind_; }
  // The carried simulator, for Kind::Sim only.
  constexpr std::optional<FlightSim> flight_sim() const {
    return kind_ == Kind::Sim ? std::optional<FlightSim>(sim_) : std::nullopt;
  }

  // Same variant and, for Sim, the same simulator.
  friend constexpr bool operator==(StartupSim a, StartupSim b) {
    return a.kind_ == b.kind_ && (a.kind_ != Kind::Sim || a.sim_ == b.sim_);
  }

 private:
  constexpr StartupSim(Kind k, FlightSim s) : kind_(k), sim_(s) {}
  Kind kind_;
  FlightSim sim_;
};

// Stored word (settings file and settings form): "disabled", "last" or the
// simulator identifier.
std::string_view startup_sim_word(StartupSim s);
// Debug form: "None", "Last" or e.g. "Sim(XplaneNative)".
std::string startup_sim_debug(StartupSim s);
// Settings page text: "Disabled", "Last selected" or the simulator's display text.
std::string_view startup_sim_display(StartupSim s);

struct Settings {
  StartupSim startup_sim = StartupSim::last();
  bool discover_on_startup = true;
  bool minimize_window_on_startup = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// "Settings { startup_sim: Last, discover_on_startup: true, minimize_window_on_startup: false }"
std::string settings_debug(const Settings& s);

// "on" / "off": how booleans are written.
std::string_view checkbox_word(bool value);

// Boolean reader for the settings file and the settings form: exactly "1",
// "on", "true" and "0", "off", "false"; anything else is refused with
// "invalid checkbox value: {text}".
Result<bool, std::string> deserialize_checkbox(std::string_view text);

// StartupSim reader: "last", "disabled" or a simulator identifier, exact and
// case-sensitive; anything else is refused with "unknown sim".
Result<StartupSim, std::string> deserialize_startup_sim(std::string_view text);

// The written form of settings.json: fixed key order, two-blank indent,
// LF line ends, no final line end (97 bytes for the defaults).
std::string serialize_settings(const Settings& s);

// Strict reader of settings.json's text: an object (keys in any order,
// unknown keys skipped, a known key twice refused, startup_sim required,
// a missing boolean false) or an array of one to three strings in field
// order. Every field is a JSON string read with the readers above.
Result<Settings, std::string> parse_settings_json(std::string_view text);

}  // namespace cirrolux::app
