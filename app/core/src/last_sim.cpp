/*
 * Restores the simulator chosen in the previous session and keeps last_sim.json in the app data
 * folder up to date. load_last_sim reads the file on the blocking pool, parses it with
 * parse_optional_flight_sim_json and asks the manager to select the result; each failure is only
 * logged. autosave_last_sim first removes stale temporaries and then waits on the selection
 * channel. It writes each new non-empty selection atomically and stops on cancellation, a closed
 * channel, or a folder or write error.
 */
#include "cirrolux/app/last_sim.hpp"

#include "cirrolux/app/settings_file.hpp"
#include "cirrolux/common/log.hpp"
#include "files.hpp"

#include <exception>
#include <filesystem>
#include <string>

namespace cirrolux::app {

namespace fs = std::filesystem;

namespace {

const log::Logger kLog(kSimulatorTarget);

constexpr const char* kFileName = "last_sim.json";

// Missing and Unreadable are kept apart so that a missing file logs a warning, while an existing
// file that fails to read logs an error.
struct ReadOutcome {
  enum class Kind { Missing, Unreadable, Text } kind = Kind::Missing;
  std::string text;  // the content, or the error
};

ReadOutcome read_last_sim_file(const fs::path& path) {
  // A path whose metadata cannot be read, for example one inside an unreachable folder, also
  // counts as missing.
  if (!files::has_metadata(path)) return {ReadOutcome::Kind::Missing, {}};
  auto text = files::read_text(path);
  if (!text) return {ReadOutcome::Kind::Unreadable, std::move(text).error()};
  return {ReadOutcome::Kind::Text, std::move(*text)};
}

}  // namespace

Task<void> load_last_sim(std::shared_ptr<SimulatorManager> manager) {
  fs::path path = app_data_dir() / kFileName;
  auto read = run_blocking([path] { return read_last_sim_file(path); });
  ReadOutcome file = co_await std::move(read);
  switch (file.kind) {
    case ReadOutcome::Kind::Missing:
      kLog.warn("last sim was selected but no file could be found at {}", path.string());
      co_return;
    case ReadOutcome::Kind::Unreadable:
      kLog.error("could not read last sim ({}): {}", path.string(), file.text);
      co_return;
    case ReadOutcome::Kind::Text:
      break;
  }
  auto parsed = parse_optional_flight_sim_json(file.text);
  if (!parsed) {
    kLog.error("could not deserialize last sim: {}", parsed.error());
    co_return;
  }
  // A stored null means no simulator was chosen, so nothing is selected and nothing is logged.
  if (!*parsed) co_return;
  FlightSim sim = **parsed;
  manager->select_simulator(sim);
  kLog.info("selected sim from last session {}", flight_sim_debug(sim));
}

Task<void> autosave_last_sim(WatchReceiver<std::optional<FlightSim>> selected, CancellationToken token) {
  // Started once per run, before its first write.
  fs::path stale = app_data_dir_quietly() / kFileName;
  // Uses the quiet folder lookup, so the warning about a missing data folder comes from the first
  // save, not from here.
  auto cleanup = run_blocking([stale] { files::remove_stale_temporaries(stale); });
  co_await std::move(cleanup);
  for (;;) {
    auto wait = selected.changed(token);
    WatchEvent ev = co_await std::move(wait);
    // Cancellation leaves the loop and logs the stop; a closed channel returns without that log.
    if (ev == WatchEvent::Cancelled) break;
    if (ev == WatchEvent::Closed) {
      kLog.trace("last sim autosave channel closed");
      co_return;
    }
    // Selections that followed each other before this read count as the last.
    std::optional<FlightSim> sim = selected.borrow_and_update();
    if (!sim) continue;  // a stop keeps the simulator chosen before
    kLog.debug("saving current sim as last sim ({})", flight_sim_debug(*sim));

    // The folder is looked up and created on every save, so a folder removed while running is made
    // again.
    fs::path dir = app_data_dir();
    auto make_dir = files::blocking_step([dir] { return files::create_dir_all(dir); });
    std::optional<std::string> dir_error = co_await std::move(make_dir);
    if (dir_error) {
      kLog.error("could not create dir for autosaving last sim ({}): {}", dir.string(), *dir_error);
      // A folder error ends autosave for the rest of the run, while a serialization error skips
      // only this one selection.
      break;
    }
    std::string text;
    try {
      text = flight_sim_json(*sim);
    } catch (const std::exception&) {
      kLog.error("could not serialize last sim");
      continue;
    }
    fs::path path = dir / kFileName;
    auto write = files::blocking_step([path, text] { return files::write_atomically(path, text); });
    std::optional<std::string> write_error = co_await std::move(write);
    if (write_error) {
      kLog.error("could not autosave last sim at {}: {}", path.string(), *write_error);
      // A failed write also ends autosave; later selections are not saved.
      break;
    }
  }
  kLog.info("stopping autosave of last sim");
}

}  // namespace cirrolux::app
