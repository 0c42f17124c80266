#pragma once
// Lets devices find the server: a frame of command 255 broadcast once every
// ping interval, carrying the current simulator data.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/device/frame.hpp"
#include "cirrolux/device/task_status.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace cirrolux::device {

class TaskControl;

namespace discovery {

inline constexpr std::string_view kTarget = "vortan_cirroluxdevice::discovery";

struct Config {
  std::chrono::nanoseconds ping_interval = std::chrono::seconds(1);  // greater than zero
  std::uint16_t port = DEVICE_UDP_PORT;
  boost::asio::ip::address udp_addr = boost::asio::ip::address_v4::any();
  // Where the frames go, with `port`; not part of the debug form. Tests aim
  // it at loopback.
  boost::asio::ip::address broadcast_addr = boost::asio::ip::address_v4::broadcast();

  // The defaults, with `udp_addr` from the local IPv4 lookup (0.0.0.0 when
  // none is found).
  static Config defaults();
  // Config { ping_interval: 1s, port: 54941, udp_addr: 0.0.0.0 }
  std::string debug_string() const;
};

}  // namespace discovery

class Discovery {
 public:
  Discovery(Executor ex, discovery::Config config, std::shared_ptr<sim_data::SimData> sim_data,
            std::optional<CancellationToken> token = std::nullopt);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  void start();
  // Hands the held run to a stop task and returns at once.
  void stop();
  // Starts at the current value, counted as seen.
  WatchReceiver<TaskStatus> subscribe_status();

  const discovery::Config& config() const { return config_; }

 private:
  discovery::Config config_;
  std::shared_ptr<sim_data::SimData> sim_data_;
  std::unique_ptr<TaskControl> control_;
};

}  // namespace cirrolux::device
