#include "cirrolux/app/settings_file.hpp"

#include "cirrolux/common/log.hpp"
#include "files.hpp"
#include "strict_json.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <optional>

namespace cirrolux::app {

namespace fs = std::filesystem;

namespace {

const log::Logger kLog("cirroluxserver::application::settings");

enum Field : int { StartupField = 0, DiscoverField = 1, MinimizeField = 2 };
constexpr std::string_view kFieldNames[] = {"startup_sim", "discover_on_startup", "minimize_window_on_startup"};

class SettingsReader final : public json::StrictSax {
 public:
  Settings result{StartupSim::last(), false, false};

  bool on_scalar(const json::Scalar& v) override {
    if (skip_depth_ > 0) return true;
    switch (top_) {
      case Top::None:
        return refuse(fmt::format("invalid type: {}, expected struct Settings", v.description));
      case Top::Object:
        if (!pending_) return true;  // the value of an unknown key
        return field(*std::exchange(pending_, std::nullopt), v);
      case Top::Array:
        if (!element_fits()) return false;
        return field(elements_++, v);
    }
    return false;
  }
  bool on_start_object() override { return on_start_container("map"); }
  bool on_start_array() override { return on_start_container("sequence"); }
  bool on_key(std::string_view key) override {
    if (skip_depth_ > 0) return true;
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
    if (!seen_[StartupField]) return refuse("missing field `startup_sim`");
    return true;
  }
  bool on_end_array() override {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    if (elements_ == 0) return refuse("invalid length 0, expected struct Settings with 3 elements");
    return true;
  }

 private:
  enum class Top { None, Object, Array };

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
        if (!element_fits()) return false;
        return refuse(fmt::format("invalid type: {}, expected a string", what));
    }
    return false;
  }
  bool element_fits() {
    if (elements_ < 3) return true;
    return refuse(fmt::format("invalid length {}, expected at most 3 elements in array", elements_ + 1));
  }
  bool field(int f, const json::Scalar& v) {
    if (v.kind != json::Scalar::Kind::String)
      return refuse(fmt::format("invalid type: {}, expected a string", v.description));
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

fs::path settings_path() { return app_data_dir() / "settings.json"; }

bool usable_dir(const char* v) { return v && *v == '/'; }

// A settings.json that cannot be read is copied aside before it is replaced,
// so a hand edit gone wrong is not lost. Returns the error that stops the save.
std::optional<std::string> keep_unusable_file(const fs::path& path) {
  std::error_code ec;
  if (!files::has_metadata(path) || fs::is_directory(path, ec)) return std::nullopt;
  auto text = files::read_text(path);
  if (text.ok() && parse_settings_json(*text).ok()) return std::nullopt;
  fs::path bad = path;
  bad += ".bad";
  auto bytes = files::read_bytes(path);
  if (!bytes) return fmt::format("could not keep the unreadable file as '{}': {}", bad.string(), bytes.error());
  if (auto w = files::write_atomically(bad, *bytes); !w)
    return fmt::format("could not keep the unreadable file as '{}': {}", bad.string(), w.error());
  kLog.warn("kept a copy of the unreadable config at '{}'", bad.string());
  return std::nullopt;
}

std::optional<std::string> save_settings_file(const fs::path& path, const std::string& bytes) {
  if (auto err = keep_unusable_file(path)) return err;
  if (auto w = files::write_atomically(path, bytes); !w) return std::move(w).error();
  return std::nullopt;
}

}  // namespace

fs::path app_data_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); usable_dir(xdg)) return fs::path(xdg) / "VORTAN-Cirrolux";
  if (const char* home = std::getenv("HOME"); usable_dir(home)) return fs::path(home) / ".config" / "VORTAN-Cirrolux";
  kLog.warn("could not find data_dir, using default (.)");
  return fs::path("./VORTAN-Cirrolux");
}

std::string serialize_settings(const Settings& s) {
  return fmt::format(
      "{{\n  \"startup_sim\": \"{}\",\n  \"discover_on_startup\": \"{}\",\n  \"minimize_window_on_startup\": \"{}\"\n}}",
      startup_sim_word(s.startup_sim), checkbox_word(s.discover_on_startup),
      checkbox_word(s.minimize_window_on_startup));
}

Result<Settings, std::string> parse_settings_json(std::string_view text) {
  SettingsReader reader;
  auto st = json::read(text, reader);
  if (!st) return Err{std::move(st).error()};
  return reader.result;
}

WatchSender<Settings> load_settings() {
  fs::path path = settings_path();
  Settings settings;
  if (files::has_metadata(path)) {
    std::optional<std::string> error;
    auto text = files::read_text(path);
    if (!text) {
      error = std::move(text).error();
    } else if (auto parsed = parse_settings_json(*text)) {
      settings = *parsed;
    } else {
      error = std::move(parsed).error();
    }
    if (error) kLog.error("could not read config at '{}', using default ({})", log::debug_quote(path.string()), *error);
  }
  return WatchSender<Settings>(settings);
}

void spawn_settings_autosave(Executor ex, const WatchSender<Settings>& settings) {
  auto changes = settings.subscribe();
  spawn(std::move(ex), "autosave_settings", autosave_settings(std::move(changes), settings));
}

Task<void> autosave_settings(WatchReceiver<Settings> changes, WatchSender<Settings> settings) {
  for (;;) {
    auto wait = changes.changed();
    WatchEvent ev = co_await std::move(wait);
    if (ev != WatchEvent::Changed) co_return;
    kLog.info("autosaving config");

    fs::path path = settings_path();
    fs::path dir = path.parent_path();
    auto make_dir = files::blocking_step([dir] { return files::create_dir_all(dir); });
    std::optional<std::string> dir_error = co_await std::move(make_dir);
    if (dir_error) {
      kLog.error("could not create config dir ({})", *dir_error);
      continue;
    }

    std::string bytes;
    try {
      // The value current now, not the one current at the wake-up.
      bytes = settings.with_value([](const Settings& s) { return serialize_settings(s); });
    } catch (const std::exception&) {
      kLog.error("could not serialize config");
      continue;
    }

    auto save = run_blocking([path, bytes = std::move(bytes)] { return save_settings_file(path, bytes); });
    std::optional<std::string> save_error = co_await std::move(save);
    if (save_error) kLog.error("could not save config at '{}' ({})", path.string(), *save_error);
  }
}

}  // namespace cirrolux::app
