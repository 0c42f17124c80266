#pragma once
// The process-wide subscriber: one filter in front of a stack of layers (the
// log file, the in-program tracer), so every output sees the same events.
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/log_filter.hpp"
#include "cirrolux/common/log_writer.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace cirrolux::log {

// One output; runs on the thread that logs.
class Layer {
 public:
  virtual ~Layer() = default;
  // `now` is the event's time, read once for all layers.
  virtual void on_event(const Event& e, TimePoint now) = 0;
};

class Dispatcher final : public Subscriber {
 public:
  using Clock = std::function<TimePoint()>;

  // Layers are called in the given order; `clock` defaults to the system clock.
  Dispatcher(Filter filter, std::vector<std::shared_ptr<Layer>> layers, Clock clock = {});

  bool enabled(Level level, std::string_view target, const SpanData* span) const override;
  void on_event(const Event& e) override;
  const Filter& filter() const { return filter_; }

 private:
  Filter filter_;
  std::vector<std::shared_ptr<Layer>> layers_;
  Clock clock_;
};

// Formats each event into a line for a non-blocking writer.
class FileLayer final : public Layer {
 public:
  FileLayer(std::shared_ptr<NonBlockingWriter> writer, bool ansi) : writer_(std::move(writer)), ansi_(ansi) {}
  void on_event(const Event& e, TimePoint now) override;

 private:
  std::shared_ptr<NonBlockingWriter> writer_;
  bool ansi_;
};

}  // namespace cirrolux::log
