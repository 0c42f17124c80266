#pragma once
// Installs the process-wide logging once at start-up: the VORTAN_LOG filter
// in front of the in-program tracer and the daily log file.
#include "cirrolux/common/log_dispatch.hpp"
#include "cirrolux/common/log_filter.hpp"
#include "cirrolux/common/log_writer.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/trace/app_tracer.hpp"

#include <filesystem>
#include <string>

namespace cirrolux::trace {

// The writer's guard (release it at the very end to write out the queued
// lines), or the text to log once logging runs.
using LoggingResult = Result<log::WriterGuard, std::string>;

inline constexpr const char* kLogFilePrefix = "cirrolux-server.log";

// <local state folder>/VORTAN-Cirrolux/logs: $XDG_STATE_HOME, else
// $HOME/.local/state, else the working directory.
std::filesystem::path log_folder();

struct LoggingOptions {
  std::filesystem::path folder;
  log::Filter filter = log::Filter::parse("");  // INFO
  bool ansi = true;
  log::Dispatcher::Clock clock;  // empty: the system clock
};

// From the environment: log_folder(), VORTAN_LOG, NO_COLOR.
LoggingOptions logging_options_from_env();

LoggingResult init_logging(AppTracer& tracer);
LoggingResult init_logging(AppTracer& tracer, LoggingOptions options);

}  // namespace cirrolux::trace
