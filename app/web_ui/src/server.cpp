// The HTTP server: the only translation unit that includes Beast.
#include "cirrolux/web_ui/http.hpp"

#include "cirrolux/common/log.hpp"
#include "cirrolux/web_ui/events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/core.h>

namespace cirrolux::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Logger kLog("cirroluxserver::web_ui");

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::optional<tcp::endpoint> parse_endpoint(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec || port.empty() || port.size() > 5) return std::nullopt;
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<unsigned long>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return tcp::endpoint(ip, static_cast<unsigned short>(p));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

HttpRequest to_request(const http::request<http::string_body>& r) {
  HttpRequest out;
  out.method = std::string(r.method_string());
  out.target = std::string(r.target());
  for (const auto& f : r) {
    if (f.name() == http::field::host) out.hosts.emplace_back(f.value());
    else if (f.name() == http::field::origin) out.origins.emplace_back(f.value());
    else if (f.name() == http::field::content_type && !out.content_type) out.content_type = std::string(f.value());
  }
  out.body = r.body();
  return out;
}

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Waiting for the next request: a graceful shutdown may close it.
  bool idle = true;
};

Task<bool> write_response(Connection& c, HttpResponse res, unsigned version, bool keep_alive, bool head) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (auto& [name, value] : res.headers) out.insert(name, value);
  out.body() = std::move(res.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  http::response_serializer<http::string_body> sr(out);
  if (head) {
    auto op = http::async_write_header(c.stream, sr, kTuple);
    auto [ec, n] = co_await std::move(op);
    co_return !ec;
  }
  auto op = http::async_write(c.stream, sr, kTuple);
  auto [ec, n] = co_await std::move(op);
  co_return !ec;
}

// After an answer that ends the connection early: stop sending, and read
// what the client still sends for a moment, so that closing does not reset
// the connection before the client has read the answer.
Task<void> linger_close(Connection& c) {
  boost::system::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  c.stream.expires_after(std::chrono::seconds(1));
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < 8 * 1024 * 1024;) {
    auto op = c.stream.async_read_some(asio::buffer(sink), kTuple);
    auto [rec, n] = co_await std::move(op);
    if (rec) break;
    total += n;
  }
}

// Pushes the stream's chunks until it ends or a write fails.
Task<void> pump_events(Connection& c, EventStream& events, bool chunked) {
  for (;;) {
    auto next = events.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) {
      if (chunked) {
        auto last = http::make_chunk_last();
        auto op = asio::async_write(c.stream.socket(), last, kTuple);
        auto [ec, n] = co_await std::move(op);
        (void)ec;
      }
      co_return;
    }
    if (chunked) {
      auto framed = http::make_chunk(asio::buffer(*chunk));
      auto op = asio::async_write(c.stream.socket(), framed, kTuple);
      auto [ec, n] = co_await std::move(op);
      if (ec) co_return;
    } else {
      auto op = asio::async_write(c.stream.socket(), asio::buffer(*chunk), kTuple);
      auto [ec, n] = co_await std::move(op);
      if (ec) co_return;
    }
  }
}

// Completes when the client closes its side (or the connection fails).
Task<void> until_client_gone(Connection& c) {
  std::array<char, 512> sink;
  for (;;) {
    auto op = c.stream.socket().async_read_some(asio::buffer(sink), kTuple);
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return;
  }
}

Task<void> serve_events(Connection& c, std::shared_ptr<EventStream> events, unsigned version) {
  const bool chunked = version >= 11;
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (chunked) head.chunked(true);
  else head.keep_alive(false);
  http::response_serializer<http::empty_body> sr(head);
  auto op = http::async_write_header(c.stream, sr, kTuple);
  auto [ec, n] = co_await std::move(op);
  if (ec) co_return;
  auto both = pump_events(c, *events, chunked) || until_client_gone(c);
  co_await std::move(both);
}

Task<void> run_connection(tcp::socket socket, std::shared_ptr<const Router> router, CancellationToken token,
                          std::size_t body_limit) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<Connection> weak = conn;
  auto reg = token.on_cancel([ex, weak] {
    asio::post(ex, [weak] {
      if (auto c = weak.lock(); c && c->idle) c->stream.socket().cancel();
    });
  });
  beast::flat_buffer buffer;
  for (;;) {
    conn->idle = true;
    if (token.is_cancelled()) break;
    http::request_parser<http::string_body> parser;
    parser.body_limit(body_limit);
    auto read_head = http::async_read_header(conn->stream, buffer, parser, kTuple);
    auto [ec, n] = co_await std::move(read_head);
    conn->idle = false;
    if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset) {
      break;
    }
    if (!ec && parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      auto write_cont = http::async_write(conn->stream, cont, kTuple);
      auto [ec2, n2] = co_await std::move(write_cont);
      if (ec2) break;
    }
    if (!ec && !parser.is_done()) {
      auto read_body = http::async_read(conn->stream, buffer, parser, kTuple);
      auto [ec3, n3] = co_await std::move(read_body);
      ec = ec3;
    }
    if (ec == http::error::body_limit) {
      auto refuse = write_response(
          *conn, HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"), 11, false, false);
      co_await std::move(refuse);
      auto linger = linger_close(*conn);
      co_await std::move(linger);
      break;
    }
    if (ec) {
      if (ec.category() == boost::system::error_code(http::error::bad_target).category()) {
        auto refuse = write_response(*conn, HttpResponse::text(400, "400 Bad Request"), 11, false, false);
        co_await std::move(refuse);
        auto linger = linger_close(*conn);
        co_await std::move(linger);
      }
      break;
    }

    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    HttpResponse res;
    try {
      res = router->handle(to_request(req));
    } catch (const std::exception& e) {
      kLog.error("request to {} failed: {}", std::string(req.target()), e.what());
      res = HttpResponse::text(500, "500 Internal Server Error");
    }
    if (res.stream && !head) {
      auto stream = serve_events(*conn, std::move(res.stream), req.version());
      co_await std::move(stream);
      break;
    }
    res.stream.reset();
    const bool keep = req.keep_alive() && !token.is_cancelled();
    auto answer = write_response(*conn, std::move(res), req.version(), keep, head);
    bool ok = co_await std::move(answer);
    if (!ok || !keep) break;
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.socket().close(ignored);
}

}  // namespace

Task<Status<std::string>> serve_http(std::shared_ptr<const Router> router, CancellationToken token, std::string addr,
                                     ServerOptions options) {
  using R = Status<std::string>;
  auto ex = co_await asio::this_coro::executor;
  auto ep = parse_endpoint(addr);
  if (!ep) co_return Err(fmt::format("could not bind listener: invalid socket address syntax: {}", addr));

  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Err(fmt::format("could not bind listener: {}", ec.message()));
  auto local = acceptor->local_endpoint(ec);
  if (ec) co_return Err(fmt::format("could not get local addr: {}", ec.message()));
  if (options.on_listening) options.on_listening(endpoint_text(local));

  std::weak_ptr<tcp::acceptor> weak = acceptor;
  auto reg = token.on_cancel([ex, weak] {
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto a = weak.lock()) a->close(ignored);
    });
  });

  std::vector<JoinHandle> connections;
  while (!token.is_cancelled()) {
    // The connection's socket is made on the worker its task runs on, so
    // its reads and writes complete there.
    const Executor conn_ex = pick_executor(ex);
    auto accept = acceptor->async_accept(conn_ex, kTuple);
    auto [aec, socket] = co_await std::move(accept);
    if (token.is_cancelled()) break;
    if (aec) {
      if (aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: pause, then go on accepting.
      kLog.warn("accepting a connection failed: {}", aec.message());
      auto pause = sleep_or_cancelled(std::chrono::milliseconds(100), token);
      bool stop = co_await std::move(pause);
      if (stop) break;
      continue;
    }
    std::erase_if(connections, [](const JoinHandle& h) { return h.finished(); });
    connections.push_back(spawn(conn_ex, "web_connection",
                                run_connection(std::move(socket), router, token, options.body_limit), Placement::Here));
  }
  acceptor->close(ec);
  for (auto& h : connections) {
    auto j = h.join();
    co_await std::move(j);
  }
  co_return R(Ok{});
}

}  // namespace cirrolux::web
