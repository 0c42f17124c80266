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
  return out;
}

MergedEvents::MergedEvents(std::vector<std::unique_ptr<EventSource>> sources, std::uint64_t seed)
    : sources_(std::move(sources)),
      ended_(sources_.size(), false),
      live_(sources_.size()),
      order_(sources_.size()),
      rng_(seed) {
  if (sources_.size() > kMaxSources) throw std::invalid_argument("too many event sources");
}

std::optional<SseEvent> MergedEvents::poll() {
  std::iota(order_.begin(), order_.end(), std::size_t{0});
  std::shuffle(order_.begin(), order_.end(), rng_);
  std::vector<std::size_t> newly_ended;
  for (auto i : order_) {
    if (ended_[i]) continue;
    SseEvent ev;
    switch (sources_[i]->poll(ev)) {
      case EventSource::State::Ready:
        return ev;
      case EventSource::State::Ended:
        newly_ended.push_back(i);
        break;
      case EventSource::State::Pending:
        break;
    }
  }
  for (auto i : newly_ended) {
    ended_[i] = true;
    --live_;
    sources_[i].reset();
  }
  return std::nullopt;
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
    if (auto ev = events_.poll()) {
      // Whatever else is ready already goes out in the same write: a burst
      // then costs a viewer one wake-up and one write, not one per event.
      std::string chunk = encode_sse(*ev);
      while (chunk.size() < kMaxChunkBytes) {
        auto more = events_.poll();
        if (!more) break;
        chunk += encode_sse(*more);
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
