#pragma once
// The dashboard: its route table, the handlers and the server task.
#include "cirrolux/app/app.hpp"
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/trace/app_tracer.hpp"
#include "cirrolux/web_ui/http.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace cirrolux::web_ui {

inline constexpr std::string_view kTarget = "cirroluxserver::web_ui";
inline constexpr std::string_view kAppTarget = "cirroluxserver::web_ui::app";

// What the handlers share: the log tracer (for the event stream) and a
// handle on the application hub. Every member is a shared handle.
struct WebState {
  trace::AppTracer tracer;
  app::App app;
  // Quiet time after which an event stream sends a keep-alive comment.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

// The eleven routes, with the state attached.
std::shared_ptr<const Router> make_router(WebState state);

inline constexpr std::string_view kListenAddress = "127.0.0.1:8000";

// The web server task: serves the dashboard on `addr` until `token` is
// cancelled; logs "running server on http://{}" once it listens.
Task<Status<std::string>> serve_web_ui(trace::AppTracer tracer, app::App app, CancellationToken token,
                                       std::string addr = std::string(kListenAddress), ServerOptions options = {});
// The same with the whole state given, for a shorter keep-alive in tests.
Task<Status<std::string>> serve_dashboard(WebState state, CancellationToken token, std::string addr,
                                          ServerOptions options = {});

// "%d-%m-%yT%H:%M:%S.%3f" in the entry's local time.
std::string log_time_text(const trace::LocalTime& t);
// The "log" event's row for one entry.
std::string render_log_entry(const trace::LogEntry& entry);

}  // namespace cirrolux::web_ui
