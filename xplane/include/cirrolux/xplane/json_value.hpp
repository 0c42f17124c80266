#pragma once
// A JSON value as the strict message reader sees it: objects keep every
// member in order, repeated keys included (a record must refuse a field that
// occurs twice), and numbers keep the kind they were written in.
#include "cirrolux/common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cirrolux::xplane {

struct JsonMember;

struct JsonValue {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // a non-negative integer
  std::int64_t signed_number = 0;     // a negative integer
  double float_number = 0.0;          // fraction, exponent or beyond 64 bits
  std::string string;
  std::vector<JsonValue> array;
  std::vector<JsonMember> object;

  static JsonValue null();
  static JsonValue of_bool(bool b);
  static JsonValue of_unsigned(std::uint64_t u);
  static JsonValue of_signed(std::int64_t i);
  static JsonValue of_float(double f);
  static JsonValue of_string(std::string s);
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

using JsonObject = std::vector<JsonMember>;

// Containers nested deeper than this are refused.
inline constexpr std::size_t kJsonDepthLimit = 128;

struct JsonSyntaxError {
  std::string text;
};

// Reads exactly one JSON value (white space around it allowed, nothing
// else), refusing a byte order mark and nesting beyond the limit. The error
// text names the fault with its line and column where the reader knows them.
Result<JsonValue, JsonSyntaxError> parse_json(std::string_view text);

}  // namespace cirrolux::xplane
