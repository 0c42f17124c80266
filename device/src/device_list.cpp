/*
 * Keeps the connected devices in a map keyed by peer address, behind a reader-writer lock. It
 * publishes an Added or Removed event on a broadcast channel only for a change that actually
 * happens. Lookups of the size take the shared side of the lock, and changes take the exclusive
 * side.
 */
#include "cirrolux/device/device_list.hpp"

#include "cirrolux/device/device.hpp"

#include <boost/container_hash/hash.hpp>

namespace cirrolux::device {

// An IPv4 address hashes as its 32-bit value, and an IPv6 address as its 16 bytes plus scope id.
// The port is combined last, so two ports of one host give different keys.
std::size_t DeviceList::AddrHash::operator()(const PeerAddr& a) const {
  std::size_t h = 0;
  if (a.address().is_v4()) {
    boost::hash_combine(h, a.address().to_v4().to_uint());
  } else {
    auto b = a.address().to_v6().to_bytes();
    for (auto c : b) boost::hash_combine(h, c);
    boost::hash_combine(h, a.address().to_v6().scope_id());
  }
  boost::hash_combine(h, a.port());
  return h;
}

DeviceList::DeviceList() : shared_(std::make_shared<Shared>()) {}

// A duplicate address keeps the entry already there and returns false. The refused device is
// destroyed only after the lock is released.
bool DeviceList::add(const PeerAddr& addr, std::shared_ptr<Device> device) {
  std::shared_ptr<Device> refused;  // released after the lock is let go
  {
    std::unique_lock g(shared_->lock);
    auto [it, inserted] = shared_->map.try_emplace(addr, device);
    if (!inserted) {
      refused = std::move(device);
    } else {
      shared_->events.send(DeviceListEvent{DeviceListEvent::Kind::Added, addr, device});
    }
  }
  return !refused;
}

std::shared_ptr<Device> DeviceList::remove(const PeerAddr& addr) {
  std::shared_ptr<Device> removed;
  {
    std::unique_lock g(shared_->lock);
    auto it = shared_->map.find(addr);
    if (it != shared_->map.end()) {
      removed = std::move(it->second);
      shared_->map.erase(it);
    }
  }
  // Removed is announced only when an entry existed, and only after the lock is released.
  if (removed) shared_->events.send(DeviceListEvent{DeviceListEvent::Kind::Removed, addr, {}});
  return removed;
}

BroadcastReceiver<DeviceListEvent> DeviceList::subscribe() const { return shared_->events.subscribe(); }

std::size_t DeviceList::len() const {
  std::shared_lock g(shared_->lock);
  return shared_->map.size();
}

}  // namespace cirrolux::device
