// libFuzzer target for the device message decoder and the identity taken
// from a message (name and version texts, debug form).
#include "cirrolux/device/message.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cirrolux::device;
  auto decoded = DeviceMessage::decode(std::span<const std::uint8_t>(data, size));
  if (!decoded.ok()) {
    (void)decoded.error().text();
    return 0;
  }
  auto info = DeviceInfo::from_message(*decoded);
  (void)info.debug_string();
  (void)info.software_version.text();
  (void)debug_name(decoded->command);
  return 0;
}
