/*
 * Chooses the log folder from the environment and installs one global dispatcher whose filter
 * stands in front of the tracer layer and, when the folder and the day's file can be opened, a
 * file layer fed through a non-blocking writer. On a failure the dispatcher is still installed
 * with the tracer alone and the error text is returned, for the caller to log once logging runs.
 */
#include "cirrolux/trace/logging.hpp"

#include "cirrolux/common/log_format.hpp"
#include "cirrolux/common/text.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace cirrolux::trace {

namespace {

// Set, non-empty and absolute (relative ones are invalid for XDG).
const char* usable_dir_env(const char* name, bool must_be_absolute) {
  // Unset and empty count alike as absent; the absolute check only looks for a leading '/'.
  const char* v = std::getenv(name);
  if (!v || !*v) return nullptr;
  if (must_be_absolute && v[0] != '/') return nullptr;
  return v;
}

std::string file_writer_error(std::string_view inner) {
  return fmt::format("could not init file writer ({}), log files wont be written", inner);
}

}  // namespace

// XDG_STATE_HOME counts only when absolute, HOME in any form; with HOME=/home/pilot the result is
// /home/pilot/.local/state/VORTAN-Cirrolux/logs.
std::filesystem::path log_folder() {
  std::filesystem::path base;
  if (auto* state = usable_dir_env("XDG_STATE_HOME", true))
    base = state;
  else if (auto* home = usable_dir_env("HOME", false))
    base = std::filesystem::path(home) / ".local" / "state";
  else
    base = ".";
  return base / "VORTAN-Cirrolux" / "logs";
}

LoggingOptions logging_options_from_env() {
  LoggingOptions o;
  o.folder = log_folder();
  o.filter = log::Filter::from_env("VORTAN_LOG");
  o.ansi = log::ansi_from_env();
  return o;
}

LoggingResult init_logging(AppTracer& tracer) { return init_logging(tracer, logging_options_from_env()); }

// The tracer layer comes first, so the tracer captures even when the file fails. `install` reads
// `layers` by reference when it runs, so the file layer pushed just before the last call is
// included; every path calls it once.
LoggingResult init_logging(AppTracer& tracer, LoggingOptions options) {
  std::vector<std::shared_ptr<log::Layer>> layers{tracer.layer()};
  auto install = [&] {
    log::set_global(
        std::make_shared<log::Dispatcher>(std::move(options.filter), std::move(layers), std::move(options.clock)));
  };

  std::error_code ec;
  std::filesystem::create_directories(options.folder, ec);
  if (ec) {
    install();
    return Err(file_writer_error(
        fmt::format("could not create logfile, only logging to stdout: ({})", text::os_error_text(ec.value()))));
  }
  // The options' clock picks the day file, so the file's date agrees with the clock the dispatcher
  // stamps lines with.
  auto now = options.clock ? options.clock() : std::chrono::system_clock::now();
  auto sink = log::DailyFileSink::open(options.folder, kLogFilePrefix, now);
  if (!sink) {
    install();
    return Err(file_writer_error(sink.error()));
  }
  auto [writer, guard] = log::NonBlockingWriter::start(std::move(sink).value());
  layers.push_back(std::make_shared<log::FileLayer>(std::move(writer), options.ansi));
  install();
  // The guard goes to the caller; releasing it writes out the queued lines.
  return std::move(guard);
}

}  // namespace cirrolux::trace
