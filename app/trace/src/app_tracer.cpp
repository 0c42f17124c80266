/*
 * Turns each logged event into an entry, stores it in the next free slot of a chunked, bounded
 * history and broadcasts a pointer to that slot, all under one mutex. Snapshots copy the chunk
 * pointers and subscribe to the channel under the same mutex, so a viewer's history and live feed
 * meet without a gap or overlap. LocalTime keeps the exact instant plus the offset that applied
 * then, and derives local fields and text from the two. TracerLayer wraps a copy of the tracer so
 * the dispatcher feeds the same shared state.
 */
#include "cirrolux/trace/app_tracer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace cirrolux::trace {

// The instant is floored to whole seconds only to ask localtime_r for tm_gmtoff; `utc` keeps the
// unfloored value, so the offset follows daylight saving at that exact moment.
LocalTime LocalTime::at(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return LocalTime{t, std::chrono::seconds(tm.tm_gmtoff)};
}

// gmtime_r is run on wall(), so its fields read as the local time; tm_gmtoff is then set to the
// stored offset.
std::tm LocalTime::tm() const {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(wall()));
  std::tm out{};
  gmtime_r(&tt, &out);
  out.tm_gmtoff = offset.count();
  return out;
}

// Truncates rather than rounds: .2509 s gives 250. The offset is whole seconds, so the sub-second
// part is the same locally.
int LocalTime::milliseconds() const {
  auto d = utc - std::chrono::floor<std::chrono::seconds>(utc);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The sign is split off and the magnitude used for hours and minutes: -18000 s gives "-",
// 18000/3600 = 5 and 18000/60%60 = 0, so "-05:00"; 5400 s gives "+01:30".
std::string LocalTime::rfc3339() const {
  auto t = tm();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(utc - std::chrono::floor<std::chrono::seconds>(utc));
  auto off = offset.count();
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, us.count(), sign, off / 3600, off / 60 % 60);
}

// Copies ordinary text and strftime conversions into `piece`, and at each %f or %Nf first passes
// `piece` through strftime and then appends the digits. For "%H%%%f %Y": "%H%%" is collected, %f
// flushes it as "01%" and appends "250000", then " %Y" gives " 2026".
std::string LocalTime::format(std::string_view pattern) const {
  auto t = tm();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(utc - std::chrono::floor<std::chrono::seconds>(utc));
  std::string out;
  std::string piece;  // strftime conversions between sub-second ones
  auto flush = [&] {
    if (piece.empty()) return;
    char buf[256];
    auto n = std::strftime(buf, sizeof buf, piece.c_str(), &t);
    out.append(buf, n);
    piece.clear();
  };
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      int digits = 0;
      std::size_t j = i + 1;
      // A digit counts only when an 'f' follows it; "%3d" is left as "%3" plus "d" and goes to
      // strftime unchanged.
      if (pattern[j] >= '1' && pattern[j] <= '9' && j + 1 < pattern.size() && pattern[j + 1] == 'f') {
        digits = pattern[j] - '0';
        ++j;
      }
      if (pattern[j] == 'f') {
        flush();
        auto text = fmt::format("{:06}", us.count());
        // 0 (plain %f) and 7 to 9 both mean all six digits; fewer digits cut the text, so "%3f" of
        // 250000 is "250".
        if (digits == 0 || digits > 6) digits = 6;
        out += text.substr(0, static_cast<std::size_t>(digits));
        // Leaves i on the 'f', so the loop's ++i moves past it.
        i = j;
        continue;
      }
      // Each other conversion is copied as a pair, so "%%" stays whole and its second '%' is never
      // read as the start of %f.
      piece.push_back(pattern[i]);
      piece.push_back(pattern[i + 1]);
      ++i;
      continue;
    }
    piece.push_back(pattern[i]);
  }
  flush();
  return out;
}

namespace {

// Every variant maps to one JSON value; DebugText becomes its text, and NaN or infinity becomes
// JSON null.
nlohmann::json to_json(const log::FieldValue& v) {
  struct {
    nlohmann::json operator()(const std::string& s) const { return s; }
    nlohmann::json operator()(const log::DebugText& d) const { return d.text; }
    nlohmann::json operator()(bool b) const { return b; }
    nlohmann::json operator()(std::int64_t i) const { return i; }
    nlohmann::json operator()(std::uint64_t u) const { return u; }
    nlohmann::json operator()(double d) const { return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(); }
  } visit;
  return std::visit(visit, v);
}

class TracerLayer final : public log::Layer {
 public:
  explicit TracerLayer(AppTracer t) : tracer_(std::move(t)) {}
  void on_event(const log::Event& e, log::TimePoint now) override { tracer_.on_event(e, now); }

 private:
  AppTracer tracer_;
};

}  // namespace

// A "message" field holding text or DebugText fills the message; in any other type it goes into
// the fields under "message". A later field of the same name overwrites the earlier one.
void LogEntryVisitor::record(const log::Field& f) {
  if (f.name == "message") {
    if (auto* s = std::get_if<std::string>(&f.value)) {
      message_ = *s;
      return;
    }
    if (auto* d = std::get_if<log::DebugText>(&f.value)) {
      message_ = d->text;
      return;
    }
  }
  fields_[f.name] = to_json(f.value);
}

AppTracer::AppTracer() : shared_(std::make_shared<Shared>()) {}

void AppTracer::on_event(const log::Event& e) const { on_event(e, std::chrono::system_clock::now()); }

// The entry is built before taking the lock, so only storing and sending hold the mutex.
void AppTracer::on_event(const log::Event& e, std::chrono::system_clock::time_point now) const {
  LogEntry entry;
  LogEntryVisitor visitor(entry.message, entry.fields);
  for (auto& f : e.fields) visitor.record(f);
  if (e.span) entry.span = e.span->name;
  entry.level = e.level;
  entry.target = std::string(e.target);
  entry.time = LocalTime::at(now);

  auto& s = *shared_;
  std::lock_guard g(s.mutex);
  // `used` is the slot of the new entry counted from the front chunk's start. When every slot is
  // taken (first 0, size 256, one chunk gives 256 == 256) a fresh chunk is added; chunks are never
  // reused, so each slot is written once.
  const std::size_t used = s.first + s.size;
  if (s.chunks.empty() || used == LogHistory::kChunkSize * s.chunks.size())
    s.chunks.push_back(std::make_shared<LogHistory::Chunk>());
  const auto& chunk = s.chunks.back();
  LogRecord& record = chunk->records[used - LogHistory::kChunkSize * (s.chunks.size() - 1)];
  // Only the LogEntry part is assigned; the slot's once-flag and cached text are still unset.
  static_cast<LogEntry&>(record) = std::move(entry);
  // At capacity the oldest entry drops by moving `first`; when `first` reaches 256 the front chunk
  // holds no live entry and is popped.
  if (s.size == kHistoryCapacity) {
    if (++s.first == LogHistory::kChunkSize) {
      s.chunks.pop_front();
      s.first = 0;
    }
  } else {
    ++s.size;
  }
  // The pointer shares ownership of the whole chunk, so a receiver keeps its entry alive after the
  // history pops that chunk. Sending under the lock keeps channel order equal to history order.
  s.sender.send(LogRecordPtr(chunk, &record));
}

// Subscribing and copying the chunk pointers under the mutex puts every earlier entry in the
// history and every later one on the receiver.
AppTracer::Snapshot AppTracer::snapshot() const {
  auto& s = *shared_;
  std::lock_guard g(s.mutex);
  Snapshot snap{{}, s.sender.subscribe()};
  snap.history.chunks_.assign(s.chunks.begin(), s.chunks.end());
  snap.history.first_ = s.first;
  snap.history.size_ = s.size;
  return snap;
}

// `whole` counts the chunks that end at or before entry `i`, capped at the size; with first_ 0 and
// i 600 it is 2, so chunks 0 and 1 go. `released_` makes a repeat call reset nothing twice.
void LogHistory::release_before(std::size_t i) {
  const std::size_t whole = std::min(first_ + i, first_ + size_) / kChunkSize;
  for (; released_ < whole; ++released_) chunks_[released_].reset();
}

// The layer holds a copy, which shares this tracer's state.
std::shared_ptr<log::Layer> AppTracer::layer() const { return std::make_shared<TracerLayer>(*this); }

}  // namespace cirrolux::trace
