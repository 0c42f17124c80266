// Feeds arbitrary bytes to the readers of X-Plane's replies and messages,
// and the values of whatever reads as an update through the conversions.
#include "cirrolux/xplane/mapping.hpp"
#include "cirrolux/xplane/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace cirrolux::xplane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)read_api_result(text);
  auto msg = read_websocket_message(text);
  if (msg && std::holds_alternative<WebSocketUpdate>(*msg)) {
    auto values = collect_update_values(std::move(std::get<WebSocketUpdate>(*msg).data));
    for (const auto& [id, value] : values) {
      (void)json_to_f32(value);
      (void)json_to_i32(value);
      (void)json_to_i32_list(value);
    }
  }
  return 0;
}
