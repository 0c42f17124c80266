/*
 * Dispatcher passes the filter's answer through and sends each event to every layer in order, all
 * with one timestamp per event. FileLayer formats the line and hands it to try_write, which drops
 * it when the queue is full or stopping.
 */
#include "cirrolux/common/log_dispatch.hpp"

#include "cirrolux/common/log_format.hpp"

namespace cirrolux::log {

Dispatcher::Dispatcher(Filter filter, std::vector<std::shared_ptr<Layer>> layers, Clock clock)
    : filter_(std::move(filter)), layers_(std::move(layers)), clock_(std::move(clock)) {
  // With no clock given, events are stamped with the system clock.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

bool Dispatcher::enabled(Level level, std::string_view target, const SpanData* span) const {
  return filter_.enabled(level, target, span);
}

void Dispatcher::on_event(const Event& e) {
  auto now = clock_();
  for (auto& l : layers_) l->on_event(e, now);
}

void FileLayer::on_event(const Event& e, TimePoint now) { writer_->try_write(format_line(e, now, ansi_), now); }

}  // namespace cirrolux::log
