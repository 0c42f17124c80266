#pragma once
// The ProSim link: one task that connects to ProSim's item port, runs one
// session per connection (initial value from the web page, then three
// subscribed items), and reconnects after every session.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/sim_connector/prosim_protocol.hpp"
#include "cirrolux/sim_connector/prosim_scan.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::sim_connector {

struct ProsimOptions {
  std::string page_url = "http://localhost:8080/sdk";
  std::string line_host = "127.0.0.1";  // numeric; anything else means 127.0.0.1
  std::uint16_t line_port = 8091;
  std::chrono::milliseconds connect_retry_pause{5000};
  // After the page fetch, before subscribing.
  std::chrono::milliseconds subscribe_delay{1000};
  // After each subscription line.
  std::chrono::milliseconds subscribe_pause{100};
  // After a session that ended with an error; cut short by a stop.
  std::chrono::milliseconds error_pause{1000};
  std::chrono::milliseconds page_timeout{10000};
  // ProSim's page lists every data reference of the aircraft, so it can be
  // large. A page past this size, or one the scan helper does not scan
  // within its limits, is left unscanned with a warning and taken as a page
  // without the row; the session goes on.
  std::size_t max_page_bytes = 16 * 1024 * 1024;
  ProsimScanOptions page_scan;
  std::size_t max_line_bytes = 64 * 1024;
};

struct ProsimError {
  enum class Kind { Subscribe, Read, InitialData };
  Kind kind;
  std::string detail;  // the text of the carried I/O or HTTP error
  std::string text() const;
};

class ProsimConnector {
 public:
  using Options = ProsimOptions;

  ProsimConnector(Executor executor, std::shared_ptr<sim_data::SimData> sim_data, Options options = {});
  ProsimConnector(ProsimConnector&&) = default;
  ProsimConnector& operator=(ProsimConnector&&) = default;
  ProsimConnector(const ProsimConnector&) = delete;
  ProsimConnector& operator=(const ProsimConnector&) = delete;

  // Spawns the connection task under a child of the link's token. A task
  // already running is left to run (detached).
  void start();
  // Cancels the link's token and replaces it; the task ends by itself.
  void stop();

 private:
  Executor executor_;
  std::shared_ptr<sim_data::SimData> sim_data_;
  Options options_;
  CancellationToken token_;
  std::optional<JoinHandle> task_;
};

}  // namespace cirrolux::sim_connector
