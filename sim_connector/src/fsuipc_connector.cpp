/*
 * Keeps the shared sim data filled from an FsuipcClient on a detached worker thread. create builds
 * the connector and takes a client from the environment when the options carry none. start copies
 * a child of the token, the sim data, the status sender, the client and both pauses into a
 * WorkerContext, which it hands to the thread. The worker alternates between connecting and
 * reading cycles: it sends true on the status channel after a connect and false after a failed
 * read. stop cancels the token, which the worker checks once per loop turn.
 */
#include "cirrolux/sim_connector/fsuipc_connector.hpp"

#include "cirrolux/common/log.hpp"

#include <system_error>
#include <thread>

namespace cirrolux::sim_connector {

namespace {

// Logger target shared by start and the worker thread.
constexpr std::string_view kTarget = "vortan_sim_connector::fsuipc";

// Passed by value into the thread, so the worker holds its own shared_ptrs and token and does not
// rely on the connector outliving it.
struct WorkerContext {
  CancellationToken token;
  std::shared_ptr<sim_data::SimData> sim_data;
  WatchSender<bool> status;
  std::shared_ptr<FsuipcClient> client;
  std::chrono::milliseconds cycle_pause;
  std::chrono::milliseconds discover_pause;
};

// Runs until the token is found cancelled; pauses block the thread and do
// not watch the token.
void fsuipc_worker_loop(WorkerContext ctx) {
  log::Logger log(kTarget);
  FsuipcHandle handle;
  while (!ctx.token.is_cancelled()) {
    // With a handle, each successful cycle is followed by cycle_pause. The first failed cycle
    // reports false, clears the shared sim data and drops the handle, so the next turn goes back
    // to connecting.
    if (handle) {
      auto r = read_fsuipc_cycle(*ctx.sim_data, ReadBatch(*handle), ctx.token);
      if (r) {
        std::this_thread::sleep_for(ctx.cycle_pause);
        continue;
      }
      log.debug("read error: ({})", r.error().text);
      ctx.status.send_unless_cancelled(false, ctx.token);
      log.info("FSUIPC disconnected, will retry");
      // Goes through the token guard, so once the connector is stopped this clear writes nothing.
      ctx.sim_data->guarded(ctx.token).reset();
      std::this_thread::sleep_for(ctx.cycle_pause);
      handle.reset();
      continue;
    }
    log.debug("try to discover FSUIPC");
    auto c = ctx.client->connect();
    if (!c) {
      log.debug("discover error {}", c.error().text);
      std::this_thread::sleep_for(ctx.discover_pause);
      continue;
    }
    log.info("FSUIPC connected");
    ctx.status.send_unless_cancelled(true, ctx.token);
    handle = std::move(c).value();
  }
  log.info("FSUIPC disconnected");
}

}  // namespace

std::shared_ptr<FsuipcConnector> FsuipcConnector::create(std::shared_ptr<sim_data::SimData> sim_data,
                                                         WatchSender<bool> connected, FsuipcOptions options) {
  return std::make_shared<FsuipcConnector>(Private{}, std::move(sim_data), std::move(connected), std::move(options));
}

FsuipcConnector::FsuipcConnector(Private, std::shared_ptr<sim_data::SimData> sim_data, WatchSender<bool> connected,
                                 FsuipcOptions options)
    : status_(std::move(connected)), sim_data_(std::move(sim_data)), options_(std::move(options)) {
  if (!options_.client) options_.client = make_fsuipc_client_from_environment();
}

void FsuipcConnector::start() {
  std::lock_guard g(m_);
  log::Logger log(kTarget);
  // worker_started_ is never cleared. After one successful start, every later call only logs this
  // warning, including a call made after stop.
  if (worker_started_) {
    log.warn("tried to connect to FSUIPC twice, ignoring");
    return;
  }
  WorkerContext ctx{token_.child(), sim_data_, status_, options_.client, options_.cycle_pause, options_.discover_pause};
  try {
    // Detached: nothing waits for the worker; it ends once its token is
    // cancelled and owns everything it uses.
    std::thread(fsuipc_worker_loop, std::move(ctx)).detach();
  } catch (const std::system_error& e) {
    log.error("could not start the FSUIPC worker thread ({})", e.what());
    return;
  }
  // Set only once the thread exists, so a start whose thread could not be created can be tried
  // again.
  worker_started_ = true;
}

void FsuipcConnector::stop() {
  std::lock_guard g(m_);
  // Cancels the token whose child the worker holds, then replaces it with a fresh one.
  token_.cancel();
  token_ = CancellationToken();
}

}  // namespace cirrolux::sim_connector
