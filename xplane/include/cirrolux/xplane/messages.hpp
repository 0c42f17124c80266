#pragma once
// The JSON messages of the X-Plane 12 web API: the reply of a dataref
// lookup, the subscribe request and what the websocket pushes.
#include "cirrolux/common/result.hpp"
#include "cirrolux/xplane/json_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cirrolux::xplane {

enum class DatarefValueType { Float, Double, Int, IntArray, FloatArray, Data };

struct Dataref {
  std::uint64_t id = 0;
  std::string name;
  DatarefValueType value_type = DatarefValueType::Float;
};

struct ApiOk {
  std::vector<Dataref> data;
};
struct ApiError {
  std::string error_code;
  std::string error_message;
};
using ApiResult = std::variant<ApiOk, ApiError>;

struct WebSocketResponse {
  std::uint64_t req_id = 0;
  std::string type;
  bool success = false;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
};

struct WebSocketUpdate {
  // Members in message order; where a key text repeats, the later one counts.
  JsonObject data;
};

using WebSocketMessage = std::variant<WebSocketResponse, WebSocketUpdate>;

struct DecodeError {
  std::string text;
};

// Tried as ApiOk first, then as ApiError.
Result<ApiResult, DecodeError> read_api_result(std::string_view body);

// Tried as WebSocketResponse first, then as WebSocketUpdate.
Result<WebSocketMessage, DecodeError> read_websocket_message(std::string_view text);

// The subscribe request as compact JSON, keys in the order req_id, type, params.
std::string write_subscribe_request(std::uint64_t req_id, const std::vector<std::uint64_t>& ids);

}  // namespace cirrolux::xplane
