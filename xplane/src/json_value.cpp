#include "cirrolux/xplane/json_value.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace cirrolux::xplane {

JsonValue JsonValue::null() { return {}; }
JsonValue JsonValue::of_bool(bool b) {
  JsonValue v;
  v.kind = Kind::Boolean;
  v.boolean = b;
  return v;
}
JsonValue JsonValue::of_unsigned(std::uint64_t u) {
  JsonValue v;
  v.kind = Kind::Unsigned;
  v.unsigned_number = u;
  return v;
}
JsonValue JsonValue::of_signed(std::int64_t i) {
  JsonValue v;
  v.kind = Kind::Signed;
  v.signed_number = i;
  return v;
}
JsonValue JsonValue::of_float(double f) {
  JsonValue v;
  v.kind = Kind::Float;
  v.float_number = f;
  return v;
}
JsonValue JsonValue::of_string(std::string s) {
  JsonValue v;
  v.kind = Kind::String;
  v.string = std::move(s);
  return v;
}

namespace {

// Builds the tree through nlohmann's SAX interface: its DOM would let a
// repeated key overwrite the first one without a trace.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return put(JsonValue::null()); }
  bool boolean(bool b) { return put(JsonValue::of_bool(b)); }
  bool number_integer(json::number_integer_t i) { return put(JsonValue::of_signed(i)); }
  bool number_unsigned(json::number_unsigned_t u) { return put(JsonValue::of_unsigned(u)); }
  bool number_float(json::number_float_t f, const json::string_t&) { return put(JsonValue::of_float(f)); }
  bool string(json::string_t& s) { return put(JsonValue::of_string(std::move(s))); }
  bool binary(json::binary_t&) { return put(JsonValue::null()); }  // not produced by the text reader

  bool start_object(std::size_t) { return open(JsonValue::Kind::Object); }
  bool key(json::string_t& k) {
    stack_.back()->object.push_back(JsonMember{std::move(k), {}});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(JsonValue::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto close = error_.find("] "); error_.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
      error_.erase(0, close + 2);
    return false;
  }

  JsonValue take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  JsonValue* slot() {
    if (stack_.empty()) return &root_;
    JsonValue* top = stack_.back();
    if (top->kind == JsonValue::Kind::Array) return &top->array.emplace_back();
    return &top->object.back().value;
  }
  bool put(JsonValue v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(JsonValue::Kind kind) {
    if (stack_.size() >= kJsonDepthLimit) {
      error_ = "recursion limit exceeded";
      return false;
    }
    // A parent's vector only grows while it is the innermost open
    // container, so the pointers below stay valid.
    JsonValue* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }

  JsonValue root_;
  std::vector<JsonValue*> stack_;
  std::string error_;
};

}  // namespace

Result<JsonValue, JsonSyntaxError> parse_json(std::string_view text) {
  // The reader would skip a byte order mark silently; a strict reader refuses it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    return Err{JsonSyntaxError{"parse error at line 1, column 1: syntax error while parsing value - "
                               "byte order mark not allowed"}};
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  if (!ok) return Err{JsonSyntaxError{builder.error().empty() ? std::string("invalid JSON") : builder.error()}};
  return builder.take_root();
}

}  // namespace cirrolux::xplane
