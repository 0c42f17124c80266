#pragma once
// Accepts the TCP connections of cockpit devices and turns each into a
// Device entered into the device list.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/device/device.hpp"
#include "cirrolux/device/device_list.hpp"
#include "cirrolux/device/frame.hpp"
#include "cirrolux/device/task_status.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace cirrolux::device {

class TaskControl;

namespace device_listener {

inline constexpr std::string_view kTarget = "vortan_cirroluxdevice::device_listener";

struct Config {
  std::uint16_t tcp_port = DEVICE_TCP_PORT;
  std::uint16_t udp_port = DEVICE_UDP_PORT;  // shown only; frames go to DEVICE_UDP_PORT
  boost::asio::ip::address addr = boost::asio::ip::address_v4::any();
  // Silence after which a device is disconnected; not part of the debug form.
  std::chrono::milliseconds device_timeout = kDeviceTimeout;
  // Told the bound address once a run listens (from the run's thread);
  // not part of the debug form.
  std::function<void(const boost::asio::ip::tcp::endpoint&)> on_listening;

  // Config { tcp_port: 54951, udp_port: 54941, addr: 0.0.0.0 }
  std::string debug_string() const;
};

}  // namespace device_listener

class DeviceListener {
 public:
  DeviceListener(Executor ex, device_listener::Config config, std::shared_ptr<sim_data::SimData> sim_data,
                 std::optional<CancellationToken> token = std::nullopt);
  ~DeviceListener();
  DeviceListener(const DeviceListener&) = delete;
  DeviceListener& operator=(const DeviceListener&) = delete;

  // Spawns a run unless one is held (a run that ended with an error is
  // held until stop).
  void start();
  // Hands the held run to a stop task and returns at once.
  void stop();
  WatchReceiver<TaskStatus> subscribe_status();

  const device_listener::Config& config() const { return config_; }
  // The list shared by every run and device.
  DeviceList devices() const { return devices_; }

 private:
  device_listener::Config config_;
  std::shared_ptr<sim_data::SimData> sim_data_;
  DeviceList devices_;
  std::unique_ptr<TaskControl> control_;
};

}  // namespace cirrolux::device
