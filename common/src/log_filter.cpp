/*
 * Parses comma-separated directives, each a bare level or target[span{field=value}]=level, into a
 * Filter that decides whether an event passes. Each directive goes to a dynamic or a static list
 * depending on is_dynamic, and both lists are kept most specific first. The maximum levels over
 * both lists let enabled reject early. enabled walks the event's span chain against the dynamic
 * directives, which can only enable, then lets the first static directive whose target prefixes
 * the event's target decide.
 */
#include "cirrolux/common/log_filter.hpp"

#include "cirrolux/common/log_format.hpp"
#include "cirrolux/common/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace cirrolux::log {

namespace {

// Verbosity: ERROR 1 ... TRACE 5, comparable with LevelFilter.
int verbosity(Level l) { return 5 - static_cast<int>(l); }

// Accepts the names in any case, or a single digit 0 to 5 taken as the LevelFilter with that
// numeric value.
std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"off", LevelFilter::Off},   {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info}, {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (auto& [name, f] : names)
    if (text::iequals(s, name)) return f;
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return static_cast<LevelFilter>(s[0] - '0');
  return std::nullopt;
}

// Module paths: word characters, colons and hyphens (and any non-ASCII byte).
bool is_target_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c >= 0x80;
}

// Splits at commas outside brackets and braces, so span fields may hold commas.
std::vector<std::string_view> split_entries(std::string_view directives) {
  // Brackets and braces share one depth counter, and an unmatched closer is ignored. The text
  // after the last comma, even if empty, becomes an entry. "a=info,b[s{x=1,y=2}]=debug" gives two
  // entries.
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    char c = directives[i];
    if (c == '[' || c == '{')
      ++depth;
    else if ((c == ']' || c == '}') && depth > 0)
      --depth;
    else if (c == ',' && depth == 0) {
      out.push_back(directives.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(directives.substr(start));
  return out;
}

// Splits on every comma, trims each part and skips empty ones. "name" alone requires only that the
// field is present; "name=value" also requires the value, and "x=" wants empty text. A part such
// as "=3" fails because the name is missing.
Result<std::vector<FieldMatch>, std::string> parse_fields(std::string_view s) {
  std::vector<FieldMatch> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != ',') continue;
    auto part = text::trim(s.substr(start, i - start));
    start = i + 1;
    if (part.empty()) continue;
    FieldMatch m;
    auto eq = part.find('=');
    m.name = std::string(text::trim(part.substr(0, eq)));
    if (eq != std::string_view::npos) m.value = std::string(text::trim(part.substr(eq + 1)));
    if (m.name.empty()) return Err(std::string("invalid field filter: a field name is missing"));
    out.push_back(std::move(m));
  }
  return out;
}

// A text field matches either its raw text or its quoted debug form, so both x=abc and x="abc"
// match the string abc. Other kinds compare by their printed text.
bool text_matches(const FieldValue& v, std::string_view want) {
  if (auto* s = std::get_if<std::string>(&v)) return *s == want || debug_quote(*s) == want;
  return value_text(v) == want;
}

// Checks only this span's own fields, not its parents', and takes the first field with the wanted
// name. The target test is a byte prefix, so target "net" also matches "network".
bool span_matches(const Directive& d, std::string_view target, const SpanData& span) {
  if (d.span && *d.span != span.name) return false;
  if (target.substr(0, d.target.size()) != d.target) return false;
  for (auto& want : d.fields) {
    auto it = std::find_if(span.fields.begin(), span.fields.end(), [&](const Field& f) { return f.name == want.name; });
    if (it == span.fields.end()) return false;
    if (want.value && !text_matches(it->value, *want.value)) return false;
  }
  return true;
}

// More specific first: longer target, then a span name, then more fields.
bool more_specific(const Directive& a, const Directive& b) {
  if (a.target.size() != b.target.size()) return a.target.size() > b.target.size();
  if (a.span.has_value() != b.span.has_value()) return a.span.has_value();
  if (a.fields.size() != b.fields.size()) return a.fields.size() > b.fields.size();
  // Equal lengths fall back to descending target text, which makes the order total among distinct
  // targets.
  return a.target > b.target;
}

// Fields are compared in order, so the same fields written in another order count as a different
// selector.
bool same_selector(const Directive& a, const Directive& b) {
  if (a.target != b.target || a.span != b.span || a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].name != b.fields[i].name || a.fields[i].value != b.fields[i].value) return false;
  return true;
}

}  // namespace

// Compares the level's verbosity (ERROR 1 to TRACE 5) with the filter's numeric value.
bool allows(LevelFilter filter, Level level) { return verbosity(level) <= static_cast<int>(filter); }

std::string_view level_filter_name(LevelFilter f) {
  switch (f) {
    case LevelFilter::Off:
      return "off";
    case LevelFilter::Error:
      return "error";
    case LevelFilter::Warn:
      return "warn";
    case LevelFilter::Info:
      return "info";
    case LevelFilter::Debug:
      return "debug";
    case LevelFilter::Trace:
      return "trace";
  }
  return "off";
}

// An entry that is wholly a level sets that level with an empty target. Otherwise the leading run
// of target characters is the target, an optional [span{fields}] part follows, and an optional
// =level ends the entry. Without =level, the level keeps Directive's default. For example,
// "net::udp[peer{id=7}]=debug" gives target "net::udp", span "peer", field id=7 and level debug.
Result<Directive, std::string> parse_directive(std::string_view entry) {
  Directive d;
  if (auto l = parse_level(entry)) {
    d.level = *l;
    return d;
  }
  std::size_t i = 0;
  while (i < entry.size() && is_target_char(static_cast<unsigned char>(entry[i]))) ++i;
  d.target = std::string(entry.substr(0, i));
  bool has_span_part = false;
  if (i < entry.size() && entry[i] == '[') {
    // The first ']' closes the span part, so a field value cannot contain ']'.
    auto close = entry.find(']', i);
    if (close == std::string_view::npos) return Err(std::string("invalid filter directive: missing `]`"));
    auto inner = entry.substr(i + 1, close - i - 1);
    auto brace = inner.find('{');
    auto name = text::trim(inner.substr(0, brace));
    if (!name.empty()) d.span = std::string(name);
    if (brace != std::string_view::npos) {
      // The field list is what lies between the first '{' and the '}' that must end the bracketed
      // text.
      if (inner.back() != '}') return Err(std::string("invalid filter directive: missing `}`"));
      auto fields = parse_fields(inner.substr(brace + 1, inner.size() - brace - 2));
      if (!fields) return Err(std::move(fields).error());
      d.fields = std::move(fields).value();
    }
    has_span_part = true;
    i = close + 1;
  }
  // "=info" has neither a target nor a span part, so it is rejected here.
  if (d.target.empty() && !has_span_part) return Err(std::string("invalid filter directive"));
  // Anything left must be '=' and a level, so "foo bar" fails at the space.
  if (i < entry.size()) {
    if (entry[i] != '=') return Err(std::string("invalid filter directive"));
    auto level = entry.substr(i + 1);
    auto l = parse_level(level);
    if (!l)
      return Err(
          fmt::format("error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
                      "\"debug\", \"trace\", or a number 0-5, found `{}`",
                      level));
    d.level = *l;
  }
  return d;
}

// Drops any directive with the same selector, then inserts before the first less specific one so
// the list stays sorted. Both maxima are then recomputed from scratch. max_level_ also covers the
// dynamic maximum, so enabled's first check never rejects an event that a span directive would
// enable.
void Filter::add(Directive d) {
  auto& list = d.is_dynamic() ? dynamics_ : statics_;
  // A later entry for the same selector replaces the earlier one.
  auto same = std::find_if(list.begin(), list.end(), [&](const Directive& o) { return same_selector(o, d); });
  if (same != list.end()) list.erase(same);
  auto at = std::find_if(list.begin(), list.end(), [&](const Directive& o) { return more_specific(d, o); });
  list.insert(at, std::move(d));
  max_level_ = LevelFilter::Off;
  dynamics_max_ = LevelFilter::Off;
  for (auto& s : statics_) max_level_ = std::max(max_level_, s.level);
  for (auto& s : dynamics_) dynamics_max_ = std::max(dynamics_max_, s.level);
  max_level_ = std::max(max_level_, dynamics_max_);
}

// Bad entries go to on_error when it is set and are skipped. When no entry survives, empty input
// included, one directive at fallback with an empty target is added; an empty target is a prefix
// of every target.
Filter Filter::parse(std::string_view directives, const ErrorReport& on_error, LevelFilter fallback) {
  Filter f;
  bool any = false;
  for (auto raw : split_entries(directives)) {
    auto entry = text::trim(raw);
    if (entry.empty()) continue;
    auto d = parse_directive(entry);
    if (!d) {
      if (on_error) on_error(entry, d.error());
      continue;
    }
    f.add(std::move(d).value());
    any = true;
  }
  if (!any) {
    Directive d;
    d.level = fallback;
    f.add(std::move(d));
  }
  return f;
}

// An unset variable parses like an empty one and so yields the fallback. Each rejected entry is
// written to stderr.
Filter Filter::from_env(const char* variable, LevelFilter fallback) {
  const char* v = std::getenv(variable);
  return parse(
      v ? v : "",
      [](std::string_view entry, std::string_view error) {
        auto text = fmt::format("ignoring `{}`: {}\n", entry, error);
        std::fwrite(text.data(), 1, text.size(), stderr);
      },
      fallback);
}

// Example: with statics "info" and "net=debug", "net=debug" sorts first because its target is
// longer. A debug event from "net::udp" passes through it, while one from "app" reaches the
// empty-target info directive and fails.
bool Filter::enabled(Level level, std::string_view target, const SpanData* span) const {
  int v = verbosity(level);
  if (v > static_cast<int>(max_level_)) return false;
  // Span directives only ever enable: an event inside a matching span passes
  // at that directive's level.
  if (!dynamics_.empty() && v <= static_cast<int>(dynamics_max_)) {
    // Goes from the innermost span outward. For each span, only the most specific matching
    // directive is consulted; if none allows the event, the statics decide.
    for (auto s = span; s; s = s->parent.get()) {
      for (auto& d : dynamics_) {
        if (!span_matches(d, target, *s)) continue;
        if (allows(d.level, level)) return true;
        break;  // the most specific match decides for this span
      }
    }
  }
  // The first static directive whose target prefixes the event's target decides. When none
  // matches, the event is disabled.
  for (auto& d : statics_)
    if (target.substr(0, d.target.size()) == d.target) return allows(d.level, level);
  return false;
}

}  // namespace cirrolux::log
