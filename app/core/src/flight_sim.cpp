/*
 * Maps each FlightSim to its stable id, display name and debug name through one table indexed by
 * the enum value. It also reads an optional simulator back from JSON. The reader is a strict SAX
 * reader run through json::read, which reports the reader's refusal together with its position. An
 * id written by flight_sim_json reads back as the same simulator through
 * parse_optional_flight_sim_json.
 */
#include "cirrolux/app/flight_sim.hpp"

#include "cirrolux/common/strict_json.hpp"

#include <fmt/format.h>

namespace cirrolux::app {

namespace {

struct Texts {
  std::string_view id;
  std::string_view display;
  std::string_view debug;
};

// Row order must follow the enum's underlying values, because texts() indexes this table directly
// and does no search.
constexpr Texts kTexts[] = {
    {"msfs-simconnect", "MSFS 20/24 (Simconnect)", "MsfsSimconnect"},
    {"p3d-simconnect", "P3D V4/V5 (Simconnect)", "P3dSimconnect"},
    {"xplane-native", "X-Plane 12 (native)", "XplaneNative"},
    {"fsuipc", "FSUIPC", "Fsuipc"},
};

const Texts& texts(FlightSim s) { return kTexts[static_cast<std::size_t>(s)]; }

std::string unknown_variant(std::string_view text) {
  return fmt::format(
      "unknown variant `{}`, expected one of `msfs-simconnect`, `p3d-simconnect`, `xplane-native`, `fsuipc`", text);
}

// null, "id" or {"id": null}.
class OptionalSimReader final : public json::StrictSax {
 public:
  std::optional<FlightSim> result;

  // At the top level, null leaves result empty and a string must be a known id. Inside the {"id":
  // ...} form, only null is accepted as the unit-variant payload, so {"fsuipc": 1} is refused with
  // "expected unit variant".
  bool on_scalar(const json::Scalar& v) override {
    if (state_ == State::Value) {
      if (v.kind == json::Scalar::Kind::Null) {
        state_ = State::Done;
        return true;
      }
      if (v.kind != json::Scalar::Kind::String)
        return refuse(fmt::format("invalid type: {}, expected variant identifier", v.description()));
      result = simulator_kind_from_id(v.text);
      if (!result) return refuse(unknown_variant(v.text));
      state_ = State::Done;
      return true;
    }
    if (state_ == State::VariantValue) {
      if (v.kind != json::Scalar::Kind::Null)
        return refuse(fmt::format("invalid type: {}, expected unit variant", v.description()));
      state_ = State::VariantEnd;
      return true;
    }
    // The object form allows one key with a null value, so a scalar in any other state is refused.
    return refuse("unexpected value");
  }
  bool on_start_object() override {
    if (state_ == State::Value) {
      state_ = State::VariantKey;
      return true;
    }
    return refuse(state_ == State::VariantValue ? "invalid type: map, expected unit variant" : "unexpected value");
  }
  bool on_key(std::string_view key) override {
    // A second key is refused here: after the first key's null, the state is VariantEnd, not
    // VariantKey.
    if (state_ != State::VariantKey) return refuse("expected value");
    // The key itself names the simulator; any refusal that follows makes the whole parse fail.
    result = simulator_kind_from_id(key);
    if (!result) return refuse(unknown_variant(key));
    state_ = State::VariantValue;
    return true;
  }
  // An object may close only after its key's null, so {} ends in VariantKey and is refused.
  bool on_end_object() override {
    if (state_ == State::VariantEnd) {
      state_ = State::Done;
      return true;
    }
    return refuse("expected value");
  }
  bool on_start_array() override {
    if (state_ == State::Value) return refuse("invalid type: sequence, expected variant identifier");
    return refuse(state_ == State::VariantValue ? "invalid type: sequence, expected unit variant" : "unexpected value");
  }
  bool on_end_array() override { return refuse("unexpected end of array"); }

 private:
  // A bare null or id takes Value to Done; the object form takes Value to VariantKey,
  // VariantValue, VariantEnd and then Done.
  enum class State { Value, VariantKey, VariantValue, VariantEnd, Done } state_ = State::Value;
};

}  // namespace

std::string_view flight_sim_id(FlightSim sim) { return texts(sim).id; }
std::string_view flight_sim_display(FlightSim sim) { return texts(sim).display; }
std::string_view flight_sim_debug(FlightSim sim) { return texts(sim).debug; }

// Follows an option's debug form: Some(Fsuipc) or None.
std::string flight_sim_debug(std::optional<FlightSim> sim) {
  if (!sim) return "None";
  return fmt::format("Some({})", flight_sim_debug(*sim));
}

// Scans kFlightSims in order and compares ids exactly, so "FSUIPC" gives nullopt.
std::optional<FlightSim> simulator_kind_from_id(std::string_view id) {
  for (FlightSim s : kFlightSims)
    if (texts(s).id == id) return s;
  return std::nullopt;
}

// The ids in kTexts hold no characters that JSON must escape, so each is only quoted.
std::string flight_sim_json(FlightSim sim) { return fmt::format("\"{}\"", flight_sim_id(sim)); }

Result<std::optional<FlightSim>, std::string> parse_optional_flight_sim_json(std::string_view text) {
  OptionalSimReader reader;
  auto st = json::read(text, reader);
  if (!st) return Err{std::move(st).error()};
  // A bare null gives an empty optional, not an error.
  return reader.result;
}

}  // namespace cirrolux::app
