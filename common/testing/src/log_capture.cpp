/*
 * LogCapture swaps itself in as the global log sink, turns each event into a CapturedEvent, and
 * keeps the results in one list guarded by a single mutex. Tests on any thread can then read,
 * filter, count or wait for lines. install must come first, and uninstall puts back whatever sink
 * install replaced, at most once. on_event appends under the lock and then wakes every
 * wait_for_count caller, whose predicate recounts the whole list on each wake.
 */
#include "cirrolux/testing/log_capture.hpp"

#include <algorithm>

namespace cirrolux::testing {

// The sink returned by set_global is kept so that uninstall can restore it, and installed_ is set
// only after the swap.
std::shared_ptr<LogCapture> LogCapture::install(log::Level min) {
  auto c = std::make_shared<LogCapture>();
  c->min_ = min;
  c->previous_ = log::set_global(c);
  c->installed_ = true;
  return c;
}

void LogCapture::uninstall() {
  // A second call, or a call on a capture that was never installed, does nothing, so the previous
  // sink is restored at most once.
  if (!installed_) return;
  installed_ = false;
  log::set_global(previous_);
}

void LogCapture::on_event(const log::Event& e) {
  CapturedEvent c;
  c.level = e.level;
  c.target = std::string(e.target);
  // Walks from the innermost span out through its parents and inserts each name at the front, so
  // spans lists the outermost first: for span a inside b it becomes {b, a}.
  for (auto s = e.span; s; s = s->parent.get()) c.spans.insert(c.spans.begin(), s->name);
  if (e.span) c.span = e.span->name;
  for (auto& f : e.fields) {
    // A message field becomes the event's message only when it holds DebugText or a string. A
    // message of any other kind stays in fields, as does every other field.
    if (f.name == "message") {
      if (auto* d = std::get_if<log::DebugText>(&f.value))
        c.message = d->text;
      else if (auto* s = std::get_if<std::string>(&f.value))
        c.message = *s;
      else
        c.fields.push_back(f);
    } else {
      c.fields.push_back(f);
    }
  }
  {
    std::lock_guard g(m_);
    events_.push_back(std::move(c));
  }
  // Notifies after the lock is released, so a woken waiter does not block on the mutex still held
  // here.
  cv_.notify_all();
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard g(m_);
  return events_;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  for (auto& e : events_) out.push_back(e.line());
  return out;
}

std::vector<std::string> LogCapture::lines_of(std::string_view prefix) const {
  std::lock_guard g(m_);
  std::vector<std::string> out;
  // Matches any target that starts with prefix, so an empty prefix matches every event.
  for (auto& e : events_)
    if (std::string_view(e.target).substr(0, prefix.size()) == prefix) out.push_back(e.line());
  return out;
}

std::size_t LogCapture::count(std::string_view target, std::string_view message) const {
  std::lock_guard g(m_);
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const CapturedEvent& e) {
    return e.target == target && e.message == message;
  }));
}

bool LogCapture::contains(std::string_view target, std::string_view message) const {
  return count(target, message) > 0;
}

bool LogCapture::wait_for(std::string_view target, std::string_view message, std::chrono::milliseconds timeout) const {
  return wait_for_count(target, message, 1, timeout);
}

bool LogCapture::wait_for_count(std::string_view target, std::string_view message, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock l(m_);
  // The predicate is checked before waiting and again on each wake, so events captured earlier
  // count. The call returns false only if the timeout passes with fewer than n exact matches.
  return cv_.wait_for(l, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const CapturedEvent& e) {
             return e.target == target && e.message == message;
           })) >= n;
  });
}

void LogCapture::clear() {
  std::lock_guard g(m_);
  events_.clear();
}

}  // namespace cirrolux::testing
