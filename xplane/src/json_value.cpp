/*
 * Builds an in-memory JSON tree from text. Static factories make the scalar JsonValues.
 * TreeBuilder is driven by the strict SAX reader through parse_json, and it places each scalar,
 * object and array into a slot chosen from a stack of pointers to the containers still open.
 * Object members are kept in order as a list, so a repeated key survives for later readers to
 * refuse. A byte order mark or nesting at kJsonDepthLimit calls stop with a message, and
 * parse_json turns a failed read into a JsonSyntaxError.
 */
#include "cirrolux/xplane/json_value.hpp"

#include "cirrolux/common/strict_json.hpp"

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

// A strict reader keeps every member, so a record can refuse a field that
// occurs twice; nlohmann's DOM would let the last one win without a trace.
class TreeBuilder final : public json::StrictSax {
 public:
  // String is left out of the switch and handled after it. The other kinds copy their one field
  // into a fresh JsonValue.
  bool on_scalar(const json::Scalar& v) override {
    using K = json::Scalar::Kind;
    switch (v.kind) {
      case K::Null:
        return put(JsonValue::null());
      case K::Bool:
        return put(JsonValue::of_bool(v.boolean));
      case K::Unsigned:
        return put(JsonValue::of_unsigned(v.unsigned_number));
      case K::Signed:
        return put(JsonValue::of_signed(v.signed_number));
      case K::Float:
        return put(JsonValue::of_float(v.float_number));
      case K::String:
        break;
    }
    // Only the String kind reaches here, and its text is moved out of the scalar rather than
    // copied.
    return put(JsonValue::of_string(std::move(*v.string)));
  }
  bool on_start_object() override { return open(JsonValue::Kind::Object); }
  bool on_key(std::string_view k) override {
    // A key appends a member whose value is still empty; the value that follows fills it through
    // slot(), because this object is the innermost open container. A key seen twice gives two
    // members.
    stack_.back()->object.push_back(JsonMember{std::string(k), {}});
    return true;
  }
  bool on_end_object() override {
    // The finished object already sits in its parent's slot, so closing only pops it.
    stack_.pop_back();
    return true;
  }
  bool on_start_array() override { return open(JsonValue::Kind::Array); }
  bool on_end_array() override {
    stack_.pop_back();
    return true;
  }
  void on_byte_order_mark() override {
    stop("parse error at line 1, column 1: syntax error while parsing value - byte order mark not allowed");
  }

  JsonValue take_root() { return std::move(root_); }

 private:
  // Picks where the next value goes: the root when nothing is open, a new last element of an open
  // array, or the value of the key just added to an open object.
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
    // The stack size is the current depth, so once kJsonDepthLimit containers are open, the next
    // opening fails.
    if (stack_.size() >= kJsonDepthLimit) return stop("recursion limit exceeded");
    // A parent's vector only grows while it is the innermost open
    // container, so the pointers below stay valid.
    JsonValue* v = slot();
    v->kind = kind;
    stack_.push_back(v);
    return true;
  }

  JsonValue root_;
  // Pointers to the open containers, innermost last. They point into root_ or into a parent's
  // array or member vector.
  std::vector<JsonValue*> stack_;
};

}  // namespace

Result<JsonValue, JsonSyntaxError> parse_json(std::string_view text) {
  TreeBuilder builder;
  // On a failed read the partly built tree is dropped with the builder, and only the error text is
  // kept.
  if (auto st = json::read(text, builder); !st) return Err{JsonSyntaxError{std::move(st).error()}};
  return builder.take_root();
}

}  // namespace cirrolux::xplane
