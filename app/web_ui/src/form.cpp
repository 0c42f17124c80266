/*
 * Decodes form bodies in two ways: percent_decode is strict and gives none on a bad escape or
 * non-UTF-8, while parse_form splits on '&' and the first '=' and decodes each part leniently.
 * Both form decoders parse the whole body first, then pull each key through single, so a repeated
 * key is refused even when its values agree. Value checks and their error texts come from app's
 * deserializers and are passed up unchanged.
 */
#include "cirrolux/web_ui/form.hpp"

#include "cirrolux/common/text.hpp"
#include "cirrolux/common/utf8.hpp"

#include <boost/url/pct_string_view.hpp>

#include <fmt/core.h>

namespace cirrolux::web_ui {

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  auto encoded = boost::urls::make_pct_string_view(text);
  // Fails on a malformed escape such as "%G1" or a trailing "%".
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus_is_space;
  std::string out = encoded->decode(options);
  // Checked after decoding, since an escape can yield any byte, such as "%FF".
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A name or value as browsers read it: '+' is a blank, a '%' that two hex
// digits do not follow stays as it is, and bytes that are no UTF-8 become
// U+FFFD.
std::string decode_form_part(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    // Needs two characters after the '%': a trailing "%4" is kept as the literal bytes '%' and
    // '4'.
    if (c == '%' && i + 2 < raw.size()) {
      const int hi = hex_digit(raw[i + 1]);
      const int lo = hex_digit(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For example, "%41" gives hi 4 and lo 1, so the byte 65, 'A'.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += c;
  }
  return decode_utf8_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  // Runs while pos <= size so the piece after the last '&' is also taken; setting pos past the end
  // stops the loop. For example, "a=1&&b" yields the pieces "a=1", "" (skipped) and "b", whose
  // value is empty.
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    auto piece = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto raw_key = piece.substr(0, eq);
    // Only the first '=' splits, so "a=b=c" gives name "a" and value "b=c".
    auto raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    out.emplace_back(decode_form_part(raw_key), decode_form_part(raw_value));
  }
  return out;
}

bool is_form_content_type(std::string_view ct) {
  // For example, " Application/X-WWW-Form-Urlencoded ; charset=utf-8" reduces to the type before
  // ';', trimmed, and matches.
  auto essence = text::trim(ct.substr(0, ct.find(';')), " \t");
  return text::iequals(essence, "application/x-www-form-urlencoded");
}

namespace {

// Takes the single value of `key`, refusing a repeat.
Result<std::optional<std::string>, std::string> single(const std::vector<std::pair<std::string, std::string>>& pairs,
                                                       std::string_view key) {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    // A second occurrence fails at once; an absent key yields an empty optional, which callers
    // read as missing or as false.
    if (found) return Err(fmt::format("duplicate field `{}`", key));
    found = v;
  }
  return found;
}

}  // namespace

Result<SimulatorForm, std::string> decode_simulator_form(std::string_view body) {
  const auto pairs = parse_form(body);
  auto sim = single(pairs, "sim");
  if (!sim) return Err(std::move(sim).error());
  if (!sim.value()) return Err(std::string("missing field `sim`"));
  return SimulatorForm{std::move(*sim.value())};
}

Result<app::Settings, std::string> decode_settings_form(std::string_view body) {
  const auto pairs = parse_form(body);
  app::Settings s;

  auto startup = single(pairs, "startup_sim");
  if (!startup) return Err(std::move(startup).error());
  if (!startup.value()) return Err(std::string("missing field `startup_sim`"));
  auto sim = app::deserialize_startup_sim(*startup.value());
  if (!sim) return Err(std::move(sim).error());
  s.startup_sim = sim.value();

  // Both checkboxes go through one loop, each writing its own member through a member pointer.
  for (auto [key, field] : {std::pair{"discover_on_startup", &app::Settings::discover_on_startup},
                            std::pair{"minimize_window_on_startup", &app::Settings::minimize_window_on_startup}}) {
    auto v = single(pairs, key);
    if (!v) return Err(std::move(v).error());
    if (!v.value()) {
      s.*field = false;
      continue;
    }
    auto b = app::deserialize_checkbox(*v.value());
    if (!b) return Err(std::move(b).error());
    s.*field = b.value();
  }
  return s;
}

}  // namespace cirrolux::web_ui
