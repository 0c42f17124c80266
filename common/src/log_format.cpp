/*
 * Renders an event as one text line: an RFC 3339 UTC timestamp with microseconds, a padded level,
 * the span chain outermost first, the target, then the fields. ANSI styles are added only when
 * asked. Values print in a debug form: strings quoted and escaped, floats always with a decimal
 * point or an exponent, and control characters in field values as escapes.
 */
#include "cirrolux/common/log_format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace cirrolux::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// With ansi off, only the text is written.
void paint(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  if (ansi) out += style;
  out += text;
  if (ansi) out += kReset;
}

// Levels padded to five, the padding inside the colour.
void append_level(std::string& out, Level l, bool ansi) {
  std::string_view text, colour;
  switch (l) {
    case Level::Trace:
      text = "TRACE";
      colour = "\x1b[35m";
      break;
    case Level::Debug:
      text = "DEBUG";
      colour = "\x1b[34m";
      break;
    case Level::Info:
      text = " INFO";
      colour = "\x1b[32m";
      break;
    case Level::Warn:
      text = " WARN";
      colour = "\x1b[33m";
      break;
    case Level::Error:
      text = "ERROR";
      colour = "\x1b[31m";
      break;
  }
  paint(out, ansi, colour, text);
}

// A field's value as the line shows it: text quoted in its debug form, a
// debug form as written (escaped), other kinds plainly.
void append_value(std::string& out, const FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    append_escaped(out, debug_quote(*s));  // catches the C1 controls debug_quote leaves
  } else if (auto* d = std::get_if<DebugText>(&v)) {
    append_escaped(out, d->text);
  } else {
    out += value_text(v);
  }
}

// Fields separated by one space; "message" shows without its name, and a
// text message without quotes.
void append_fields(std::string& out, const std::vector<Field>& fields, bool ansi) {
  bool first = true;
  for (auto& f : fields) {
    if (!first) out.push_back(' ');
    first = false;
    // A text message is escaped but not quoted; a message of any other kind prints like any other
    // value.
    if (f.name == "message") {
      if (auto* s = std::get_if<std::string>(&f.value))
        append_escaped(out, *s);
      else
        append_value(out, f.value);
      continue;
    }
    paint(out, ansi, kItalic, f.name);
    paint(out, ansi, kDim, "=");
    append_value(out, f.value);
  }
}

// Recurses to the root first, so spans print outermost first, each as name{fields} followed by a
// colon, for example "conn{peer=1}:req:".
void append_spans(std::string& out, const SpanData* span, bool ansi) {
  if (!span) return;
  append_spans(out, span->parent.get(), ansi);
  paint(out, ansi, kBold, span->name);
  if (!span->fields.empty()) {
    paint(out, ansi, kBold, "{");
    append_fields(out, span->fields, ansi);
    paint(out, ansi, kBold, "}");
  }
  paint(out, ansi, kDim, ":");
}

}  // namespace

// Floors to whole microseconds, so a time of 12:00:00.9999996 prints .999999; gmtime_r supplies
// the calendar fields.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = floor<microseconds>(t);
  auto secs = floor<seconds>(us);
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, (us - secs).count());
}

// Uses exponent form for magnitudes below 1e-4 or at least 1e16, and fixed notation otherwise,
// both in to_chars' shortest round-trip digits. So 3 prints as 3.0, 0.5 as 0.5 and 1e20 as 1e20.
std::string debug_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  double a = std::fabs(v);
  char buf[64];
  bool sci = a != 0.0 && (a < 1e-4 || a >= 1e16);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1.5e+300" -> "1.5e300", "1e-05" -> "1e-5"
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string_view exp(s.c_str() + e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    return mant + "e" + (neg ? "-" : "") + std::string(exp);
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Gives the plain, unquoted text of a value: strings and debug text as they are, integers in
// decimal, and floats through debug_float.
std::string value_text(const FieldValue& v) {
  struct {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const DebugText& d) const { return d.text; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(double d) const { return debug_float(d); }
  } visit;
  return std::visit(visit, v);
}

void append_control_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\0':
      out += "\\0";
      break;
    default:
      out += fmt::format("\\u{{{:x}}}", c);
  }
}

void append_escaped(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7f) {
      // C1 controls (U+0080..U+009F) are two bytes in UTF-8: C2 80..9F.
      if (c == 0xc2 && i + 1 < s.size()) {
        auto n = static_cast<unsigned char>(s[i + 1]);
        if (n >= 0x80 && n <= 0x9f) {
          out += fmt::format("\\u{{{:x}}}", n);
          ++i;
          continue;
        }
      }
      out.push_back(static_cast<char>(c));
      continue;
    }
    append_control_escape(out, c);
  }
}

void append_line(std::string& out, const Event& e, std::chrono::system_clock::time_point t, bool ansi) {
  paint(out, ansi, kDim, rfc3339_utc(t));
  out.push_back(' ');
  append_level(out, e.level, ansi);
  out.push_back(' ');
  // The span part and its trailing space appear only when the event has a span.
  if (e.span) {
    append_spans(out, e.span, ansi);
    out.push_back(' ');
  }
  paint(out, ansi, kDim, e.target);
  paint(out, ansi, kDim, ":");
  out.push_back(' ');
  append_fields(out, e.fields, ansi);
  out.push_back('\n');
}

std::string format_line(const Event& e, std::chrono::system_clock::time_point t, bool ansi) {
  std::string out;
  out.reserve(128);
  append_line(out, e, t, ansi);
  return out;
}

// Colour is on unless NO_COLOR is set to a non-empty value.
bool ansi_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0';
}

}  // namespace cirrolux::log
