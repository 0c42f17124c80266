#include "cirrolux/web_ui/form.hpp"

#include <gtest/gtest.h>

using namespace cirrolux;
using namespace cirrolux::web_ui;
using app::FlightSim;
using app::Settings;
using app::StartupSim;

namespace {

TEST(Form, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2Fc"), "a b/c");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("a+b", true), "a b");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  for (const char* bad : {"%", "%2", "%zz", "a%g1", "%C3", "%FF", "%C0%AF", "%ED%A0%80"})
    EXPECT_FALSE(percent_decode(bad)) << bad;
}

TEST(Form, ContentTypeMatchesTheMediaTypeOnly) {
  EXPECT_TRUE(is_form_content_type("application/x-www-form-urlencoded"));
  EXPECT_TRUE(is_form_content_type("Application/X-WWW-Form-Urlencoded; charset=UTF-8"));
  EXPECT_FALSE(is_form_content_type("application/json"));
  EXPECT_FALSE(is_form_content_type("multipart/form-data; boundary=x"));
  EXPECT_FALSE(is_form_content_type("application/x-www-form-urlencodedx"));
  EXPECT_FALSE(is_form_content_type(""));
}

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
      {"sim=%zz", nullptr, "invalid percent-encoding or UTF-8 in form data"},
      {"sim=%FF", nullptr, "invalid percent-encoding or UTF-8 in form data"},
  };
  for (const auto& c : cases) {
    auto r = decode_simulator_form(c.body);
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
      {"startup_sim=la%st", std::nullopt, "invalid percent-encoding or UTF-8 in form data"},
  };
  for (const auto& c : cases) {
    auto r = decode_settings_form(c.body);
    if (c.settings) {
      ASSERT_TRUE(r) << c.body << ": " << r.error();
      EXPECT_EQ(r.value(), *c.settings) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

}  // namespace
