// cirrolux-server: start-up, lifetime and the ending order of the program.
#include "open_file_limit.hpp"
#include "quit_signals.hpp"
#include "single_instance.hpp"

#include "cirrolux/app/app.hpp"
#include "cirrolux/app/settings.hpp"
#include "cirrolux/app/settings_file.hpp"
#include "cirrolux/assets/assets.hpp"
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/native_ui/open_main_window.hpp"
#include "cirrolux/native_ui/ui_application.hpp"
#include "cirrolux/trace/app_tracer.hpp"
#include "cirrolux/trace/logging.hpp"
#include "cirrolux/web_ui/web_ui.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace cirrolux::app {
namespace {

const log::Logger kLog("cirroluxserver");

// What start-up builds and the process keeps until the runtime has stopped:
// the UI application keeps the window, and the window the hub; dropping them
// while tasks still run would let the tasks see their components go away.
struct Held {
  std::unique_ptr<native_ui::UiApplication> ui;
};

enum : int { kExitOk = 0, kExitFailure = 1 };

// Becomes the one instance of this user's session, or says why not.
// Returns the held lock, or nothing when start-up must end.
std::optional<InstanceLock> take_instance_lock() {
  auto path = instance_lock_path(kInstanceName);
  if (!path) {
    kLog.error("could not take the single-instance lock ({})", path.error());
    return std::nullopt;
  }
  auto lock = InstanceLock::acquire(*path);
  if (!lock) {
    kLog.error("could not take the single-instance lock ({})", lock.error());
    return std::nullopt;
  }
  if (!lock->has_value()) {
    kLog.error("another instance of the server is already running, exiting");
    return std::nullopt;
  }
  return std::move(**lock);
}

// The web server task: owns the shutdown token and hands the server a child
// of it. Nobody waits for it, so its result is not looked at.
Task<void> web_server_task(trace::AppTracer tracer, App app, CancellationToken shutdown, std::string addr) {
  auto serve = web_ui::serve_web_ui(std::move(tracer), std::move(app), shutdown.child(), std::move(addr));
  [[maybe_unused]] auto result = co_await std::move(serve);
}

// The embedded files as the window's image source.
native_ui::AssetSource window_assets() {
  return [source = assets::AssetSource{}](std::string_view path) -> std::optional<std::span<const std::byte>> {
    auto bytes = source.load(path);
    if (!bytes || !bytes->has_value()) return std::nullopt;
    return **bytes;
  };
}

int async_main(Runtime& runtime, Held& held, int quit_fd) {
  trace::AppTracer tracer;
  trace::LoggingResult logging = trace::init_logging(tracer);
  if (!logging) kLog.error("{}", logging.error());
  kLog.info("running VORTAN Cirrolux Server version {}", CIRROLUX_VERSION);
  if (auto limit = raise_open_file_limit())
    kLog.debug("open file limit: {} (was {})", limit->now, limit->before);
  else
    kLog.debug("could not raise the open file limit ({})", limit.error());

  std::optional<InstanceLock> instance = take_instance_lock();
  if (!instance) {
    // Flushed, so the reason reaches the log file too.
    if (logging) logging->release();
    return kExitFailure;
  }

  CancellationToken shutdown;
  kLog.info("worker threads: {}", runtime.threads());

  App app = App::create(runtime.executor(), shutdown.child());
  const Settings settings = app.settings.borrow();
  kLog.info("config: {}", settings_debug(settings));
  spawn_settings_autosave(runtime.executor(), app.settings);
  app.start();

  spawn(runtime.executor(), "web_server_task",
        web_server_task(tracer, app, std::move(shutdown), std::string(web_ui::kListenAddress)));

  held.ui = std::make_unique<native_ui::UiApplication>();
  if (quit_fd >= 0) held.ui->quit_when_readable(quit_fd);
  native_ui::open_main_window(*held.ui, std::move(app), window_assets());
  held.ui->run();

  instance->release();
  if (logging) logging->release();
  return kExitOk;
}

}  // namespace
}  // namespace cirrolux::app

int main() {
  using namespace cirrolux;
  // A peer may send messages of up to a megabyte; the blocks that reading and
  // parsing one takes go back to the system when freed, instead of each
  // worker thread's heap keeping its largest ever (a fixed threshold also
  // ends glibc's raising it after the first such block).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Before any thread exists, so a signal during start-up also ends the
  // program through its ending order.
  const int quit_fd = app::install_quit_signals();

  // Never destroyed, only stopped: the FSUIPC worker, which nothing waits
  // for, may still wake a task parked on a channel (a dashboard viewer) and
  // so post to the runtime's executor while the process exits.
  static Runtime* runtime = nullptr;
  try {
    runtime = new Runtime();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return EXIT_FAILURE;
  }

  app::Held held;
  const int status = app::async_main(*runtime, held, quit_fd);
  // Every task ends where it stands, without its cancellation path; only
  // then go the window, the hub and the toolkit (with `held`).
  runtime->shutdown();
  return status;
}
