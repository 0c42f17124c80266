#include "cirrolux/web_ui/events.hpp"

#include "cirrolux/common/io.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <numeric>
#include <stdexcept>

namespace cirrolux::web_ui {

// The waits raced below hold no I/O object that a stop could close: the
// loser of a race is ended through asio's cancellation slot.
using namespace boost::asio::experimental::awaitable_operators;

std::string encode_sse(const SseEvent& event) {
  std::string out;
  out.reserve(event.name.size() + event.data.size() + 24);
  append_sse(out, event);
  return out;
}

void append_sse(std::string& out, const SseEvent& event) {
  out += "event: ";
  out += event.name;
  out += '\n';
  std::string_view data = event.data;
  for (;;) {
    auto cut = data.find_first_of("\r\n");
    out += "data: ";
    out += data.substr(0, cut);
    out += '\n';
    if (cut == std::string_view::npos) break;
    // A CR LF pair is one line end.
    std::size_t skip = (data[cut] == '\r' && cut + 1 < data.size() && data[cut + 1] == '\n') ? 2 : 1;
    data.remove_prefix(cut + skip);
  }
  out += '\n';
}

EventSource::State EventSource::poll_wire(std::string& out) {
  SseEvent ev;
  const State st = poll(ev);
  if (st == State::Ready) append_sse(out, ev);
  return st;
}

LogEventSource::LogEventSource(std::string name, trace::LogHistory history, BroadcastReceiver<trace::LogRecordPtr> rx,
                               Render render, RenderLag render_lag)
    : name_(std::move(name)),
      history_(std::move(history)),
      rx_(std::move(rx)),
      render_(std::move(render)),
      render_lag_(std::move(render_lag)) {}

template <class OnEntry, class OnLag>
EventSource::State LogEventSource::take(OnEntry on_entry, OnLag on_lag) {
  if (next_ < history_.size()) {
    on_entry(history_[next_]);
    // Replayed entries are not needed again: once a chunk's worth of them
    // has gone out (not at chunk bounds, which the history's start offsets),
    // the chunks wholly passed are let go of.
    if (++next_ == history_.size())
      history_ = {};
    else if ((next_ & (trace::LogHistory::kChunkSize - 1)) == 0)
      history_.release_before(next_);
    return State::Ready;
  }
  std::optional<RecvResult<trace::LogRecordPtr>> r = std::move(stash_);
  stash_.reset();
  if (!r) r = rx_.try_recv();
  if (!r) return State::Pending;
  if (auto* e = std::get_if<0>(&*r)) {
    on_entry(**e);
    return State::Ready;
  }
  if (auto* lag = std::get_if<Lagged>(&*r)) {
    on_lag(lag->missed);
    return State::Ready;
  }
  if (std::holds_alternative<BroadcastClosed>(*r)) return State::Ended;
  return State::Pending;
}

EventSource::State LogEventSource::poll(SseEvent& out) {
  return take(
      [&](const trace::LogRecord& e) {
        out = SseEvent{name_, render_(e)};
      },
      [&](std::uint64_t missed) {
        out = SseEvent{name_, render_lag_(missed)};
      });
}

EventSource::State LogEventSource::poll_wire(std::string& out) {
  return take(
      [&](const trace::LogRecord& e) {
        out += e.text([this](const trace::LogEntry& entry) { return encode_sse(SseEvent{name_, render_(entry)}); });
      },
      [&](std::uint64_t missed) {
        append_sse(out, SseEvent{name_, render_lag_(missed)});
      });
}

Task<void> LogEventSource::wait() {
  if (stash_ || next_ < history_.size()) co_return;
  // What the receive takes is kept for the next poll, also when this wait
  // loses a race and is cancelled after the value arrived.
  auto recv = rx_.recv();
  auto r = co_await std::move(recv);
  if (!std::holds_alternative<RecvCancelled>(r)) stash_ = std::move(r);
}

MergedEvents::MergedEvents(std::vector<std::unique_ptr<EventSource>> sources, std::uint64_t seed)
    : sources_(std::move(sources)),
      ended_(sources_.size(), false),
      live_(sources_.size()),
      order_(sources_.size()),
      rng_(seed) {
  if (sources_.size() > kMaxSources) throw std::invalid_argument("too many event sources");
}

template <class Take>
bool MergedEvents::visit(Take take) {
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  std::shuffle(order_.begin(), order_.end(), rng_);
  std::array<std::size_t, kMaxSources> newly_ended;
  std::size_t n_ended = 0;
  for (auto i : order_) {
    if (ended_[i]) continue;
    switch (take(*sources_[i])) {
      case EventSource::State::Ready:
        return true;
      case EventSource::State::Ended:
        newly_ended[n_ended++] = i;
        break;
      case EventSource::State::Pending:
        break;
    }
  }
  for (std::size_t k = 0; k < n_ended; ++k) {
    const auto i = newly_ended[k];
    ended_[i] = true;
    --live_;
    sources_[i].reset();
  }
  return false;
}

std::optional<SseEvent> MergedEvents::poll() {
  SseEvent ev;
  if (visit([&](EventSource& s) { return s.poll(ev); })) return ev;
  return std::nullopt;
}

bool MergedEvents::poll_wire(std::string& out) {
  return visit([&](EventSource& s) { return s.poll_wire(out); });
}

namespace {

// A wait for a slot that no longer takes part: completes only when cancelled.
Task<void> never() {
  auto ex = co_await boost::asio::this_coro::executor;
  SteadyTimer t(ex, SteadyTimer::time_point::max());
  auto wait = t.async_wait();
  co_await std::move(wait);
}

Task<void> wait_slot(EventSource* s) {
  if (!s) {
    auto n = never();
    co_await std::move(n);
  } else {
    auto w = s->wait();
    co_await std::move(w);
  }
}

}  // namespace

Task<void> MergedEvents::wait_any() {
  std::array<EventSource*, kMaxSources> s{};
  for (std::size_t i = 0; i < sources_.size(); ++i) s[i] = ended_[i] ? nullptr : sources_[i].get();
  auto all = wait_slot(s[0]) || wait_slot(s[1]) || wait_slot(s[2]) || wait_slot(s[3]) || wait_slot(s[4]);
  co_await std::move(all);
}

Task<std::optional<SseEvent>> MergedEvents::next() {
  for (;;) {
    if (auto ev = poll()) co_return ev;
    if (ended()) co_return std::nullopt;
    auto w = wait_any();
    co_await std::move(w);
  }
}

namespace {
constexpr std::size_t kMaxChunkBytes = 64 * 1024;
}  // namespace

Task<std::optional<std::string>> EventStream::next_chunk() {
  auto ex = co_await boost::asio::this_coro::executor;
  SteadyTimer timer(ex, keep_alive_);
  for (;;) {
    std::string chunk;
    if (events_.poll_wire(chunk)) {
      // Whatever else is ready already goes out in the same write: a burst
      // then costs a viewer one wake-up and one write, not one per event.
      // A replay goes out in slices of this bound, each its own write.
      while (chunk.size() < kMaxChunkBytes && events_.poll_wire(chunk)) {
      }
      co_return chunk;
    }
    if (events_.ended()) co_return std::nullopt;
    auto wait = events_.wait_any() || timer.async_wait();
    auto r = co_await std::move(wait);
    if (r.index() == 1) co_return std::string(kSseKeepAlive);
  }
}

}  // namespace cirrolux::web_ui
