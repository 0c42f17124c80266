/*
 * Lays out the fixed-size frames sent to devices and in discovery broadcasts. The constructor
 * writes the constant head and end word once. encode() then rewrites the sequence, timestamp and
 * all 14 records into the same byte buffer on every call, so one frame object can be reused tick
 * after tick. Callers fill the records, often from a store snapshot, before encoding.
 */
#include "cirrolux/device/frame.hpp"

#include "wire.hpp"

namespace cirrolux::device {

using sim_data::kRecordCount;
using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;

namespace {
constexpr std::uint16_t kStartWord = 0xAFFE;
constexpr std::uint16_t kEndWord = 0xABBA;
constexpr std::size_t kSequenceOffset = 7;
constexpr std::size_t kTimestampOffset = 15;
constexpr std::size_t kEndOffset = 219;
}  // namespace

// Writes 14 bytes: the value at offsets 0 and 4, a zero word at 8, then the flags and a valid byte
// of 0 or 1.
void SimRecord::encode(std::uint8_t* out) const {
  wire::put_f32(out, value);
  wire::put_f32(out + 4, value);
  wire::put_u32(out + 8, 0);
  out[12] = flags;
  out[13] = valid ? 1 : 0;
}

SimFrame::SimFrame(std::uint16_t command) {
  wire::put_u16(&bytes_[0], kStartWord);
  wire::put_u16(&bytes_[2], static_cast<std::uint16_t>(kSize));
  wire::put_u16(&bytes_[4], command);
  bytes_[6] = 0xFF;
  wire::put_u16(&bytes_[kEndOffset], kEndWord);
}

const SimFrame::Bytes& SimFrame::encode() {
  wire::put_u64(&bytes_[kSequenceOffset], sequence_);
  wire::put_u64(&bytes_[kTimestampOffset], timestamp_ms_);
  for (std::size_t i = 0; i < kRecordCount; ++i) records_[i].encode(&bytes_[kRecordsOffset + SimRecord::kSize * i]);
  return bytes_;
}

// Only valid deviations are scaled. An invalid one keeps whatever the record already held.
void scale_deviations(SimFrame& frame, const SimData& sim_data) {
  for (SimSlot slot : {SimSlot::VerticalDeviation, SimSlot::LateralDeviation}) {
    const SimValue v = sim_data.get(slot);
    if (v.valid) frame.record(static_cast<std::size_t>(slot)).value = v.value * DEVIATION_SCALE;
  }
}

// Negative durations count as 0. For example, 2.5 s is 2,500,000,000 ns, which gives 2 × 1000 +
// 500,000,000 / 1,000,000 = 2500 ms.
std::uint64_t frame_timestamp_ms(std::chrono::nanoseconds elapsed) {
  auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  return ns / 1'000'000'000 * 1000 + (ns % 1'000'000'000) / 1'000'000;
}

}  // namespace cirrolux::device
