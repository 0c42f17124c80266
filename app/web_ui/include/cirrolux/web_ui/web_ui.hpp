#pragma once
// The dashboard: its route table, the handlers and the server task.
#include "cirrolux/app/settings.hpp"
#include "cirrolux/app/simulator.hpp"
#include "cirrolux/app/trace/app_tracer.hpp"
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/device/device_listener.hpp"
#include "cirrolux/device/discovery.hpp"
#include "cirrolux/web_ui/http.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace cirrolux::web {

inline constexpr std::string_view kTarget = "cirroluxserver::web_ui";
inline constexpr std::string_view kAppTarget = "cirroluxserver::web_ui::app";

// What the handlers share: the log tracer and the parts of the application
// hub that the dashboard reads and changes. Every member is a shared handle.
struct WebState {
  app::AppTracer tracer;
  std::shared_ptr<app::SimulatorManager> simulator;
  std::shared_ptr<device::Discovery> discovery;
  std::shared_ptr<device::DeviceListener> device_listener;
  WatchSender<app::Settings> settings;
  // Quiet time after which an event stream sends a keep-alive comment.
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(15);
};

// The eleven routes, with the state attached.
std::shared_ptr<const Router> make_router(WebState state);

// Serves the dashboard on `addr` until `token` is cancelled; logs
// "running server on http://{}" once it listens.
Task<Status<std::string>> serve_dashboard(WebState state, CancellationToken token, std::string addr,
                                          ServerOptions options = {});

// "%d-%m-%yT%H:%M:%S.%3f" in the entry's local time.
std::string log_time_text(const app::LocalTime& t);
// The "log" event's row for one entry.
std::string render_log_entry(const app::LogEntry& entry);

}  // namespace cirrolux::web
