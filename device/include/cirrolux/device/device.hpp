#pragma once
// One connected device: its handler task reads its messages and, once it
// has identified itself, starts its frame sender.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/device/device_list.hpp"
#include "cirrolux/device/message.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace cirrolux::device {

inline constexpr std::string_view kDeviceTarget = "vortan_cirroluxdevice::device_listener::device";
inline constexpr std::chrono::milliseconds kDeviceTimeout = std::chrono::seconds(60);

// Set once, by the handler, on the device's first DeviceInfo message.
class DeviceInfoCell {
 public:
  bool set(DeviceInfo info);  // false when already set
  std::optional<DeviceInfo> get() const;

 private:
  mutable std::mutex m_;
  std::optional<DeviceInfo> info_;
};

class Device {
 public:
  Device(PeerAddr addr, CancellationToken token, std::shared_ptr<DeviceInfoCell> info, CancellationToken listed);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const PeerAddr& addr() const { return addr_; }
  const CancellationToken& token() const { return guard_.token(); }
  std::optional<DeviceInfo> info() const { return info_->get(); }

  // Fired by whoever enters the device into the list, once the entry is
  // made or refused; the handler's final removal waits for it, so an early
  // end never leaves a stale entry behind. Also fired when the Device goes.
  const CancellationToken& listed() const { return listed_guard_.token(); }

 private:
  PeerAddr addr_;
  std::shared_ptr<DeviceInfoCell> info_;
  DropGuard listed_guard_;
  DropGuard guard_;
};

struct HandlerOptions {
  // Bound on receiving each whole message.
  std::chrono::milliseconds timeout = kDeviceTimeout;
  // Span the handler's span opens inside.
  log::Span parent_span;
};

// Makes the device token as a child of `parent`, spawns the handler on the
// worker of `ex` (that of the socket) and returns the Device. The caller enters it into `devices` and then fires
// `Device::listed()`.
std::shared_ptr<Device> create_device(Executor ex, const CancellationToken& parent, boost::asio::ip::tcp::socket socket,
                                      DeviceList devices, std::shared_ptr<sim_data::SimData> sim_data, PeerAddr addr,
                                      HandlerOptions options = {});

// The sender of one identified device: a frame of command 5 every 10 ms to
// the device's IP address, UDP port 54941, until `token` is cancelled.
Task<void> device_send_task(DeviceInfo info, PeerAddr addr, CancellationToken token,
                            std::shared_ptr<sim_data::SimData> sim_data, log::Span parent_span = {});

// "address:port" ("[v6]:port" for IPv6).
std::string addr_text(const PeerAddr& a);

class SimFrame;

// The baro-corrected altitude in feet from the barometric setting (hPa) and
// the pressure altitude (metres), single precision, step by step.
float baro_corrected_altitude(float baro_hpa, float pressure_altitude_m);

// Firmware below "4006" gets the NAV1 deviations scaled.
bool is_old_firmware(const SoftwareVersion& v);

// One tick's records of a device frame: the snapshot, the altitude (also
// written back into IndicatedAltitude) and the old-firmware scaling.
void build_device_frame(SimFrame& frame, sim_data::SimData& sim_data, bool old_firmware);

}  // namespace cirrolux::device
