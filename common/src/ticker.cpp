#include "cirrolux/common/ticker.hpp"

#include "cirrolux/common/datagram_batch.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace cirrolux {

namespace detail {

// The deadline queue of one runtime worker: a binary heap of the queued
// ticks by due time, and one timer set to the start of the slot of the
// earliest. Only the worker's one thread touches it. The heap holds the due
// times itself, so ordering it reads one array and not every ticker; a
// ticker leaves it early only when cancelled or dropped, by a search.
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
    if (timer_) return;
    timer_.emplace(ex);
    batch_ = DatagramBatch::create();
  }

  // Whether the slot of a tick due at `due` has begun, and the tick goes
  // now. While serving, against the time the serving began (a tick served
  // early waits no longer than a slot).
  bool has_begun(clock::time_point due) const { return slot_start(due) <= (serving_ ? serving_since_ : clock::now()); }

  void enqueue(Ticker& t) {
    push(t);
    if (!serving_) arm();
  }

  void remove(Ticker& t) {
    t.queued_ = false;
    auto it = std::find_if(heap_.begin(), heap_.end(), [&t](const Entry& e) { return e.ticker == &t; });
    if (it == heap_.end()) return;
    *it = heap_.back();
    heap_.pop_back();
    std::make_heap(heap_.begin(), heap_.end(), later);
  }

 private:
  struct Entry {
    clock::time_point due;
    Ticker* ticker;
  };
  // std::push_heap keeps the greatest on top: "greatest" is the earliest.
  static bool later(const Entry& a, const Entry& b) { return a.due > b.due; }

  void push(Ticker& t) {
    t.queued_ = true;
    heap_.push_back(Entry{t.due_, &t});
    std::push_heap(heap_.begin(), heap_.end(), later);
  }

  void shutdown() override {
    // The parked waits hold their tasks; letting them go ends the tasks.
    std::vector<Ticker::Handler> parked;
    for (const Entry& e : heap_) {
      e.ticker->queued_ = false;
      if (e.ticker->waiting_) parked.push_back(e.ticker->take_waiting());
    }
    heap_.clear();
    timer_.reset();
    batch_.reset();
  }

  // Sets the timer to the earliest slot, unless a wait for that slot or an
  // earlier one is pending already.
  void arm() {
    if (heap_.empty()) return;
    const clock::time_point at = slot_start(heap_.front().due);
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

  // Serves every tick whose slot has begun, earliest first. A served task
  // runs its tick here and queues itself again (or ends) before the next
  // one is taken; so does a callback, which stays queued without resuming
  // its task while it goes on.
  void serve() {
    serving_ = true;
    serving_since_ = clock::now();
    // Closed (and flushed) however serving ends: a batch left open would
    // take the sends of later ticks, and outlive its queue.
    struct Opened {
      DatagramBatch* batch;
      explicit Opened(DatagramBatch* b) : batch(b) {
        if (batch) batch->open();
      }
      ~Opened() {
        if (batch) batch->close();
      }
    } opened(batch_.get());
    prefetch_due(0);
    while (!heap_.empty() && has_begun(heap_.front().due)) {
      Ticker& t = *heap_.front().ticker;
      std::pop_heap(heap_.begin(), heap_.end(), later);
      heap_.pop_back();
      t.queued_ = false;
      // What the next tick reads beyond its ticker is cold by now: have it
      // fetched while this one runs.
      if (!heap_.empty()) heap_.front().ticker->prefetch_tick();
      if (t.each_.call && !t.each_token_->is_cancelled()) {
        // A tick that throws ends the wait, which rethrows in its task:
        // here it would end the worker.
        try {
          t.each_done_ = !t.each_.call(t.each_.target);
        } catch (...) {
          t.each_error_ = std::current_exception();
        }
        if (!t.each_done_ && !t.each_error_) {
          t.due_ = t.take_tick();
          push(t);
          continue;
        }
      }
      // The task may end, with its socket: what it queued goes first. (A
      // failure of its own that the flush reports has ended the wait.)
      if (batch_) batch_->flush();
      if (t.waiting_) t.take_waiting()();
    }
    serving_ = false;
    arm();
  }

  // Asks for the tickers due now to be brought into the cache, all at once
  // rather than one miss after the other: those in the subtree at `i` whose
  // slot has begun (a heap's due ones are the top of it).
  void prefetch_due(std::size_t i) const {
    if (i >= heap_.size() || !has_begun(heap_[i].due)) return;
    heap_[i].ticker->prefetch();
    prefetch_due(2 * i + 1);
    prefetch_due(2 * i + 2);
  }

  std::vector<Entry> heap_;
  std::optional<asio::steady_timer> timer_;
  // The datagrams the ticks of a wake-up send; null without io_uring.
  std::unique_ptr<DatagramBatch> batch_;
  clock::time_point armed_{};
  clock::time_point serving_since_{};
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
  if (queued_) queue_->remove(*this);
}

Task<bool> Ticker::next_tick(const CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  const clock::time_point due = take_tick();
  if (own_) {
    own_->expires_at(due);
    auto wait = own_->async_wait(kNoThrow);
    auto [ec] = co_await std::move(wait);
    (void)ec;
  } else if (!queue_->has_begun(due)) {
    // Not in a slot that has begun: park until the queue serves it. (A tick
    // whose slot has begun, the first one and the missed ones, goes at once.)
    auto parked = park(due);
    co_await std::move(parked);
  }
  co_return !token.is_cancelled();
}

Task<void> Ticker::park(clock::time_point due) {
  due_ = due;
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [this](Handler h) {
        waiting_.emplace(std::move(h));
        queue_->enqueue(*this);
      },
      asio::use_awaitable);
}

Task<bool> Ticker::run_each(const CancellationToken& token, Callback tick) {
  if (own_) {
    for (;;) {
      auto next = next_tick(token);
      if (!co_await std::move(next)) co_return false;
      if (!tick.call(tick.target)) co_return true;
    }
  }
  // The ticks whose slot has begun go at once, here; the queue calls the
  // rest.
  for (;;) {
    if (token.is_cancelled()) co_return false;
    if (!queue_->has_begun(next_)) break;
    take_tick();
    if (!tick.call(tick.target)) co_return true;
  }
  const clock::time_point due = take_tick();
  each_ = tick;
  each_token_.emplace(token);
  each_done_ = false;
  auto parked = park(due);
  co_await std::move(parked);
  each_ = {};
  each_token_.reset();
  if (each_error_) std::rethrow_exception(std::exchange(each_error_, nullptr));
  co_return each_done_;
}

void Ticker::finish_each() {
  if (!waiting_) return;
  each_done_ = true;
  cancel();
}

void Ticker::cancel() {
  if (own_) {
    own_->cancel();
    return;
  }
  if (queued_) queue_->remove(*this);
  if (waiting_) asio::post(take_waiting());
}

}  // namespace cirrolux
