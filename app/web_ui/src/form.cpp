#include "cirrolux/web_ui/form.hpp"

#include <fmt/core.h>

#include <cctype>

namespace cirrolux::web {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (!valid_utf8(out)) return std::nullopt;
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
  auto semi = ct.find(';');
  auto essence = ct.substr(0, semi);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  constexpr std::string_view want = "application/x-www-form-urlencoded";
  if (essence.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(essence[i])) != want[i]) return false;
  return true;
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

}  // namespace cirrolux::web
