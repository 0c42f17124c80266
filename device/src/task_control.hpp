#pragma once
// The start/stop pattern shared by the device listener and the discovery
// broadcaster: one held run at a time, stopped by a short stop task that
// awaits it, the state published as a TaskStatus.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/device/task_status.hpp"

#include <functional>
#include <mutex>
#include <optional>

namespace cirrolux::device {

struct TaskTexts {
  std::string_view task_name;  // the run's spawn name
  std::string_view stop_task_name;
  log::Level start_level;
  std::string_view starting;         // logged by every start, before the check
  std::string_view already_started;  // WARN
  std::string_view already_stopped;  // WARN
  log::Level stop_level;
  std::string_view stopping;  // logged by the stop task first
  std::string_view stopped;   // INFO, logged by the stop task last
};

// What a run gets. It must await `previous` before taking any resource:
// a run stopped just before still holds its socket until it has ended.
struct RunContext {
  Executor executor;  // the runtime's, to spawn on
  CancellationToken token;
  WatchSender<TaskStatus> status;
  JoinHandle previous;
};

class TaskControl {
 public:
  using MakeRun = std::function<Task<void>(RunContext)>;

  TaskControl(Executor ex, std::string_view target, const TaskTexts& texts, std::optional<CancellationToken> token);

  void start(const MakeRun& make_run);
  void stop();
  WatchReceiver<TaskStatus> subscribe_status();

 private:
  struct Run {
    JoinHandle handle;
    CancellationToken token;
  };
  // The latest stop: its publications are fenced off by `publish` as soon
  // as a newer run starts, and that run awaits `run` first.
  struct PendingStop {
    JoinHandle run;
    CancellationToken run_token;
    CancellationToken publish;
  };

  std::mutex m_;
  Executor ex_;
  log::Logger log_;
  const TaskTexts& texts_;
  DropGuard guard_;
  WatchSender<TaskStatus> status_;
  std::optional<Run> task_;
  std::optional<PendingStop> pending_stop_;
};

}  // namespace cirrolux::device
