#include "cirrolux/common/ticker.hpp"

#include <boost/asio/post.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace cirrolux {

namespace detail {

// The deadline queue of one runtime worker: a binary heap of the queued
// tickers by due time, and one timer set to the start of the slot of the
// earliest. Only the worker's one thread touches it.
class TickQueue : public asio::execution_context::service {
 public:
  using clock = Ticker::clock;
  static inline asio::execution_context::id id;
  static constexpr clock::duration kSlot = std::chrono::microseconds(500);

  explicit TickQueue(asio::execution_context& ctx) : service(ctx) {}

  // The start of the slot that `t` falls in: when a tick due at `t` is served.
  static clock::time_point slot_start(clock::time_point t) { return t - t.time_since_epoch() % kSlot; }

  // `ex`: an executor of this queue's worker.
  void attach(const Executor& ex) {
    if (!timer_) timer_.emplace(ex);
  }

  void enqueue(Ticker& t) {
    t.place_ = heap_.size();
    heap_.push_back(&t);
    sift_up(t.place_);
    if (!serving_) arm();
  }

  void remove(Ticker& t) {
    const std::size_t i = t.place_;
    t.place_ = Ticker::kNotQueued;
    Ticker* last = heap_.back();
    heap_.pop_back();
    if (last == &t) return;
    heap_[i] = last;
    last->place_ = i;
    sift_down(i);
    sift_up(last->place_);
  }

 private:
  void shutdown() override {
    // The parked waits hold their tasks; letting them go ends the tasks.
    std::vector<Ticker::Handler> parked;
    for (Ticker* t : heap_) {
      t->place_ = Ticker::kNotQueued;
      if (t->waiting_) parked.push_back(std::move(*t->waiting_));
      t->waiting_.reset();
    }
    heap_.clear();
    timer_.reset();
  }

  // Sets the timer to the earliest slot, unless a wait for that slot or an
  // earlier one is pending already.
  void arm() {
    if (heap_.empty()) return;
    const clock::time_point at = slot_start(heap_.front()->due_);
    if (pending_ && armed_ <= at) return;
    armed_ = at;
    pending_ = true;
    timer_->expires_at(at);
    timer_->async_wait([this, round = ++round_](boost::system::error_code) {
      // A wait that a later arm() replaced has nothing to serve.
      if (round != round_) return;
      pending_ = false;
      serve();
    });
  }

  // Serves every ticker whose slot has begun, earliest first. A served
  // task runs its tick here and queues itself again (or ends) before the
  // next one is taken.
  void serve() {
    serving_ = true;
    const clock::time_point now = clock::now();
    while (!heap_.empty() && slot_start(heap_.front()->due_) <= now) {
      Ticker& t = *heap_.front();
      remove(t);
      Ticker::Handler h = std::move(*t.waiting_);
      t.waiting_.reset();
      std::move(h)();
    }
    serving_ = false;
    arm();
  }

  bool before(std::size_t a, std::size_t b) const { return heap_[a]->due_ < heap_[b]->due_; }
  void swap_places(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->place_ = a;
    heap_[b]->place_ = b;
  }
  void sift_up(std::size_t i) {
    while (i > 0 && before(i, (i - 1) / 2)) {
      swap_places(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void sift_down(std::size_t i) {
    for (;;) {
      std::size_t least = i;
      const std::size_t l = 2 * i + 1, r = l + 1;
      if (l < heap_.size() && before(l, least)) least = l;
      if (r < heap_.size() && before(r, least)) least = r;
      if (least == i) return;
      swap_places(i, least);
      i = least;
    }
  }

  std::vector<Ticker*> heap_;
  std::optional<asio::steady_timer> timer_;
  clock::time_point armed_{};
  std::uint64_t round_ = 0;
  bool pending_ = false;
  bool serving_ = false;
};

}  // namespace detail

Ticker::Ticker(Executor ex, clock::duration period, WakeUps wake_ups) : period_(period), next_(clock::now()) {
  if (wake_ups == WakeUps::Shared && detail::on_worker(ex)) {
    queue_ = &asio::use_service<detail::TickQueue>(asio::query(ex, asio::execution::context));
    queue_->attach(ex);
  } else {
    own_.emplace(std::move(ex));
  }
}

Ticker::~Ticker() {
  if (place_ != kNotQueued) queue_->remove(*this);
}

Task<bool> Ticker::next_tick(const CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  const clock::time_point due = next_;
  next_ += period_;
  if (own_) {
    own_->expires_at(due);
    auto wait = own_->async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    (void)ec;
  } else if (detail::TickQueue::slot_start(due) > clock::now()) {
    // Not in a slot that has begun: park until the queue serves it. (A tick
    // whose slot has begun, the first one and the missed ones, goes at once.)
    due_ = due;
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](Handler h) {
          waiting_.emplace(std::move(h));
          queue_->enqueue(*this);
        },
        asio::use_awaitable);
    co_await std::move(wait);
  }
  co_return !token.is_cancelled();
}

void Ticker::cancel() {
  if (own_) {
    own_->cancel();
    return;
  }
  if (place_ != kNotQueued) queue_->remove(*this);
  if (waiting_) {
    Handler h = std::move(*waiting_);
    waiting_.reset();
    asio::post(std::move(h));
  }
}

}  // namespace cirrolux
