#pragma once
// Structured logging: events with a level, a target (a module path), a
// message and named fields, inside spans. Coroutines hop threads, so there
// is no thread-local current span: each task carries its span in its Logger.
#include <fmt/core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cirrolux::log {

// Most verbose first.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// A value already in its debug form (written as it stands).
struct DebugText {
  std::string text;
};

// The kinds a field can be recorded as.
using FieldValue = std::variant<std::string, DebugText, bool, std::int64_t, std::uint64_t, double>;

struct Field {
  std::string name;
  FieldValue value;
};

struct SpanData {
  std::string name;
  Level level = Level::Info;
  std::vector<Field> fields;
  std::shared_ptr<const SpanData> parent;
};

// A span context; cheap to copy. An empty Span is "no span".
class Span {
 public:
  Span() = default;
  // A new span inside `parent` (which may be empty).
  Span(const Span& parent, std::string name, std::vector<Field> fields = {}, Level level = Level::Info);
  static Span root(std::string name, std::vector<Field> fields = {}, Level level = Level::Info) {
    return Span(Span{}, std::move(name), std::move(fields), level);
  }
  const SpanData* get() const { return data_.get(); }
  explicit operator bool() const { return static_cast<bool>(data_); }

 private:
  std::shared_ptr<const SpanData> data_;
};

struct Event {
  Level level;
  std::string_view target;
  const SpanData* span;       // innermost enclosing span, or null
  std::vector<Field> fields;  // the formatted message is the field "message"
};

// Receives every event that passes its own `enabled` check.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual bool enabled(Level level, std::string_view target, const SpanData* span) const = 0;
  virtual void on_event(const Event& event) = 0;
};

// Installs the process-wide subscriber; returns the previous one.
std::shared_ptr<Subscriber> set_global(std::shared_ptr<Subscriber> s);
std::shared_ptr<Subscriber> global();

void dispatch(Level level, std::string_view target, const Span& span, std::vector<Field> fields);
bool enabled(Level level, std::string_view target, const Span& span);

// Logs through a target and, optionally, a span. Formatting happens only
// when the event passes the filter.
class Logger {
 public:
  explicit Logger(std::string_view target, Span span = {}) : target_(target), span_(std::move(span)) {}

  std::string_view target() const { return target_; }
  const Span& span() const { return span_; }
  Logger in(Span s) const { return Logger(target_, std::move(s)); }
  // A logger inside a new child span of this logger's span.
  Logger child_span(std::string name, std::vector<Field> fields = {}, Level level = Level::Info) const {
    return in(Span(span_, std::move(name), std::move(fields), level));
  }

  template <class... A>
  void log(Level l, fmt::format_string<A...> f, A&&... a) const {
    if (!enabled(l, target_, span_)) return;
    std::vector<Field> fields;
    fields.push_back(Field{"message", DebugText{fmt::format(f, std::forward<A>(a)...)}});
    dispatch(l, target_, span_, std::move(fields));
  }
  void event(Level l, std::vector<Field> fields) const {
    if (!enabled(l, target_, span_)) return;
    dispatch(l, target_, span_, std::move(fields));
  }

  template <class... A>
  void trace(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Trace, f, std::forward<A>(a)...);
  }
  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Debug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Info, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warn(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Warn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) const {
    log(Level::Error, f, std::forward<A>(a)...);
  }

 private:
  std::string target_;
  Span span_;
};

// The debug form of a text: double-quoted, with \" \\ \n \r \t \0 and
// \u{..} for other control characters.
std::string debug_quote(std::string_view s);

}  // namespace cirrolux::log
