/*
 * Reads and writes little-endian integers and floats at a raw byte pointer, whatever the host's
 * byte order. The caller must make sure enough bytes follow p.
 */
#pragma once
// Little-endian field access on byte buffers.
#include <cstdint>
#include <cstring>

namespace cirrolux::device::wire {

// For example, put_u16(p, 0xABCD) writes CD then AB.
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_f32(std::uint8_t* p, float v) {
  std::uint32_t bits;
  // memcpy copies the float's bit pattern unchanged, so NaN and infinity survive a write and read
  // back.
  std::memcpy(&bits, &v, 4);
  put_u32(p, bits);
}
// Each byte is promoted to int before shifting, so p[1] << 8 keeps its high bits.
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline float get_f32(const std::uint8_t* p) {
  std::uint32_t bits = get_u32(p);
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

}  // namespace cirrolux::device::wire
