#pragma once
// The simulator kinds the program knows, with every text form they take:
// the identifier (stored in files and sent by forms), the display text
// (dashboard), the debug name (log lines) and the JSON form.
#include "cirrolux/common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::app {

enum class FlightSim : std::uint8_t {
  MsfsSimconnect = 0,
  P3dSimconnect = 1,
  XplaneNative = 2,
  Fsuipc = 3,
};

// Every kind, in declaration order.
inline constexpr std::array<FlightSim, 4> kFlightSims = {FlightSim::MsfsSimconnect, FlightSim::P3dSimconnect,
                                                         FlightSim::XplaneNative, FlightSim::Fsuipc};

// "msfs-simconnect", "p3d-simconnect", "xplane-native", "fsuipc".
std::string_view flight_sim_id(FlightSim sim);
// "MSFS 20/24 (Simconnect)", "P3D V4/V5 (Simconnect)", "X-Plane 12 (native)", "FSUIPC".
std::string_view flight_sim_display(FlightSim sim);
// "MsfsSimconnect", "P3dSimconnect", "XplaneNative", "Fsuipc".
std::string_view flight_sim_debug(FlightSim sim);
// "Some(XplaneNative)" or "None".
std::string flight_sim_debug(std::optional<FlightSim> sim);

// The kind whose identifier is exactly `id` (case-sensitive), else none.
std::optional<FlightSim> simulator_kind_from_id(std::string_view id);

// JSON form: the identifier as a JSON string, e.g. "\"xplane-native\"".
std::string flight_sim_json(FlightSim sim);

// Strict reader of the JSON text of an optional kind: null (none), the
// identifier as a string, or an object whose only key is the identifier with
// a null value. Whitespace may surround the value; nothing else may follow.
// The error is the reader's text, ending with the line and column.
Result<std::optional<FlightSim>, std::string> parse_optional_flight_sim_json(std::string_view text);

}  // namespace cirrolux::app
