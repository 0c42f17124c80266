/*
 * Decodes the simulator web API's JSON replies into typed records and writes the subscribe
 * request. Each text is parsed once into a JsonValue tree and then tried against two record shapes
 * in turn: API success before API error, and websocket response before update. The first shape
 * that reads fully wins, and when none fits, the error names the untagged enum. The record readers
 * share read_fields, which matches known keys, refuses repeats and skips unknown keys; a failed
 * reading gives an empty optional with no reason. The subscribe request is built directly as text
 * with fmt.
 */
#include "cirrolux/xplane/messages.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace cirrolux::xplane {

namespace {

using Kind = JsonValue::Kind;

// Record readers. Each gives nothing on any fault (a wrong type, a missing
// or repeated field): the reason of a failed trial is dropped anyway.

// Walks the members of an object, handing each named field to `on_field`
// (index into `names`) and refusing a named field that occurs twice.
// Unknown keys are skipped.
template <std::size_t N, class V, class F>
bool read_fields(V& v, const std::array<std::string_view, N>& names, std::array<bool, N>& seen, F&& on_field) {
  // A non-object fails before any field is looked at. Each member is compared against every name,
  // and on a match the callback gets the name's index and the value.
  if (v.kind != Kind::Object) return false;
  for (auto& m : v.object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m.key != names[i]) continue;
      if (seen[i]) return false;  // duplicate field
      seen[i] = true;
      if (!on_field(i, m.value)) return false;
      break;
    }
  }
  return true;
}

// True when every named field was seen. read_response checks its three required fields itself,
// because its last two fields are optional.
bool all(const auto& seen) {
  for (bool s : seen)
    if (!s) return false;
  return true;
}

// Only the Unsigned kind counts as an id, so an id such as the test's 1.5 fails.
std::optional<std::uint64_t> as_u64(const JsonValue& v) {
  if (v.kind == Kind::Unsigned) return v.unsigned_number;
  return std::nullopt;
}

// An exact, case-sensitive match against the six words; any other text, or a value that is not a
// string, fails.
std::optional<DatarefValueType> as_value_type(const JsonValue& v) {
  if (v.kind != Kind::String) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, DatarefValueType>, 6> words{{
      {"float", DatarefValueType::Float},
      {"double", DatarefValueType::Double},
      {"int", DatarefValueType::Int},
      {"int_array", DatarefValueType::IntArray},
      {"float_array", DatarefValueType::FloatArray},
      {"data", DatarefValueType::Data},
  }};
  for (auto [word, type] : words)
    if (v.string == word) return type;
  return std::nullopt;
}

// id, name and value_type must each appear exactly once, and other keys are ignored. The default
// branch serves index 2 only.
std::optional<Dataref> read_dataref(const JsonValue& v) {
  static constexpr std::array<std::string_view, 3> names{"id", "name", "value_type"};
  std::array<bool, 3> seen{};
  Dataref d;
  bool ok = read_fields(v, names, seen, [&](std::size_t i, const JsonValue& f) {
    switch (i) {
      case 0: {
        auto id = as_u64(f);
        if (!id) return false;
        d.id = *id;
        return true;
      }
      case 1:
        if (f.kind != Kind::String) return false;
        d.name = f.string;
        return true;
      default: {
        auto t = as_value_type(f);
        if (!t) return false;
        d.value_type = *t;
        return true;
      }
    }
  });
  if (!ok || !all(seen)) return std::nullopt;
  return d;
}

// data must be an array whose every element reads as a dataref. One bad element fails the whole
// body, which then falls through to the error reading. An empty array is accepted here, and the
// caller's count check deals with it.
std::optional<ApiOk> read_api_ok(const JsonValue& v) {
  static constexpr std::array<std::string_view, 1> names{"data"};
  std::array<bool, 1> seen{};
  ApiOk out;
  bool ok = read_fields(v, names, seen, [&](std::size_t, const JsonValue& f) {
    if (f.kind != Kind::Array) return false;
    for (const auto& e : f.array) {
      auto d = read_dataref(e);
      if (!d) return false;
      out.data.push_back(std::move(*d));
    }
    return true;
  });
  if (!ok || !all(seen)) return std::nullopt;
  return out;
}

// Both fields are required, and both must be strings.
std::optional<ApiError> read_api_error(const JsonValue& v) {
  static constexpr std::array<std::string_view, 2> names{"error_code", "error_message"};
  std::array<bool, 2> seen{};
  ApiError out;
  bool ok = read_fields(v, names, seen, [&](std::size_t i, const JsonValue& f) {
    if (f.kind != Kind::String) return false;
    (i == 0 ? out.error_code : out.error_message) = f.string;
    return true;
  });
  if (!ok || !all(seen)) return std::nullopt;
  return out;
}

// req_id, type and success are required. error_code and error_message are optional, and a null
// leaves them empty; a repeated optional field still fails in read_fields.
std::optional<WebSocketResponse> read_response(const JsonValue& v) {
  static constexpr std::array<std::string_view, 5> names{"req_id", "type", "success", "error_code", "error_message"};
  std::array<bool, 5> seen{};
  WebSocketResponse out;
  bool ok = read_fields(v, names, seen, [&](std::size_t i, const JsonValue& f) {
    switch (i) {
      case 0: {
        auto id = as_u64(f);
        if (!id) return false;
        out.req_id = *id;
        return true;
      }
      case 1:
        if (f.kind != Kind::String) return false;
        out.type = f.string;
        return true;
      case 2:
        if (f.kind != Kind::Boolean) return false;
        out.success = f.boolean;
        return true;
      default: {
        // Optional texts: absent or null give no value.
        auto& field = i == 3 ? out.error_code : out.error_message;
        if (f.kind == Kind::Null) return true;
        if (f.kind != Kind::String) return false;
        field = f.string;
        return true;
      }
    }
  });
  if (!ok || !seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return out;
}

// Takes the data out of `v` only once it is known to be an update.
std::optional<WebSocketUpdate> read_update(JsonValue& v) {
  // type must be exactly dataref_update_values and data must be an object. Because read_response
  // is tried first, a message that fits both shapes reads as a response.
  static constexpr std::array<std::string_view, 2> names{"type", "data"};
  std::array<bool, 2> seen{};
  JsonValue* data = nullptr;
  bool ok = read_fields(v, names, seen, [&](std::size_t i, JsonValue& f) {
    if (i == 0) return f.kind == Kind::String && f.string == "dataref_update_values";
    if (f.kind != Kind::Object) return false;
    data = &f;
    return true;
  });
  if (!ok || !all(seen)) return std::nullopt;
  // data is set here, because all(seen) proves the data field was read. Its members are moved out,
  // which leaves v's object empty.
  return WebSocketUpdate{std::move(data->object)};
}

}  // namespace

// The parse error text passes through unchanged, so the reader's line and column reach the log.
Result<ApiResult, DecodeError> read_api_result(std::string_view body) {
  auto tree = parse_json(body);
  if (!tree) return Err{DecodeError{std::move(tree.error().text)}};
  if (auto ok = read_api_ok(*tree)) return ApiResult(std::move(*ok));
  if (auto err = read_api_error(*tree)) return ApiResult(std::move(*err));
  return Err{DecodeError{"data did not match any variant of untagged enum ApiResult"}};
}

Result<WebSocketMessage, DecodeError> read_websocket_message(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return Err{DecodeError{std::move(tree.error().text)}};
  if (auto r = read_response(*tree)) return WebSocketMessage(std::move(*r));
  if (auto u = read_update(*tree)) return WebSocketMessage(std::move(*u));
  return Err{DecodeError{"data did not match any variant of untagged enum WebSocketMessage"}};
}

std::string write_subscribe_request(std::uint64_t req_id, const std::vector<std::uint64_t>& ids) {
  // Only integers go into the text, so nothing needs escaping. Doubled braces are literal braces
  // in fmt. An empty id list gives an empty datarefs array.
  std::string out = fmt::format(R"({{"req_id":{},"type":"dataref_subscribe_values","params":{{"datarefs":[)", req_id);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    fmt::format_to(std::back_inserter(out), R"({{"id":{}}})", ids[i]);
  }
  // Closes the datarefs array, the params object and the outer object.
  out += "]}}";
  return out;
}

}  // namespace cirrolux::xplane
