/*
 * Builds whole pages. render_layout wraps any body in the shared head, header and footer, inlining
 * the stylesheet and a barcode SVG, and the page functions supply the bodies. The layout loads
 * htmx with its server-sent-events extension and connects to /events; elements marked sse-swap
 * start empty and are filled by events of their name. Titles, subtitles and option texts are
 * escaped, while bodies and the stylesheet go in raw, so callers pass finished markup.
 */
#include "cirrolux/web_ui/pages.hpp"

#include "cirrolux/assets/assets.hpp"
#include "cirrolux/web_ui/markup.hpp"

#include <array>

namespace cirrolux::web_ui {

namespace {

// Keeps the console on its newest line unless the reader has scrolled away.
constexpr std::string_view kScrollScript =
    "\r\n"
    "  const consoleEl = document.getElementById(\"console\");\r\n"
    "  let scrolledUp = false;\r\n"
    "  consoleEl.addEventListener(\"scroll\", () => {\r\n"
    "    const atBottom = consoleEl.scrollHeight - consoleEl.scrollTop <= consoleEl.clientHeight + 50;\r\n"
    "    scrolledUp = !atBottom;\r\n"
    "  });\r\n"
    "  new MutationObserver(() => {\r\n"
    "    if (!scrolledUp) {\r\n"
    "      consoleEl.scrollTop = consoleEl.scrollHeight;\r\n"
    "    }\r\n"
    "  }).observe(consoleEl, { childList: true, subtree: true });\r\n";

// Built on the first call only and kept for the program's life; a function-local static is
// initialised once even when callers run concurrently.
const std::string& footer_barcode() {
  static const std::string svg = barcode_svg(kBarcodeText);
  return svg;
}

}  // namespace

// Nothing is escaped here, so callers pass the stylesheet text exactly as it should appear in the
// page.
void render_stylesheet(std::string_view stylesheet, std::string& page) {
  page += "\n<style>\n";
  page += stylesheet;
  page += "\n</style>";
}

std::string render_layout(std::string_view title, std::string_view subtitle, std::string_view body) {
  const auto css = assets::stylesheet();
  const auto& barcode = footer_barcode();
  std::string page;
  page.reserve(2048 + css.size() + barcode.size() + body.size());
  page +=
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
      "<meta name=\"X-UA-Compatible\" content=\"id=edge\">"
      "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/assets/icon.svg\">";
  render_stylesheet(css, page);
  page += "<title>";
  append_escaped(page, title);
  // sse-connect on the outer div opens the event stream, and its descendants with sse-swap take
  // the events named there.
  page +=
      "</title><script src=\"assets/htmx.min.js\"></script><script src=\"assets/htmx-ext-sse.js\"></script></head>"
      "<body hx-ext=\"sse\">"
      "<div class=\"box-border h-screen flex flex-col overflow-y-auto select-none mx-auto p-4\" "
      "sse-connect=\"/events\">"
      "<div class=\"text-vortan-blue p-4 pb-1 z-10 grid grid-cols-[auto_1fr] gap-4 sticky -mt-8 -top-8 bg-white\">"
      "<a href=\"/\"><img class=\"h-28 -m-2 object-contain\" src=\"assets/card.png\"></img></a>"
      "<div class=\"grow flex items-center justify-end text-right\"><div>"
      "<h1 class=\"text-2xl font-bold\">Cirrolux Server</h1><h2 class=\"text-xl font-semibold\">";
  append_escaped(page, subtitle);
  page +=
      "</h2></div></div></div>"
      "<div class=\"bg-vortan-blue text-white flex flex-grow flex-col\">"
      "<div class=\"flex flex-col p-4 pb-2 flex-grow gap-4\">";
  page += body;
  page +=
      "</div><footer class=\"grid grid-cols-3 px-4 pb-2\">"
      "<div class=\"flex justify-start items-center\">Version ";
  // kVersion is escaped like other text, while the barcode below it is appended as SVG markup.
  append_escaped(page, kVersion);
  page += "</div><div></div><div class=\"flex justify-end items-center h-8\">";
  page += barcode;
  page += "</div></footer></div></div></body></html>";
  return page;
}

std::string index_page() {
  std::string body;
  // The 2048 bytes cover the fixed markup, and the script's length is added because it is appended
  // separately.
  body.reserve(2048 + kScrollScript.size());
  // Each sse-swap name (sim-status, sim-current, minimized-status, discovery-status, log) is an
  // event the stream must send for that slot to fill; until then the slot stays empty. The console
  // uses hx-swap beforeend, so each log event is added as a new row instead of replacing what is
  // there.
  body +=
      "<div class=\"grow grid grid-rows-[auto_1fr] gap-4\">"
      "<section class=\"grid grid-cols-[auto_1fr_auto] gap-8 px-2\">"
      "<div class=\"flex justify-start items-center\"><h3>Simulator</h3></div>"
      "<div class=\"flex justify-center items-center\">"
      "<div class=\"grid grid-cols-[auto_1fr] w-full max-w-72 gap-2 items-center\">"
      "<div sse-swap=\"sim-status\"></div>"
      "<div class=\"flex w-full\" sse-swap=\"sim-current\"></div>"
      "</div></div>"
      "<div class=\"flex justify-end items-center\"><div class=\"flex gap-2\">"
      "<div>Start minimized</div>"
      "<div class=\"grow flex justify-end\" sse-swap=\"minimized-status\"></div>"
      "</div></div>"
      "</section>"
      "<section class=\"flex flex-col relative min-h-48\">"
      "<div class=\"border-2 border-white bg-vortan-blue px-4 py-1 w-fit right-0 bottom-0 absolute z-1\">"
      "<div class=\"flex gap-2\"></div>"
      "<div class=\"flex gap-2\"><div>Device Discovery</div>"
      "<div class=\"grow flex justify-end\" sse-swap=\"discovery-status\"></div></div>"
      "</div>"
      "<div class=\"overflow-y-auto relative grow border-2 border-white\">"
      "<div class=\"flex h-full items-center justify-center\"><div class=\"text-center\"></div></div>"
      "</div>"
      "</section>"
      "</div>"
      "<section class=\"relative\">"
      "<a href=\"/log\"><h3 class=\"border-2 bg-vortan-blue border-white px-4 right-0 w-fit absolute\">Log</h3></a>"
      "<div class=\"h-96 p-2 border-white border-2 overflow-y-scroll  font-mono whitespace-pre select-text text-xs\" "
      "id=\"console\" sse-swap=\"log\" hx-swap=\"beforeend\"></div>"
      "<script>";
  // The script finds the console by its id and counts the reader as at the bottom within 50
  // pixels, so a reader slightly above the end still follows new rows. The MutationObserver
  // scrolls down after each appended row unless the reader has scrolled away.
  body += kScrollScript;
  body += "</script></section>";
  return render_layout("VORTAN Cirrolux Server", "v2.0.5", body);
}

// Rows are appended as in the index console, but this page has no scroll script, so it does not
// follow new lines by itself.
std::string log_page() {
  return render_layout("Log", "Log",
                       "<div class=\"grid grow\">"
                       "<div class=\"p-2 border-white border-2 overflow-y-scroll relative h-full  font-mono "
                       "whitespace-pre select-text text-xs\" sse-connect=\"/events\" sse-swap=\"log\" "
                       "hx-swap=\"beforeend\"></div>"
                       "</div>");
}

namespace {

// name goes in unescaped, so callers pass literal field names. The checked attribute carries the
// current setting, and the input itself is hidden inside its bordered label.
void append_checkbox(std::string& out, std::string_view name, bool checked) {
  out += "<label class=\"border-2 border-white\"><input class=\"hidden\" name=\"";
  out += name;
  out += '"';
  if (checked) out += " checked";
  out += " type=\"checkbox\"></label>";
}

// After writing the label, this leaves two divs open: the section and its two-column grid. The
// caller adds its control and must then close both with </div></div>.
void append_section(std::string& out, std::string_view heading, std::string_view label) {
  out += "<div><h3 class=\"-ml-4 text-xl font-semibold\">";
  out += heading;
  out += "</h3><div class=\"grid grid-cols-2 gap-4\"><div>";
  out += label;
  out += "</div>";
}

}  // namespace

std::string settings_page(const app::Settings& s) {
  using app::FlightSim;
  using app::StartupSim;
  // These are the four startup choices in listed order. Each option's value is the word
  // app::startup_sim_word gives, and the choice equal to s.startup_sim is preselected.
  static constexpr std::array<StartupSim, 4> kChoices = {StartupSim::none(), StartupSim::last(),
                                                         StartupSim::sim(FlightSim::Fsuipc),
                                                         StartupSim::sim(FlightSim::XplaneNative)};
  std::string body;
  body.reserve(2048);
  body +=
      "<section class=\"max-w-prose mx-auto\"><form class=\"flex gap-4 flex-col\" method=\"POST\" "
      "target=\"/settings\">";
  append_section(body, "Simulator", "auto connect on startup");
  body += "<select class=\"w-full border-2 border-white\" name=\"startup_sim\">";
  for (const auto& choice : kChoices) {
    body += "<option class=\"text-vortan-blue\" value=\"";
    append_escaped(body, app::startup_sim_word(choice));
    body += '"';
    if (choice == s.startup_sim) body += " selected";
    body += '>';
    append_escaped(body, app::startup_sim_display(choice));
    body += "</option>";
  }
  body += "</select></div></div>";
  append_section(body, "Devices", "begin discover on startup");
  append_checkbox(body, "discover_on_startup", s.discover_on_startup);
  body += "</div></div>";
  append_section(body, "Application", "minimize window on startup");
  append_checkbox(body, "minimize_window_on_startup", s.minimize_window_on_startup);
  body += "</div></div>";
  // The empty div fills the first grid column so that the save button lines up under the controls.
  body +=
      "<div class=\"mt-8\"><div class=\"grid grid-cols-2 gap-4\"><div></div>"
      "<input class=\"border-2 border-white px-4\" type=\"submit\" value=\"save\"></div></div>"
      "</form></section>";
  // The settings page has no sse-swap slots, yet it still gets the layout's connection to /events.
  return render_layout("Settings", "Settings", body);
}

}  // namespace cirrolux::web_ui
