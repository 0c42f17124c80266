/*
 * Holds the process-wide log subscriber in an atomic shared pointer. set_global swaps it, and each
 * enabled and dispatch call loads its own copy, so a subscriber replaced mid-call stays alive
 * until that call ends. Also builds spans that share their parent's data, and quotes text in its
 * debug form.
 */
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/log_format.hpp"

#include <fmt/format.h>

namespace cirrolux::log {

namespace {
// Never destroyed: a thread that nobody waits for (the FSUIPC worker) may
// still log while the process runs its exit handlers.
std::atomic<std::shared_ptr<Subscriber>>& global_slot() {
  static auto* slot = new std::atomic<std::shared_ptr<Subscriber>>;
  return *slot;
}
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached only for a value outside the listed levels.
  return "INFO";
}

// The child shares its parent's data, so the whole parent chain lives as long as any descendant
// span.
Span::Span(const Span& parent, std::string name, std::vector<Field> fields, Level level) {
  auto d = std::make_shared<SpanData>();
  d->name = std::move(name);
  d->level = level;
  d->fields = std::move(fields);
  d->parent = parent.data_;
  data_ = std::move(d);
}

std::shared_ptr<Subscriber> set_global(std::shared_ptr<Subscriber> s) { return global_slot().exchange(std::move(s)); }

std::shared_ptr<Subscriber> global() { return global_slot().load(); }

// With no subscriber set, nothing is enabled and dispatch drops events.
bool enabled(Level level, std::string_view target, const Span& span) {
  auto s = global_slot().load();
  return s && s->enabled(level, target, span.get());
}

void dispatch(Level level, std::string_view target, const Span& span, std::vector<Field> fields) {
  auto s = global_slot().load();
  if (!s) return;
  Event e{level, target, span.get(), std::move(fields)};
  s->on_event(e);
}

// Escapes quotes, backslashes, C0 controls and DEL. Other bytes, UTF-8 included, pass through
// unchanged.
std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          append_control_escape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace cirrolux::log
