#pragma once
#include "cirrolux/common/utf8.hpp"
// The 72-byte message a device sends over TCP, the identity taken from it,
// and the errors of a device's tasks.
#include "cirrolux/common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cirrolux::device {

enum class DeviceCommand : std::uint16_t {
  SignOfLife = 1,
  DeviceInfo = 2,
  Data = 3,
};

// The variant name: "SignOfLife", "DeviceInfo" or "Data".
std::string_view debug_name(DeviceCommand c);

struct DecodeError {
  enum class Kind { TooShort, InvalidChecksum, LengthMismatch, InvalidCommand };
  Kind kind = Kind::InvalidCommand;
  std::size_t got_len = 0;     // TooShort
  std::uint16_t expected = 0;  // InvalidChecksum
  std::uint16_t got = 0;       // InvalidChecksum
  std::uint16_t length = 0;    // LengthMismatch

  static DecodeError too_short(std::size_t got) { return {Kind::TooShort, got, 0, 0, 0}; }
  static DecodeError invalid_checksum(std::uint16_t expected, std::uint16_t got) {
    return {Kind::InvalidChecksum, 0, expected, got, 0};
  }
  static DecodeError length_mismatch(std::uint16_t length) { return {Kind::LengthMismatch, 0, 0, 0, length}; }
  static DecodeError invalid_command() { return {Kind::InvalidCommand, 0, 0, 0, 0}; }

  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

struct DeviceMessage {
  static constexpr std::size_t kSize = 72;

  std::uint16_t start_word = 0;
  std::uint16_t length_of_message = 0;
  DeviceCommand command = DeviceCommand::SignOfLife;
  std::uint32_t serial_number = 0;
  std::array<std::uint8_t, 20> name{};
  std::uint32_t working_hours = 0;
  std::array<std::uint8_t, 4> software_version{};
  float baro_pressure = 0.0f;
  std::uint16_t end_word = 0;

  // Checks, in order: length, command, start word, end word,
  // length_of_message; the first failure is reported.
  static Result<DeviceMessage, DecodeError> decode(std::span<const std::uint8_t> bytes);
};

// The four raw version bytes, e.g. "4006".
struct SoftwareVersion {
  std::array<std::uint8_t, 4> bytes{};
  // All four bytes as UTF-8 (NUL bytes included), or "<invalid>".
  std::string text() const;
  // Compared byte by byte from the first.
  friend auto operator<=>(const SoftwareVersion&, const SoftwareVersion&) = default;
};

struct DeviceInfo {
  std::string name;
  std::uint32_t serial_number = 0;
  std::uint32_t working_hours = 0;
  SoftwareVersion software_version;

  static DeviceInfo from_message(const DeviceMessage& m);
  // DeviceInfo { name: "..", serial_number: 1, working_hours: 2, software_version: 4006 }
  std::string debug_string() const;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// What ends a device's handler or sender task.
struct DeviceTaskError {
  enum class Kind { Receive, InvalidMessage, Bind, Connect, Send };
  Kind kind;
  std::string io_error;  // the I/O error's text, for every kind but InvalidMessage
  DecodeError decode;    // InvalidMessage

  static DeviceTaskError io(Kind k, std::string text) { return {k, std::move(text), {}}; }
  static DeviceTaskError invalid_message(DecodeError e) { return {Kind::InvalidMessage, {}, e}; }
  std::string text() const;
};

// True when `bytes` is valid UTF-8.
using cirrolux::is_valid_utf8;

}  // namespace cirrolux::device
