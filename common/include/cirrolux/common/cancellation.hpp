#pragma once
// Tree of cancellation tokens. Cancelling a token cancels its whole subtree;
// a child of a cancelled token starts cancelled. Parents hold their children
// weakly, so a per-session child that goes away leaves nothing behind.
#include "cirrolux/common/completion.hpp"
#include "cirrolux/common/wait_list.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace cirrolux {

class CancellationToken;

namespace detail {
struct TokenNode : WaitState {
  std::atomic<bool> cancelled{false};
  std::weak_ptr<TokenNode> parent;
  // Children by address, so a dying child can find and remove itself.
  std::vector<std::pair<TokenNode*, std::weak_ptr<TokenNode>>> children;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_callback = 0;
  ~TokenNode() override;
};
}  // namespace detail

// Removes a cancel callback when it goes away.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::TokenNode> node, std::uint64_t id) : node_(std::move(node)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : node_(std::move(o.node_)), id_(o.id_) { o.node_.reset(); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::TokenNode> node_;
  std::uint64_t id_ = 0;
};

class DropGuard;

class CancellationToken {
 public:
  // A new root token.
  CancellationToken();

  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const { return node_->cancelled.load(std::memory_order_seq_cst); }
  // Asks for the state that is_cancelled() reads to be brought into the
  // cache, ahead of a test in a loop whose data has gone cold.
  void prefetch() const { __builtin_prefetch(&node_->cancelled); }

  // Completes once the token is cancelled (at once when it already is), on
  // the waiter's own executor. Cancellable through asio's cancellation slot,
  // so it can race another wait with `||`.
  template <class Token = boost::asio::use_awaitable_t<>>
  auto async_wait_cancelled(Token&& token = {}) const {
    auto node = node_;
    return detail::async_wait_until(
        node, [n = node.get()] { return n->cancelled.load(); }, std::forward<Token>(token));
  }
  // Awaitable form; never throws for the slot's cancellation.
  boost::asio::awaitable<void> cancelled() const;

  // Runs `fn` once when the token is cancelled (at once, on this thread, if it
  // already is; otherwise on the cancelling thread, outside any token lock).
  // Used to cancel I/O objects that are waited on every tick.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  [[nodiscard]] DropGuard drop_guard() const;

  // Number of live children, for leak checks.
  std::size_t child_count() const;

  bool same_as(const CancellationToken& o) const { return node_ == o.node_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenNode> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::TokenNode> node_;
};

// Cancels its token when it goes away.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken t) : token_(std::move(t)), armed_(true) {}
  DropGuard(DropGuard&& o) noexcept : token_(o.token_), armed_(o.armed_) { o.armed_ = false; }
  DropGuard& operator=(DropGuard&&) = delete;
  DropGuard(const DropGuard&) = delete;
  ~DropGuard() {
    if (armed_) token_.cancel();
  }
  CancellationToken disarm() {
    armed_ = false;
    return token_;
  }
  const CancellationToken& token() const { return token_; }

 private:
  CancellationToken token_;
  bool armed_;
};

inline DropGuard CancellationToken::drop_guard() const { return DropGuard(*this); }

}  // namespace cirrolux
