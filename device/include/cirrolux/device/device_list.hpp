#pragma once
// The connected devices by TCP peer address. Being listed is what keeps a
// Device alive: its release cancels the device's token.
#include "cirrolux/common/broadcast.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

namespace cirrolux::device {

class Device;
using PeerAddr = boost::asio::ip::tcp::endpoint;

struct DeviceListEvent {
  enum class Kind { Added, Removed };
  Kind kind;
  PeerAddr addr;
  // Added only. Held weakly: an event kept in the channel must not keep a
  // removed device (and its sender) alive.
  std::weak_ptr<Device> device;
};

class DeviceList {
 public:
  static constexpr std::size_t kEventCapacity = 16;

  DeviceList();

  // False when `addr` is already listed; the given device is then released
  // (after the lock is let go) and the listed one stays.
  bool add(const PeerAddr& addr, std::shared_ptr<Device> device);
  // The device listed under `addr`, taken out of the list, or null.
  std::shared_ptr<Device> remove(const PeerAddr& addr);

  BroadcastReceiver<DeviceListEvent> subscribe() const;
  std::size_t len() const;

 private:
  struct AddrHash {
    std::size_t operator()(const PeerAddr& a) const;
  };
  struct Shared {
    mutable std::shared_mutex lock;
    std::unordered_map<PeerAddr, std::shared_ptr<Device>, AddrHash> map;
    BroadcastSender<DeviceListEvent> events{kEventCapacity};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace cirrolux::device
