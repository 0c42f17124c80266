/*
 * Keeps a tree of cancellation nodes: a child registers with its parent under the parent's mutex,
 * and cancel walks the tree. On its first cancellation each node runs its callbacks and wakes its
 * parked waiters outside its lock. A registration removes its callback by id, and a destroyed
 * child removes itself from its parent's list.
 */
#include "cirrolux/common/cancellation.hpp"

namespace cirrolux {

namespace detail {
// Swap-with-last removal does not keep the children's order, which cancel does not need.
TokenNode::~TokenNode() {
  if (auto p = parent.lock()) {
    std::lock_guard g(p->mutex);
    auto& c = p->children;
    for (auto it = c.begin(); it != c.end(); ++it) {
      if (it->first == this) {
        *it = std::move(c.back());
        c.pop_back();
        break;
      }
    }
  }
}
}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

CancellationToken CancellationToken::child() const {
  auto n = std::make_shared<detail::TokenNode>();
  n->parent = node_;
  {
    std::lock_guard g(node_->mutex);
    // Tested under the parent's lock, so a child made during a cancel is either marked here or
    // found by cancel's walk.
    if (node_->cancelled.load()) {
      n->cancelled.store(true);
    } else {
      node_->children.emplace_back(n.get(), n);
    }
  }
  return CancellationToken(std::move(n));
}

void CancellationToken::cancel() const {
  // An explicit stack, not recursion, so a deep chain of children does not grow the call stack.
  std::vector<std::shared_ptr<detail::TokenNode>> stack{node_};
  while (!stack.empty()) {
    auto n = std::move(stack.back());
    stack.pop_back();
    std::list<detail::Waiter> waiters;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
      std::lock_guard g(n->mutex);
      // exchange makes each node's work happen once, even when two threads cancel it at once.
      if (n->cancelled.exchange(true)) continue;
      waiters = n->take_waiters();
      callbacks = std::exchange(n->callbacks, {});
      for (auto& [raw, weak] : n->children) {
        if (auto c = weak.lock()) stack.push_back(std::move(c));
      }
      n->children.clear();
    }
    // Run after unlocking, so a callback may take this node's mutex, e.g. through reset, without
    // deadlock.
    for (auto& [id, fn] : callbacks) fn();
    detail::wake_all(std::move(waiters));
  }
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto wait = async_wait_cancelled(kNoThrow);
  auto [ec] = co_await std::move(wait);
  (void)ec;
}

CancelRegistration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard g(node_->mutex);
    // Once cancelled, fn runs at once on the caller's thread and the returned registration is
    // empty.
    if (!node_->cancelled.load()) {
      auto id = node_->next_callback++;
      node_->callbacks.emplace_back(id, std::move(fn));
      return CancelRegistration(node_, id);
    }
  }
  fn();
  return {};
}

std::size_t CancellationToken::child_count() const {
  std::lock_guard g(node_->mutex);
  std::size_t n = 0;
  for (auto& [raw, weak] : node_->children) n += !weak.expired();
  return n;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
    o.node_.reset();
  }
  return *this;
}

void CancelRegistration::reset() {
  auto n = node_.lock();
  node_.reset();
  if (!n) return;
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard g(n->mutex);
  auto& cbs = n->callbacks;
  for (auto it = cbs.begin(); it != cbs.end(); ++it) {
    if (it->first == id_) {
      dropped = std::move(it->second);
      cbs.erase(it);
      break;
    }
  }
}

}  // namespace cirrolux
