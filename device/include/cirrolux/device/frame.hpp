#pragma once
// The 221-byte UDP frame the system sends to devices, and its 14 records.
// Little-endian and packed on the wire; the bytes are written explicitly.
#include "cirrolux/sim_data/sim_data.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace cirrolux::device {

inline constexpr std::uint16_t DEVICE_TCP_PORT = 54951;
inline constexpr std::uint16_t DEVICE_UDP_PORT = 54941;

inline constexpr std::uint16_t kFrameCommandData = 5;
inline constexpr std::uint16_t kFrameCommandDiscovery = 255;

using sim_data::DEVIATION_SCALE;

// One record of a frame. The wire form carries `value` twice, then a zero
// 32-bit field, the flags byte and the valid byte (14 bytes).
struct SimRecord {
  static constexpr std::size_t kSize = 14;

  float value = 0.0f;
  std::uint8_t flags = 0;
  bool valid = false;

  static SimRecord from(const sim_data::SimValue& v) { return SimRecord{v.value, v.flags, v.valid}; }
  void encode(std::uint8_t* out) const;
  friend bool operator==(const SimRecord&, const SimRecord&) = default;
};

class SimFrame {
 public:
  static constexpr std::size_t kSize = 221;
  static constexpr std::size_t kRecordsOffset = 23;
  using Bytes = std::array<std::uint8_t, kSize>;

  // Start word, length, command, the constant byte and the end word set;
  // every other byte 0.
  explicit SimFrame(std::uint16_t command);

  std::array<SimRecord, sim_data::kRecordCount>& records() { return records_; }
  const std::array<SimRecord, sim_data::kRecordCount>& records() const { return records_; }
  SimRecord& record(std::size_t i) { return records_[i]; }

  std::uint64_t sequence() const { return sequence_; }
  void set_sequence(std::uint64_t s) { sequence_ = s; }
  void set_timestamp_ms(std::uint64_t t) { timestamp_ms_ = t; }

  // Writes sequence, time stamp and records into the wire bytes and returns
  // them; nothing is allocated.
  const Bytes& encode();
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_{};
  std::array<SimRecord, sim_data::kRecordCount> records_{};
  std::uint64_t sequence_ = 0;
  std::uint64_t timestamp_ms_ = 0;
};

// Records 8 then 7 (vertical, then lateral deviation) get their slot read
// again and, when valid, its value × DEVIATION_SCALE; flags and valid bytes
// stay as the snapshot wrote them.
void scale_deviations(SimFrame& frame, const sim_data::SimData& sim_data);

// Milliseconds of a monotonic elapsed time as the frames carry it: whole
// seconds × 1000 plus the sub-second nanoseconds / 1,000,000.
std::uint64_t frame_timestamp_ms(std::chrono::nanoseconds elapsed);

}  // namespace cirrolux::device
