/*
 * Checks the HTML that the web UI's page and fragment renderers produce against hand-built
 * expected strings. The masked helper swaps the stylesheet, inline script and footer barcode for
 * fixed markers. The shell helper rebuilds the shared page frame around a given body with those
 * same markers, so whole pages can be compared byte for byte. The removed parts are then checked
 * separately: the stylesheet verbatim, the script by line endings and key substrings, and the
 * barcode module by module against a Code 128 encoding built in the test. A last test confirms
 * that every class word written by any page or fragment, in each of its states, appears in the
 * class list the stylesheet was generated from.
 */
#include "cirrolux/web_ui/pages.hpp"
#include "cirrolux/assets/assets.hpp"
#include "cirrolux/web_ui/fragments.hpp"
#include "cirrolux/web_ui/markup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace cirrolux;
using namespace cirrolux::web_ui;
using app::FlightSim;
using app::Settings;
using app::StartupSim;

namespace {

// Replaces the stylesheet, the inline script and the barcode with markers so
// that the rest can be compared byte for byte.
std::string masked(std::string page) {
  // Keeps the open and close markers and replaces only the text between them. If the opener is
  // missing, the page is left unchanged, so pages without an inline script still mask cleanly. If
  // the opener is present but its closer is not, the test fails.
  auto cut = [&](const std::string& open, const std::string& close, const std::string& marker) {
    // Only the first occurrence is cut. The exact "<script>" opener does not match the "<script
    // src=...>" tags in the head, so only the inline script is masked.
    auto a = page.find(open);
    if (a == std::string::npos) return;
    a += open.size();
    auto b = page.find(close, a);
    ASSERT_NE(b, std::string::npos) << close;
    page.replace(a, b - a, marker);
  };
  // The order matters only for performance: each cut searches the page as it stands after the
  // earlier replacements.
  cut("<style>\n", "\n</style>", "CSS");
  cut("<script>", "</script>", "SCRIPT");
  // The footer's right-hand div is identified by its full class string, because the barcode SVG
  // inside it has no marker of its own.
  cut("<div class=\"flex justify-end items-center h-8\">", "</div></footer>", "BARCODE");
  return page;
}

// Title and subtitle are inserted raw, so callers must pass text that needs no escaping; the
// escaping itself is tested on its own below.
std::string shell(const std::string& title, const std::string& subtitle, const std::string& body) {
  // The style block already holds the CSS marker and the footer already holds the BARCODE marker,
  // matching what masked leaves behind.
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1.0\"><meta name=\"X-UA-Compatible\" content=\"id=edge\"><link rel=\"icon\" "
         "type=\"image/svg+xml\" href=\"/assets/icon.svg\">\n<style>\nCSS\n</style><title>" +
         title +
         "</title><script src=\"assets/htmx.min.js\"></script><script src=\"assets/htmx-ext-sse.js\"></script></head>"
         "<body hx-ext=\"sse\"><div class=\"box-border h-screen flex flex-col overflow-y-auto select-none mx-auto "
         "p-4\" sse-connect=\"/events\"><div class=\"text-vortan-blue p-4 pb-1 z-10 grid grid-cols-[auto_1fr] gap-4 "
         "sticky -mt-8 -top-8 bg-white\"><a href=\"/\"><img class=\"h-28 -m-2 object-contain\" "
         "src=\"assets/card.png\"></img></a><div class=\"grow flex items-center justify-end text-right\"><div><h1 "
         "class=\"text-2xl font-bold\">Cirrolux Server</h1><h2 class=\"text-xl font-semibold\">" +
         subtitle +
         "</h2></div></div></div><div class=\"bg-vortan-blue text-white flex flex-grow flex-col\"><div class=\"flex "
         "flex-col p-4 pb-2 flex-grow gap-4\">" +
         body +
         "</div><footer class=\"grid grid-cols-3 px-4 pb-2\"><div class=\"flex justify-start items-center\">Version "
         "2.0.5</div><div></div><div class=\"flex justify-end items-center h-8\">BARCODE</div></footer></div></div>"
         "</body></html>";
}

TEST(Pages, DashboardPage) {
  const std::string body =
      "<div class=\"grow grid grid-rows-[auto_1fr] gap-4\"><section class=\"grid grid-cols-[auto_1fr_auto] gap-8 "
      "px-2\"><div class=\"flex justify-start items-center\"><h3>Simulator</h3></div><div class=\"flex "
      "justify-center items-center\"><div class=\"grid grid-cols-[auto_1fr] w-full max-w-72 gap-2 "
      "items-center\"><div sse-swap=\"sim-status\"></div><div class=\"flex w-full\" "
      "sse-swap=\"sim-current\"></div></div></div><div class=\"flex justify-end items-center\"><div class=\"flex "
      "gap-2\"><div>Start minimized</div><div class=\"grow flex justify-end\" "
      "sse-swap=\"minimized-status\"></div></div></div></section><section class=\"flex flex-col relative "
      "min-h-48\"><div class=\"border-2 border-white bg-vortan-blue px-4 py-1 w-fit right-0 bottom-0 absolute "
      "z-1\"><div class=\"flex gap-2\"></div><div class=\"flex gap-2\"><div>Device Discovery</div><div "
      "class=\"grow flex justify-end\" sse-swap=\"discovery-status\"></div></div></div><div class=\"overflow-y-auto "
      "relative grow border-2 border-white\"><div class=\"flex h-full items-center justify-center\"><div "
      "class=\"text-center\"></div></div></div></section></div><section class=\"relative\"><a href=\"/log\"><h3 "
      "class=\"border-2 bg-vortan-blue border-white px-4 right-0 w-fit absolute\">Log</h3></a><div class=\"h-96 p-2 "
      "border-white border-2 overflow-y-scroll  font-mono whitespace-pre select-text text-xs\" id=\"console\" "
      "sse-swap=\"log\" hx-swap=\"beforeend\"></div><script>SCRIPT</script></section>";
  // The dashboard's title differs from its subtitle, unlike the log and settings pages, which pass
  // the same string for both.
  auto page = index_page();
  EXPECT_EQ(masked(page), shell("VORTAN Cirrolux Server", "v2.0.5", body));
  // The stylesheet is the generated one, whole.
  EXPECT_NE(page.find("<style>\n" + std::string(assets::stylesheet()) + "\n</style>"), std::string::npos);
}

TEST(Pages, ScrollScriptUsesCrLfAndFollowsTheConsole) {
  auto page = index_page();
  // Adding 8 skips the length of "<script>" so the substring holds only the script body.
  auto a = page.find("<script>") + 8;
  auto script = page.substr(a, page.find("</script>", a) - a);
  // Checking both ends, plus the regex below for any "\n" not preceded by "\r", requires every
  // line break in the script to be CRLF. The leading "\r\n" covers position 0, which the regex
  // cannot see.
  EXPECT_EQ(script.substr(0, 2), "\r\n");
  EXPECT_EQ(script.substr(script.size() - 2), "\r\n");
  EXPECT_EQ(std::regex_search(script, std::regex("[^\r]\n")), false);
  // Only substrings are checked: the script must look up the console element, use a 50-pixel
  // margin on the visible height, and watch for child and subtree changes.
  EXPECT_NE(script.find("getElementById(\"console\")"), std::string::npos);
  EXPECT_NE(script.find("clientHeight + 50"), std::string::npos);
  EXPECT_NE(script.find("childList: true, subtree: true"), std::string::npos);
}

TEST(Pages, LogPage) {
  EXPECT_EQ(masked(log_page()),
            shell("Log", "Log",
                  "<div class=\"grid grow\"><div class=\"p-2 border-white border-2 overflow-y-scroll relative h-full  "
                  "font-mono whitespace-pre select-text text-xs\" sse-connect=\"/events\" sse-swap=\"log\" "
                  "hx-swap=\"beforeend\"></div></div>"));
}

// Rebuilds the settings form. Each checkbox is hidden inside a bordered label and carries "
// checked" only when its flag is true.
std::string settings_body(const std::string& options, bool discover, bool minimize) {
  auto box = [](const char* name, bool on) {
    return std::string("<label class=\"border-2 border-white\"><input class=\"hidden\" name=\"") + name + "\"" +
           (on ? " checked" : "") + " type=\"checkbox\"></label>";
  };
  return "<section class=\"max-w-prose mx-auto\"><form class=\"flex gap-4 flex-col\" method=\"POST\" "
         "target=\"/settings\"><div><h3 class=\"-ml-4 text-xl font-semibold\">Simulator</h3><div class=\"grid "
         "grid-cols-2 gap-4\"><div>auto connect on startup</div><select class=\"w-full border-2 border-white\" "
         "name=\"startup_sim\">" +
         options +
         "</select></div></div><div><h3 class=\"-ml-4 text-xl font-semibold\">Devices</h3><div class=\"grid "
         "grid-cols-2 gap-4\"><div>begin discover on startup</div>" +
         box("discover_on_startup", discover) +
         "</div></div><div><h3 class=\"-ml-4 text-xl font-semibold\">Application</h3><div class=\"grid grid-cols-2 "
         "gap-4\"><div>minimize window on startup</div>" +
         box("minimize_window_on_startup", minimize) +
         "</div></div><div class=\"mt-8\"><div class=\"grid grid-cols-2 gap-4\"><div></div><input class=\"border-2 "
         "border-white px-4\" type=\"submit\" value=\"save\"></div></div></form></section>";
}

// Writes the four startup choices in a fixed order and adds " selected" to the one at index
// marked. Passing -1 selects none.
std::string options(int marked) {
  const char* values[] = {"disabled", "last", "fsuipc", "xplane-native"};
  const char* texts[] = {"Disabled", "Last selected", "FSUIPC", "X-Plane 12 (native)"};
  std::string out;
  for (int i = 0; i < 4; ++i)
    out += std::string("<option class=\"text-vortan-blue\" value=\"") + values[i] + "\"" +
           (i == marked ? " selected" : "") + ">" + texts[i] + "</option>";
  return out;
}

TEST(Pages, SettingsPageMarksTheCurrentChoices) {
  struct Case {
    Settings settings;
    int marked;
  };
  // Default Settings are expected to select index 1, "last". Each case's expected checkbox states
  // come from the case's own flags.
  const Case cases[] = {
      {Settings{}, 1},
      {Settings{.startup_sim = StartupSim::none(), .discover_on_startup = false, .minimize_window_on_startup = false},
       0},
      {Settings{.startup_sim = StartupSim::sim(FlightSim::Fsuipc),
                .discover_on_startup = true,
                .minimize_window_on_startup = true},
       2},
      {Settings{.startup_sim = StartupSim::sim(FlightSim::XplaneNative),
                .discover_on_startup = false,
                .minimize_window_on_startup = true},
       3},
      // No page offers these: nothing is marked, the browser shows the first.
      {Settings{.startup_sim = StartupSim::sim(FlightSim::MsfsSimconnect),
                .discover_on_startup = true,
                .minimize_window_on_startup = false},
       -1},
      {Settings{.startup_sim = StartupSim::sim(FlightSim::P3dSimconnect),
                .discover_on_startup = false,
                .minimize_window_on_startup = false},
       -1},
  };
  for (const auto& c : cases) {
    // On failure, the settings' debug text is printed so the mismatching case can be identified.
    EXPECT_EQ(masked(settings_page(c.settings)), shell("Settings", "Settings",
                                                       settings_body(options(c.marked), c.settings.discover_on_startup,
                                                                     c.settings.minimize_window_on_startup)))
        << app::settings_debug(c.settings);
  }
}

TEST(Pages, LayoutEscapesTitleAndSubtitleButNotTheBody) {
  // The inputs mix every escaped character with an apostrophe, which stays literal in both the
  // title and the subtitle.
  auto page = render_layout("a&b<c>\"d'", "<x>&\"'", "<p>body & more</p>");
  EXPECT_NE(page.find("<title>a&amp;b&lt;c&gt;&quot;d'</title>"), std::string::npos);
  EXPECT_NE(page.find("<h2 class=\"text-xl font-semibold\">&lt;x&gt;&amp;&quot;'</h2>"), std::string::npos);
  EXPECT_NE(page.find("<p>body & more</p>"), std::string::npos);
  EXPECT_EQ(escaped("plain text"), "plain text");
  // Repeated characters are escaped one by one: "&&" becomes two "&amp;" entities, not one.
  EXPECT_EQ(escaped("&&<>\"'"), "&amp;&amp;&lt;&gt;&quot;'");
}

// The Code 128 patterns (one bit per module) of the symbol values used.
const std::map<int, std::string> kPatterns = {
    {13, "10011011100"}, {16, "10011101100"}, {17, "10011100110"}, {18, "11001110010"},
    {19, "11001011100"}, {21, "11011100100"}, {62, "11110001010"}, {104, "11010010000"},
};

TEST(Barcode, FooterDrawsTheCode128SymbolModuleByModule) {
  // Code set B: a character's value is its code minus 32; the check value is
  // the weighted sum modulo 103.
  const std::string text = "03-001205";
  // The symbol opens with the start pattern for code set B (value 104), which also seeds the
  // checksum with weight 1.
  std::string expected = kPatterns.at(104);
  int sum = 104;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // For example, '0' (code 48) gives value 16 and '-' (code 45) gives value 13.
    expected += kPatterns.at(text[i] - 32);
    // Weights run 1..9 over the text. For "03-001205", the sum is 104 + 16 + 38 + 39 + 64 + 80 +
    // 102 + 126 + 128 + 189 = 886, and 886 % 103 = 62, the check value looked up below.
    sum += static_cast<int>(i + 1) * (text[i] - 32);
  }
  expected += kPatterns.at(sum % 103);
  expected += "1100011101011";  // stop with its final bar
  // The total is 11 modules each for start, the 9 characters and the check value (121), plus 13
  // for stop, giving 134. This also equals the viewBox width.
  ASSERT_EQ(expected.size(), 134u);

  auto svg = barcode_svg(text);
  // rfind with position 0 acts as a starts-with test. The first rect is a transparent full-size
  // background.
  ASSERT_EQ(svg.rfind("<svg version=\"1.1\" viewBox=\"0 0 134 10\"><rect x=\"0\" y=\"0\" width=\"134\" height=\"10\" "
                      "fill=\"#000000\" fill-opacity=\"0.00\" />",
                      0),
            0u)
      << svg;
  EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>");
  // One rect per dark module, left to right.
  std::regex bar("<rect x=\"(\\d+)\" y=\"0\" width=\"1\" height=\"10\" fill=\"#ffffff\"/>");
  std::string bits(134, '0');
  int count = 0;
  int last = -1;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it) {
    int x = std::stoi((*it)[1]);
    // Strictly increasing x values rule out both out-of-order and duplicate rects.
    EXPECT_GT(x, last);
    last = x;
    bits[static_cast<std::size_t>(x)] = '1';
    ++count;
  }
  EXPECT_EQ(bits, expected);
  // Together with the ordering check, this confirms that every rect set a distinct module bit.
  EXPECT_EQ(count, static_cast<int>(std::count(bits.begin(), bits.end(), '1')));
  // The footer carries it unchanged.
  EXPECT_NE(index_page().find("<div class=\"flex justify-end items-center h-8\">" + svg + "</div></footer>"),
            std::string::npos);
}

// Every class that the pages and fragments write is one the stylesheet was
// generated for.
TEST(Pages, EveryClassUsedIsInTheGeneratorsList) {
  // CIRROLUX_SOURCE_DIR must be defined at build time. If the file cannot be opened, the set stays
  // empty and the assert below stops the test.
  std::ifstream in(std::string(CIRROLUX_SOURCE_DIR) + "/web/classes.txt");
  std::set<std::string> listed;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) listed.insert(line);
  ASSERT_FALSE(listed.empty());

  // Each fragment is rendered in every state it can take, so classes used by only one branch are
  // still collected.
  std::string all = index_page() + log_page() + settings_page(Settings{}) + render_sim_current(std::nullopt) +
                    render_sim_status(true) + render_sim_status(false) + render_minimized_status(Settings{}) +
                    render_log_lag(3);
  Settings on;
  on.minimize_window_on_startup = true;
  all += render_minimized_status(on);
  for (auto s : {device::TaskStatus::stopped(), device::TaskStatus::starting(), device::TaskStatus::running(),
                 device::TaskStatus::stopping(), device::TaskStatus::failed("x")})
    all += render_discovery_status(s);
  for (auto l : {log::Level::Trace, log::Level::Debug, log::Level::Info, log::Level::Warn, log::Level::Error})
    all += render_log_row(l, "t", "a::b", "m");

  // The capture stops at the first double quote. Class attributes are split on whitespace, so
  // double spaces inside them produce no empty words.
  std::regex cls("class=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(all.begin(), all.end(), cls); it != std::sregex_iterator(); ++it) {
    std::istringstream words((*it)[1].str());
    for (std::string w; words >> w;) EXPECT_TRUE(listed.count(w)) << w;
  }
}

}  // namespace

namespace {

// The class tail shared by every switch ends with "before:left-". Each caller appends the knob
// offset, "[1.5pt]" for off or "[10.5pt]" for on, to complete that class.
const std::string kSwitch =
    " mt-[2pt] rounded-full w-[2em] h-[2ch] relative before:absolute before:w-[1.2ch] before:h-[1.2ch] "
    "before:bg-white before:rounded-full before:top-1/2 before:-translate-y-1/2 before:left-";

TEST(Fragments, SimulatorSelectorAndLamp) {
  // Same option markup as the settings page, but with three choices. "none" stands for no
  // simulator, and -1 selects nothing.
  auto select = [](int marked) {
    const char* values[] = {"none", "fsuipc", "xplane-native"};
    const char* texts[] = {"Disconnected", "FSUIPC", "X-Plane 12 (native)"};
    std::string out =
        "<select class=\"rounded-0 border-2 border-white grow focus:outline-none\" name=\"sim\" "
        "hx-post=\"/simulator\" hx-swap=\"none\">";
    for (int i = 0; i < 3; ++i)
      out += std::string("<option class=\"text-vortan-blue\" value=\"") + values[i] + "\"" +
             (i == marked ? " selected" : "") + ">" + texts[i] + "</option>";
    return out + "</select>";
  };
  // An empty optional maps to the "none" option at index 0.
  EXPECT_EQ(render_sim_current(std::nullopt), select(0));
  EXPECT_EQ(render_sim_current(FlightSim::Fsuipc), select(1));
  EXPECT_EQ(render_sim_current(FlightSim::XplaneNative), select(2));
  // Simulators that have no option render the list with nothing selected.
  EXPECT_EQ(render_sim_current(FlightSim::MsfsSimconnect), select(-1));
  EXPECT_EQ(render_sim_current(FlightSim::P3dSimconnect), select(-1));

  EXPECT_EQ(render_sim_status(true),
            "<div class=\"w-5 h-5 rounded-full bg-green-700 border-1 grow border-green-800\"></div>");
  EXPECT_EQ(render_sim_status(false),
            "<div class=\"w-5 h-5 rounded-full bg-red-700 border-1 grow border-red-800\"></div>");
}

TEST(Fragments, Switches) {
  // An empty post omits hx-post entirely, so the switch renders with no click target.
  auto sw = [](const std::string& colour, const std::string& knob, const std::string& post) {
    return "<div class=\"cursor-pointer border-2 border-white " + colour + kSwitch + knob + "\"" +
           (post.empty() ? "" : " hx-post=\"" + post + "\"") + " tabindex=\"0\"></div>";
  };
  using device::TaskStatus;
  EXPECT_EQ(render_discovery_status(TaskStatus::stopped()), sw("bg-red-800", "[1.5pt]", "/discovery/start"));
  // Transitional states are grey with no post. Starting keeps the off knob position and stopping
  // keeps the on position.
  EXPECT_EQ(render_discovery_status(TaskStatus::starting()), sw("bg-gray-800", "[1.5pt]", ""));
  EXPECT_EQ(render_discovery_status(TaskStatus::running()), sw("bg-green-800", "[10.5pt]", "/discovery/stop"));
  EXPECT_EQ(render_discovery_status(TaskStatus::stopping()), sw("bg-gray-800", "[10.5pt]", ""));
  // The error's text is never shown.
  EXPECT_EQ(render_discovery_status(TaskStatus::failed("<b>could not bind</b>")),
            sw("bg-gray-800", "[10.5pt] before:content-['!']", ""));
  Settings s;
  // Each switch posts the opposite of its current state: off (red) posts ".../on" and on (green)
  // posts ".../off".
  EXPECT_EQ(render_minimized_status(s), sw("bg-red-800", "[1.5pt]", "/settings/start-minimized/on"));
  s.minimize_window_on_startup = true;
  EXPECT_EQ(render_minimized_status(s), sw("bg-green-800", "[10.5pt]", "/settings/start-minimized/off"));
}

TEST(Fragments, LogRows) {
  auto row = [](const std::string& badge, const std::string& rest) {
    // The four grid columns hold the level badge, timestamp, target and message.
    return "<div class=\"grid grid-cols-[35pt_auto_auto_1fr] gap-2\">" + badge + rest + "</div>";
  };
  // The timestamp is passed through unchanged. The target "cirroluxserver::web_ui::app" is cut to
  // its text before the first colon, followed by one colon.
  const std::string rest = "<div>14-12-26T08:05:09.042</div><div>cirroluxserver:</div><div>hello</div>";
  const std::string t = "14-12-26T08:05:09.042";
  const std::string tgt = "cirroluxserver::web_ui::app";
  EXPECT_EQ(render_log_row(log::Level::Trace, t, tgt, "hello"),
            row("<div class=\"text-wrap px-1 bg-gray-400\">TRACE</div>", rest));
  EXPECT_EQ(render_log_row(log::Level::Debug, t, tgt, "hello"),
            row("<div class=\"text-wrap px-1 bg-green-600\">DEBUG</div>", rest));
  // Info is the only level whose badge has no background class.
  EXPECT_EQ(render_log_row(log::Level::Info, t, tgt, "hello"), row("<div class=\"text-wrap px-1\">INFO</div>", rest));
  EXPECT_EQ(render_log_row(log::Level::Warn, t, tgt, "hello"),
            row("<div class=\"text-wrap px-1 bg-amber-500\">WARN</div>", rest));
  EXPECT_EQ(render_log_row(log::Level::Error, t, tgt, "hello"),
            row("<div class=\"text-wrap px-1 bg-red-600\">ERROR</div>", rest));
  // A target without a colon shows whole, then one colon; markup is text.
  EXPECT_EQ(render_log_row(log::Level::Info, t, "plain<&>", "<script>\"x\"</script> it's"),
            row("<div class=\"text-wrap px-1\">INFO</div>",
                "<div>14-12-26T08:05:09.042</div><div>plain&lt;&amp;&gt;:</div><div>&lt;script&gt;&quot;x&quot;&lt;/"
                "script&gt; it's</div>"));
  // The lag row reports the number of missed messages as given.
  EXPECT_EQ(render_log_lag(129), "<div>error: lagged (missed 129 messages)</div>");
}

}  // namespace
