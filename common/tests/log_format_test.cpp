/*
 * Checks how format_line renders one event as a log line, plain and with ANSI styling, and how
 * ansi_from_env reads NO_COLOR. Events are built by hand with spans and typed fields, and a fixed
 * UTC time makes the timestamp text exact. The last test installs a Dispatcher with a counting
 * clock and shows that filtering comes before any argument is formatted, and that each event is
 * formatted and timed once for all its layers.
 */
#include "cirrolux/common/log_format.hpp"
#include "cirrolux/common/log_dispatch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

using namespace cirrolux::log;
using namespace std::chrono;

namespace {

// Builds a UTC instant from calendar fields through sys_days; the microseconds become the six
// zero-padded fraction digits, so 6 shows as .000006.
TimePoint at_utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

const TimePoint kTime = at_utc(2026, 12, 14, 10, 0, 0, 123456);

// A device task's span inside the listener's span, as the device link opens them.
struct NestedEvent {
  // Members initialise in declaration order: outer must exist before inner names it as parent, and
  // inner before event takes inner.get(), so reordering them breaks the event.
  Span outer = Span::root("device_listener_task", {{"config", DebugText{"ListenerConfig { port: 54951 }"}}});
  Span inner{outer, "device_handle_task", {{"addr", DebugText{"127.0.0.1:50000"}}, {"n", std::int64_t{2}}}};
  Event event{Level::Info,
              "vortan_cirroluxdevice::device_listener::device",
              inner.get(),
              {{"message", DebugText{"device connected"}},
               {"name", std::string("PFD \"left\"")},
               {"count", std::int64_t{3}},
               {"big", std::uint64_t{18446744073709551615u}},
               {"ok", true},
               {"ratio", 0.5}}};
};

}  // namespace

TEST(LogLine, PlainLineWithNestedSpansAndFields) {
  NestedEvent n;
  // Layout: timestamp, level padded to five characters, spans outermost first joined by ':' with
  // their fields in braces, the target, then the message and the remaining fields as name=value.
  // Text fields other than the message are quoted, with inner quotes backslash-escaped.
  EXPECT_EQ(format_line(n.event, kTime, false),
            "2026-12-14T10:00:00.123456Z  INFO "
            "device_listener_task{config=ListenerConfig { port: 54951 }}:device_handle_task{addr=127.0.0.1:50000 n=2}: "
            "vortan_cirroluxdevice::device_listener::device: "
            "device connected name=\"PFD \\\"left\\\"\" count=3 big=18446744073709551615 ok=true ratio=0.5\n");
}

TEST(LogLine, ColouredLineWithNestedSpansAndFields) {
  NestedEvent n;
  // Dim, bold, italic and reset codes; field names are italic and each '=' dim, span names and
  // braces bold, and the separators after spans and after the target dim.
  const std::string dim = "\x1b[2m", bold = "\x1b[1m", it = "\x1b[3m", r = "\x1b[0m";
  auto field = [&](std::string name, std::string value) { return it + name + r + dim + "=" + r + value; };
  std::string expected =
      dim + "2026-12-14T10:00:00.123456Z" + r + " " + "\x1b[32m INFO" + r + " " + bold + "device_listener_task" + r +
      bold + "{" + r + field("config", "ListenerConfig { port: 54951 }") + bold + "}" + r + dim + ":" + r + bold +
      "device_handle_task" + r + bold + "{" + r + field("addr", "127.0.0.1:50000") + " " + field("n", "2") + bold +
      "}" + r + dim + ":" + r + " " + dim + "vortan_cirroluxdevice::device_listener::device" + r + dim + ":" + r + " " +
      "device connected " + field("name", "\"PFD \\\"left\\\"\"") + " " + field("count", "3") + " " +
      field("big", "18446744073709551615") + " " + field("ok", "true") + " " + field("ratio", "0.5") + "\n";
  EXPECT_EQ(format_line(n.event, kTime, true), expected);
}

TEST(LogLine, LevelsArePaddedAndColouredWithoutSpans) {
  struct Case {
    Level level;
    const char* plain;
    const char* coloured;
  } cases[] = {
      {Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, " INFO", "\x1b[32m INFO\x1b[0m"},  {Level::Warn, " WARN", "\x1b[33m WARN\x1b[0m"},
      {Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
  };
  auto t = at_utc(2027, 1, 2, 3, 4, 5, 6);
  for (auto& c : cases) {
    Event e{c.level, "cirroluxserver", nullptr, {{"message", DebugText{"hello"}}}};
    // Five-letter names fill the width while INFO and WARN take a leading space; with no span the
    // target follows the level directly.
    EXPECT_EQ(format_line(e, t, false), fmt::format("2027-01-02T03:04:05.000006Z {} cirroluxserver: hello\n", c.plain));
    EXPECT_EQ(
        format_line(e, t, true),
        fmt::format("\x1b[2m2027-01-02T03:04:05.000006Z\x1b[0m {} \x1b[2mcirroluxserver\x1b[0m\x1b[2m:\x1b[0m hello\n",
                    c.coloured));
  }
}

TEST(LogLine, MessageKindsAndFloatForms) {
  struct Case {
    FieldValue message;
    const char* shown;
  } cases[] = {
      {std::string("plain text"), "plain text"},  // a text message is not quoted
      {DebugText{"\"quoted\""}, "\"quoted\""},
      {true, "true"},
      {std::int64_t{-7}, "-7"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {-1e300 * 1e300, "-inf"},
      {std::nan(""), "NaN"},
  };
  // Whole doubles keep .0, large and small ones switch to an exponent with no plus sign or
  // padding, and -1e300 * 1e300 overflows to negative infinity.
  for (auto& c : cases) {
    Event e{Level::Warn, "t", nullptr, {{"message", c.message}}};
    EXPECT_EQ(format_line(e, kTime, false), fmt::format("2026-12-14T10:00:00.123456Z  WARN t: {}\n", c.shown));
  }
}

// Outside text must not start a new line or reach the terminal as a control
// sequence when the log is viewed.
TEST(LogLine, ControlCharactersFromValuesAreEscaped) {
  auto span = Span::root("device_send_task", {{"info", DebugText{"DeviceInfo { name: \"A\x1b[2J\" }"}}});
  // The form literal is split so the hex escape does not take the following b as another digit,
  // and raw uses the length constructor so the embedded NUL is kept.
  Event e{Level::Info,
          "cirroluxserver::web_ui::app",
          span.get(),
          {{"message", DebugText{"setting sim to x\n2026-12-14T10:00:00.000000Z ERROR forged\r\t\x1b[31m\x7f"}},
           {"form", std::string("a\x1b]0;title\x07\xc2\x9b"
                                "b")},
           {"raw", DebugText{std::string("nul\0end", 7)}}}};
  EXPECT_EQ(format_line(e, kTime, false),
            "2026-12-14T10:00:00.123456Z  INFO device_send_task{info=DeviceInfo { name: \"A\\u{1b}[2J\" }}: "
            "cirroluxserver::web_ui::app: "
            "setting sim to x\\n2026-12-14T10:00:00.000000Z ERROR forged\\r\\t\\u{1b}[31m\\u{7f} "
            "form=\"a\\u{1b}]0;title\\u{7}\\u{9b}b\" raw=nul\\0end\n");
  // Text outside the control ranges (here UTF-8) stays as it is.
  Event utf{Level::Info, "t", nullptr, {{"message", DebugText{"Höhe 1013 hPa \xc2\xa0ok"}}}};
  EXPECT_EQ(format_line(utf, kTime, false), "2026-12-14T10:00:00.123456Z  INFO t: Höhe 1013 hPa \xc2\xa0ok\n");
}

TEST(LogLine, NoColorSetAndNotEmptyTurnsColoursOff) {
  struct Case {
    const char* value;  // null: unset
    bool ansi;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"0", false}};
  for (auto& c : cases) {
    if (c.value)
      setenv("NO_COLOR", c.value, 1);
    else
      unsetenv("NO_COLOR");
    // Only a set, non-empty NO_COLOR turns ANSI off, whatever its text, so "0" counts as set.
    EXPECT_EQ(ansi_from_env(), c.ansi) << (c.value ? c.value : "(unset)");
  }
  // Unset afterwards so later tests see the default.
  unsetenv("NO_COLOR");
}

namespace {
struct Counted {
  int* formatted;
};
}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  // Counts each formatting of the argument and prints the new count, so a line shows how often
  // formatting ran.
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<int>::format(*c.formatted, ctx);
  }
};

namespace {
struct RecordingLayer : Layer {
  std::vector<std::string> lines;
  void on_event(const Event& e, TimePoint now) override { lines.push_back(format_line(e, now, false)); }
};
}  // namespace

TEST(Dispatcher, FilterIsCheckedBeforeFormattingAndClockReadOncePerEvent) {
  auto layer = std::make_shared<RecordingLayer>();
  int clock_reads = 0;
  auto d = std::make_shared<Dispatcher>(Filter::parse("info"), std::vector<std::shared_ptr<Layer>>{layer, layer}, [&] {
    ++clock_reads;
    return kTime;
  });
  // set_global returns the dispatcher it replaces; putting it back before the checks keeps a
  // failing ASSERT from leaving this one installed.
  auto previous = set_global(d);
  int formatted = 0;
  Logger log("cirroluxserver");
  log.debug("value {}", Counted{&formatted});
  // The filter rejected debug before the Counted argument was touched.
  EXPECT_EQ(formatted, 0);
  log.info("value {}", Counted{&formatted});
  set_global(previous);
  // Two layers, yet one message formatting and one clock read, so both get the same text and time.
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(clock_reads, 1);
  ASSERT_EQ(layer->lines.size(), 2u);
  EXPECT_EQ(layer->lines[0], "2026-12-14T10:00:00.123456Z  INFO cirroluxserver: value 1\n");
  EXPECT_EQ(layer->lines[1], layer->lines[0]);
}
