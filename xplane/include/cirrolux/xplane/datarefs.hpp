#pragma once
// The datarefs the client follows.
#include <array>
#include <string_view>

namespace cirrolux::xplane::dataref {

// Looked up first; a failed lookup of any name ends the whole lookup phase and discards what was
// found.
inline constexpr std::string_view kIndicatedAirspeed = "sim/flightmodel/position/indicated_airspeed";
inline constexpr std::string_view kTheta = "sim/flightmodel/position/theta";
inline constexpr std::string_view kPhi = "sim/flightmodel/position/phi";
inline constexpr std::string_view kMagneticVariation = "sim/flightmodel/position/magnetic_variation";
inline constexpr std::string_view kNav1HdefDot = "sim/cockpit/radios/nav1_hdef_dot";
inline constexpr std::string_view kNav1VdefDot = "sim/cockpit/radios/nav1_vdef_dot";
inline constexpr std::string_view kNav1Cdi = "sim/cockpit/radios/nav1_CDI";
inline constexpr std::string_view kBatteryOn = "sim/cockpit/electrical/battery_on";
// Psi plus kMagneticVariation gives the heading; a session keeps the latest of each, because an
// update carries only the values that changed.
inline constexpr std::string_view kPsi = "sim/flightmodel/position/psi";
inline constexpr std::string_view kPressureAltitude = "sim/flightmodel2/position/pressure_altitude";
inline constexpr std::string_view kSlipDeg = "sim/cockpit2/gauges/indicators/slip_deg";
inline constexpr std::string_view kMachPilot = "sim/cockpit2/gauges/indicators/mach_pilot";
inline constexpr std::string_view kNavType = "sim/cockpit2/radios/indicators/nav_type";

// The order of the lookups.
inline constexpr std::array<std::string_view, 13> kLookupOrder{
    kIndicatedAirspeed, kTheta,     kPhi, kMagneticVariation, kNav1HdefDot, kNav1VdefDot,
    kNav1Cdi,           kBatteryOn, kPsi, kPressureAltitude,  kSlipDeg,     kMachPilot,
    kNavType,
};

}  // namespace cirrolux::xplane::dataref
