#pragma once
#include "cirrolux/common/utf8.hpp"
// Strict JSON reading on nlohmann's SAX interface: its DOM lets a repeated
// key win silently and skips a byte-order mark, and neither is acceptable for
// the files this program reads. A reader implements the hooks of `StrictSax`
// and refuses with a message; the message gets the position where the
// reader stood.
#include "cirrolux/common/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::app::json {

// A scalar value as the reader met it.
struct Scalar {
  enum class Kind { Null, Bool, Number, String } kind;
  std::string_view text;     // the string's content, for Kind::String
  std::string description;   // e.g. `integer `5``, for type errors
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

  // Records `message` with the current position and returns false.
  bool refuse(std::string_view message);

 private:
  friend Status<std::string> read(std::string_view text, StrictSax& reader);
  friend struct SaxAdapter;
  std::optional<std::string> refusal_;
  std::string_view text_;
  const char* const* consumed_ = nullptr;  // one past the last byte read
};

// Reads `text` as exactly one JSON value, optionally surrounded by blank,
// tab, LF and CR; a byte-order mark or trailing text is refused. Returns the
// reader's refusal or the syntax error.
Status<std::string> read(std::string_view text, StrictSax& reader);

// True when `bytes` is well-formed UTF-8.
using cirrolux::is_valid_utf8;

}  // namespace cirrolux::app::json
