/*
 * Tests the ProSim side of the sim connector: handle_prosim_line turns one received line into one
 * log event and possibly a SimData write, is_valid_utf8 checks text, scan_prosim_page finds the
 * bus power row in an HTML page, decode_body decodes a body by charset, and ProsimLineBuffer
 * splits a byte stream into lines. Each line case starts from fresh SimData holding known battery
 * and heading values and a fresh log capture, so one line's effect is seen alone. The split helper
 * drives the line buffer through prepare, commit, next and finish in chunks of any size.
 */
#include "cirrolux/sim_connector/prosim_protocol.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "prosim_pages.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace cirrolux::sim_connector {
namespace {

using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;
using testing::ScopedLogCapture;

// Logger target; a captured event's line() is this target, ": ", then the message, as the first
// test checks.
constexpr std::string_view kT = sim_connector::kProsimTarget;

// One line fed to handle_prosim_line, with the single log event it must produce and both slot
// values after it.
struct LineCase {
  const char* line;
  const char* log;  // the one message expected, without the target
  log::Level level;
  SimValue battery;  // after the line, from {0.5, 4, false}
  SimValue heading;  // after the line, from {123.0, 2, true}
};

// Slot values set before every line case; a case that leaves a slot alone lists these unchanged.
constexpr SimValue kBattery0{0.5f, 4, false};
constexpr SimValue kHeading0{123.0f, 2, true};

// After trimming, only the exact value "1" reads true, while "true", "01", "1=2" and an empty
// value read false. Both battery names write 1.0 or 0.0 with valid set and keep the middle field
// at 4; B_IRS1_HEADING changes only the valid flag and keeps 123.0. Names are case sensitive. A
// line with '=' is a name lookup even when it starts with '#'; otherwise a '#' start after
// trimming is a status message logged untrimmed, and anything else is a warning.
const LineCase kLines[] = {
    {"B_BATTERY_BUS=1", "got B_BATTERY_BUS: true", log::Level::Debug, {1.0f, 4, true}, kHeading0},
    {"  B_BATTERY_BUS \t=  1 ", "got B_BATTERY_BUS: true", log::Level::Debug, {1.0f, 4, true}, kHeading0},
    {"B_BATTERY_BUS=true", "got B_BATTERY_BUS: false", log::Level::Debug, {0.0f, 4, true}, kHeading0},
    {"B_BATTERY_BUS=1=2", "got B_BATTERY_BUS: false", log::Level::Debug, {0.0f, 4, true}, kHeading0},
    {"B_BATTERY_BUS=01", "got B_BATTERY_BUS: false", log::Level::Debug, {0.0f, 4, true}, kHeading0},
    {"B_BATTERY_BUS=", "got B_BATTERY_BUS: false", log::Level::Debug, {0.0f, 4, true}, kHeading0},
    {"B_ELEC_BUS_POWER_DC_BAT=1", "got B_ELEC_BUS_POWER_DC_BAT: true", log::Level::Debug, {1.0f, 4, true}, kHeading0},
    {"B_ELEC_BUS_POWER_DC_BAT=0", "got B_ELEC_BUS_POWER_DC_BAT: false", log::Level::Debug, {0.0f, 4, true}, kHeading0},
    {"B_IRS1_HEADING=0", "got B_IRS1_HEADING: false", log::Level::Debug, kBattery0, {123.0f, 2, false}},
    {"B_IRS1_HEADING=1", "got B_IRS1_HEADING: true", log::Level::Debug, kBattery0, {123.0f, 2, true}},
    // Unicode white space (no-break space, ideographic space) is trimmed too.
    {"\u00a0B_IRS1_HEADING\u3000=1\u2003", "got B_IRS1_HEADING: true", log::Level::Debug, kBattery0, kHeading0},
    {"b_battery_bus=1", "unknown name from prosim: 'b_battery_bus'", log::Level::Trace, kBattery0, kHeading0},
    {"=1", "unknown name from prosim: ''", log::Level::Trace, kBattery0, kHeading0},
    {" #name=1", "unknown name from prosim: '#name'", log::Level::Trace, kBattery0, kHeading0},
    {"  # ready", "prosim status message:   # ready", log::Level::Trace, kBattery0, kHeading0},
    {"#", "prosim status message: #", log::Level::Trace, kBattery0, kHeading0},
    {"", "got invalid message from prosim: ''", log::Level::Warn, kBattery0, kHeading0},
    {"   ", "got invalid message from prosim: '   '", log::Level::Warn, kBattery0, kHeading0},
    {"hello", "got invalid message from prosim: 'hello'", log::Level::Warn, kBattery0, kHeading0},
    {"a # b", "got invalid message from prosim: 'a # b'", log::Level::Warn, kBattery0, kHeading0},
};

// Each case gets its own capture, SimData and limits, so exactly one event is expected and nothing
// leaks from an earlier case.
TEST(ProsimLines, EachKindLogsAndChangesWhatItShould) {
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.line);
    ScopedLogCapture cap;
    auto sd = SimData::create();
    sd->set(SimSlot::Battery, kBattery0);
    sd->set(SimSlot::Heading, kHeading0);
    ProsimLogLimits limits;
    // A default CancellationToken lets the writes through, as the changed slots in the cases show.
    handle_prosim_line(c.line, *sd, CancellationToken(), log::Logger(kT), limits);
    auto events = cap->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].line(), std::string(kT) + ": " + c.log);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(sd->get(SimSlot::Battery), c.battery);
    EXPECT_EQ(sd->get(SimSlot::Heading), c.heading);
  }
}

// A line is capped at 64 KiB, but its log line carries at most 512 bytes of
// it, cut where a character starts.
TEST(ProsimLines, LongLinesAreCutInTheirLogLines) {
  // 20,000 euro signs are 60,000 bytes, under the 64 KiB cap; 512 / 3 gives 170 whole signs (510
  // bytes), since a 171st would end at byte 513.
  std::string euros;
  for (int i = 0; i < 20'000; ++i) euros += "\u20ac";  // three bytes each: 170 fit
  std::string kept_euros;
  for (int i = 0; i < 170; ++i) kept_euros += "\u20ac";
  // The status line's '#' counts toward the 512 bytes, leaving 511 's'; a line of exactly 512
  // bytes is logged whole with no ellipsis; an unknown name is cut the same way.
  const struct {
    std::string line, log;
  } cases[] = {
      {std::string(65'000, 'x'), "got invalid message from prosim: '" + std::string(512, 'x') + "…'"},
      {euros, "got invalid message from prosim: '" + kept_euros + "…'"},
      {"#" + std::string(65'000, 's'), "prosim status message: #" + std::string(511, 's') + "…"},
      {std::string(65'000, 'n') + "=1", "unknown name from prosim: '" + std::string(512, 'n') + "…'"},
      {std::string(512, 'v'), "got invalid message from prosim: '" + std::string(512, 'v') + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.size());
    ScopedLogCapture cap;
    auto sd = SimData::create();
    ProsimLogLimits limits;
    handle_prosim_line(c.line, *sd, CancellationToken(), log::Logger(kT), limits);
    auto events = cap->events();
    ASSERT_EQ(events.size(), 1u);
    // message is compared without the target prefix that line() adds.
    EXPECT_EQ(events[0].message, c.log);
  }
}

// Both battery names write the same slot, so the second line decides its value. After cancel
// neither line writes: battery keeps 0.0, and the heading, never set on this fresh SimData, stays
// invalid.
TEST(ProsimLines, TheLaterBatteryItemWinsAndAStoppedSessionWritesNothing) {
  ScopedLogCapture cap;
  auto sd = SimData::create();
  log::Logger log(kT);
  CancellationToken token;
  ProsimLogLimits limits;
  handle_prosim_line("B_BATTERY_BUS=1", *sd, token, log, limits);
  handle_prosim_line("B_ELEC_BUS_POWER_DC_BAT=0", *sd, token, log, limits);
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 0.0f, .valid = true}));
  token.cancel();
  handle_prosim_line("B_BATTERY_BUS=1", *sd, token, log, limits);
  handle_prosim_line("B_IRS1_HEADING=1", *sd, token, log, limits);
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 0.0f, .valid = true}));
  EXPECT_FALSE(sd->get(SimSlot::Heading).valid);
}

// Rejected cases: 0xFF, which never occurs in UTF-8; a lead byte with no continuation; two- and
// three-byte overlong forms of '/'; the surrogate U+D800; a code point past U+10FFFF; and a stray
// continuation byte.
TEST(ProsimLines, Utf8Validation) {
  struct U {
    std::string_view s;
    bool ok;
  };
  for (auto [s, ok] :
       {U{"plain", true}, U{"\u00e9\u20ac\U0001F600", true}, U{"\xff", false}, U{"\xc3", false}, U{"\xc0\xaf", false},
        U{"\xe0\x80\xaf", false}, U{"\xed\xa0\x80", false}, U{"\xf4\x90\x80\x80", false}, U{"a\x80", false}}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(is_valid_utf8(s), ok);
  }
}

// found says whether a row with the exact first cell exists; values holds one entry for each such
// row that has a sixth cell, in page order.
struct PageCase {
  const char* name;
  const char* html;
  bool found;
  std::vector<bool> values;
};

// Builds a row of six td cells, name first and value sixth; PAGE puts it after a header row
// holding one th cell.
#define ROW(first, sixth) "<tr><td>" first "</td><td>a</td><td>b</td><td>c</td><td>d</td><td>" sixth "</td></tr>"
#define PAGE(rows) "<html><body><table><tr><th>name</th></tr>" rows "</table></body></html>"

// The first cell must be a td whose text equals the name exactly, with no blank, case change or
// comment splitting it. The sixth cell reads true only for "true" in any letter case, after
// character references are decoded, with no trimming or markup. A matched row without a sixth cell
// sets found but adds no value. Unclosed cells and rows inside nested tables still count, and a
// page that is not HTML is not an error, only not found.
const PageCase kPages[] = {
    {"TRUE", PAGE(ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "TRUE")), true, {true}},
    {"True", PAGE(ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "True")), true, {true}},
    {"blank before true", PAGE(ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", " true")), true, {false}},
    {"one", PAGE(ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "1")), true, {false}},
    {"markup in the cell", PAGE(ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "<b>true</b>")), true, {false}},
    {"first cell with a blank", PAGE(ROW(" system.gates.B_ELEC_BUS_POWER_DC_BAT", "true")), false, {}},
    {"first cell in another case", PAGE(ROW("system.gates.b_elec_bus_power_dc_bat", "true")), false, {}},
    {"no sixth cell", PAGE("<tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT</td><td>true</td></tr>"), true, {}},
    {"every matching row",
     PAGE(ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "true") ROW("x", "true")
              ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "false")),
     true,
     {true, false}},
    {"error page", "<html><body><h1>500 Internal Server Error</h1></body></html>", false, {}},
    {"broken markup", "<table><tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT<td>a<td>b<td>c<td>d<td>true", true, {true}},
    {"not html at all", "\x01\x02 {\"json\": true}", false, {}},
    {"empty page", "", false, {}},
    // Cells count by their place among the row's elements.
    {"comment between cells",
     PAGE("<tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT</td><!-- n --><td>a</td><td>b</td><td>c</td><td>d</td>"
          "<td>true</td></tr>"),
     true,
     {true}},
    {"header cell first",
     PAGE(
         "<tr><th>system.gates.B_ELEC_BUS_POWER_DC_BAT</th><td>a</td><td>b</td><td>c</td><td>d</td><td>true</td></tr>"),
     false,
     {}},
    {"header cell second",
     PAGE(
         "<tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT</td><th>a</th><td>b</td><td>c</td><td>d</td><td>true</td></tr>"),
     true,
     {true}},
    {"comment inside the first cell", PAGE(ROW("system.gates.<!---->B_ELEC_BUS_POWER_DC_BAT", "true")), false, {}},
    {"character reference in the sixth cell",
     PAGE(ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "tr&#117;e")),
     true,
     {true}},
    {"row in a cell of another row",
     PAGE("<tr><td>x</td><td><table>" ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "false") "</table></td></tr>"),
     true,
     {false}},
};

// Every page here must scan without error; errors come only from the tag name bound tested below.
TEST(ProsimPage, FindsTheBusPowerRow) {
  for (const auto& c : kPages) {
    SCOPED_TRACE(c.name);
    auto scan = scan_prosim_page(c.html);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(scan->found, c.found);
    EXPECT_EQ(scan->values, c.values);
  }
}

// The parser takes the page in pieces of 1 KiB and reads the text of a
// token back from the pieces it spans, the latest or ones far back.
TEST(ProsimPage, TokensAcrossPiecesReadWhole) {
  const std::string row = ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "true");
  // "<p>" is 3 bytes and "</p><table>" 11, so the row starts at byte pad + 14; pad runs from 1024
  // - 14 - row.size(), where the row ends at byte 1024, up to 1024 - 14, where it starts there.
  std::vector<std::string> pages;
  // The end of the first piece at every byte of the row.
  for (std::size_t pad = 1024 - 14 - row.size(); pad <= 1024 - 14; ++pad)
    pages.push_back("<p>" + std::string(pad, 'x') + "</p><table>" + row + "</table>");
  // A text, an attribute value and a cell that each span several pieces.
  const std::string long_text(5000, 'y');
  // The 5,000-byte cell spans several pieces before the matching row.
  pages.push_back("<table><tr><td>" + long_text + "</td></tr>" + row + "</table>");
  // Here the long attribute value sits in the matching row's first cell tag, so the name text
  // follows pieces later.
  pages.push_back("<table><tr><td title=\"" + long_text +
                  "\">system.gates.B_ELEC_BUS_POWER_DC_BAT</td><td>a</td><td>b</td><td>c</td><td>d</td><td>true</td>"
                  "</tr></table>");
  // A false row comes before the long cell, so this page must give both values, checked at the
  // end.
  pages.push_back("<table>" ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "false") "<tr><td>" + long_text + "</td></tr>" +
                  row + "</table>");
  // Every page ends with a true row, so the last value is true whatever came before.
  for (const auto& page : pages) {
    SCOPED_TRACE(page.size());
    auto scan = scan_prosim_page(page);
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_TRUE(scan->found);
    EXPECT_EQ(scan->values.back(), true);
  }
  auto both = scan_prosim_page(pages.back());
  ASSERT_TRUE(both);
  EXPECT_EQ(both->values, (std::vector<bool>{false, true}));
}

// The scan helper's limits bound what a page costs; the scan itself gives
// up a page only for the tag names that would overrun Modest's table.
TEST(ProsimPage, OnlyTagNamesOfThePagesOwnAreBounded) {
  const std::string row = "<table>" ROW("system.gates.B_ELEC_BUS_POWER_DC_BAT", "true") "</table>";
  struct Case {
    const char* name;
    std::string page;
    std::size_t max_tag_names;
    std::string error;  // empty: the row is found
  };
  // Deep nesting and 5,000 attributes stay within the default bound, since only tag names the page
  // makes up count; the expected message shows the default bound is 4096. With a bound of 2, the
  // third own name fails.
  const Case cases[] = {
      {"nested 1,000 deep", test::repeated("<div>", 1000) + row, kMaxPageTagNames, ""},
      {"a tag with many attributes", "<p" + test::repeated(" a", 5000) + ">" + row, kMaxPageTagNames, ""},
      {"3,888 tag names of its own", test::own_tag_names_page(30000) + row, kMaxPageTagNames, ""},
      // Past 131,072 names ASan finds Modest writing past its table.
      {"140,000 tag names of its own", test::own_tag_names_page(1200000) + row, kMaxPageTagNames,
       "page names more than 4096 tags of its own"},
      {"past a bound of 2", "<a1><a2><a3>" + row, 2, "page names more than 2 tags of its own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound is the optional second argument of scan_prosim_page; the other tests use its
    // default.
    auto scan = scan_prosim_page(c.page, c.max_tag_names);
    if (c.error.empty()) {
      ASSERT_TRUE(scan) << scan.error();
      EXPECT_EQ(scan->values, std::vector<bool>{true});
    } else {
      ASSERT_FALSE(scan);
      EXPECT_EQ(scan.error(), c.error);
    }
  }
}

// The charset parameter, quoted or not, picks the decoder; with none, bytes read as UTF-8 and
// broken parts become U+FFFD. 0x80 is the euro sign in windows-1252. A truncated "\xe2\x82" at the
// end is one maximal part, so one U+FFFD; 0xF0 needs a second byte from 0x90 up, so each of
// "\xf0\x80\x80" is its own part, and 0xC0 never starts a sequence, so "\xc0\xaf" gives two.
TEST(ProsimPage, BodyDecodingByCharset) {
  EXPECT_EQ(decode_body("caf\xe9", "text/html; charset=ISO-8859-1"), "caf\u00e9");
  EXPECT_EQ(decode_body("\x80", "text/html; charset=\"windows-1252\""), "\u20ac");
  EXPECT_EQ(decode_body("caf\xc3\xa9", "text/html"), "caf\u00e9");
  EXPECT_EQ(decode_body("a\xff"
                        "b\xe2\x82",
                        ""),
            "a\ufffdb\ufffd");
  // One U+FFFD for each maximal broken part, as browsers decode pages.
  EXPECT_EQ(decode_body("\xf0\x80\x80"
                        "a\xc0\xaf",
                        "text/html"),
            "\ufffd\ufffd\ufffda\ufffd\ufffd");
  // Plain ASCII comes through unchanged under koi8-r as well.
  EXPECT_EQ(decode_body("ok", "text/html; charset=koi8-r"), "ok");
}

}  // namespace
}  // namespace cirrolux::sim_connector

namespace cirrolux::sim_connector {
namespace {

// Feeds `input` in chunks of `chunk` bytes; returns the lines, then "<eof>"
// or the error that ended the stream.
std::vector<std::string> split(std::string_view input, std::size_t chunk, std::size_t max_line = 16) {
  // With max_line 16, a line of 16 bytes passes and one of 17 fails, as the cases show.
  ProsimLineBuffer b(max_line);
  std::vector<std::string> out;
  std::string_view line;
  std::size_t at = 0;
  // Records each outcome and returns whether reading may go on: only Line and NeedMore continue,
  // while TooLong and NotUtf8 end the output with their marker.
  auto take = [&](ProsimLineBuffer::Next k) {
    if (k == ProsimLineBuffer::Next::Line) out.emplace_back(line);
    if (k == ProsimLineBuffer::Next::TooLong) out.emplace_back("<too long>");
    if (k == ProsimLineBuffer::Next::NotUtf8) out.emplace_back("<not utf-8>");
    return k == ProsimLineBuffer::Next::Line || k == ProsimLineBuffer::Next::NeedMore;
  };
  // Buffered lines are drained before more input is added, since next is called again after each
  // Line.
  for (;;) {
    auto k = b.next(line);
    if (!take(k)) return out;
    if (k == ProsimLineBuffer::Next::Line) continue;
    // At end of input finish yields the unterminated last line, if any; "<eof>" is added only when
    // that outcome lets reading continue.
    if (at == input.size()) {
      if (take(b.finish(line))) out.emplace_back("<eof>");
      return out;
    }
    std::size_t n = std::min(chunk, input.size() - at);
    // The bytes are copied into the room prepare returns, then commit hands exactly n of them to
    // the buffer.
    auto room = b.prepare(n);
    std::memcpy(room.data(), input.data() + at, n);
    b.commit(n);
    at += n;
  }
}

TEST(ProsimLineBufferTest, SplitsLinesWhateverTheChunks) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // "\n" or "\r\n" ends a line and a lone '\r' stays in it; the 16-byte limit counts text without
  // its ending, so 16 characters before "\r\n" pass and a 17th fails. 40 bytes with no newline
  // fail too. A bad byte ends the output after the lines before it, while a euro sign split across
  // chunks still reads whole.
  const Case cases[] = {
      {"a=1\nb=2\r\n", {"a=1", "b=2", "<eof>"}},   {"last", {"last", "<eof>"}},
      {"a\rb\n\r\n\n", {"a\rb", "", "", "<eof>"}}, {"0123456789abcdef\r\nx\n", {"0123456789abcdef", "x", "<eof>"}},
      {"0123456789abcdefg\n", {"<too long>"}},     {std::string(40, 'x'), {"<too long>"}},
      {"ok\n\xc3\n", {"ok", "<not utf-8>"}},       {"\xe2\x82\xac\n", {"\xe2\x82\xac", "<eof>"}},
  };
  for (const auto& c : cases) {
    // Sizes 1, 2, 3 and 7 cut lines, line endings and the three-byte euro sign at different
    // points; 64 takes each input, all 40 bytes or less, in one piece.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u}) {
      SCOPED_TRACE(::testing::Message() << log::debug_quote(c.input) << " in chunks of " << chunk);
      EXPECT_EQ(split(c.input, chunk), c.lines);
    }
  }
}

}  // namespace
}  // namespace cirrolux::sim_connector
