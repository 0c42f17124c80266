#include "cirrolux/device/sim_data.hpp"

#include "cirrolux/device/frame.hpp"

namespace cirrolux::device {

namespace {
// Slot of each record; from record 9 on the order differs from the slots.
constexpr std::array<SimSlot, kRecordCount> kRecordSlots = {
    SimSlot::Heading,           SimSlot::IndicatedAltitude, SimSlot::IndicatedAirspeed, SimSlot::Pitch,
    SimSlot::Bank,              SimSlot::Mach,              SimSlot::Slip,              SimSlot::LateralDeviation,
    SimSlot::VerticalDeviation, SimSlot::BaroSetting,       SimSlot::Battery,           SimSlot::Reserved11,
    SimSlot::Reserved12,        SimSlot::Reserved13,
};
}  // namespace

void SimData::snapshot(SimRecord* records) const {
  std::lock_guard g(m_);
  for (std::size_t i = 0; i < kRecordCount; ++i) records[i] = SimRecord::from(slots_[idx(kRecordSlots[i])]);
}

}  // namespace cirrolux::device
