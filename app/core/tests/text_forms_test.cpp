/*
 * Tests for the text forms of FlightSim, StartupSim and Settings: ids, display names, debug forms,
 * the JSON writer and reader, and the readers for the checkbox and startup-sim settings. Each test
 * is table driven, with acceptance and rejection cases side by side.
 */
#include "cirrolux/app/flight_sim.hpp"
#include "cirrolux/app/settings.hpp"

#include <gtest/gtest.h>

namespace cirrolux::app {
namespace {

// For each kind, the id, display, debug and JSON forms must agree, and looking up the id must give
// the kind back.
TEST(FlightSimTexts, EveryKindHasItsFourForms) {
  struct Row {
    FlightSim sim;
    const char* id;
    const char* display;
    const char* debug;
  };
  const Row rows[] = {
      {FlightSim::MsfsSimconnect, "msfs-simconnect", "MSFS 20/24 (Simconnect)", "MsfsSimconnect"},
      {FlightSim::P3dSimconnect, "p3d-simconnect", "P3D V4/V5 (Simconnect)", "P3dSimconnect"},
      {FlightSim::XplaneNative, "xplane-native", "X-Plane 12 (native)", "XplaneNative"},
      {FlightSim::Fsuipc, "fsuipc", "FSUIPC", "Fsuipc"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(flight_sim_id(r.sim), r.id);
    EXPECT_EQ(flight_sim_display(r.sim), r.display);
    EXPECT_EQ(flight_sim_debug(r.sim), r.debug);
    // An optional kind's debug form wraps the plain one, for example Some(Fsuipc); an empty
    // optional gives None.
    EXPECT_EQ(flight_sim_debug(std::optional(r.sim)), std::string("Some(") + r.debug + ")");
    // The JSON form is the id in double quotes, for example "fsuipc" with its quotes.
    EXPECT_EQ(flight_sim_json(r.sim), std::string("\"") + r.id + "\"");
    EXPECT_EQ(simulator_kind_from_id(r.id), r.sim);
  }
  EXPECT_EQ(flight_sim_debug(std::optional<FlightSim>()), "None");
}

// Lookup is exact: a change of case, surrounding spaces, the empty string, or startup words such
// as none and last all find nothing.
TEST(FlightSimTexts, LookupIsExact) {
  for (const char* t : {"none", "FSUIPC", "Xplane-native", "", "fsuipc ", " fsuipc", "last"})
    EXPECT_EQ(simulator_kind_from_id(t), std::nullopt) << t;
}

TEST(FlightSimJson, ReaderTable) {
  struct Row {
    std::string text;
    std::optional<FlightSim> sim;
    std::string error;  // prefix of the error; empty when accepted
  };
  // Rows accepted: surrounding whitespace, null as no kind, and an object holding one known key
  // with a null value. Rows rejected: wrong case, other JSON types, trailing values, truncation, a
  // leading byte-order mark, non-null object values, and objects with zero or two keys.
  const Row rows[] = {
      {"\"xplane-native\"", FlightSim::XplaneNative, ""},
      {"\"fsuipc\"\n", FlightSim::Fsuipc, ""},
      {" \t\r\n\"msfs-simconnect\" ", FlightSim::MsfsSimconnect, ""},
      {"null", std::nullopt, ""},
      {"  null\n", std::nullopt, ""},
      {"{\"p3d-simconnect\": null}", FlightSim::P3dSimconnect, ""},
      {"\"XPLANE-NATIVE\"", std::nullopt,
       "unknown variant `XPLANE-NATIVE`, expected one of `msfs-simconnect`, `p3d-simconnect`, `xplane-native`, "
       "`fsuipc` at line 1 column 15"},
      {"5", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected variant identifier"},
      {"[\"fsuipc\"]", std::nullopt, "invalid type: sequence, expected variant identifier"},
      {"\"fsuipc\" \"fsuipc\"", std::nullopt, "parse error at line 1, column"},
      {"", std::nullopt, "parse error at line 1, column 1"},
      {"\"fsui", std::nullopt, "parse error"},
      {"\xEF\xBB\xBF\"fsuipc\"", std::nullopt, "byte-order mark"},
      {"{\"fsuipc\": 1}", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {"{\"fsuipc\": null, \"xplane-native\": null}", std::nullopt, "expected value"},
      {"{}", std::nullopt, "expected value"},
      {"{\"bogus\": null}", std::nullopt, "unknown variant `bogus`"},
  };
  for (const auto& r : rows) {
    auto got = parse_optional_flight_sim_json(r.text);
    if (r.error.empty()) {
      ASSERT_TRUE(got.ok()) << r.text << ": " << got.error();
      EXPECT_EQ(*got, r.sim) << r.text;
    } else {
      ASSERT_FALSE(got.ok()) << r.text;
      EXPECT_EQ(got.error().rfind(r.error, 0), 0u) << r.text << " gave: " << got.error();
    }
  }
}

// StartupSim has three cases with different words per form: the none case is "disabled" as a word,
// "Disabled" for display and None in debug.
TEST(StartupSimTexts, WordsDebugAndDisplay) {
  EXPECT_EQ(startup_sim_word(StartupSim::none()), "disabled");
  EXPECT_EQ(startup_sim_word(StartupSim::last()), "last");
  EXPECT_EQ(startup_sim_word(StartupSim::sim(FlightSim::Fsuipc)), "fsuipc");
  EXPECT_EQ(startup_sim_debug(StartupSim::none()), "None");
  EXPECT_EQ(startup_sim_debug(StartupSim::last()), "Last");
  EXPECT_EQ(startup_sim_debug(StartupSim::sim(FlightSim::XplaneNative)), "Sim(XplaneNative)");
  EXPECT_EQ(startup_sim_display(StartupSim::none()), "Disabled");
  EXPECT_EQ(startup_sim_display(StartupSim::last()), "Last selected");
  EXPECT_EQ(startup_sim_display(StartupSim::sim(FlightSim::XplaneNative)), "X-Plane 12 (native)");
  EXPECT_EQ(StartupSim::sim(FlightSim::Fsuipc), StartupSim::sim(FlightSim::Fsuipc));
  EXPECT_NE(StartupSim::sim(FlightSim::Fsuipc), StartupSim::sim(FlightSim::XplaneNative));
  EXPECT_NE(StartupSim::none(), StartupSim::last());
}

// The defaults are startup on Last, discover on, minimize off; the aggregate order below follows
// the field order in the debug text.
TEST(SettingsTexts, DefaultDebugForm) {
  EXPECT_EQ(settings_debug(Settings{}),
            "Settings { startup_sim: Last, discover_on_startup: true, minimize_window_on_startup: false }");
  Settings s{StartupSim::sim(FlightSim::Fsuipc), false, true};
  EXPECT_EQ(settings_debug(s),
            "Settings { startup_sim: Sim(Fsuipc), discover_on_startup: false, minimize_window_on_startup: true }");
}

TEST(SettingsTexts, CheckboxAndStartupReaders) {
  // The checkbox reader accepts exactly three lower-case true words and three false words.
  // Anything else is an error naming the rejected text.
  for (const char* t : {"1", "on", "true"}) EXPECT_TRUE(*deserialize_checkbox(t)) << t;
  for (const char* t : {"0", "off", "false"}) EXPECT_FALSE(*deserialize_checkbox(t)) << t;
  for (const char* t : {"On", "TRUE", "yes", "", " on"}) {
    auto r = deserialize_checkbox(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error(), std::string("invalid checkbox value: ") + t);
  }
  EXPECT_EQ(*deserialize_startup_sim("last"), StartupSim::last());
  EXPECT_EQ(*deserialize_startup_sim("disabled"), StartupSim::none());
  EXPECT_EQ(*deserialize_startup_sim("p3d-simconnect"), StartupSim::sim(FlightSim::P3dSimconnect));
  // The startup reader takes last, disabled or a kind id; none is rejected even though it is the
  // debug form.
  for (const char* t : {"XPLANE-NATIVE", "none", "Last", ""}) {
    auto r = deserialize_startup_sim(t);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.error(), "unknown sim");
  }
}

}  // namespace
}  // namespace cirrolux::app
