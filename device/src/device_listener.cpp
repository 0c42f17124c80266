/*
 * Runs the TCP listener that accepts device connections, starts one handler per connection and
 * enters each one in the device list under its peer address. Start and stop go through the task
 * controller, which hands each run a token, a status channel and the previous run to wait for. A
 * run binds, publishes Running, then accepts until cancelled. A bind or local-address failure, or
 * an accept error other than running out of resources, ends the run with an Error status.
 */
#include "cirrolux/device/device_listener.hpp"

#include "cirrolux/common/io.hpp"
#include "task_control.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <chrono>

namespace cirrolux::device {

using sim_data::SimData;

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr TaskTexts kTexts{
    .task_name = "device_listener_task",
    .stop_task_name = "listener_stop_task",
    .start_level = log::Level::Info,
    .starting = "starting listener task",
    .already_started = "listener task already started, skipping",
    .already_stopped = "listener task already stopped, skipping",
    .stop_level = log::Level::Info,
    .stopping = "stopping listener task",
    .stopped = "stopped listener task",
};

// Records which step of the listener failed, along with the I/O error text that text() wraps into
// one message.
struct ListenerError {
  enum class Kind { Bind, LocalAddr, Accept };
  Kind kind;
  std::string io_error;
  std::string text() const {
    switch (kind) {
      case Kind::Bind:
        return fmt::format("could not create TcpListener ({})", io_error);
      case Kind::LocalAddr:
        return fmt::format("could not get local addr of TcpListener ({})", io_error);
      case Kind::Accept:
        return fmt::format("could accept clients from TcpListener ({})", io_error);
    }
    return io_error;
  }
};

// How long the accept loop pauses before trying again after running out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Accept errors that pass once descriptors or memory are free again.
bool out_of_resources(const boost::system::error_code& ec) {
  // Errors from any other category, such as Asio's own, never count as a lack of resources.
  if (ec.category() != boost::system::system_category()) return false;
  const int e = ec.value();
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
}

Task<void> device_listener_task(device_listener::Config config, RunContext run, DeviceList devices,
                                std::shared_ptr<SimData> sim_data) {
  const Executor ex = run.executor;
  // The previous run must end first, and cancellation is checked only afterwards, so a stop that
  // came in meanwhile ends this run before it binds.
  auto previous = run.previous.join();
  co_await std::move(previous);
  const log::Logger log =
      log::Logger(device_listener::kTarget)
          .child_span("device_listener_task", {log::Field{"config", log::DebugText{config.debug_string()}}});
  if (run.token.is_cancelled()) co_return;

  std::optional<ListenerError> error;
  const Executor strand = co_await asio::this_coro::executor;
  TcpAcceptor acceptor(strand);
  boost::system::error_code ec = open_listener(acceptor, tcp::endpoint(config.addr, config.tcp_port));
  if (ec) error = ListenerError{ListenerError::Kind::Bind, io_error_text(ec)};

  tcp::endpoint local;
  if (!error) {
    // Asks for the bound address rather than reusing the configured one, so a configured port of 0
    // is reported as the port the system chose.
    local = acceptor.local_endpoint(ec);
    if (ec) error = ListenerError{ListenerError::Kind::LocalAddr, io_error_text(ec)};
  }

  if (!error) {
    if (config.on_listening) config.on_listening(local);
    log.info("running device listener at {}", addr_text(local));
    // Running is published only after the bind succeeds, and not at all once the run's token is
    // cancelled.
    run.status.send_unless_cancelled(TaskStatus::running(), run.token);
    log.info("waiting for devices");
    HandlerOptions handler_options{config.device_timeout, log.span()};
    // Set by the first resource error and cleared by the next successful accept, so a run of such
    // errors logs a single line.
    bool exhausted = false;  // said once until an accept succeeds again
    for (;;) {
      // The connection's socket is made on the worker its handler runs on,
      // so its reads complete there.
      const Executor conn_ex = pick_executor(ex);
      tcp::socket socket(conn_ex);
      tcp::endpoint peer;
      // Cancelling the run's token ends the wait with an empty outcome. That ends the loop with no
      // error and no Error status.
      auto accept = until_cancelled(run.token, acceptor, acceptor.async_accept(socket, peer));
      auto outcome = co_await std::move(accept);
      if (!outcome) break;
      auto [accept_ec] = *outcome;
      if (accept_ec && out_of_resources(accept_ec)) {
        // Idle connections from anywhere can use up the descriptors; the
        // connections already taken free them again when they end.
        if (!exhausted)
          log.error("device listener task encountered an error: {}",
                    ListenerError{ListenerError::Kind::Accept, io_error_text(accept_ec)}.text());
        exhausted = true;
        // Waits 100 ms before the next accept. A stop during the pause ends the loop at once.
        auto pause = sleep_or_cancelled(kAcceptRetryPause, run.token);
        const bool stopped = co_await std::move(pause);
        if (stopped) break;
        continue;
      }
      if (accept_ec) {
        error = ListenerError{ListenerError::Kind::Accept, io_error_text(accept_ec)};
        break;
      }
      exhausted = false;
      // The handler is already running before the device enters the list below. It uses the same
      // worker as its socket and a child of the run's token.
      auto device = create_device(conn_ex, run.token, std::move(socket), devices, sim_data, peer, handler_options);
      log.info("device connected at {}", addr_text(peer));
      CancellationToken listed = device->listed();
      const bool added = devices.add(peer, std::move(device));
      // Cancelled whether or not the add succeeded, so the handler's final wait on it always ends.
      // It comes after add so the handler's removal cannot run ahead of the entry.
      listed.cancel();
      // On a duplicate address, the list keeps the entry that is already there.
      if (!added) log.error("could not add device with addr {}, it already exists", addr_text(peer));
    }
  }

  // Only errors close the acceptor here and publish Error. A cancelled run publishes nothing from
  // this task.
  if (error) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    const std::string text = error->text();
    log.error("device listener task encountered an error: {}", text);
    run.status.send_unless_cancelled(TaskStatus::failed(text), run.token);
  }
}

}  // namespace

std::string device_listener::Config::debug_string() const {
  return fmt::format("Config {{ tcp_port: {}, udp_port: {}, addr: {} }}", tcp_port, udp_port, addr.to_string());
}

DeviceListener::DeviceListener(Executor ex, device_listener::Config config, std::shared_ptr<SimData> sim_data,
                               std::optional<CancellationToken> token)
    : config_(std::move(config)),
      sim_data_(std::move(sim_data)),
      control_(std::make_unique<TaskControl>(std::move(ex), device_listener::kTarget, kTexts, std::move(token))) {}

DeviceListener::~DeviceListener() = default;

// The controller calls this lambda to begin a run. The config, device list and store are read from
// the listener's members at that call.
void DeviceListener::start() {
  control_->start(
      [this](RunContext run) { return device_listener_task(config_, std::move(run), devices_, sim_data_); });
}

void DeviceListener::stop() { control_->stop(); }

WatchReceiver<TaskStatus> DeviceListener::subscribe_status() { return control_->subscribe_status(); }

}  // namespace cirrolux::device
