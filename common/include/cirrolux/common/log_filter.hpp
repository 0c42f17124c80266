#pragma once
// The level filter: comma-separated directives such as "info",
// "vortan_cirroluxdevice=debug", a bare target (every level of it),
// "target[span]=level" or "off". Targets match by prefix and the most
// specific directive decides; a span directive enables events inside a
// span of that name (spans carry no target of their own here, so the
// directive's target is matched against the event's).
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/result.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cirrolux::log {

// The most verbose level let through, or nothing at all.
enum class LevelFilter : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

bool allows(LevelFilter filter, Level level);
std::string_view level_filter_name(LevelFilter f);  // "off", "error", ... "trace"

// A span field a directive asks for; without a value any value matches.
struct FieldMatch {
  std::string name;
  std::optional<std::string> value;
};

struct Directive {
  std::string target;               // empty: every target
  std::optional<std::string> span;  // span name, for directives inside spans
  std::vector<FieldMatch> fields;   // span fields, for directives inside spans
  LevelFilter level = LevelFilter::Trace;

  bool is_dynamic() const { return span.has_value() || !fields.empty(); }
};

// Parses one entry; the error text says what is wrong with it.
Result<Directive, std::string> parse_directive(std::string_view entry);

class Filter {
 public:
  using ErrorReport = std::function<void(std::string_view entry, std::string_view error)>;

  // The directives of `directives`; entries that do not parse are skipped and
  // handed to `on_error`. When no entry is valid, `fallback` alone applies.
  static Filter parse(std::string_view directives, const ErrorReport& on_error = {},
                      LevelFilter fallback = LevelFilter::Info);
  // From an environment variable (unset counts as empty); skipped entries are
  // reported on stderr.
  static Filter from_env(const char* variable = "VORTAN_LOG", LevelFilter fallback = LevelFilter::Info);

  bool enabled(Level level, std::string_view target, const SpanData* span) const;
  LevelFilter max_level() const { return max_level_; }
  // Static directives most specific first, then the span directives.
  const std::vector<Directive>& static_directives() const { return statics_; }
  const std::vector<Directive>& span_directives() const { return dynamics_; }

 private:
  void add(Directive d);
  std::vector<Directive> statics_;
  std::vector<Directive> dynamics_;
  LevelFilter max_level_ = LevelFilter::Off;
  LevelFilter dynamics_max_ = LevelFilter::Off;
};

}  // namespace cirrolux::log
