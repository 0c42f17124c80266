#include "cirrolux/web_ui/web_ui.hpp"

#include "cirrolux/assets/assets.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/web_ui/events.hpp"
#include "cirrolux/web_ui/form.hpp"
#include "cirrolux/web_ui/fragments.hpp"
#include "cirrolux/web_ui/pages.hpp"

#include <fmt/core.h>

namespace cirrolux::web {

namespace {

const log::Logger kServerLog(kTarget);
const log::Logger kAppLog(kAppTarget);

HttpResponse html(std::string body) {
  return HttpResponse{200, {{"content-type", "text/html; charset=utf-8"}}, std::move(body), nullptr};
}

// The refusals of the form routes, answered before the handler acts.
std::optional<HttpResponse> wrong_content_type(const HttpRequest& req) {
  if (req.content_type && is_form_content_type(*req.content_type)) return std::nullopt;
  return HttpResponse::text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

HttpResponse undecodable(const std::string& error) {
  return HttpResponse::text(422, "Failed to deserialize form body: " + error);
}

HttpResponse simulator_handler(WebState& st, const HttpRequest& req) {
  if (auto r = wrong_content_type(req)) return *r;
  auto form = decode_simulator_form(req.body);
  if (!form) return undecodable(form.error());
  const auto& sim = form.value().sim;
  auto kind = app::simulator_kind_from_id(sim);
  kAppLog.info("setting sim to {} ({})", sim, app::flight_sim_debug(kind));
  if (kind) st.simulator->select_simulator(*kind);
  else st.simulator->stop_simulator();
  return HttpResponse::empty(200);
}

HttpResponse settings_form_handler(WebState& st, const HttpRequest& req) {
  if (auto r = wrong_content_type(req)) return *r;
  auto form = decode_settings_form(req.body);
  if (!form) return undecodable(form.error());
  st.settings.send(form.value());
  return HttpResponse{303, {{"location", "/"}}, {}, nullptr};
}

HttpResponse start_minimized_handler(WebState& st, bool on) {
  st.settings.send_modify([on](app::Settings& s) { s.minimize_window_on_startup = on; });
  return HttpResponse::empty(200);
}

HttpResponse discovery_handler(WebState& st, bool start) {
  if (start) {
    st.discovery->start();
    st.device_listener->start();
  } else {
    st.discovery->stop();
    st.device_listener->stop();
  }
  st.settings.send_modify([start](app::Settings& s) { s.discover_on_startup = start; });
  return HttpResponse::empty(200);
}

HttpResponse events_handler(WebState& st) {
  // Receivers first, in this order, then the log snapshot.
  auto sim = st.simulator->subscribe_simulator();
  auto connected = st.simulator->subscribe_connected();
  auto discovery = st.discovery->subscribe_status();
  auto settings = st.settings.subscribe();
  auto log = st.tracer.snapshot();

  std::vector<std::unique_ptr<EventSource>> sources;
  sources.push_back(std::make_unique<WatchEventSource<std::optional<app::FlightSim>>>(
      "sim-current", std::move(sim), [](const std::optional<app::FlightSim>& v) { return render_sim_current(v); }));
  sources.push_back(std::make_unique<WatchEventSource<bool>>("sim-status", std::move(connected),
                                                             [](const bool& v) { return render_sim_status(v); }));
  sources.push_back(std::make_unique<WatchEventSource<device::TaskStatus>>(
      "discovery-status", std::move(discovery), [](const device::TaskStatus& v) { return render_discovery_status(v); }));
  sources.push_back(std::make_unique<WatchEventSource<app::Settings>>(
      "minimized-status", std::move(settings), [](const app::Settings& v) { return render_minimized_status(v); }));
  sources.push_back(std::make_unique<LogEventSource<app::LogEntry>>(
      "log", std::move(log.history), std::move(log.receiver),
      [](const app::LogEntry& e) { return render_log_entry(e); }, [](std::uint64_t n) { return render_log_lag(n); }));

  HttpResponse res{200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}, {}, nullptr};
  res.stream = std::make_shared<EventStream>(MergedEvents(std::move(sources)), st.keep_alive);
  return res;
}

}  // namespace

std::string log_time_text(const app::LocalTime& t) {
  std::tm tm = t.tm();
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%d-%m-%yT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}", std::string_view(buf, n), t.milliseconds());
}

std::string render_log_entry(const app::LogEntry& entry) {
  return render_log_row(entry.level, log_time_text(entry.time), entry.target, entry.message);
}

std::shared_ptr<const Router> make_router(WebState state) {
  auto st = std::make_shared<WebState>(std::move(state));
  auto r = std::make_shared<Router>();
  r->add("GET", "/", [](const HttpRequest&, const std::string&) { return html(index_page()); });
  r->add("GET", "/events", [st](const HttpRequest&, const std::string&) { return events_handler(*st); });
  r->add("GET", "/log", [](const HttpRequest&, const std::string&) { return html(log_page()); });
  r->add("GET", "/settings", [st](const HttpRequest&, const std::string&) {
    // Copied under the channel's lock; the page is written after.
    return html(settings_page(st->settings.borrow()));
  });
  r->add("POST", "/settings", [st](const HttpRequest& req, const std::string&) { return settings_form_handler(*st, req); });
  r->add("POST", "/settings/start-minimized/on",
         [st](const HttpRequest&, const std::string&) { return start_minimized_handler(*st, true); });
  r->add("POST", "/settings/start-minimized/off",
         [st](const HttpRequest&, const std::string&) { return start_minimized_handler(*st, false); });
  r->add("POST", "/simulator", [st](const HttpRequest& req, const std::string&) { return simulator_handler(*st, req); });
  r->add("POST", "/discovery/start", [st](const HttpRequest&, const std::string&) { return discovery_handler(*st, true); });
  r->add("POST", "/discovery/stop", [st](const HttpRequest&, const std::string&) { return discovery_handler(*st, false); });
  r->add("GET", "/tailwindcss",
         [](const HttpRequest&, const std::string&) { return HttpResponse::text(200, {}); });
  r->add("GET", "/assets/*", [](const HttpRequest&, const std::string& file) {
    auto a = assets::asset_response(file);
    return HttpResponse{a.status, {{"content-type", std::string(a.content_type)}}, std::string(a.body), nullptr};
  });
  return r;
}

Task<Status<std::string>> serve_dashboard(WebState state, CancellationToken token, std::string addr,
                                          ServerOptions options) {
  auto router = make_router(std::move(state));
  auto user_cb = std::move(options.on_listening);
  options.on_listening = [user_cb](const std::string& local) {
    kServerLog.info("running server on http://{}", local);
    if (user_cb) user_cb(local);
  };
  auto serve = serve_http(std::move(router), std::move(token), std::move(addr), std::move(options));
  co_return co_await std::move(serve);
}

}  // namespace cirrolux::web
