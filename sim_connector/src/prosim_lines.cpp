/*
 * Splits ProSim's item line stream into lines, parses each "name = value" line and applies the
 * names it knows to sim data slots, logging each kind of line under its own rate limit; it also
 * turns an HTTP body into UTF-8 according to its content type. ProsimLineBuffer is driven in a
 * fixed order: prepare(n) hands out writable space, commit records how much was filled, and next()
 * is called until NeedMore; finish() yields the unterminated tail once the stream ends. Each line
 * returned is a view into the buffer and stays valid only until the next prepare, which moves
 * bytes.
 */
#include "cirrolux/sim_connector/prosim_protocol.hpp"

#include "cirrolux/common/log_text.hpp"

#include <cstdint>
#include <cstring>

namespace cirrolux::sim_connector {

using sim_data::SimSlot;
using sim_data::SimValue;

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the UTF-8 sequence led by `b`, 0 for a continuation byte.
std::size_t seq_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  if (b >= 0xC0) return 2;
  return 0;
}

// Masks only the payload bits of each byte; callers pass n from seq_len and have checked that i +
// n fits, e.g. C3 A9 with n = 2 gives (0x03 << 6) | 0x29 = U+00E9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return char32_t(b(0) & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

// Writes through the guard, so the update goes via the token-guarded view of the sim data.
void update_battery(sim_data::SimData& sd, const CancellationToken& guard, bool on) {
  sd.guarded(guard).update(SimSlot::Battery, [on](SimValue& v) {
    v.valid = true;
    v.value = on ? 1.0f : 0.0f;
  });
}

}  // namespace

// The forward loop stops at a continuation byte, a sequence cut off by the end, or a non-space;
// e.g. "\xC2\xA0x " skips the two-byte U+00A0, the backward loop drops the space, and "x" is left.
std::string_view trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = seq_len(static_cast<unsigned char>(s[b]));
    if (n == 0 || b + n > s.size() || !is_unicode_space(decode_at(s, b, n))) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Steps back over continuation bytes to the lead byte; if that lead's own length differs from
    // the span found, the tail is malformed and trimming stops.
    std::size_t st = e - 1;
    while (st > b && seq_len(static_cast<unsigned char>(s[st])) == 0) --st;
    std::size_t n = e - st;
    if (seq_len(static_cast<unsigned char>(s[st])) != n || !is_unicode_space(decode_at(s, st, n))) break;
    e = st;
  }
  return s.substr(b, e - b);
}

// Compacting first shifts every offset by start_, e.g. start_ = 10, end_ = 30, n = 100 moves 20
// bytes, leaves end_ = 20 and grows the buffer to at least 120.
std::span<char> ProsimLineBuffer::prepare(std::size_t n) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  if (buf_.size() < end_ + n) buf_.resize(end_ + n);
  return std::span<char>(buf_.data() + end_, n);
}

// n must not exceed the span last returned by prepare.
void ProsimLineBuffer::commit(std::size_t n) { end_ += n; }

// The length limit applies after the CR has been dropped.
ProsimLineBuffer::Next ProsimLineBuffer::check(std::string_view line) const {
  if (line.size() > max_line_) return Next::TooLong;
  if (!is_valid_utf8(line)) return Next::NotUtf8;
  return Next::Line;
}

// scan_ keeps how far the last search got, so bytes already searched are not searched again when
// more arrive. A TooLong or NotUtf8 line found here is still consumed, so the caller can go on to
// the next one.
ProsimLineBuffer::Next ProsimLineBuffer::next(std::string_view& line) {
  const char* base = buf_.data();
  auto* nl = static_cast<const char*>(std::memchr(base + scan_, '\n', end_ - scan_));
  if (!nl) {
    scan_ = end_;
    // A pending line that can no longer fit, even with a CR to drop.
    return end_ - start_ > max_line_ + 1 ? Next::TooLong : Next::NeedMore;
  }
  auto end = static_cast<std::size_t>(nl - base);
  // The view runs from start_ to just before the newline.
  line = std::string_view(base + start_, end - start_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  start_ = scan_ = end + 1;
  return check(line);
}

// Without a newline no CR is dropped here; NeedMore means nothing is pending.
ProsimLineBuffer::Next ProsimLineBuffer::finish(std::string_view& line) {
  if (start_ >= end_) return Next::NeedMore;
  line = std::string_view(buf_.data() + start_, end_ - start_);
  start_ = scan_ = end_;
  return check(line);
}

// Splits at the first '='; the value counts as on only when it trims to exactly "1", so "0",
// "true" and "" are all off. A line without '=' is Status when it trims to something starting with
// '#', otherwise Invalid, and that includes an empty line.
ProsimLine parse_prosim_line(std::string_view line) {
  auto eq = line.find('=');
  if (eq != std::string_view::npos) {
    std::string_view name = trim_unicode(line.substr(0, eq));
    std::string_view value = trim_unicode(line.substr(eq + 1));
    return ProsimLine{ProsimLine::Kind::Update, name, value == "1"};
  }
  std::string_view t = trim_unicode(line);
  if (!t.empty() && t.front() == '#') return ProsimLine{ProsimLine::Kind::Status, {}, false};
  return ProsimLine{ProsimLine::Kind::Invalid, {}, false};
}

// admit() on each limiter yields a count only when a log line is allowed, and that count goes to
// more_since_last; the slot update happens whether or not the line is logged.
void handle_prosim_line(std::string_view line, sim_data::SimData& sd, const CancellationToken& guard,
                        const log::Logger& log, ProsimLogLimits& limits) {
  ProsimLine m = parse_prosim_line(line);
  switch (m.kind) {
    case ProsimLine::Kind::Update:
      if (m.name == "B_ELEC_BUS_POWER_DC_BAT") {
        if (auto left_out = limits.bus_power.admit())
          log.debug("got B_ELEC_BUS_POWER_DC_BAT: {}{}", m.value, log::more_since_last(*left_out));
        update_battery(sd, guard, m.value);
      } else if (m.name == "B_BATTERY_BUS") {
        update_battery(sd, guard, m.value);
        if (auto left_out = limits.battery_bus.admit())
          log.debug("got B_BATTERY_BUS: {}{}", m.value, log::more_since_last(*left_out));
      } else if (m.name == "B_IRS1_HEADING") {
        if (auto left_out = limits.irs1_heading.admit())
          log.debug("got B_IRS1_HEADING: {}{}", m.value, log::more_since_last(*left_out));
        // Only the validity flag follows the line; the heading value is left as it is.
        sd.guarded(guard).update(SimSlot::Heading, [on = m.value](SimValue& v) { v.valid = on; });
      } else if (auto left_out = limits.unknown.admit()) {
        log.trace("unknown name from prosim: '{}'{}", log::peer_text(m.name), log::more_since_last(*left_out));
      }
      break;
    case ProsimLine::Kind::Status:
      if (auto left_out = limits.status.admit())
        log.trace("prosim status message: {}{}", log::peer_text(line), log::more_since_last(*left_out));
      break;
    case ProsimLine::Kind::Invalid:
      if (auto left_out = limits.invalid.admit())
        log.warn("got invalid message from prosim: '{}'{}", log::peer_text(line), log::more_since_last(*left_out));
      break;
  }
}

namespace {

// Emits one to four bytes by range, e.g. U+00E9 is below 0x800 and becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// windows-1252 bytes 0x80 to 0x9F; 0 where the code page leaves a hole.
constexpr char16_t kCp1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string lower_ascii(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Lowercases the whole header and takes the first "charset=" anywhere in it, up to ';', then
// strips trailing spaces and tabs and one pair of quotes; e.g. `text/html; Charset="UTF-8" ` gives
// `"utf-8" `, then `"utf-8"`, then utf-8. Returns empty when there is no charset.
std::string charset_of(std::string_view content_type) {
  std::string ct = lower_ascii(content_type);
  auto p = ct.find("charset=");
  if (p == std::string::npos) return {};
  std::string v = ct.substr(p + 8);
  auto end = v.find(';');
  if (end != std::string::npos) v.resize(end);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

// A missing or unlisted charset goes through decode_utf8_lossy.
std::string decode_body(std::string_view body, std::string_view content_type) {
  std::string cs = charset_of(content_type);
  bool latin1 = cs == "iso-8859-1" || cs == "latin1" || cs == "l1" || cs == "us-ascii" || cs == "ascii";
  bool cp1252 = cs == "windows-1252" || cs == "cp1252";
  if (latin1 || cp1252) {
    std::string out;
    out.reserve(body.size());
    // As browsers do, the Latin-1 labels decode as windows-1252.
    for (unsigned char b : body) {
      char32_t c = b;
      // Every other byte, including those in the range whose entry is 0, becomes the code point of
      // the same number.
      if (b >= 0x80 && b <= 0x9F && kCp1252[b - 0x80] != 0) c = kCp1252[b - 0x80];
      append_utf8(out, c);
    }
    return out;
  }
  return decode_utf8_lossy(body);
}

}  // namespace cirrolux::sim_connector
