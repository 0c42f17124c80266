#pragma once
// Strict JSON reading on nlohmann's SAX interface: its DOM lets a repeated
// key win silently and skips a byte-order mark, and neither is acceptable for
// what this program reads (its files, X-Plane's replies). A reader implements
// the hooks of `StrictSax` and sees every member, repeats included; it
// refuses with a message, which gets the position where it stood.
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/utf8.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::json {

// A scalar value as the reader met it.
struct Scalar {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String } kind;
  std::string_view text{};  // the string's content; a float as written
  bool boolean = false;
  std::uint64_t unsigned_number = 0;  // a non-negative integer
  std::int64_t signed_number = 0;     // a negative integer
  double float_number = 0.0;          // fraction, exponent or beyond 64 bits
  std::string* string = nullptr;      // Kind::String: the reader may move it out

  // e.g. integer `5`, for type errors.
  std::string description() const;
};

class StrictSax {
 public:
  virtual ~StrictSax() = default;

  // Each returns false to stop reading; a refusal sets the error first.
  virtual bool on_scalar(const Scalar& v) = 0;
  virtual bool on_start_object() = 0;
  virtual bool on_key(std::string_view key) = 0;
  virtual bool on_end_object() = 0;
  virtual bool on_start_array() = 0;
  virtual bool on_end_array() = 0;
  // The text starts with a byte-order mark; reading stops there, with this
  // refusal.
  virtual void on_byte_order_mark() { refuse("byte-order mark is not allowed"); }

  // Records `message` with the current position and returns false.
  bool refuse(std::string_view message);
  // Records `text` as it is and returns false.
  bool stop(std::string text);

 private:
  friend Status<std::string> read(std::string_view text, StrictSax& reader);
  std::optional<std::string> refusal_;
  std::string_view text_;
  const char* const* consumed_ = nullptr;  // one past the last byte read
};

// Reads `text` as exactly one JSON value, optionally surrounded by blank,
// tab, LF and CR; a byte-order mark or trailing text is refused. Returns the
// reader's refusal or the syntax error.
Status<std::string> read(std::string_view text, StrictSax& reader);

}  // namespace cirrolux::json
