/*
 * Builds the HTML fragments the dashboard swaps into its page: the simulator picker and its
 * connection light, toggle switches and log rows. Text from outside goes through append_escaped,
 * while class lists and post paths are literals copied as they are. Both switches are built by
 * render_switch, which adds hx-post only when a click should act.
 */
#include "cirrolux/web_ui/fragments.hpp"

#include "cirrolux/web_ui/markup.hpp"

#include <fmt/core.h>

#include <array>

namespace cirrolux::web_ui {

namespace {

// The two switches share their look; only the colour and the knob move.
constexpr std::string_view kSwitchHead = "cursor-pointer border-2 border-white ";
// kSwitchHead ends with a space and kSwitchBody starts with one, so the colour class stands as its
// own word. The knob classes have no trailing space, so a non-empty extra must begin with one.
constexpr std::string_view kSwitchBody =
    " mt-[2pt] rounded-full w-[2em] h-[2ch] relative before:absolute before:w-[1.2ch] before:h-[1.2ch] "
    "before:bg-white before:rounded-full before:top-1/2 before:-translate-y-1/2 ";
constexpr std::string_view kKnobLeft = "before:left-[1.5pt]";
constexpr std::string_view kKnobRight = "before:left-[10.5pt]";

// An empty post leaves out hx-post, so the switch only shows its state and a click sends nothing.
std::string render_switch(std::string_view colour, std::string_view knob, std::string_view extra,
                          std::string_view post) {
  std::string out = "<div class=\"";
  out += kSwitchHead;
  out += colour;
  out += kSwitchBody;
  out += knob;
  out += extra;
  out += '"';
  if (!post.empty()) {
    out += " hx-post=\"";
    out += post;
    out += '"';
  }
  out += " tabindex=\"0\"></div>";
  return out;
}

}  // namespace

std::string render_sim_current(std::optional<app::FlightSim> selected) {
  using app::FlightSim;
  std::string out =
      "<select class=\"rounded-0 border-2 border-white grow focus:outline-none\" name=\"sim\" hx-post=\"/simulator\" "
      "hx-swap=\"none\">";
  // Only an option whose marked flag is true gets selected. "none" is marked when no simulator is
  // chosen, and a simulator's option when the optional holds that same value.
  auto option = [&](std::string_view value, std::string_view text, bool marked) {
    out += "<option class=\"text-vortan-blue\" value=\"";
    append_escaped(out, value);
    out += '"';
    if (marked) out += " selected";
    out += '>';
    append_escaped(out, text);
    out += "</option>";
  };
  option("none", "Disconnected", !selected.has_value());
  for (auto sim : {FlightSim::Fsuipc, FlightSim::XplaneNative})
    option(app::flight_sim_id(sim), app::flight_sim_display(sim), selected == sim);
  out += "</select>";
  return out;
}

std::string render_sim_status(bool connected) {
  return connected ? "<div class=\"w-5 h-5 rounded-full bg-green-700 border-1 grow border-green-800\"></div>"
                   : "<div class=\"w-5 h-5 rounded-full bg-red-700 border-1 grow border-red-800\"></div>";
}

std::string render_discovery_status(const device::TaskStatus& status) {
  using K = device::TaskStatus::Kind;
  // Starting and Stopping are grey and carry no hx-post, so a click during a transition sends
  // nothing. Their knob stays on the side of the state they leave.
  switch (status.kind) {
    case K::Stopped:
      return render_switch("bg-red-800", kKnobLeft, "", "/discovery/start");
    case K::Starting:
      return render_switch("bg-gray-800", kKnobLeft, "", "");
    case K::Running:
      return render_switch("bg-green-800", kKnobRight, "", "/discovery/stop");
    case K::Stopping:
      return render_switch("bg-gray-800", kKnobRight, "", "");
    // Error, like any kind not listed above, falls out of the switch to a grey switch whose knob
    // shows '!'.
    case K::Error:
      break;
  }
  // The error's text is not shown.
  return render_switch("bg-gray-800", kKnobRight, " before:content-['!']", "");
}

std::string render_minimized_status(const app::Settings& settings) {
  // The switch posts the opposite of the current setting. When on, it is green with the knob on
  // the right, and a click posts /off.
  return settings.minimize_window_on_startup
             ? render_switch("bg-green-800", kKnobRight, "", "/settings/start-minimized/off")
             : render_switch("bg-red-800", kKnobLeft, "", "/settings/start-minimized/on");
}

std::string render_log_row(log::Level level, std::string_view time, std::string_view target, std::string_view message) {
  // A level outside the five cases leaves badge empty, and the row then has no badge cell.
  std::string_view badge;
  switch (level) {
    case log::Level::Trace:
      badge = "<div class=\"text-wrap px-1 bg-gray-400\">TRACE</div>";
      break;
    case log::Level::Debug:
      badge = "<div class=\"text-wrap px-1 bg-green-600\">DEBUG</div>";
      break;
    case log::Level::Info:
      badge = "<div class=\"text-wrap px-1\">INFO</div>";
      break;
    case log::Level::Warn:
      badge = "<div class=\"text-wrap px-1 bg-amber-500\">WARN</div>";
      break;
    case log::Level::Error:
      badge = "<div class=\"text-wrap px-1 bg-red-600\">ERROR</div>";
      break;
  }
  std::string out;
  out.reserve(128 + time.size() + target.size() + message.size());
  out += "<div class=\"grid grid-cols-[35pt_auto_auto_1fr] gap-2\">";
  out += badge;
  out += "<div>";
  append_escaped(out, time);
  out += "</div><div>";
  // Only the target up to its first colon is shown, and then a colon is added, so "net::http"
  // shows as "net:". A target with no colon is shown whole, because find gives npos.
  append_escaped(out, target.substr(0, target.find(':')));
  out += ":</div><div>";
  append_escaped(out, message);
  out += "</div></div>";
  return out;
}

std::string render_log_lag(std::uint64_t missed) {
  return fmt::format("<div>error: lagged (missed {} messages)</div>", missed);
}

}  // namespace cirrolux::web_ui
