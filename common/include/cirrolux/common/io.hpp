#pragma once
// The I/O object types with the program's completion token as their
// default, so that `auto [ec, n] = co_await socket.async_read_some(buffer);`
// reads as the operation alone; and the two ways such an operation is ended
// early: a token that fires, a deadline that passes.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/completion.hpp"
#include "cirrolux/common/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

namespace cirrolux {

using TcpSocket = DefaultToken::as_default_on_t<asio::ip::tcp::socket>;
using TcpAcceptor = DefaultToken::as_default_on_t<asio::ip::tcp::acceptor>;
using TcpResolver = DefaultToken::as_default_on_t<asio::ip::tcp::resolver>;
using UdpSocket = DefaultToken::as_default_on_t<asio::ip::udp::socket>;
using SteadyTimer = DefaultToken::as_default_on_t<asio::steady_timer>;

namespace detail {
// Sockets and streams are closed rather than cancelled: a composed
// operation (an HTTP read, a websocket read) that is between two of its
// steps has nothing pending that a cancel could reach, and would go on.
template <class Io>
void end_pending(Io& io) {
  if constexpr (requires(boost::system::error_code & ec) { io.close(ec); }) {
    boost::system::error_code ignored;
    io.close(ignored);
  } else if constexpr (requires { io.close(); }) {
    io.close();
  } else {
    io.cancel();
  }
}
}  // namespace detail

// Ties I/O objects to a token for as long as it lives: once the token
// fires, their pending operations end (sockets and streams are closed,
// timers and resolvers cancelled). That runs on the objects' executor,
// which must be the one the owning coroutine runs on: the objects are not
// safe to touch from the cancelling thread. One registration serves every
// operation of the scope, so an operation costs no allocation of its own.
template <class... Io>
class CancelScope {
 public:
  explicit CancelScope(CancellationToken token, Io&... io)
      : token_(std::move(token)), state_(std::make_shared<State>(std::get<0>(std::tie(io...)).get_executor(), &io...)) {
    registration_ = token_.on_cancel([st = state_] {
      asio::post(st->executor, [st] {
        if (st->live) std::apply([](auto*... p) { (detail::end_pending(*p), ...); }, st->objects);
      });
    });
  }
  ~CancelScope() { state_->live = false; }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // Runs `op` unless the token has fired. Empty when it fired before or
  // while `op` ran: whatever `op` reports then, the stop asked for the end.
  template <class T>
  Task<std::optional<T>> run(Task<T> op) {
    if (token_.is_cancelled()) co_return std::nullopt;
    T r = co_await std::move(op);
    if (token_.is_cancelled()) co_return std::nullopt;
    co_return std::optional<T>(std::move(r));
  }

  bool fired() const { return token_.is_cancelled(); }

 private:
  struct State {
    template <class Ex>
    explicit State(const Ex& ex, Io*... io) : executor(ex), objects(io...) {}
    Executor executor;
    std::tuple<Io*...> objects;
    bool live = true;  // touched on `executor` only
  };
  CancellationToken token_;
  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

// Runs one operation of `io` until it completes or `token` fires; empty
// when the token fired.
template <class T, class Io>
Task<std::optional<T>> until_cancelled(CancellationToken token, Io& io, Task<T> op) {
  CancelScope<Io> scope(std::move(token), io);
  co_return co_await scope.run(std::move(op));
}

// A child of a token that also fires once `timeout` has passed, for as long
// as the Deadline lives: a CancelScope on its token bounds a whole exchange.
class Deadline {
 public:
  Deadline(const Executor& ex, const CancellationToken& parent, std::chrono::steady_clock::duration timeout);
  ~Deadline() { timer_.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const CancellationToken& token() const { return token_; }
  // True once the time ran out (and not the parent's stop).
  bool expired() const { return *expired_; }

 private:
  CancellationToken token_;
  std::shared_ptr<bool> expired_;  // touched on the timer's executor only
  SteadyTimer timer_;
};

// Opens, binds and listens, with the address reusable at once after an
// earlier run; the first failure's code.
template <class Acceptor>
boost::system::error_code open_listener(Acceptor& acceptor, const asio::ip::tcp::endpoint& at) {
  boost::system::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace cirrolux
