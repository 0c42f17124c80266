#pragma once
// settings.json and the per-user data folder, the settings channel and its
// autosave task.
#include "cirrolux/app/settings.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace cirrolux::app {

// The per-user data folder: $XDG_CONFIG_HOME, else $HOME/.config, joined with
// "VORTAN-Cirrolux". When neither is usable it logs a WARN and returns
// "./VORTAN-Cirrolux". Evaluated anew at every call; creates nothing.
std::filesystem::path app_data_dir();
// The same folder without the WARN, for house-keeping that is not a load or
// a save.
std::filesystem::path app_data_dir_quietly();

// Reads settings.json into a new settings channel; a missing file gives the
// defaults silently, an unusable one the defaults with an ERROR. Never fails.
WatchSender<Settings> load_settings();

// Spawns the autosave task on `ex` with a handle of its own on the channel
// and a change subscription taken now.
void spawn_settings_autosave(Executor ex, const WatchSender<Settings>& settings);

// Writes the current settings to settings.json after every change; changes
// that arrive together are saved once. Runs while the channel is open,
// which its own handle keeps it.
Task<void> autosave_settings(WatchReceiver<Settings> changes, WatchSender<Settings> settings);

}  // namespace cirrolux::app
