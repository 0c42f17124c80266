/*
 * Turns one websocket update into writes to the shared sim data. collect_update_values keys the
 * update's members by numeric id, and the json_to_* helpers convert JSON numbers to float or int32
 * with range checks. apply_dataref_update looks each known dataref up by name through the IdMap,
 * then scales the value into its SimSlot. Heading needs both psi and magnetic variation, which may
 * arrive in different updates, so their last values are kept in SessionValues between calls. Every
 * write goes through a guard built from the cancellation token, and the first refused write ends
 * the update.
 */
#include "cirrolux/xplane/mapping.hpp"

#include "cirrolux/xplane/datarefs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace cirrolux::xplane {

using sim_data::SimSlot;
using sim_data::SimValue;
using Kind = JsonValue::Kind;

namespace {

// Accepts one optional leading plus, then decimal digits only; an empty key, a lone '+', or any
// other character gives nothing. The overflow test checks that id*10+digit fits before computing
// it: 18446744073709551615 parses, while 18446744073709551616 fails at its last digit (6 exceeds
// the 5 that remains).
std::optional<std::uint64_t> parse_id(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

// Round to nearest, ties to even, beyond the float range to an infinity of
// its sign. The cast alone would be undefined out of range.
float double_to_f32(double d) {
  // FLT_MAX plus half a unit in its last place: from here on the nearest
  // (ties to even) is the infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // From kOverflow upward the result is infinity, and below it the cast rounds to a finite float.
  // NaN fails both tests and goes to the cast.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A linear search in which the first entry with that name decides. If that entry's id has no value
// in this update, the result is null even if another id carries the same name.
const JsonValue* value_by_name(const IdMap& ids, const UpdateValues& values, std::string_view name) {
  for (const auto& [id, n] : ids) {
    if (n != name) continue;
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
  }
  return nullptr;
}

// Degrees through the scale of 2^32 units per full circle and back; the
// device firmware expects the angle rounded exactly this way.
float through_circle_scale(float x, float sign) {
  // Each step is a separate float multiplication, so every intermediate rounding is part of the
  // result; folding or reordering the constants would change it. In the tests, theta 10.0 with
  // sign -1 gives pitch 10.0, and phi 10.0 with sign 1 gives bank -10.0.
  float units = x * -11930465.0f;
  float scaled = units * 360.0f;
  return scaled * (sign * 0x1p-32f);
}

// Limits a deviation to [-2.51, 2.51]; for example, 3.7 becomes 2.51, as the test expects for the
// vertical deviation.
float clamp_deviation(float x) {
  constexpr float kLimit = 2.51f;
  return std::min(kLimit, std::max(-kLimit, x));
}

}  // namespace

// Takes the object by value and moves each member's value out. Keys that are not ids are dropped.
// If two keys name one id, for example "7" and "+7", the later member wins through
// insert_or_assign.
UpdateValues collect_update_values(JsonObject data) {
  UpdateValues out;
  out.reserve(data.size());
  for (auto& m : data) {
    auto id = parse_id(m.key);
    if (!id) continue;
    out.insert_or_assign(*id, std::move(m.value));
  }
  return out;
}

// Integers convert with float rounding, so large ones lose precision. Doubles go through
// double_to_f32, so a value beyond the float range becomes an infinity. Strings, booleans, null,
// arrays and objects give nothing.
std::optional<float> json_to_f32(const JsonValue& v) {
  switch (v.kind) {
    case Kind::Unsigned:
      return static_cast<float>(v.unsigned_number);
    case Kind::Signed:
      return static_cast<float>(v.signed_number);
    case Kind::Float:
      return double_to_f32(v.float_number);
    default:
      return std::nullopt;
  }
}

// Only the integer kinds within the int32 range convert: a float such as 1.0 is refused, and so is
// 2147483648.
std::optional<std::int32_t> json_to_i32(const JsonValue& v) {
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (v.kind == Kind::Unsigned && v.unsigned_number <= static_cast<std::uint64_t>(kMax))
    return static_cast<std::int32_t>(v.unsigned_number);
  if (v.kind == Kind::Signed && v.signed_number >= kMin && v.signed_number <= kMax)
    return static_cast<std::int32_t>(v.signed_number);
  return std::nullopt;
}

// All or nothing: one element that json_to_i32 refuses fails the whole list, while an empty array
// gives an empty list.
std::optional<std::vector<std::int32_t>> json_to_i32_list(const JsonValue& v) {
  if (v.kind != Kind::Array) return std::nullopt;
  std::vector<std::int32_t> out;
  out.reserve(v.array.size());
  for (const auto& e : v.array) {
    auto i = json_to_i32(e);
    if (!i) return std::nullopt;
    out.push_back(*i);
  }
  return out;
}

std::optional<float> dataref_f32_by_name(const IdMap& ids, const UpdateValues& values, std::string_view name) {
  const JsonValue* v = value_by_name(ids, values, name);
  return v ? json_to_f32(*v) : std::nullopt;
}

std::optional<std::int32_t> dataref_i32_by_name(const IdMap& ids, const UpdateValues& values, std::string_view name) {
  const JsonValue* v = value_by_name(ids, values, name);
  return v ? json_to_i32(*v) : std::nullopt;
}

// Datarefs absent from this update leave their slots as they are. It returns false at the first
// write the guard refuses, and later slots of the same update are then not written.
bool apply_dataref_update(sim_data::SimData& sim, const IdMap& ids, const UpdateValues& values, SessionValues& session,
                          const CancellationToken& guard) {
  namespace d = dataref;
  auto f32 = [&](std::string_view name) { return dataref_f32_by_name(ids, values, name); };
  auto i32 = [&](std::string_view name) { return dataref_i32_by_name(ids, values, name); };
  auto write = sim.guarded(guard);
  // A whole slot: value, no flags, valid.
  auto put = [&](SimSlot slot, float value) {
    return write.update(slot, [value](SimValue& s) {
      s.value = value;
      s.flags = 0;
      s.valid = true;
    });
  };
  // Leaves the slot's flags untouched, because the CDI and nav type values set those separately.
  auto put_deviation = [&](SimSlot slot, float x) {
    return write.update(slot, [v = clamp_deviation(x)](SimValue& s) {
      s.value = v;
      s.valid = true;
    });
  };
  // Writes only the flags, and leaves the slot's value and valid as they are.
  auto put_flags = [&](SimSlot slot, std::uint8_t flags) {
    return write.update(slot, [flags](SimValue& s) { s.flags = flags; });
  };

  if (auto x = f32(d::kTheta); x && !put(SimSlot::Pitch, through_circle_scale(*x, -1.0f))) return false;
  // Divides by 3.28084, so the test's 1000.0 becomes 304.79998779296875 as a float.
  if (auto x = f32(d::kPressureAltitude); x && !put(SimSlot::PressureAltitude, *x / 3.28084f)) return false;
  if (auto x = f32(d::kPhi); x && !put(SimSlot::Bank, through_circle_scale(*x, 1.0f))) return false;

  auto magvar = f32(d::kMagneticVariation);
  auto psi = f32(d::kPsi);
  if (magvar) session.magnetic_variation = magvar;
  if (psi) session.psi = psi;
  // Written only when this update carried at least one of the two and both are known by now. Psi
  // 92.25 with variation -2.5 gives 89.75, and a later psi of 100.0 alone gives 97.5 with the
  // remembered variation.
  if ((magvar || psi) && session.psi && session.magnetic_variation &&
      !put(SimSlot::Heading, *session.psi + *session.magnetic_variation))
    return false;

  // Divided by -10, so the test's 2.5 becomes -0.25.
  if (auto x = f32(d::kSlipDeg); x && !put(SimSlot::Slip, *x / -10.0f)) return false;
  if (auto x = f32(d::kMachPilot); x && !put(SimSlot::Mach, *x)) return false;
  // The cast through uint32 to uint8 keeps the low eight bits as the vertical deviation flags: 257
  // gives 1. The flags are written before the deviation value, which keeps them.
  if (auto x = i32(d::kNav1Cdi);
      x && !put_flags(SimSlot::VerticalDeviation, static_cast<std::uint8_t>(static_cast<std::uint32_t>(*x))))
    return false;
  if (auto x = f32(d::kNav1VdefDot); x && !put_deviation(SimSlot::VerticalDeviation, *x)) return false;
  // Only the first element matters: bit 3 of its low byte becomes flag value 2 on the lateral
  // deviation, and the other bits are dropped. For example, 8 gives (8>>2)&2 = 2, and 4 gives 0.
  // An empty list or one holding a non-integer writes nothing.
  if (const JsonValue* v = value_by_name(ids, values, d::kNavType)) {
    auto list = json_to_i32_list(*v);
    if (list && !list->empty()) {
      auto low = static_cast<std::uint8_t>(static_cast<std::uint32_t>(list->front()));
      if (!put_flags(SimSlot::LateralDeviation, static_cast<std::uint8_t>((low >> 2) & 2))) return false;
    }
  }
  if (auto x = f32(d::kNav1HdefDot); x && !put_deviation(SimSlot::LateralDeviation, *x)) return false;
  // The integer state is written as a float, so 1 becomes 1.0.
  if (auto x = i32(d::kBatteryOn); x && !put(SimSlot::Battery, static_cast<float>(*x))) return false;
  if (auto x = f32(d::kIndicatedAirspeed); x && !put(SimSlot::IndicatedAirspeed, *x)) return false;
  return true;
}

}  // namespace cirrolux::xplane
