/*
 * Decodes the fixed-size device message and gives text forms for it and its errors. decode checks
 * the size, command, start word, end word and length field in that order, and returns the first
 * failure as a DecodeError. Only then does it copy the fields out. DeviceInfo::from_message turns
 * the raw name and version bytes into a DeviceInfo, and the text() methods render errors for the
 * log.
 */
#include "cirrolux/device/message.hpp"

#include "cirrolux/common/log.hpp"
#include "wire.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace cirrolux::device {

namespace {
// Either start word is accepted, but a mismatch always reports kExpectedStart; the same holds for
// the end words and kExpectedEnd.
constexpr std::uint16_t kStartWords[] = {0xAFFE, 0xABCD};
constexpr std::uint16_t kEndWords[] = {0xDEFA, 0xABBA};
constexpr std::uint16_t kExpectedStart = 0xABCD;
constexpr std::uint16_t kExpectedEnd = 0xDEFA;
constexpr std::string_view kInvalid = "<invalid>";

// Bytes that are not valid UTF-8 are replaced as a whole by "<invalid>", never partly.
std::string utf8_or_invalid(std::string_view bytes) {
  return is_valid_utf8(bytes) ? std::string(bytes) : std::string(kInvalid);
}
}  // namespace

std::string_view debug_name(DeviceCommand c) {
  switch (c) {
    case DeviceCommand::SignOfLife:
      return "SignOfLife";
    case DeviceCommand::DeviceInfo:
      return "DeviceInfo";
    case DeviceCommand::Data:
      return "Data";
  }
  // Reached only for values outside the enumerators.
  return "Unknown";
}

std::string DecodeError::text() const {
  switch (kind) {
    case Kind::TooShort:
      return fmt::format("input data was too short (expected at least: {}, but got: {})", DeviceMessage::kSize,
                         got_len);
    case Kind::InvalidChecksum:
      return fmt::format("got invalid checksum (expected: 0x{:x} but got: 0x{:x})", expected, got);
    case Kind::LengthMismatch:
      return fmt::format("`length_of_message` ({}) did not match expected length ({})", length, DeviceMessage::kSize);
    case Kind::InvalidCommand:
      return "invalid command";
  }
  return "invalid command";
}

Result<DeviceMessage, DecodeError> DeviceMessage::decode(std::span<const std::uint8_t> bytes) {
  // Only the first kSize bytes are read; any bytes after them are left untouched here.
  if (bytes.size() < kSize) return Err{DecodeError::too_short(bytes.size())};
  const std::uint8_t* p = bytes.data();
  const std::uint16_t command = wire::get_u16(p + 4);
  // The command is checked before the start word, so a message with both wrong yields "invalid
  // command". Values 1 to 3 are then cast to DeviceCommand.
  if (command < 1 || command > 3) return Err{DecodeError::invalid_command()};
  // Layout: start word at offset 0, length at 2, command at 4, end word at 70, all little-endian;
  // the bytes FE AF read as 0xAFFE.
  const std::uint16_t start = wire::get_u16(p);
  if (std::find(std::begin(kStartWords), std::end(kStartWords), start) == std::end(kStartWords))
    return Err{DecodeError::invalid_checksum(kExpectedStart, start)};
  const std::uint16_t end = wire::get_u16(p + 70);
  if (std::find(std::begin(kEndWords), std::end(kEndWords), end) == std::end(kEndWords))
    return Err{DecodeError::invalid_checksum(kExpectedEnd, end)};
  const std::uint16_t length = wire::get_u16(p + 2);
  // For example, a length field of 73 returns length_mismatch(73), whose text shows 73 against
  // kSize.
  if (length != kSize) return Err{DecodeError::length_mismatch(length)};

  DeviceMessage m;
  m.start_word = start;
  m.length_of_message = length;
  m.command = static_cast<DeviceCommand>(command);
  m.serial_number = wire::get_u32(p + 24);
  // The whole name array is copied raw; trimming and UTF-8 checks happen in
  // DeviceInfo::from_message.
  std::copy_n(p + 28, m.name.size(), m.name.begin());
  m.working_hours = wire::get_u32(p + 48);
  std::copy_n(p + 52, m.software_version.size(), m.software_version.begin());
  m.baro_pressure = wire::get_f32(p + 60);
  m.end_word = end;
  return m;
}

std::string SoftwareVersion::text() const {
  return utf8_or_invalid(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

DeviceInfo DeviceInfo::from_message(const DeviceMessage& m) {
  // The name ends at the first zero byte, or at the full array length when there is none.
  auto nul = std::find(m.name.begin(), m.name.end(), std::uint8_t{0});
  // For "PFD" followed by zeros, `nul` lands at index 3, giving a three-byte view.
  std::string_view raw(reinterpret_cast<const char*>(m.name.data()), static_cast<std::size_t>(nul - m.name.begin()));
  return DeviceInfo{utf8_or_invalid(raw), m.serial_number, m.working_hours, SoftwareVersion{m.software_version}};
}

std::string DeviceInfo::debug_string() const {
  return fmt::format("DeviceInfo {{ name: {}, serial_number: {}, working_hours: {}, software_version: {} }}",
                     log::debug_quote(name), serial_number, working_hours, software_version.text());
}

std::string DeviceTaskError::text() const {
  switch (kind) {
    case Kind::Receive:
      return fmt::format("could not receive message from TcpListener ({})", io_error);
    case Kind::InvalidMessage:
      return fmt::format("received invalid tcp message ({})", decode.text());
    case Kind::Bind:
      return fmt::format("could not bind udp socket ({})", io_error);
    case Kind::Connect:
      return fmt::format("could not connect udp socket ({})", io_error);
    case Kind::Send:
      return fmt::format("could not send data via udp socket ({})", io_error);
  }
  // Fallback for kinds outside the enumerators.
  return io_error;
}

}  // namespace cirrolux::device
