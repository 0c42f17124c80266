/*
 * Writes Settings as a fixed JSON object of three string fields and reads it back strictly.
 * SettingsReader accepts either an object keyed by field name or an array of up to three strings
 * in field order. It refuses duplicates, wrong types and an object without startup_sim. Values
 * under unknown keys are skipped however deeply they nest. Fields that are not given keep the
 * defaults in result.
 */
#include "cirrolux/app/settings.hpp"

#include "cirrolux/common/strict_json.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace cirrolux::app {

namespace {

// A field number indexes both kFieldNames and seen_, and it is also an array element's position.
enum Field : int { StartupField = 0, DiscoverField = 1, MinimizeField = 2 };
constexpr std::string_view kFieldNames[] = {"startup_sim", "discover_on_startup", "minimize_window_on_startup"};

class SettingsReader final : public json::StrictSax {
 public:
  // Holds the values of absent fields. The array form may stop early, so ["disabled"] gives
  // startup_sim none with both checkboxes off.
  Settings result{StartupSim::last(), false, false};

  bool on_scalar(const json::Scalar& v) override {
    // Inside a skipped value every scalar is ignored.
    if (skip_depth_ > 0) return true;
    switch (top_) {
      case Top::None:
        return refuse(fmt::format("invalid type: {}, expected struct Settings", v.description()));
      case Top::Object:
        // A scalar under an unknown key is ignored.
        if (!pending_) return true;  // the value of an unknown key
        // Clears pending_ while using it, so each known key takes exactly one value.
        return field(*std::exchange(pending_, std::nullopt), v);
      case Top::Array:
        if (!element_fits()) return false;
        // Element i fills field i, so ["last", "on"] sets startup_sim and then
        // discover_on_startup.
        return field(elements_++, v);
    }
    return false;
  }
  bool on_start_object() override { return on_start_container("map"); }
  bool on_start_array() override { return on_start_container("sequence"); }
  bool on_key(std::string_view key) override {
    if (skip_depth_ > 0) return true;
    // Keys are matched exactly against the three names; any other key resets pending_ so its value
    // is skipped.
    for (int f = 0; f < 3; ++f) {
      if (key != kFieldNames[f]) continue;
      if (seen_[f]) return refuse(fmt::format("duplicate field `{}`", key));
      seen_[f] = true;
      pending_ = f;
      return true;
    }
    pending_.reset();
    return true;
  }
  bool on_end_object() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // In the object form only startup_sim is required; the checkboxes may be absent and stay
    // false.
    if (!seen_[StartupField]) return refuse("missing field `startup_sim`");
    return true;
  }
  bool on_end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    // A non-empty array is accepted; more than three elements are refused earlier, in
    // element_fits.
    if (elements_ == 0) return refuse("invalid length 0, expected struct Settings with 3 elements");
    return true;
  }

 private:
  enum class Top { None, Object, Array };

  // Nested containers count in skip_depth_ only while skipping. The end hooks count them down, so
  // closing the skipped value returns skip_depth_ to 0 without reaching the end-of-document
  // checks.
  bool on_start_container(std::string_view what) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    switch (top_) {
      case Top::None:
        top_ = what == "map" ? Top::Object : Top::Array;
        return true;
      case Top::Object:
        if (!pending_) {  // an unknown key's value: skipped whole
          skip_depth_ = 1;
          return true;
        }
        return refuse(fmt::format("invalid type: {}, expected a string", what));
      case Top::Array:
        // The length is checked first, so a fourth element reports the length error, not the type
        // error.
        if (!element_fits()) return false;
        return refuse(fmt::format("invalid type: {}, expected a string", what));
    }
    return false;
  }
  bool element_fits() {
    if (elements_ < 3) return true;
    // Reports the length the array reaches with this element, for example "invalid length 4" for a
    // fourth element.
    return refuse(fmt::format("invalid length {}, expected at most 3 elements in array", elements_ + 1));
  }
  bool field(int f, const json::Scalar& v) {
    if (v.kind != json::Scalar::Kind::String)
      return refuse(fmt::format("invalid type: {}, expected a string", v.description()));
    if (f == StartupField) {
      auto s = deserialize_startup_sim(v.text);
      if (!s) return refuse(s.error());
      result.startup_sim = *s;
      return true;
    }
    auto b = deserialize_checkbox(v.text);
    if (!b) return refuse(b.error());
    (f == DiscoverField ? result.discover_on_startup : result.minimize_window_on_startup) = *b;
    return true;
  }

  Top top_ = Top::None;
  std::optional<int> pending_;  // the known field whose value comes next
  int skip_depth_ = 0;          // nesting inside a skipped value
  bool seen_[3] = {};
  int elements_ = 0;
};

}  // namespace

// Always writes all three fields as strings, in the words that SettingsReader's field parsing
// accepts.
std::string serialize_settings(const Settings& s) {
  return fmt::format(
      "{{\n  \"startup_sim\": \"{}\",\n  \"discover_on_startup\": \"{}\",\n  \"minimize_window_on_startup\": "
      "\"{}\"\n}}",
      startup_sim_word(s.startup_sim), checkbox_word(s.discover_on_startup),
      checkbox_word(s.minimize_window_on_startup));
}

Result<Settings, std::string> parse_settings_json(std::string_view text) {
  SettingsReader reader;
  auto st = json::read(text, reader);
  if (!st) return Err{std::move(st).error()};
  return reader.result;
}

}  // namespace cirrolux::app
