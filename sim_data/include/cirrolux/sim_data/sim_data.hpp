#pragma once
// The one shared store of flight values between the simulator connectors and
// the devices. Passive: readers poll it. Every operation takes the lock once.
#include "cirrolux/common/cancellation.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace cirrolux::sim_data {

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

// The NAV1 deviations' unit: FSUIPC reports them this many times larger, and
// old device firmware expects them so.
inline constexpr float DEVIATION_SCALE = 50.9f;
inline constexpr std::size_t kRecordCount = 14;

// Slot of each record of a device frame; from record 9 on the order differs
// from the slots.
inline constexpr std::array<SimSlot, kRecordCount> kRecordSlots = {
    SimSlot::Heading,
    SimSlot::IndicatedAltitude,
    SimSlot::IndicatedAirspeed,
    SimSlot::Pitch,
    SimSlot::Bank,
    SimSlot::Mach,
    SimSlot::Slip,
    SimSlot::LateralDeviation,
    SimSlot::VerticalDeviation,
    SimSlot::BaroSetting,
    SimSlot::Battery,
    SimSlot::Reserved11,
    SimSlot::Reserved12,
    SimSlot::Reserved13,
};

// A frame record made from one slot; the wire form belongs to the device link.
template <class R>
concept RecordOf = requires(const SimValue& v) {
  { R::from(v) } -> std::convertible_to<R>;
};

class GuardedWriter;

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
    update_locked(s, change);
  }

  // The connectors' writes; see GuardedWriter.
  GuardedWriter guarded(const CancellationToken& token);
  GuardedWriter guarded(CancellationToken&&) = delete;  // the writer would outlive it

  // Writes the 14 records of a frame in record order, under one lock.
  template <RecordOf Record>
  void snapshot(Record* records) const {
    std::lock_guard g(m_);
    for (std::size_t i = 0; i < kRecordCount; ++i) records[i] = Record::from(slots_[idx(kRecordSlots[i])]);
  }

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
  friend class GuardedWriter;

  static constexpr std::size_t idx(SimSlot s) { return static_cast<std::size_t>(s); }
  template <class F>
  void update_locked(SimSlot s, F& change) {
    SimValue copy = slots_[idx(s)];
    change(copy);
    slots_[idx(s)] = copy;
  }
  void reset_locked() {
    for (std::size_t i = 0; i <= idx(SimSlot::PressureAltitude); ++i) slots_[i].valid = false;
  }
  // Runs `write` under the lock unless `token` is cancelled; true when it ran.
  template <class F>
  bool write_unless_cancelled(const CancellationToken& token, F&& write) {
    std::lock_guard g(m_);
    if (token.is_cancelled()) return false;
    write();
    return true;
  }

  mutable std::mutex m_;
  std::array<SimValue, kSlotCount> slots_{};
  bool prosim_connected_ = false;
};

// The writes of a connector that can be stopped at any moment. Each lands
// only while the token is not cancelled, tested under the model's lock, so
// nothing a stopped connector does can land after the clearing made by
// whoever stopped it. Each returns whether it landed. A writer refers to its
// model and its token, so it lives no longer than either: the per-line and
// per-update writes then cost no reference count.
class GuardedWriter {
 public:
  GuardedWriter(SimData& data, const CancellationToken& token) : data_(data), token_(token) {}
  GuardedWriter(SimData&, CancellationToken&&) = delete;

  bool set(SimSlot s, SimValue v) {
    return data_.write_unless_cancelled(token_, [&] { data_.slots_[SimData::idx(s)] = v; });
  }
  // As SimData::update.
  template <class F>
  bool update(SimSlot s, F&& change) {
    return data_.write_unless_cancelled(token_, [&] { data_.update_locked(s, change); });
  }
  bool reset() {
    return data_.write_unless_cancelled(token_, [&] { data_.reset_locked(); });
  }
  bool set_prosim_connected(bool v) {
    return data_.write_unless_cancelled(token_, [&] { data_.prosim_connected_ = v; });
  }

 private:
  SimData& data_;
  const CancellationToken& token_;
};

inline GuardedWriter SimData::guarded(const CancellationToken& token) { return GuardedWriter(*this, token); }

}  // namespace cirrolux::sim_data
