#pragma once
// The one shared store of flight values between the simulator connectors and
// the devices. Passive: readers poll it. Every operation takes the lock once.
#include "cirrolux/common/cancellation.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace cirrolux::device {

struct SimValue {
  float value = 0.0f;
  std::uint8_t flags = 0;
  bool valid = false;
  friend bool operator==(const SimValue&, const SimValue&) = default;
};

enum class SimSlot : std::uint8_t {
  Heading = 0,
  IndicatedAltitude = 1,
  IndicatedAirspeed = 2,
  Pitch = 3,
  Bank = 4,
  Mach = 5,
  Slip = 6,
  LateralDeviation = 7,
  VerticalDeviation = 8,
  Battery = 9,
  PressureAltitude = 10,
  Reserved11 = 11,
  Reserved12 = 12,
  Reserved13 = 13,
  BaroSetting = 14,
};
inline constexpr std::size_t kSlotCount = 15;
inline constexpr std::size_t kRecordCount = 14;

struct SimRecord;  // frame record, see frame.hpp

class SimData {
 public:
  static std::shared_ptr<SimData> create() { return std::make_shared<SimData>(); }

  SimValue get(SimSlot s) const {
    std::lock_guard g(m_);
    return slots_[idx(s)];
  }
  void set(SimSlot s, SimValue v) {
    std::lock_guard g(m_);
    slots_[idx(s)] = v;
  }
  // `change` receives the slot for reading and writing; it must not wait or
  // take another lock. If it throws, the slot keeps what it held.
  template <class F>
  void update(SimSlot s, F&& change) {
    std::lock_guard g(m_);
    SimValue copy = slots_[idx(s)];
    change(copy);
    slots_[idx(s)] = copy;
  }

  // The connectors' forms: the change lands only while `guard` is not
  // cancelled, tested under this lock, so nothing a stopped connector does
  // can land after the clearing made by whoever stopped it.
  template <class F>
  bool update_unless_cancelled(SimSlot s, const CancellationToken& guard, F&& change) {
    std::lock_guard g(m_);
    if (guard.is_cancelled()) return false;
    SimValue copy = slots_[idx(s)];
    change(copy);
    slots_[idx(s)] = copy;
    return true;
  }
  bool set_unless_cancelled(SimSlot s, SimValue v, const CancellationToken& guard) {
    std::lock_guard g(m_);
    if (guard.is_cancelled()) return false;
    slots_[idx(s)] = v;
    return true;
  }
  bool reset_unless_cancelled(const CancellationToken& guard) {
    std::lock_guard g(m_);
    if (guard.is_cancelled()) return false;
    reset_locked();
    return true;
  }
  bool set_prosim_connected_unless_cancelled(bool v, const CancellationToken& guard) {
    std::lock_guard g(m_);
    if (guard.is_cancelled()) return false;
    prosim_connected_ = v;
    return true;
  }

  // Writes the 14 records of a frame in record order, under one lock.
  void snapshot(SimRecord* records) const;

  // Clears `valid` of slots Heading to PressureAltitude; nothing else.
  void reset() {
    std::lock_guard g(m_);
    reset_locked();
  }

  bool prosim_connected() const {
    std::lock_guard g(m_);
    return prosim_connected_;
  }
  void set_prosim_connected(bool v) {
    std::lock_guard g(m_);
    prosim_connected_ = v;
  }

 private:
  static constexpr std::size_t idx(SimSlot s) { return static_cast<std::size_t>(s); }
  void reset_locked() {
    for (std::size_t i = 0; i <= idx(SimSlot::PressureAltitude); ++i) slots_[i].valid = false;
  }

  mutable std::mutex m_;
  std::array<SimValue, kSlotCount> slots_{};
  bool prosim_connected_ = false;
};

}  // namespace cirrolux::device
