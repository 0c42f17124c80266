/*
 * Checks the form decoding used by the dashboard's POST routes: percent_decode on its own,
 * parse_form splitting a body into name and value pairs as browsers read them,
 * is_form_content_type matching the header, and the two typed decoders. The typed decoders work on
 * the pairs parse_form returns, so values arrive already unescaped and with broken UTF-8 replaced,
 * and the error texts they return are the ones the web handlers send back.
 */
#include "cirrolux/web_ui/form.hpp"

#include <gtest/gtest.h>

using namespace cirrolux;
using namespace cirrolux::web_ui;
using app::FlightSim;
using app::Settings;
using app::StartupSim;

namespace {

// '+' stays literal unless the second argument is true. Any malformed escape, or escaped bytes
// that are not valid UTF-8, makes the whole call fail instead of being repaired.
TEST(Form, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  for (const char* bad : {"%", "%2", "%zz", "a%g1", "%C3", "%FF", "%C0%AF", "%ED%A0%80"})
    EXPECT_FALSE(percent_decode(bad)) << bad;
}

// Unlike percent_decode, parse_form never fails: empty pieces between '&' are skipped, a name
// without '=' gets an empty value, only the first '=' splits, ';' is no separator, and repeated
// names are kept in order.
TEST(Form, BodiesDecodeAsBrowsersReadThem) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view body;
    Pairs pairs;
  };
  // The last case uses an explicit length so the body keeps its trailing NUL; the escaped and the
  // literal NUL both come out as NUL bytes.
  const Case cases[] = {
      {"", {}},
      {"a=b&c=d", {{"a", "b"}, {"c", "d"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"=b", {{"", "b"}}},
      {"=", {{"", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"%2B=%2b%20", {{"+", "+ "}}},
      {"%61=%3D%26", {{"a", "=&"}}},
      // A '%' without two hex digits after it stays as it is.
      {"a=%", {{"a", "%"}}},
      {"a=%2", {{"a", "%2"}}},
      {"a=%zz", {{"a", "%zz"}}},
      {"a=%g1", {{"a", "%g1"}}},
      {"a=%%41", {{"a", "%A"}}},
      {"a=%4%31", {{"a", "%41"}}},
      {"%=%+", {{"%", "% "}}},
      // Bytes that are no UTF-8, escaped or not, become U+FFFD, one for each
      // maximal broken part.
      {"a=%FF", {{"a", "\uFFFD"}}},
      {"a=\xFF", {{"a", "\uFFFD"}}},
      {"a=%C3%28", {{"a", "\uFFFD("}}},
      {"a=%F0%80%80", {{"a", "\uFFFD\uFFFD\uFFFD"}}},
      {"a=%E2%82A", {{"a", "\uFFFDA"}}},
      {"a=%ED%A0%80", {{"a", "\uFFFD\uFFFD\uFFFD"}}},
      {"%C3=%C3%A9\xC3\xA9", {{"\uFFFD", "\u00e9\u00e9"}}},
      // A byte-order mark is kept.
      {"a=%EF%BB%BFx", {{"a", "\uFEFFx"}}},
      {{"a=%00\0", 6}, {{"a", {"\0\0", 2}}}},
  };
  // PrintToString shows the body with its unprintable bytes escaped when a case fails.
  for (const auto& c : cases) EXPECT_EQ(parse_form(c.body), c.pairs) << testing::PrintToString(std::string(c.body));
}

// Matching ignores case and parameters after ';', but the media type must match in full, so an
// extra trailing character fails and so does an empty header.
TEST(Form, ContentTypeMatchesTheMediaTypeOnly) {
  EXPECT_TRUE(is_form_content_type("application/x-www-form-urlencoded"));
  EXPECT_TRUE(is_form_content_type("Application/X-WWW-Form-Urlencoded; charset=UTF-8"));
  EXPECT_FALSE(is_form_content_type("application/json"));
  EXPECT_FALSE(is_form_content_type("multipart/form-data; boundary=x"));
  EXPECT_FALSE(is_form_content_type("application/x-www-form-urlencodedx"));
  EXPECT_FALSE(is_form_content_type(""));
}

// The decoder does not check the sim id itself: any value, even an empty one or markup, passes;
// other fields are ignored; only a missing or repeated `sim` is refused.
TEST(Form, SimulatorForm) {
  struct Case {
    const char* body;
    const char* sim;    // null: refused
    const char* error;  // for a refusal
  };
  const Case cases[] = {
      {"sim=xplane-native", "xplane-native", nullptr},
      {"sim=none", "none", nullptr},
      {"sim=", "", nullptr},
      {"sim=FSUIPC&other=1", "FSUIPC", nullptr},
      {"x=1&&sim=a+b%26c", "a b&c", nullptr},
      {"sim=%3Cb%3E", "<b>", nullptr},
      {"", nullptr, "missing field `sim`"},
      {"other=1", nullptr, "missing field `sim`"},
      {"sim=a&sim=b", nullptr, "duplicate field `sim`"},
      // Taken as it arrives, whatever it holds.
      {"sim=%zz", "%zz", nullptr},
      {"sim=%FF", "\uFFFD", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_simulator_form(c.body);
    // A null sim marks a case that must be refused with the given error.
    if (c.sim) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(r.value().sim, c.sim) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

TEST(Form, SettingsForm) {
  struct Case {
    const char* body;
    std::optional<Settings> settings;
    const char* error;
  };
  const Case cases[] = {
      {"startup_sim=last&discover_on_startup=on&minimize_window_on_startup=on",
       Settings{.startup_sim = StartupSim::last(), .discover_on_startup = true, .minimize_window_on_startup = true},
       nullptr},
      // Unchecked boxes are absent and read as false.
      {"startup_sim=disabled",
       Settings{.startup_sim = StartupSim::none(), .discover_on_startup = false, .minimize_window_on_startup = false},
       nullptr},
      {"startup_sim=fsuipc&discover_on_startup=1",
       Settings{.startup_sim = StartupSim::sim(FlightSim::Fsuipc),
                .discover_on_startup = true,
                .minimize_window_on_startup = false},
       nullptr},
      {"minimize_window_on_startup=true&startup_sim=xplane-native&junk=x",
       Settings{.startup_sim = StartupSim::sim(FlightSim::XplaneNative),
                .discover_on_startup = false,
                .minimize_window_on_startup = true},
       nullptr},
      {"startup_sim=msfs-simconnect&discover_on_startup=off",
       Settings{.startup_sim = StartupSim::sim(FlightSim::MsfsSimconnect),
                .discover_on_startup = false,
                .minimize_window_on_startup = false},
       nullptr},
      {"discover_on_startup=on", std::nullopt, "missing field `startup_sim`"},
      {"startup_sim=bogus", std::nullopt, "unknown sim"},
      {"startup_sim=XPLANE-NATIVE", std::nullopt, "unknown sim"},
      {"startup_sim=last&discover_on_startup=yes", std::nullopt, "invalid checkbox value: yes"},
      {"startup_sim=last&discover_on_startup=On", std::nullopt, "invalid checkbox value: On"},
      {"startup_sim=last&discover_on_startup=%3Cb%3E", std::nullopt, "invalid checkbox value: <b>"},
      {"startup_sim=last&startup_sim=last", std::nullopt, "duplicate field `startup_sim`"},
      {"startup_sim=last&minimize_window_on_startup=on&minimize_window_on_startup=on", std::nullopt,
       "duplicate field `minimize_window_on_startup`"},
      // What the readers refuse, however it arrived, refuses the body.
      {"startup_sim=la%st", std::nullopt, "unknown sim"},
      {"startup_sim=%FF", std::nullopt, "unknown sim"},
      {"startup_sim=last&discover_on_startup=%zz", std::nullopt, "invalid checkbox value: %zz"},
      {"startup_sim=last&minimize_window_on_startup=o%6e%FF", std::nullopt, "invalid checkbox value: on\uFFFD"},
  };
  for (const auto& c : cases) {
    auto r = decode_settings_form(c.body);
    if (c.settings) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      // Settings are compared as whole values, so every field must match, not only the ones named
      // in the body.
      EXPECT_EQ(r.value(), *c.settings) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

}  // namespace
