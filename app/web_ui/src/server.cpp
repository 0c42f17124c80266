// The HTTP server: the only translation unit that includes Beast.
#include "cirrolux/web_ui/http.hpp"

#include "cirrolux/common/address.hpp"
#include "cirrolux/common/io.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/repeat_limiter.hpp"
#include "cirrolux/web_ui/events.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <limits>

namespace cirrolux::web_ui {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

const log::Logger kLog("cirroluxserver::web_ui");

// What one read asks for; a larger head arrives over several reads.
constexpr std::size_t kReadSize = 16 * 1024;
// The send buffer of an event stream's socket (the kernel doubles it).
constexpr int kStreamSendBuffer = 64 * 1024;
// A request body kept as the connection's buffer for the next one; a larger
// one is given back.
constexpr std::size_t kKeptBodyCapacity = 64 * 1024;

// A numeric "host:port" or "[host]:port", the port required and of at most
// five digits.
std::optional<tcp::endpoint> parse_endpoint(std::string_view addr) {
  auto hp = address::split_host_port(addr);
  if (!hp || !hp->port) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(hp->host), ec);
  auto port = address::parse_port(*hp->port, 5);
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(ip, *port);
}

// Parses a request into the connection's HttpRequest, whose strings keep
// their capacity from one request to the next. Besides what the parser
// itself refuses, it refuses what RFC 9112 has a server refuse: a transfer
// coding other than one chunked (the only one decoded here, and the final
// one by necessity), a transfer coding from an HTTP/1.0 client (a body could
// otherwise be taken for a second request), an HTTP/1.1 request without
// Host, more than one Host, an empty Host where it is the only authority,
// and an absolute-form target that is not http with a host. An absolute-form
// target is handed on in origin form, with its authority beside it.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(HttpRequest& req) : req_(req) {}

  unsigned version() const { return version_; }
  bool is_head() const { return head_; }
  // An HTTP/1.0 client cannot take an interim answer: its expectation is
  // ignored and the body read as usual.
  bool expects_continue() const { return expect_continue_ && version_ >= 11; }

 private:
  void on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target, int version,
                       error_code& ec) override {
    req_.method.assign(method_str.data(), method_str.size());
    version_ = static_cast<unsigned>(version);
    head_ = method == http::verb::head;
    const std::string_view t(target.data(), target.size());
    auto absolute = parse_absolute_target(t);
    if (!absolute) {
      ec = http::error::bad_target;
    } else if (const auto& parts = absolute.value()) {
      req_.authority.emplace(parts->authority);
      req_.target.assign(parts->path.empty() ? std::string_view("/") : parts->path);
      req_.target.append(parts->query);
    } else {
      req_.target.assign(t);
    }
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}

  void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code&) override {
    const std::string_view v(value.data(), value.size());
    switch (name) {
      case http::field::host:
        req_.hosts.emplace_back(v);
        break;
      case http::field::origin:
        req_.origins.emplace_back(v);
        break;
      case http::field::sec_fetch_site:
        req_.fetch_sites.emplace_back(v);
        break;
      case http::field::content_type:
        if (!req_.content_type) req_.content_type.emplace(v);
        break;
      case http::field::expect:
        if (!expect_seen_) expect_continue_ = v == "100-continue";
        expect_seen_ = true;
        break;
      case http::field::transfer_encoding:
        count_codings(v);
        break;
      default:
        break;
    }
  }

  void on_header_impl(error_code& ec) override {
    if (coded_ && (version_ < 11 || other_codings_ || chunked_ != 1))
      ec = http::error::bad_transfer_encoding;
    else if (req_.hosts.size() > 1 || (version_ >= 11 && req_.hosts.empty()))
      ec = http::error::bad_field;
    // The absolute form's authority stands in for an empty Host.
    else if (!req_.authority && !req_.hosts.empty() && req_.hosts.front().empty())
      ec = http::error::bad_field;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The parser has checked the length against the body limit.
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  // A comma-separated list; empty elements are allowed and skipped.
  void count_codings(std::string_view list) {
    coded_ = true;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;
      if (beast::iequals(item, "chunked"))
        ++chunked_;
      else
        other_codings_ = true;
    }
  }

  HttpRequest& req_;
  unsigned version_ = 11;
  bool head_ = false;
  bool expect_seen_ = false;
  bool expect_continue_ = false;
  bool coded_ = false;
  bool other_codings_ = false;
  unsigned chunked_ = 0;
};

void reset(HttpRequest& r) {
  r.method.clear();
  r.target.clear();
  r.authority.reset();
  r.hosts.clear();
  r.origins.clear();
  r.fetch_sites.clear();
  r.content_type.reset();
  if (r.body.capacity() > kKeptBodyCapacity)
    std::string().swap(r.body);
  else
    r.body.clear();
}

void append_version(std::string& out, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

void append_number(std::string& out, std::size_t n) {
  std::array<char, 24> digits;
  auto end = std::to_chars(digits.data(), digits.data() + digits.size(), n).ptr;
  out.append(digits.data(), end);
}

// The head of an answer with a body of `length` bytes, into `out` (reused:
// no allocation once it has grown). Header names as the handlers give them;
// the connection and length fields as HTTP/1.0 and 1.1 clients expect them.
void compose_head(std::string& out, const HttpResponse& res, std::size_t length, unsigned version, bool keep_alive) {
  out.clear();
  append_version(out, version);
  out += ' ';
  append_number(out, res.status);
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!res.content_type.empty()) {
    out += "content-type: ";
    out += res.content_type;
    out += "\r\n";
  }
  for (const auto& [name, value] : res.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "Content-Length: ";
  append_number(out, length);
  out += "\r\n\r\n";
}

// Feeds what is buffered to the parser, up to the end of the head or of the
// whole request; true when more bytes are needed for that. The parser takes
// the head field by field, and its own limit counts only what one call sees,
// so the head's size is counted here.
bool feed(beast::flat_buffer& buffer, RequestParser& parser, bool whole, std::size_t& head_bytes,
          std::size_t head_limit, error_code& ec) {
  auto done = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
  while (buffer.size() > 0 && !done()) {
    const bool in_head = !parser.is_header_done();
    auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (in_head) head_bytes += used;
    if (ec == http::error::need_more) ec = {};
    if (!ec && (parser.is_header_done() ? head_bytes : head_bytes + buffer.size()) > head_limit)
      ec = http::error::header_limit;
    if (ec) return false;
    if (used == 0) return true;
  }
  return !done();
}

bool is_http_error(const error_code& ec) {
  static const auto& category = error_code(http::error::bad_target).category();
  return ec.category() == category;
}

struct Refusal {
  unsigned status;
  std::string_view text;
};

// The answer to a request that could not be read; none when the client has
// gone, or the read was cut short by a deadline or a shutdown.
std::optional<Refusal> refusal_for(const error_code& ec) {
  if (ec == http::error::body_limit) return Refusal{413, "Failed to buffer the request body: length limit exceeded"};
  if (ec == http::error::header_limit) return Refusal{431, "431 Request Header Fields Too Large"};
  if (ec != http::error::end_of_stream && is_http_error(ec)) return Refusal{400, "400 Bad Request"};
  return std::nullopt;
}

// What a connection waits for; each has its limit in ServerTimeouts.
enum class Wait {
  request,  // the next request
  rest,     // the rest of a request, from its first byte
  taken,    // the client to take the answer
  stream,   // nothing: between the writes of an event stream, whose keep-alive
            // shows that the client is there
  linger,   // the client to read a closing answer
};

// One connection: read a request, answer it, keep the connection or not,
// then shut down sending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const Router> router, CancellationToken token, ServerOptions options)
      : socket_(std::move(socket)),
        router_(std::move(router)),
        token_(std::move(token)),
        options_(std::move(options)),
        timer_(socket_.get_executor()) {}

  Task<void> run();

 private:
  Task<error_code> read_request(RequestParser& parser);
  HttpResponse respond() const;
  Task<bool> write_answer(const HttpResponse& res, unsigned version, bool keep_alive, bool head);
  Task<void> refuse(Refusal refusal);
  Task<void> linger_close();
  Task<void> stream(std::shared_ptr<EventStream> events, unsigned version);
  Task<void> pump_events(EventStream& events, bool chunked);
  template <class Buffers>
  Task<bool> write_stream(Buffers buffers);
  Task<void> until_client_gone();

  // The connection is closed unless what it waits for comes within that
  // wait's limit, counted from `from`.
  void expect(Wait what, Clock::time_point from = Clock::now());
  // Its own timer rather than a Deadline per wait: moving the deadline later
  // costs nothing until the timer fires, so a request that arrives and is
  // answered at once sets no timer.
  void close_at(Clock::time_point t);
  void arm(Clock::time_point t);
  void expired();

  // What a stop ends: a connection waiting for its next request. One that is
  // being answered, or carries an event stream, finishes first.
  struct WhileIdle {
    Session& session;
    auto get_executor() { return session.socket_.get_executor(); }
    void close(error_code& ec) {
      if (session.idle_) session.socket_.close(ec);
    }
  };

  // The token given per operation, not a socket type with it as default:
  // that type's executor differs from the coroutine's, so every completion
  // would take Asio's slow path (work counted, handler dispatched), some 8%
  // more instructions per request.
  tcp::socket socket_;
  std::shared_ptr<const Router> router_;
  CancellationToken token_;
  ServerOptions options_;
  beast::flat_buffer buffer_;
  HttpRequest request_;
  std::string head_;
  // Waiting for the next request: a graceful shutdown may close it.
  bool idle_ = true;
  WhileIdle while_idle_{*this};
  SteadyTimer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
};

void Session::expect(Wait what, Clock::time_point from) {
  const ServerTimeouts& limits = options_.timeouts;
  switch (what) {
    case Wait::request:
    case Wait::taken:
      close_at(from + limits.idle);
      break;
    case Wait::rest:
      close_at(from + limits.request);
      break;
    case Wait::stream:
      close_at(Clock::time_point::max());
      break;
    case Wait::linger:
      close_at(from + limits.linger);
      break;
  }
}

void Session::close_at(Clock::time_point t) {
  deadline_ = t;
  if (t < armed_) arm(t);
}

void Session::arm(Clock::time_point t) {
  armed_ = t;
  timer_.expires_at(t);
  timer_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->expired();
  });
}

void Session::expired() {
  armed_ = Clock::time_point::max();
  if (deadline_ <= Clock::now()) {
    error_code ignored;
    socket_.close(ignored);
  } else if (deadline_ != Clock::time_point::max()) {
    arm(deadline_);
  }
}

Task<void> Session::run() {
  error_code ignored;
  // Answers go out whole at once; nothing is gained by holding back a tail.
  socket_.set_option(tcp::no_delay(true), ignored);
  // One registration for the whole connection, not one per request.
  CancelScope stop(token_, while_idle_);
  for (;;) {
    idle_ = true;
    if (stop.fired()) break;
    expect(Wait::request);
    reset(request_);
    RequestParser parser(request_);
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.header_limit, UINT32_MAX)));
    parser.body_limit(options_.body_limit);
    auto read = read_request(parser);
    const error_code ec = co_await std::move(read);
    idle_ = false;
    if (ec) {
      if (const auto refusal = refusal_for(ec)) {
        auto answer = refuse(*refusal);
        co_await std::move(answer);
      }
      break;
    }

    expect(Wait::taken);
    HttpResponse res = respond();
    const bool head = parser.is_head();
    if (res.stream && !head) {
      auto events = stream(std::move(res.stream), parser.version());
      co_await std::move(events);
      break;
    }
    res.stream.reset();
    const bool keep = parser.keep_alive() && !stop.fired();
    auto answer = write_answer(res, parser.version(), keep, head);
    const bool written = co_await std::move(answer);
    if (!written || !keep) break;
  }
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// The head, then the body, into `request_`; an error when the request cannot
// be read. From its first byte on, a request has its own limit in place of
// the idle one.
Task<error_code> Session::read_request(RequestParser& parser) {
  error_code ec;
  bool whole = false;
  Clock::time_point first_byte{};
  bool timed = false;
  std::size_t head_bytes = 0;
  for (;;) {
    const bool more = feed(buffer_, parser, whole, head_bytes, options_.header_limit, ec);
    if (ec) co_return ec;
    if (!more) {
      if (whole || parser.is_done()) break;
      whole = true;
      idle_ = false;
      if (parser.expects_continue()) {
        head_.clear();
        append_version(head_, parser.version());
        head_ += " 100 Continue\r\n\r\n";
        auto op = asio::async_write(socket_, asio::buffer(head_), kNoThrow);
        auto [wec, wn] = co_await std::move(op);
        if (wec) co_return wec;
      }
      continue;
    }
    const bool started = parser.got_some() || buffer_.size() > 0;
    if (started && first_byte == Clock::time_point{}) first_byte = Clock::now();  // left from the last read
    // Only a request that has to wait for more sets its limit: one that
    // arrives whole in one read costs no timer.
    if (started && !timed) {
      timed = true;
      expect(Wait::rest, first_byte);
    }
    auto op = socket_.async_read_some(buffer_.prepare(kReadSize), kNoThrow);
    auto [rec, n] = co_await std::move(op);
    if (rec) {
      // A request cut off by the client's end is answered as a bad one.
      if (rec == asio::error::eof && started) co_return http::error::partial_message;
      co_return rec;
    }
    buffer_.commit(n);
    if (first_byte == Clock::time_point{}) first_byte = Clock::now();
  }
  if (buffer_.size() == 0 && buffer_.capacity() > 2 * kReadSize) buffer_.shrink_to_fit();
  co_return error_code{};
}

HttpResponse Session::respond() const {
  try {
    return router_->handle(request_);
  } catch (const std::exception& e) {
    kLog.error("request to {} failed: {}", request_.target, e.what());
    return HttpResponse::text(500, "500 Internal Server Error");
  }
}

Task<bool> Session::write_answer(const HttpResponse& res, unsigned version, bool keep_alive, bool head) {
  const auto body = res.payload();
  compose_head(head_, res, body.size(), version, keep_alive);
  // Head and body in one write.
  std::array<asio::const_buffer, 2> both{asio::buffer(head_), asio::buffer(body.data(), head ? 0 : body.size())};
  auto op = asio::async_write(socket_, both, kNoThrow);
  auto [ec, n] = co_await std::move(op);
  co_return !ec;
}

Task<void> Session::refuse(Refusal refusal) {
  const auto res = HttpResponse::text(refusal.status, std::string(refusal.text));
  auto answer = write_answer(res, 11, false, false);
  co_await std::move(answer);
  auto close = linger_close();
  co_await std::move(close);
}

// After an answer that ends the connection early: stop sending, and read
// what the client still sends for a moment, so that closing does not reset
// the connection before the client has read the answer.
Task<void> Session::linger_close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  expect(Wait::linger);
  std::array<char, 4096> sink;
  for (std::size_t total = 0; total < 8 * 1024 * 1024;) {
    auto op = socket_.async_read_some(asio::buffer(sink), kNoThrow);
    auto [ec, n] = co_await std::move(op);
    if (ec) break;
    total += n;
  }
}

Task<void> Session::stream(std::shared_ptr<EventStream> events, unsigned version) {
  expect(Wait::stream);
  // Left to itself the kernel buffers megabytes for a client that reads
  // nothing: a stalled viewer would cost that much, and no write of its
  // stream would ever wait long enough to show that it has stopped.
  error_code ignored;
  socket_.set_option(asio::socket_base::send_buffer_size(kStreamSendBuffer), ignored);
  const bool chunked = version >= 11;
  head_.clear();
  append_version(head_, version);
  head_ += " 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
  if (chunked) head_ += "Transfer-Encoding: chunked\r\n";
  head_ += "\r\n";
  auto head = write_stream(asio::buffer(head_));
  if (!co_await std::move(head)) co_return;
  // Ends with its events or with its client, not at a stop.
  auto both = pump_events(*events, chunked) || until_client_gone();
  co_await std::move(both);
}

// Pushes the stream's chunks until it ends or a write fails.
Task<void> Session::pump_events(EventStream& events, bool chunked) {
  for (;;) {
    auto next = events.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) {
      if (chunked) {
        auto last = write_stream(http::make_chunk_last());
        co_await std::move(last);
      }
      co_return;
    }
    bool written;
    if (chunked) {
      auto write = write_stream(http::make_chunk(asio::buffer(*chunk)));
      written = co_await std::move(write);
    } else {
      auto write = write_stream(asio::buffer(*chunk));
      written = co_await std::move(write);
    }
    if (!written) co_return;
  }
}

// Writes the whole of `buffers`. Every piece the client takes moves the
// deadline on: a stream whose client takes nothing for the idle limit is
// closed, one that reads is never cut, however long it stays.
template <class Buffers>
Task<bool> Session::write_stream(Buffers buffers) {
  auto progress = [this](const error_code& ec, std::size_t) -> std::size_t {
    if (ec) return 0;
    expect(Wait::taken);
    return std::numeric_limits<std::size_t>::max();
  };
  auto op = asio::async_write(socket_, buffers, progress, kNoThrow);
  auto [ec, n] = co_await std::move(op);
  expect(Wait::stream);
  co_return !ec;
}

// Completes when the client closes its side (or the connection fails).
Task<void> Session::until_client_gone() {
  std::array<char, 512> sink;
  for (;;) {
    auto op = socket_.async_read_some(asio::buffer(sink), kNoThrow);
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return;
  }
}

Task<void> run_connection(tcp::socket socket, std::shared_ptr<const Router> router, CancellationToken token,
                          ServerOptions options) {
  auto session = std::make_shared<Session>(std::move(socket), std::move(router), std::move(token), std::move(options));
  auto run = session->run();
  co_await std::move(run);
}

}  // namespace

Task<Status<std::string>> serve_http(std::shared_ptr<const Router> router, CancellationToken token, std::string addr,
                                     ServerOptions options) {
  using R = Status<std::string>;
  auto ex = co_await asio::this_coro::executor;
  auto ep = parse_endpoint(addr);
  if (!ep) co_return Err(fmt::format("could not bind listener: invalid socket address syntax: {}", addr));

  TcpAcceptor acceptor(ex);
  boost::system::error_code ec = open_listener(acceptor, *ep);
  if (ec) co_return Err(fmt::format("could not bind listener: {}", ec.message()));
  auto local = acceptor.local_endpoint(ec);
  if (ec) co_return Err(fmt::format("could not get local addr: {}", ec.message()));
  if (options.on_listening) options.on_listening(address::endpoint_text(local));
  CancelScope stop(token, acceptor);

  auto conn_options = options;
  conn_options.on_listening = nullptr;
  // Failing accepts repeat while the descriptors are exhausted: the first
  // warning at once, then one per interval with the count left out.
  log::RepeatLimiter accept_failed(1, options.timeouts.accept_warning);
  std::vector<JoinHandle> connections;
  std::size_t sweep_at = 64;
  for (;;) {
    // The connection's socket is made on the worker its task runs on, so
    // its reads and writes complete there.
    const Executor conn_ex = pick_executor(ex);
    auto accept = stop.run(acceptor.async_accept(conn_ex));
    auto accepted = co_await std::move(accept);
    if (!accepted) break;
    auto& [aec, socket] = *accepted;
    if (aec) {
      if (aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) break;
      // Out of descriptors and the like: pause, then go on accepting.
      if (auto left_out = accept_failed.admit(Clock::now()))
        kLog.warn("accepting a connection failed: {}{}", aec.message(), log::more_since_last(*left_out));
      auto pause = sleep_or_cancelled(options.timeouts.accept_pause, token);
      bool stop = co_await std::move(pause);
      if (stop) break;
      continue;
    }
    // Ended connections are dropped from time to time, not at every accept:
    // a burst of connections then costs no more than one pass per doubling.
    if (connections.size() >= sweep_at) {
      std::erase_if(connections, [](const JoinHandle& h) { return h.finished(); });
      sweep_at = std::max<std::size_t>(64, 2 * connections.size());
    }
    connections.push_back(spawn(conn_ex, "web_connection",
                                run_connection(std::move(socket), router, token, conn_options), Placement::Here));
  }
  acceptor.close(ec);
  for (auto& h : connections) {
    auto j = h.join();
    co_await std::move(j);
  }
  co_return R(Ok{});
}

}  // namespace cirrolux::web_ui
