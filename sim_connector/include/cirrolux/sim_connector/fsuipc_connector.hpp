#pragma once
// Feeds the simulator data from FSUIPC, on a plain thread of its own that
// reads every value in one exchange every 50 ms and publishes whether
// FSUIPC is connected.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/sim_connector/fsuipc_client.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace cirrolux::sim_connector {

struct FsuipcOptions {
  // Null: the client chosen by the environment.
  std::shared_ptr<FsuipcClient> client;
  std::chrono::milliseconds cycle_pause{50};
  std::chrono::milliseconds discover_pause{5000};
};

class FsuipcConnector {
  struct Private {};

 public:
  static std::shared_ptr<FsuipcConnector> create(std::shared_ptr<sim_data::SimData> sim_data,
                                                 WatchSender<bool> connected, FsuipcOptions options = {});
  FsuipcConnector(Private, std::shared_ptr<sim_data::SimData> sim_data, WatchSender<bool> connected,
                  FsuipcOptions options);
  FsuipcConnector(const FsuipcConnector&) = delete;
  FsuipcConnector& operator=(const FsuipcConnector&) = delete;

  // Starts the worker thread, once per connector; later calls only warn.
  void start();
  // Cancels the worker and returns at once; it ends by itself.
  void stop();

 private:
  std::mutex m_;
  CancellationToken token_;
  WatchSender<bool> status_;
  std::shared_ptr<sim_data::SimData> sim_data_;
  FsuipcOptions options_;
  bool worker_started_ = false;
};

// One read of every value in one exchange, written into `sim_data` only
// after the exchange succeeded, each write only while `guard` is not
// cancelled. Consumes the batch.
Status<FsuipcError> read_fsuipc_cycle(sim_data::SimData& sim_data, ReadBatch batch, const CancellationToken& guard);

}  // namespace cirrolux::sim_connector
