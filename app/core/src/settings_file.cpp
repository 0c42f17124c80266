#include "cirrolux/app/settings_file.hpp"

#include "cirrolux/common/log.hpp"
#include "files.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include <sys/stat.h>

namespace cirrolux::app {

namespace fs = std::filesystem;

namespace {

const log::Logger kLog("cirroluxserver::application::settings");

fs::path settings_path() { return app_data_dir() / "settings.json"; }

bool usable_dir(const char* v) { return v && *v == '/'; }

// A settings.json that cannot be read is moved aside before it is replaced,
// so a hand edit gone wrong is not lost. Renamed, not copied: it may be of
// any size. Returns the error that stops the save.
std::optional<std::string> keep_unusable_file(const fs::path& link_or_path) {
  const fs::path path = files::replaced_path(link_or_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  fs::path bad = path;
  bad += ".bad";
  if (!S_ISREG(st.st_mode))
    return fmt::format("could not keep the unreadable file as '{}': not a regular file", bad.string());
  auto text = files::read_text(path);
  if (text.ok() && parse_settings_json(*text).ok()) return std::nullopt;
  if (::rename(path.c_str(), bad.c_str()) != 0)
    return fmt::format("could not keep the unreadable file as '{}': {}", bad.string(), files::os_error_text(errno));
  kLog.warn("kept a copy of the unreadable config at '{}'", bad.string());
  return std::nullopt;
}

// `judged`: whether the file found at the first save has been dealt with;
// from then on the file is the program's own and is not read again.
std::optional<std::string> save_settings_file(const fs::path& path, const std::string& bytes, bool& judged) {
  // Before the move aside: a read-only file stays as it is, whatever it holds.
  if (auto w = files::check_replaceable(path); !w) return std::move(w).error();
  if (!judged) {
    if (auto err = keep_unusable_file(path)) return err;
    judged = true;
  }
  if (auto w = files::write_atomically(path, bytes); !w) return std::move(w).error();
  return std::nullopt;
}

}  // namespace

namespace {

std::optional<fs::path> known_app_data_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); usable_dir(xdg)) return fs::path(xdg) / "VORTAN-Cirrolux";
  if (const char* home = std::getenv("HOME"); usable_dir(home)) return fs::path(home) / ".config" / "VORTAN-Cirrolux";
  return std::nullopt;
}

const fs::path kDefaultDataDir = "./VORTAN-Cirrolux";

}  // namespace

fs::path app_data_dir() {
  if (auto dir = known_app_data_dir()) return *dir;
  kLog.warn("could not find data_dir, using default (.)");
  return kDefaultDataDir;
}

fs::path app_data_dir_quietly() { return known_app_data_dir().value_or(kDefaultDataDir); }

WatchSender<Settings> load_settings() {
  fs::path path = settings_path();
  files::remove_stale_temporaries(path);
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
  auto judged = std::make_shared<bool>(false);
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

    auto save =
        run_blocking([path, bytes = std::move(bytes), judged] { return save_settings_file(path, bytes, *judged); });
    std::optional<std::string> save_error = co_await std::move(save);
    if (save_error) kLog.error("could not save config at '{}' ({})", path.string(), *save_error);
  }
}

}  // namespace cirrolux::app
