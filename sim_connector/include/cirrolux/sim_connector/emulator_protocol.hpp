#pragma once
// Wire format between the FSUIPC emulator client and the emulator, over one
// TCP connection, little-endian. Per exchange the client sends
// `u16 count` and `count` pairs of `u16 offset, u16 size`; the emulator
// answers `u8 0` and the requested bytes in request order, or
// `u8 1, u16 length, text` for an error.
#include <cstddef>
#include <cstdint>

namespace cirrolux::sim_connector::emulator_protocol {

inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kError = 1;

inline void put_u16(std::byte* p, std::uint16_t v) {
  p[0] = std::byte(v & 0xff);
  p[1] = std::byte(v >> 8);
}
inline std::uint16_t get_u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}

}  // namespace cirrolux::sim_connector::emulator_protocol
