/*
 * Broadcasts a discovery frame over UDP once every ping interval, carrying a snapshot of the
 * shared flight values. Start and stop go through the task controller: a run waits for the
 * previous one, binds a broadcast-enabled socket to the configured address, publishes Running, and
 * then sends on each tick until its token is cancelled. A failure to create the socket, or any
 * send error, ends the run with an Error status. A short send is only logged.
 */
#include "cirrolux/device/discovery.hpp"

#include "cirrolux/device/local_ip.hpp"
#include "task_control.hpp"
#include "text.hpp"
#include "ticking_socket.hpp"

#include <fmt/format.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <tuple>

namespace cirrolux::device {

using sim_data::SimData;

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr TaskTexts kTexts{
    .task_name = "discovery_task",
    .stop_task_name = "discovery_stop_task",
    .start_level = log::Level::Debug,
    .starting = "starting discovery task",
    .already_started = "discovery task already started, skipping",
    .already_stopped = "discovery task already stopped, skipping",
    .stop_level = log::Level::Debug,
    .stopping = "stopping discovery task",
    .stopped = "stopped discovery task",
};

// Records which step failed. Any kind other than CreateSocket reads as a send failure.
struct DiscoveryError {
  enum class Kind { CreateSocket, Send };
  Kind kind;
  std::string io_error;
  std::string text() const {
    if (kind == Kind::CreateSocket) return fmt::format("could not create UdpSocket ({})", io_error);
    return fmt::format("failed to send message via udp socket ({})", io_error);
  }
};

// With no default route there is no route to 255.255.255.255 and a socket
// bound to 0.0.0.0 cannot send; naming the interface makes the broadcast
// leave there (the cockpit network with static addresses and no gateway).
bool steer_to_first_broadcast_interface(UdpSocket& socket) {
  // With no broadcast-capable interface, nothing is changed and false is returned, so the
  // unreachable error stands.
  const auto index = first_broadcast_interface();
  if (!index) return false;
  const std::uint32_t value = htonl(*index);  // network order for IPv4 sockets
  // Returns true only when the option was set, and the caller then retries the send once.
  return ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value) == 0;
}

Task<void> discovery_task(discovery::Config config, RunContext run, std::shared_ptr<SimData> sim_data) {
  auto previous = run.previous.join();
  co_await std::move(previous);
  const log::Logger log =
      log::Logger(discovery::kTarget)
          .child_span("discovery_task", {log::Field{"config", log::DebugText{config.debug_string()}}});
  // Checked after the previous run has ended, so a stop issued meanwhile ends this run before it
  // opens a socket.
  if (run.token.is_cancelled()) co_return;

  const Executor strand = co_await asio::this_coro::executor;
  TickingSocket io(strand, config.ping_interval);
  UdpSocket& socket = io.socket();
  std::optional<DiscoveryError> error;
  boost::system::error_code ec;
  // Port 0 lets the system pick the source port; only the destination port is configured.
  const udp::endpoint local(config.udp_addr, 0);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.set_option(udp::socket::broadcast(true), ec);
  if (ec) error = DiscoveryError{DiscoveryError::Kind::CreateSocket, io_error_text(ec)};

  if (!error) {
    // One frame is reused for every tick. Its constant head is written once here, and each send
    // rewrites the sequence, timestamp and records.
    SimFrame frame(kFrameCommandDiscovery);
    log.info("started discovery task");
    run.status.send_unless_cancelled(TaskStatus::running(), run.token);
    // The schedule starts at the start instant, so tick n carries n periods.
    const auto start = TickingSocket::clock::now();
    io.schedule_from(start);
    const udp::endpoint target(config.broadcast_addr, config.port);
    auto scope = io.link(run.token);
    bool steered = false;
    for (;;) {
      auto next_tick = io.next_tick(run.token);
      const bool tick = co_await std::move(next_tick);
      if (!tick) break;
      // Bumped once per tick before the send, so a retried send goes out with the same sequence
      // and timestamp.
      frame.set_sequence(frame.sequence() + 1);
      frame.set_timestamp_ms(frame_timestamp_ms(TickingSocket::clock::now() - start));
      // Deviation records come from the snapshot and are then overwritten with their scaled
      // values, but only where those values are valid.
      sim_data->snapshot(frame.records().data());
      scale_deviations(frame, *sim_data);
      log.trace("sending discovery (seq: {})", frame.sequence());
      auto send = scope.run(socket.async_send_to(asio::buffer(frame.encode()), target));
      auto outcome = co_await std::move(send);
      if (!outcome) break;
      auto [sent_ec, sent] = *outcome;
      // The steering is tried at most once per run, and only when the socket is bound to the
      // unspecified address. `steered` is set first, so a failed attempt is not repeated.
      if (sent_ec == asio::error::network_unreachable && !steered && config.udp_addr.is_unspecified()) {
        steered = true;
        if (steer_to_first_broadcast_interface(socket)) {
          auto again = scope.run(socket.async_send_to(asio::buffer(frame.encode()), target));
          auto retried = co_await std::move(again);
          if (!retried) break;
          // The retry's result replaces the first one, so a second failure ends the run as a send
          // error below.
          std::tie(sent_ec, sent) = *retried;
        }
      }
      if (sent_ec) {
        error = DiscoveryError{DiscoveryError::Kind::Send, io_error_text(sent_ec)};
        break;
      }
      // A short send is logged as an error, but the run goes on.
      if (sent < SimFrame::kSize)
        log.error("failed to send entire message (len: {}), only sent {} bytes", SimFrame::kSize, sent);
    }
  }

  if (error) {
    socket.close(ec);
    const std::string text = error->text();
    log.error("discovery task encountered an error: {}", text);
    run.status.send_unless_cancelled(TaskStatus::failed(text), run.token);
  }
}

}  // namespace

// The bind address is the local IPv4 address if one is found. Otherwise it stays at the Config
// default.
discovery::Config discovery::Config::defaults() {
  Config c;
  if (auto ip = local_ipv4()) c.udp_addr = *ip;
  return c;
}

std::string discovery::Config::debug_string() const {
  return fmt::format("Config {{ ping_interval: {}, port: {}, udp_addr: {} }}", duration_text(ping_interval), port,
                     udp_addr.to_string());
}

Discovery::Discovery(Executor ex, discovery::Config config, std::shared_ptr<SimData> sim_data,
                     std::optional<CancellationToken> token)
    : config_(std::move(config)),
      sim_data_(std::move(sim_data)),
      control_(std::make_unique<TaskControl>(std::move(ex), discovery::kTarget, kTexts, std::move(token))) {}

Discovery::~Discovery() = default;

void Discovery::start() {
  control_->start([this](RunContext run) { return discovery_task(config_, std::move(run), sim_data_); });
}

void Discovery::stop() { control_->stop(); }

WatchReceiver<TaskStatus> Discovery::subscribe_status() { return control_->subscribe_status(); }

}  // namespace cirrolux::device
