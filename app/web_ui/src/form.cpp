#include "cirrolux/web_ui/form.hpp"

#include "cirrolux/common/text.hpp"
#include "cirrolux/common/utf8.hpp"

#include <boost/url/pct_string_view.hpp>

#include <fmt/core.h>

namespace cirrolux::web_ui {

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  auto encoded = boost::urls::make_pct_string_view(text);
  if (!encoded) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus_is_space;
  std::string out = encoded->decode(options);
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>, std::string> parse_form(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    auto amp = body.find('&', pos);
    auto piece = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    pos = amp == std::string_view::npos ? body.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    auto raw_key = piece.substr(0, eq);
    auto raw_value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto key = percent_decode(raw_key, true);
    auto value = percent_decode(raw_value, true);
    if (!key || !value) return Err(std::string("invalid percent-encoding or UTF-8 in form data"));
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

bool is_form_content_type(std::string_view ct) {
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
    if (found) return Err(fmt::format("duplicate field `{}`", key));
    found = v;
  }
  return found;
}

}  // namespace

Result<SimulatorForm, std::string> decode_simulator_form(std::string_view body) {
  auto pairs = parse_form(body);
  if (!pairs) return Err(std::move(pairs).error());
  auto sim = single(*pairs, "sim");
  if (!sim) return Err(std::move(sim).error());
  if (!sim.value()) return Err(std::string("missing field `sim`"));
  return SimulatorForm{std::move(*sim.value())};
}

Result<app::Settings, std::string> decode_settings_form(std::string_view body) {
  auto pairs = parse_form(body);
  if (!pairs) return Err(std::move(pairs).error());
  app::Settings s;

  auto startup = single(*pairs, "startup_sim");
  if (!startup) return Err(std::move(startup).error());
  if (!startup.value()) return Err(std::string("missing field `startup_sim`"));
  auto sim = app::deserialize_startup_sim(*startup.value());
  if (!sim) return Err(std::move(sim).error());
  s.startup_sim = sim.value();

  for (auto [key, field] : {std::pair{"discover_on_startup", &app::Settings::discover_on_startup},
                            std::pair{"minimize_window_on_startup", &app::Settings::minimize_window_on_startup}}) {
    auto v = single(*pairs, key);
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
