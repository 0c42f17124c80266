/*
 * Runs nlohmann's SAX parser over a text through an adapter that hands each value, key and bracket
 * to a StrictSax reader's hooks, any of which can stop the parse by returning false. A counting
 * iterator notes how far the parser has read, so refuse can append a line and column. read refuses
 * a leading UTF-8 byte-order mark itself. On failure it reports the reader's refusal first, then
 * the library's syntax error, then a generic message.
 */
#include "cirrolux/common/strict_json.hpp"

#include "cirrolux/common/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iterator>

namespace cirrolux::json {

namespace {

// Walks the text and records how far the reader has read, so a refusal can
// say where it happened (the SAX interface gives no positions itself).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** consumed) : p_(p), consumed_(consumed) {}
  // Reading a byte, not stepping past it, is what moves the mark, so consumed always points one
  // past the last byte the parser looked at.
  reference operator*() const {
    *consumed_ = p_ + 1;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++p_;
    return old;
  }
  // Only positions are compared, so first and last can share one counter.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char** consumed_;
};

std::string position(std::string_view text, const char* consumed) {
  std::size_t end = consumed ? static_cast<std::size_t>(consumed - text.data()) : 0;
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("at line {} column {}", line, end - line_start);
}

}  // namespace

std::string Scalar::description() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", boolean);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", unsigned_number);
    case Kind::Signed:
      return fmt::format("integer `{}`", signed_number);
    case Kind::Float:
      // Floats show the text as written, not the parsed double, so the message matches the input.
      return fmt::format("floating point `{}`", text);
    case Kind::String:
      break;
  }
  return fmt::format("string {}", log::debug_quote(text));
}

bool StrictSax::refuse(std::string_view message) {
  refusal_ = fmt::format("{} {}", message, position(text_, consumed_ ? *consumed_ : nullptr));
  return false;
}

bool StrictSax::stop(std::string text) {
  refusal_ = std::move(text);
  return false;
}

namespace {

// Turns nlohmann's SAX calls into the reader's hooks.
struct SaxAdapter {
  using nj = nlohmann::json;
  StrictSax& r;
  std::optional<std::string> syntax_error;

  bool null() { return r.on_scalar({.kind = Scalar::Kind::Null}); }
  bool boolean(bool b) { return r.on_scalar({.kind = Scalar::Kind::Bool, .boolean = b}); }
  bool number_integer(nj::number_integer_t v) {
    return r.on_scalar({.kind = Scalar::Kind::Signed, .signed_number = v});
  }
  bool number_unsigned(nj::number_unsigned_t v) {
    return r.on_scalar({.kind = Scalar::Kind::Unsigned, .unsigned_number = v});
  }
  bool number_float(nj::number_float_t v, const nj::string_t& raw) {
    return r.on_scalar({.kind = Scalar::Kind::Float, .text = raw, .float_number = v});
  }
  // The hook gets the library's string both as text and by pointer to the non-const original.
  bool string(nj::string_t& s) { return r.on_scalar({.kind = Scalar::Kind::String, .text = s, .string = &s}); }
  bool binary(nj::binary_t&) { return r.refuse("unexpected binary value"); }  // not produced by the text reader
  bool start_object(std::size_t) { return r.on_start_object(); }
  bool key(nj::string_t& k) { return r.on_key(k); }
  bool end_object() { return r.on_end_object(); }
  bool start_array(std::size_t) { return r.on_start_array(); }
  bool end_array() { return r.on_end_array(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string_view what = e.what();
    // The prefix is cut only when the message starts with '[' and has a "] " in it; any other
    // message is kept whole.
    if (auto p = what.find("] "); !what.empty() && what.front() == '[' && p != std::string_view::npos)
      what.remove_prefix(p + 2);
    syntax_error = std::string(what);
    return false;
  }
};

}  // namespace

Status<std::string> read(std::string_view text, StrictSax& reader) {
  // The reader's state is reset on every call, so one reader can serve several texts.
  const char* consumed = text.data();
  reader.text_ = text;
  reader.consumed_ = &consumed;
  reader.refusal_.reset();
  // The library would skip the mark silently; refuse it where it stands.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    consumed = text.data() + 1;
    reader.on_byte_order_mark();
    // consumed_ points at a local of this call and must not outlive it.
    reader.consumed_ = nullptr;
    return Err{reader.refusal_ ? std::move(*reader.refusal_) : std::string("byte-order mark is not allowed")};
  }
  SaxAdapter sax{reader, std::nullopt};
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  // Strict mode makes trailing content after the value an error, and comments are not skipped.
  bool ok = nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, true, false);
  reader.consumed_ = nullptr;
  if (ok) return Ok{};
  // A hook that refuses also fails the parse, so its reason is checked before the library's.
  if (reader.refusal_) return Err{std::move(*reader.refusal_)};
  if (sax.syntax_error) return Err{std::move(*sax.syntax_error)};
  return Err{std::string("invalid JSON")};
}

}  // namespace cirrolux::json
