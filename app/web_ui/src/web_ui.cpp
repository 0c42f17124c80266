/*
 * Serves the dashboard over HTTP: make_router binds each route to a handler, and serve_dashboard
 * runs that router with serve_http. The handlers that need state share one WebState through a
 * shared_ptr; the static pages and assets capture nothing. Form routes check the content type,
 * then decode the body, then act on the app, so a refused request changes nothing. The /events
 * route turns the app's watch channels and the tracer's log into one server-sent-event stream that
 * sends keep-alives when nothing happens.
 */
#include "cirrolux/web_ui/web_ui.hpp"

#include "cirrolux/assets/assets.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/web_ui/events.hpp"
#include "cirrolux/web_ui/form.hpp"
#include "cirrolux/web_ui/fragments.hpp"
#include "cirrolux/web_ui/pages.hpp"

#include <fmt/core.h>

namespace cirrolux::web_ui {

namespace {

// Server messages and app actions are logged under separate targets.
const log::Logger kServerLog(kTarget);
const log::Logger kAppLog(kAppTarget);

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The response owns its body here; fixed_html and the assets route leave the body empty and put a
// view in the last field instead, whose bytes must outlive the response.
HttpResponse html(std::string body) { return HttpResponse{200, {}, std::move(body), nullptr, kHtml, {}}; }

// The index and log pages never change while the program runs: rendered
// once and never destroyed, since a worker may still be sending one while
// the program ends.
HttpResponse fixed_html(std::string_view page) { return HttpResponse{200, {}, {}, nullptr, kHtml, page}; }
// The static is initialised once even when several workers ask at the same time, so every later
// call returns a view of the same bytes without rendering again.
std::string_view index_bytes() {
  static const auto* page = new std::string(index_page());
  return *page;
}
std::string_view log_bytes() {
  static const auto* page = new std::string(log_page());
  return *page;
}

// The refusals of the form routes, answered before the handler acts.
std::optional<HttpResponse> wrong_content_type(const HttpRequest& req) {
  // A missing header is refused just like a wrong one; nullopt means the handler may go on.
  if (req.content_type && is_form_content_type(*req.content_type)) return std::nullopt;
  return HttpResponse::text(415, "Form requests must have `Content-Type: application/x-www-form-urlencoded`");
}

// The decoder's message is appended as is, e.g. a body without `sim` answers "Failed to
// deserialize form body: missing field `sim`".
HttpResponse undecodable(const std::string& error) {
  return HttpResponse::text(422, "Failed to deserialize form body: " + error);
}

// The form accepts any `sim` string; an id that maps to no simulator kind stops the running
// simulator rather than being refused. The log line is written before the change is made.
HttpResponse simulator_handler(WebState& st, const HttpRequest& req) {
  if (auto r = wrong_content_type(req)) return *r;
  auto form = decode_simulator_form(req.body);
  if (!form) return undecodable(form.error());
  const auto& sim = form.value().sim;
  auto kind = app::simulator_kind_from_id(sim);
  kAppLog.info("setting sim to {} ({})", sim, app::flight_sim_debug(kind));
  if (kind)
    st.app.simulator->select_simulator(*kind);
  else
    st.app.simulator->stop_simulator();
  return HttpResponse::empty(200);
}

HttpResponse settings_form_handler(WebState& st, const HttpRequest& req) {
  if (auto r = wrong_content_type(req)) return *r;
  auto form = decode_settings_form(req.body);
  if (!form) return undecodable(form.error());
  // The decoded form replaces the whole settings value; fields the form lacks were already set to
  // false by the decoder.
  st.app.settings.send(form.value());
  // 303 sends the browser back to the index with a GET, so reloading does not post the form again.
  return HttpResponse{303, {{"location", "/"}}, {}, nullptr, {}, {}};
}

HttpResponse start_minimized_handler(WebState& st, bool on) {
  // Only this one field changes; the rest of the settings stay as they are.
  st.app.settings.send_modify([on](app::Settings& s) { s.minimize_window_on_startup = on; });
  return HttpResponse::empty(200);
}

// Discovery and the device listener always start or stop together, and the choice is saved as
// discover_on_startup so it still holds at the next start.
HttpResponse discovery_handler(WebState& st, bool start) {
  if (start) {
    st.app.discovery->start();
    st.app.device_listener->start();
  } else {
    st.app.discovery->stop();
    st.app.device_listener->stop();
  }
  st.app.settings.send_modify([start](app::Settings& s) { s.discover_on_startup = start; });
  return HttpResponse::empty(200);
}

HttpResponse events_handler(WebState& st) {
  // Receivers first, in this order, then the log snapshot.
  auto sim = st.app.simulator->subscribe_simulator();
  auto connected = st.app.simulator->subscribe_connected();
  auto discovery = st.app.discovery->subscribe_status();
  auto settings = st.app.settings.subscribe();
  // The snapshot carries both the entries logged so far and a receiver for later ones; the log
  // source sends the history before any live entry.
  auto log = st.tracer.snapshot();

  // Each source gives its SSE event name and turns its value into an HTML fragment; the four watch
  // sources send their current value first, then only changes.
  std::vector<std::unique_ptr<EventSource>> sources;
  sources.push_back(std::make_unique<WatchEventSource<std::optional<app::FlightSim>>>(
      "sim-current", std::move(sim), [](const std::optional<app::FlightSim>& v) { return render_sim_current(v); }));
  sources.push_back(std::make_unique<WatchEventSource<bool>>("sim-status", std::move(connected),
                                                             [](const bool& v) { return render_sim_status(v); }));
  sources.push_back(std::make_unique<WatchEventSource<device::TaskStatus>>(
      "discovery-status", std::move(discovery),
      [](const device::TaskStatus& v) { return render_discovery_status(v); }));
  sources.push_back(std::make_unique<WatchEventSource<app::Settings>>(
      "minimized-status", std::move(settings), [](const app::Settings& v) { return render_minimized_status(v); }));
  sources.push_back(std::make_unique<LogEventSource>(
      "log", std::move(log.history), std::move(log.receiver),
      [](const trace::LogEntry& e) { return render_log_entry(e); }, [](std::uint64_t n) { return render_log_lag(n); }));

  // The body stays empty; the events come from the stream set on the next line.
  HttpResponse res{200, {{"cache-control", "no-cache"}}, {}, nullptr, "text/event-stream", {}};
  // After st.keep_alive passes with nothing ready, the stream sends a keep-alive comment chunk
  // instead of an event.
  res.stream = std::make_shared<EventStream>(MergedEvents(std::move(sources)), st.keep_alive);
  return res;
}

}  // namespace

std::string log_time_text(const trace::LocalTime& t) {
  std::tm tm = t.tm();
  char buf[32];
  // The pattern gives 17 characters, well inside the buffer; n is the length strftime wrote, so
  // only those bytes are used.
  std::size_t n = std::strftime(buf, sizeof buf, "%d-%m-%yT%H:%M:%S", &tm);
  // Milliseconds are padded to three digits, so 42 ms gives ".042" after the seconds.
  return fmt::format("{}.{:03}", std::string_view(buf, n), t.milliseconds());
}

std::string render_log_entry(const trace::LogEntry& entry) {
  return render_log_row(entry.level, log_time_text(entry.time), entry.target, entry.message);
}

std::shared_ptr<const Router> make_router(WebState state) {
  // State is moved into one shared object; every lambda that copies st keeps it alive as long as
  // the router or any copy of that handler exists.
  auto st = std::make_shared<WebState>(std::move(state));
  auto r = std::make_shared<Router>();
  r->add("GET", "/", [](const HttpRequest&, const std::string&) { return fixed_html(index_bytes()); });
  r->add("GET", "/events", [st](const HttpRequest&, const std::string&) { return events_handler(*st); });
  r->add("GET", "/log", [](const HttpRequest&, const std::string&) { return fixed_html(log_bytes()); });
  r->add("GET", "/settings", [st](const HttpRequest&, const std::string&) {
    // Copied under the channel's lock; the page is written after.
    return html(settings_page(st->app.settings.borrow()));
  });
  r->add("POST", "/settings",
         [st](const HttpRequest& req, const std::string&) { return settings_form_handler(*st, req); });
  r->add("POST", "/settings/start-minimized/on",
         [st](const HttpRequest&, const std::string&) { return start_minimized_handler(*st, true); });
  r->add("POST", "/settings/start-minimized/off",
         [st](const HttpRequest&, const std::string&) { return start_minimized_handler(*st, false); });
  r->add("POST", "/simulator",
         [st](const HttpRequest& req, const std::string&) { return simulator_handler(*st, req); });
  r->add("POST", "/discovery/start",
         [st](const HttpRequest&, const std::string&) { return discovery_handler(*st, true); });
  r->add("POST", "/discovery/stop",
         [st](const HttpRequest&, const std::string&) { return discovery_handler(*st, false); });
  // Answers 200 with an empty text body.
  r->add("GET", "/tailwindcss", [](const HttpRequest&, const std::string&) { return HttpResponse::text(200, {}); });
  r->add("GET", "/assets/*", [](const HttpRequest&, const std::string& file) {
    // The embedded files live as long as the program.
    auto a = assets::asset_response(file);
    // Status and content type come from asset_response unchanged, so a file it does not know gets
    // whatever status it returns.
    return HttpResponse{a.status, {}, {}, nullptr, a.content_type, a.body};
  });
  return r;
}

Task<Status<std::string>> serve_web_ui(trace::AppTracer tracer, app::App app, CancellationToken token, std::string addr,
                                       ServerOptions options) {
  // Wraps the tracer and app into a WebState and hands everything to serve_dashboard, returning
  // its result as is.
  auto serve = serve_dashboard(WebState{std::move(tracer), std::move(app)}, std::move(token), std::move(addr),
                               std::move(options));
  co_return co_await std::move(serve);
}

Task<Status<std::string>> serve_dashboard(WebState state, CancellationToken token, std::string addr,
                                          ServerOptions options) {
  auto router = make_router(std::move(state));
  // The caller's callback is moved out first so the wrapper owns it; the wrapper logs the address,
  // then calls it only if one was given.
  auto user_cb = std::move(options.on_listening);
  options.on_listening = [user_cb](const std::string& local) {
    kServerLog.info("running server on http://{}", local);
    if (user_cb) user_cb(local);
  };
  // The router is built before serving starts, so every route exists before the first request.
  auto serve = serve_http(std::move(router), std::move(token), std::move(addr), std::move(options));
  co_return co_await std::move(serve);
}

}  // namespace cirrolux::web_ui
