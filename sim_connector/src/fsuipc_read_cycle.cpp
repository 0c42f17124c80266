#include "cirrolux/sim_connector/fsuipc_connector.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace cirrolux::sim_connector {

using sim_data::SimSlot;
using sim_data::SimValue;

namespace {

// One destination: FSUIPC delivers little-endian, whatever the host.
template <class T>
struct Dest {
  std::array<std::byte, sizeof(T)> bytes{};
  T get() const {
    auto b = bytes;
    if constexpr (std::endian::native == std::endian::big) std::reverse(b.begin(), b.end());
    T v;
    std::memcpy(&v, b.data(), sizeof(T));
    return v;
  }
};

constexpr float kSlipScale = 127.0f;
constexpr float kDegreesPerTurn = 360.0f;
constexpr float kTurnPerUnit = 2.3283064365386963e-10f;  // 2^-32
constexpr float kKnotsPerUnit = 0.0078125f;              // 2^-7
constexpr double kHalfTurn = 180.0;
constexpr double kPi = 3.141592653589793;
constexpr double kMinusTurn = -360.0;
constexpr double kMagvarPerUnit = 1.52587890625e-05;  // 2^-16

}  // namespace

Status<FsuipcError> read_fsuipc_cycle(sim_data::SimData& sd, ReadBatch batch, const CancellationToken& guard) {
  Dest<std::int32_t> pitch;           // 0x0578
  Dest<std::int32_t> bank;            // 0x057C
  Dest<double> heading_rad;           // 0x6038
  Dest<std::int16_t> magvar;          // 0x02A0
  Dest<double> pressure_alt;          // 0x34B0
  Dest<std::int32_t> airspeed;        // 0x02BC
  Dest<double> mach;                  // 0x35A0
  Dest<float> lateral;                // 0x2AAC
  Dest<float> vertical;               // 0x2AB0
  Dest<std::uint8_t> lateral_flags;   // 0x0C4A
  Dest<std::uint8_t> vertical_flags;  // 0x0C4C
  Dest<std::uint32_t> battery;        // 0x281C
  Dest<std::int8_t> slip;             // 0x036E

  // Queued in this order; the first refusal ends the cycle.
  Status<FsuipcError> queued = Ok{};
  auto q = [&](std::uint16_t offset, auto& d) {
    if (queued) queued = batch.queue_read(offset, d.bytes);
  };
  q(0x0578, pitch);
  q(0x057C, bank);
  q(0x6038, heading_rad);
  q(0x02A0, magvar);
  q(0x34B0, pressure_alt);
  q(0x02BC, airspeed);
  q(0x35A0, mach);
  q(0x2AAC, lateral);
  q(0x2AB0, vertical);
  q(0x0C4A, lateral_flags);
  q(0x0C4C, vertical_flags);
  q(0x281C, battery);
  q(0x036E, slip);
  if (!queued) return queued;
  if (auto r = std::move(batch).process(); !r) return r;

  // Each write is one locked step tested against the token; a stopped
  // connector writes nothing further.
  auto write = sd.guarded(guard);
  auto set = [&](SimSlot slot, float value, std::uint8_t flags = 0) {
    return write.set(slot, SimValue{.value = value, .flags = flags, .valid = true});
  };

  // Single precision, each operation rounded before the next.
  float slip_v = static_cast<float>(slip.get()) / kSlipScale;
  if (!set(SimSlot::Slip, slip_v)) return Ok{};

  float pitch_v = static_cast<float>(pitch.get()) * kDegreesPerTurn;
  pitch_v = pitch_v * -kTurnPerUnit;
  if (!set(SimSlot::Pitch, pitch_v)) return Ok{};

  float bank_v = static_cast<float>(bank.get()) * kDegreesPerTurn;
  bank_v = bank_v * kTurnPerUnit;
  if (!set(SimSlot::Bank, bank_v)) return Ok{};

  // Degrees of the radians minus the magnetic variation; not wrapped.
  double r = heading_rad.get() * kHalfTurn;
  r = r / kPi;
  double m = static_cast<double>(magvar.get()) * kMinusTurn;
  m = m * kMagvarPerUnit;
  auto heading_v = static_cast<float>(m + r);
  if (!write.update(SimSlot::Heading, [&](SimValue& v) {
        v.value = heading_v;
        v.flags = 0;
      }))
    return Ok{};

  if (!set(SimSlot::IndicatedAirspeed, static_cast<float>(airspeed.get()) * kKnotsPerUnit)) return Ok{};
  if (!set(SimSlot::PressureAltitude, static_cast<float>(pressure_alt.get()))) return Ok{};
  if (!set(SimSlot::LateralDeviation, lateral.get() / sim_data::DEVIATION_SCALE, lateral_flags.get())) return Ok{};
  if (!set(SimSlot::VerticalDeviation, vertical.get() / sim_data::DEVIATION_SCALE, vertical_flags.get())) return Ok{};
  if (!set(SimSlot::Mach, static_cast<float>(mach.get()))) return Ok{};

  // While ProSim is connected it owns the heading's validity and the battery.
  if (!sd.prosim_connected()) {
    if (!write.update(SimSlot::Heading, [](SimValue& v) { v.valid = true; })) return Ok{};
    set(SimSlot::Battery, static_cast<float>(battery.get()));
  }
  return Ok{};
}

}  // namespace cirrolux::sim_connector
