/*
 * Keeps at most one run alive per TaskControl and publishes its state, with every call under m_.
 * start spawns the run that make_run builds, giving it a child token of the guard and the handle
 * of the last stopped run, which it must await first. stop moves the run out, records it as the
 * pending stop and spawns stop_task. stop_task cancels and awaits the run, publishing Stopping and
 * then Stopped unless a newer start has cancelled its publish token.
 */
#include "task_control.hpp"

namespace cirrolux::device {

namespace {

Task<void> stop_task(JoinHandle run, CancellationToken run_token, WatchSender<TaskStatus> status,
                     CancellationToken publish, log::Logger log, const TaskTexts* texts) {
  log.log(texts->stop_level, "{}", texts->stopping);
  status.send_unless_cancelled(TaskStatus::stopping(), publish);
  // The run is cancelled only after Stopping is published and joined before Stopped, so Stopped
  // never appears while the run still exists.
  run_token.cancel();
  auto ended = run.join();
  co_await std::move(ended);
  status.send_unless_cancelled(TaskStatus::stopped(), publish);
  log.info("{}", texts->stopped);
}

}  // namespace

TaskControl::TaskControl(Executor ex, std::string_view target, const TaskTexts& texts,
                         std::optional<CancellationToken> token)
    : ex_(std::move(ex)),
      log_(target),
      texts_(texts),
      guard_(token ? std::move(*token) : CancellationToken()),
      status_(TaskStatus::stopped()) {}

void TaskControl::start(const MakeRun& make_run) {
  std::lock_guard g(m_);
  log_.log(texts_.start_level, "{}", texts_.starting);
  if (task_) {
    log_.warn("{}", texts_.already_started);
    return;
  }
  JoinHandle previous;
  if (pending_stop_) {
    // Fence the earlier stop task off before this run's first publication.
    pending_stop_->publish.cancel();
    pending_stop_->run_token.cancel();
    previous = pending_stop_->run;
    pending_stop_.reset();
  }
  status_.send(TaskStatus::starting());
  // Being a child of the guard's token, the run also ends when an ancestor token is cancelled,
  // while task_ stays set.
  auto run_token = guard_.token().child();
  auto handle = spawn(ex_, std::string(texts_.task_name), make_run(RunContext{ex_, run_token, status_, previous}));
  task_ = Run{std::move(handle), std::move(run_token)};
}

void TaskControl::stop() {
  std::lock_guard g(m_);
  if (!task_) {
    log_.warn("{}", texts_.already_stopped);
    return;
  }
  Run run = std::move(*task_);
  task_.reset();
  CancellationToken publish;
  // Copies of the handle and token are kept so that a start before the stop task ends can fence it
  // off and await the old run.
  pending_stop_ = PendingStop{run.handle, run.token, publish};
  spawn(ex_, std::string(texts_.stop_task_name),
        stop_task(std::move(run.handle), std::move(run.token), status_, std::move(publish), log_, &texts_));
}

WatchReceiver<TaskStatus> TaskControl::subscribe_status() {
  std::lock_guard g(m_);
  return status_.subscribe();
}

}  // namespace cirrolux::device
