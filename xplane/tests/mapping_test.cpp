/*
 * Tests that mapping turns dataref update messages into SimData slots: each update is parsed with
 * read_websocket_message, reduced to id-keyed values by collect_update_values, and written by
 * apply_dataref_update through the IdMap, a per-session SessionValues and a CancellationToken. The
 * fixture keeps one SimData and session across the calls of a test, so later updates see what
 * earlier ones left behind. Tests compare slots before and after an update to prove exactly which
 * slot changed, or that none did.
 */
#include "cirrolux/xplane/mapping.hpp"
#include "cirrolux/xplane/datarefs.hpp"
#include "cirrolux/xplane/messages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

namespace cirrolux::xplane {
namespace {

using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;

// Each followed dataref gets the id 100 + its place in the lookup order.
IdMap all_ids() {
  // Ids follow the same 100 + index rule as the fake's default lookup, so the third name in the
  // order maps to 102.
  IdMap ids;
  for (std::size_t i = 0; i < dataref::kLookupOrder.size(); ++i)
    ids.emplace(100 + i, std::string(dataref::kLookupOrder[i]));
  return ids;
}

// Unknown names give "?", which is not a numeric key, so the update carries nothing for them.
std::string key_of(std::string_view name) {
  for (std::size_t i = 0; i < dataref::kLookupOrder.size(); ++i)
    if (dataref::kLookupOrder[i] == name) return std::to_string(100 + i);
  return "?";
}

class Mapping : public ::testing::Test {
 protected:
  // Applies one update whose data is `members` (JSON object body, keys by name
  // through key_of) and returns whether it was applied.
  void apply(const std::string& data) {
    auto msg = read_websocket_message(R"({"type":"dataref_update_values","data":{)" + data + "}}");
    ASSERT_TRUE(msg) << msg.error().text;
    auto values = collect_update_values(std::move(std::get<WebSocketUpdate>(*msg).data));
    apply_dataref_update(sim, ids, values, session, token);
  }
  static std::string kv(std::string_view name, const std::string& json) { return "\"" + key_of(name) + "\":" + json; }
  // Snapshot of every slot, so a test can assert that an update left all other slots untouched.
  std::array<SimValue, sim_data::kSlotCount> slots() const {
    std::array<SimValue, sim_data::kSlotCount> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = sim.get(static_cast<SimSlot>(i));
    return out;
  }

  SimData sim;
  IdMap ids = all_ids();
  SessionValues session;
  CancellationToken token;
};

TEST_F(Mapping, OnlyTheCarriedSlotChanges) {
  auto before = slots();
  apply(kv(dataref::kTheta, "5.0"));
  auto after = slots();
  // Index 3 is the slot that theta feeds; restoring it from before makes any other change fail the
  // whole-array comparison.
  EXPECT_EQ(after[3], (SimValue{.value = 5.0f, .valid = true}));
  after[3] = before[3];
  EXPECT_EQ(after, before);
}

TEST_F(Mapping, Conversions) {
  namespace d = dataref;
  struct Case {
    std::string_view name;
    std::string json;
    SimSlot slot;
    float value;
  };
  // Phi is negated into bank; slip 2.5 becomes -0.25, so it is scaled by -0.1; pressure altitude
  // 1000 becomes 1000 × 0.3048 rounded to float; overflowing airspeeds become ±infinity; vertical
  // and lateral deviations clamp to ±2.51, even from 1e39.
  const Case cases[] = {
      {d::kTheta, "10.0", SimSlot::Pitch, 10.0f},
      {d::kTheta, "-45.5", SimSlot::Pitch, -45.5f},
      {d::kPhi, "10.0", SimSlot::Bank, -10.0f},
      {d::kPhi, "-30", SimSlot::Bank, 30.0f},
      {d::kSlipDeg, "2.5", SimSlot::Slip, -0.25f},
      {d::kPressureAltitude, "1000.0", SimSlot::PressureAltitude, 304.79998779296875f},
      {d::kMachPilot, "0.785", SimSlot::Mach, 0.785f},
      {d::kIndicatedAirspeed, "120", SimSlot::IndicatedAirspeed, 120.0f},
      {d::kIndicatedAirspeed, "1e39", SimSlot::IndicatedAirspeed, std::numeric_limits<float>::infinity()},
      {d::kIndicatedAirspeed, "-1e39", SimSlot::IndicatedAirspeed, -std::numeric_limits<float>::infinity()},
      {d::kIndicatedAirspeed, "18446744073709551615", SimSlot::IndicatedAirspeed, 18446744073709551616.0f},
      {d::kBatteryOn, "1", SimSlot::Battery, 1.0f},
      {d::kBatteryOn, "0", SimSlot::Battery, 0.0f},
      {d::kNav1VdefDot, "3.7", SimSlot::VerticalDeviation, 2.51f},
      {d::kNav1VdefDot, "-9.0", SimSlot::VerticalDeviation, -2.51f},
      {d::kNav1VdefDot, "1e39", SimSlot::VerticalDeviation, 2.51f},
      {d::kNav1VdefDot, "1.25", SimSlot::VerticalDeviation, 1.25f},
      {d::kNav1HdefDot, "-3", SimSlot::LateralDeviation, -2.51f},
  };
  for (const auto& c : cases) {
    // A fresh SimData and SessionValues per case keep one case's writes from showing in the next.
    SimData fresh;
    SessionValues s;
    auto msg = read_websocket_message(R"({"type":"dataref_update_values","data":{)" + kv(c.name, c.json) + "}}");
    ASSERT_TRUE(msg);
    auto values = collect_update_values(std::move(std::get<WebSocketUpdate>(*msg).data));
    apply_dataref_update(fresh, ids, values, s, token);
    auto v = fresh.get(c.slot);
    EXPECT_EQ(v.value, c.value) << c.name << " = " << c.json;
    EXPECT_TRUE(v.valid) << c.name;
    EXPECT_EQ(v.flags, 0) << c.name;
  }
  // Pins the exact float that the clamp cases above compare against, so a change in the clamp
  // constant is caught here too.
  EXPECT_EQ(static_cast<double>(2.51f), 2.509999990463257);
}

TEST_F(Mapping, ValuesThatDoNotConvertWriteNothing) {
  namespace d = dataref;
  // Battery and CDI accept only integers that fit in 32 signed bits, so 1.0 and ±2^31 out of range
  // are rejected; nav type needs a non-empty array of integers; theta needs a plain number.
  const std::pair<std::string_view, std::string> cases[] = {
      {d::kIndicatedAirspeed, "\"120\""},
      {d::kBatteryOn, "true"},
      {d::kBatteryOn, "1.0"},
      {d::kBatteryOn, "2147483648"},
      {d::kBatteryOn, "-2147483649"},
      {d::kNav1Cdi, "1.0"},
      {d::kTheta, "null"},
      {d::kTheta, "[1]"},
      {d::kTheta, "{}"},
      {d::kNavType, "[8.5]"},
      {d::kNavType, "[\"8\"]"},
      {d::kNavType, "8"},
      {d::kNavType, "[]"},
      {d::kNavType, "[[8]]"},
  };
  for (const auto& [name, json] : cases) {
    auto before = slots();
    apply(kv(name, json));
    EXPECT_EQ(slots(), before) << name << " = " << json;
  }
}

TEST_F(Mapping, DeviationFlagsAndValuesComeFromSeparateDatarefs) {
  namespace d = dataref;
  // CDI carries only flags: 257 gives 1 and -1 gives 255, i.e. its low eight bits, and the value
  // stays unset and invalid until the vdef dataref arrives.
  apply(kv(d::kNav1Cdi, "257"));
  EXPECT_EQ(sim.get(SimSlot::VerticalDeviation), (SimValue{.value = 0.0f, .flags = 1}));
  apply(kv(d::kNav1VdefDot, "-1.5"));
  EXPECT_EQ(sim.get(SimSlot::VerticalDeviation), (SimValue{.value = -1.5f, .flags = 1, .valid = true}));
  apply(kv(d::kNav1Cdi, "-1"));
  EXPECT_EQ(sim.get(SimSlot::VerticalDeviation), (SimValue{.value = -1.5f, .flags = 255, .valid = true}));

  // Each pair pins the lateral flags a nav type array gives; [264] matches [8], and [10, 0] gives
  // the same as [8].
  const std::pair<std::string, std::uint8_t> nav_types[] = {{"[8]", 2},     {"[1]", 0},  {"[8]", 2},  {"[4]", 0},
                                                            {"[10, 0]", 2}, {"[-8]", 2}, {"[264]", 2}};
  for (const auto& [json, flags] : nav_types) {
    apply(kv(d::kNavType, json));
    EXPECT_EQ(sim.get(SimSlot::LateralDeviation).flags, flags) << json;
    EXPECT_FALSE(sim.get(SimSlot::LateralDeviation).valid);
  }
  apply(kv(d::kNavType, "[]"));  // leaves the flags
  EXPECT_EQ(sim.get(SimSlot::LateralDeviation).flags, 2);
  // Both datarefs in one update: the value becomes valid and nav type 0 clears the flags.
  apply(kv(d::kNav1HdefDot, "0.5") + "," + kv(d::kNavType, "[0]"));
  EXPECT_EQ(sim.get(SimSlot::LateralDeviation), (SimValue{.value = 0.5f, .valid = true}));
}

TEST_F(Mapping, HeadingFromTheLatestPsiAndVariationOfTheSession) {
  namespace d = dataref;
  apply(kv(d::kPsi, "90.0"));
  EXPECT_FALSE(sim.get(SimSlot::Heading).valid);  // no variation known yet
  apply(kv(d::kMagneticVariation, "-3.5"));
  // Heading is psi plus the session's variation: 90 + (-3.5) = 86.5, then 100 - 3.5 = 96.5, and
  // 10.25 + 2 = 12.25 when both arrive together.
  EXPECT_EQ(sim.get(SimSlot::Heading), (SimValue{.value = 86.5f, .valid = true}));
  apply(kv(d::kPsi, "100.0"));
  EXPECT_EQ(sim.get(SimSlot::Heading).value, 96.5f);
  apply(kv(d::kPsi, "10.25") + "," + kv(d::kMagneticVariation, "2"));
  EXPECT_EQ(sim.get(SimSlot::Heading).value, 12.25f);
  apply(kv(d::kPsi, "\"x\""));  // a value that does not convert keeps the last one
  EXPECT_EQ(sim.get(SimSlot::Heading).value, 12.25f);

  // A new session knows nothing yet.
  session = {};
  apply(kv(d::kMagneticVariation, "1"));
  // Variation alone in the new session has no psi to combine with, so heading keeps the value from
  // before.
  EXPECT_EQ(sim.get(SimSlot::Heading).value, 12.25f);
}

TEST_F(Mapping, Keys) {
  ids.emplace(7, std::string(dataref::kTheta));
  ids.erase(101);  // theta now has only the id 7
  // Only the plain decimal "7" names theta; a sign, letters, an empty key, a value past 2^64 - 1
  // and the unmapped id 999 are all dropped.
  apply(R"("+7":1.0,"abc":2.0,"-7":3.0,"":4.0,"18446744073709551616":5.0,"999":6.0)");
  EXPECT_EQ(sim.get(SimSlot::Pitch).value, 1.0f);

  auto msg =
      read_websocket_message(R"({"type":"dataref_update_values","data":{"7":1,"7":2,"18446744073709551615":3,"x":4}})");
  auto values = collect_update_values(std::move(std::get<WebSocketUpdate>(*msg).data));
  // With a duplicate key the last value wins, and the largest 64-bit id still parses while "x" is
  // dropped.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values.at(7).unsigned_number, 2u);
  EXPECT_EQ(values.at(18446744073709551615u).unsigned_number, 3u);
}

TEST_F(Mapping, NothingIsWrittenOnceTheGuardIsCancelled) {
  // With the token cancelled apply_dataref_update writes no slot, even for ids that map.
  token.cancel();
  auto before = slots();
  apply(kv(dataref::kTheta, "5") + "," + kv(dataref::kIndicatedAirspeed, "100"));
  EXPECT_EQ(slots(), before);
}

TEST(AngleScale, StaysWithinOneUnitInTheLastPlace) {
  IdMap ids = all_ids();
  CancellationToken token;
  // Steps of 0.37 degrees across the full range; pitch must stay within about one unit in the last
  // place of the input, and bank must be its exact negation.
  for (float x = -180.0f; x <= 180.0f; x += 0.37f) {
    SimData sim;
    SessionValues s;
    UpdateValues values;
    values.emplace(101, JsonValue::of_float(x));  // theta
    values.emplace(102, JsonValue::of_float(x));  // phi
    apply_dataref_update(sim, ids, values, s, token);
    float pitch = sim.get(SimSlot::Pitch).value;
    float bank = sim.get(SimSlot::Bank).value;
    EXPECT_LE(std::fabs(pitch - x), std::fabs(std::nextafter(x, INFINITY) - x) * 1.01f) << x;
    EXPECT_EQ(bank, -pitch) << x;
  }
}

}  // namespace
}  // namespace cirrolux::xplane
