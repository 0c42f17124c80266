// The only Beast translation unit of the tests.
#include "fake_xplane.hpp"

#include "cirrolux/common/completion.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/xplane/datarefs.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <future>
#include <thread>

namespace cirrolux::xplane::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::tcp_stream>;

namespace {
// Whatever follows this prefix is used as the dataref name as it stands; requests with other
// targets reach the handler with an empty name.
constexpr std::string_view kLookupPrefix = "/api/v3/datarefs?filter[name]=";
// Passed as a plain int through act into run_action, which switches on it.
enum ActionKind { Text, Binary, Ping, Pong, Close, RawClose, Reset };
}  // namespace

// Shared by the fake and every connection coroutine; every field is read and written under m, and
// changed() wakes waiters on cv after a recorded field grows.
struct FakeXPlane::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Called with m held, so a handler that calls the fake's locking getters would block on the same
  // mutex.
  LookupHandler lookup = default_lookup();
  bool refuse = false;
  bool streaming = false;
  bool hold = false;
  std::string held_bytes;
  bool held_ended = false;
  // Targets of each non-websocket request, the first message of each session, and the payloads of
  // pongs received, each in arrival order.
  std::vector<std::string> targets, subscriptions, pongs;
  std::size_t sessions = 0;
  // The session actions go to (the latest accepted).
  std::shared_ptr<WsStream> ws;
  std::unique_ptr<tcp::acceptor> acceptor;

  void changed() { cv.notify_all(); }
};

namespace {

// The text is owned by the coroutine frame so the buffer stays alive across the await; the write
// result is discarded.
Task<void> write_raw(tcp::socket& s, std::string text) {
  auto w = asio::async_write(s, asio::buffer(text), kNoThrow);
  co_await std::move(w);
}

Task<void> serve_lookup(tcp::socket socket, std::shared_ptr<FakeXPlane::State> st, std::string name) {
  LookupReply reply;
  {
    std::lock_guard g(st->m);
    reply = st->lookup(name);
  }
  using Mode = LookupReply::Mode;
  switch (reply.mode) {
    case Mode::Normal: {
      // Fixed reason phrase; the body length comes from the reply, and Connection: close matches
      // the shutdown below.
      auto w = write_raw(socket, fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                             reply.status, reply.body.size(), reply.body));
      co_await std::move(w);
      break;
    }
    case Mode::Silent: {
      // Until the client gives up.
      char byte;
      // Completes only when the client sends a byte, closes or fails, which keeps the connection
      // silent until then.
      auto r = socket.async_read_some(asio::buffer(&byte, 1), kNoThrow);
      co_await std::move(r);
      break;
    }
    case Mode::EndlessBody: {
      auto h = write_raw(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      co_await std::move(h);
      // The chunk-size line is hex, 0x400 = 1024, matching the 1024 bytes of payload; no final
      // zero chunk is ever sent.
      std::string chunk = "400\r\n" + std::string(1024, 'x') + "\r\n";
      for (;;) {
        auto w = asio::async_write(socket, asio::buffer(chunk), kNoThrow);
        auto [ec, n] = co_await std::move(w);
        // Ends only when a write fails, such as after the client closes.
        if (ec) break;
      }
      break;
    }
    case Mode::CloseAtOnce:
      break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// Before each write it checks that streaming is still on and that this session is still the
// current one, so turning streaming off or opening a new session stops it; update i sends i × 0.5,
// e.g. 1.5 on the fourth.
Task<void> stream_task(std::shared_ptr<WsStream> ws, std::shared_ptr<FakeXPlane::State> st) {
  // theta moves by 0.5 degrees every update.
  for (int i = 0;; ++i) {
    {
      std::lock_guard g(st->m);
      if (!st->streaming || st->ws != ws) co_return;
    }
    std::string text = fmt::format(R"({{"type":"dataref_update_values","data":{{"101":{},"112":[8]}}}})", i * 0.5);
    auto w = ws->async_write(asio::buffer(text), kNoThrow);
    auto [ec, n] = co_await std::move(w);
    if (ec) co_return;
    // Every tenth update a short pause; otherwise as fast as the client reads,
    // so a stop nearly always meets an update on its way.
    if (i % 10 == 9) {
      auto pause = sleep_for(std::chrono::milliseconds(1));
      co_await std::move(pause);
    }
  }
}

Task<void> serve_websocket(beast::tcp_stream stream, http::request<http::string_body> req,
                           std::shared_ptr<FakeXPlane::State> st) {
  auto ws = std::make_shared<WsStream>(std::move(stream));
  // Installed before the handshake so pongs from the start of the session are recorded; pings and
  // closes are ignored here.
  ws->control_callback([st](websocket::frame_type kind, beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard g(st->m);
    st->pongs.emplace_back(payload);
    st->changed();
  });
  auto accept = ws->async_accept(req, kNoThrow);
  // A failed handshake is neither counted nor made current.
  if (auto [ec] = co_await std::move(accept); ec) co_return;
  // Text is the default for writes; the binary action switches back to it afterwards.
  ws->text(true);
  {
    std::lock_guard g(st->m);
    ++st->sessions;
    st->ws = ws;
  }
  bool first = true, hold;
  {
    std::lock_guard g(st->m);
    // Sampled once per session, so toggling hold affects only sessions opened later.
    hold = st->hold;
  }
  for (;;) {
    beast::flat_buffer buffer;
    auto r = ws->async_read(buffer, kNoThrow);
    auto [ec, n] = co_await std::move(r);
    if (ec) break;
    // Only the first message is recorded as the subscription; later messages are read and dropped.
    if (!first) continue;
    first = false;
    bool streaming;
    {
      std::lock_guard g(st->m);
      st->subscriptions.push_back(beast::buffers_to_string(buffer.data()));
      streaming = st->streaming;
      st->changed();
    }
    // Streaming starts only after the subscription has been recorded.
    if (streaming) spawn(co_await asio::this_coro::executor, "fake_stream", stream_task(ws, st));
    if (hold) break;
  }
  if (hold) {
    // Past the websocket layer: whatever the client sends is only recorded,
    // and the connection stays open until the client ends it.
    auto& socket = beast::get_lowest_layer(*ws).socket();
    char bytes[512];
    for (;;) {
      auto r = socket.async_read_some(asio::buffer(bytes), kNoThrow);
      auto [ec, n] = co_await std::move(r);
      std::lock_guard g(st->m);
      if (ec) {
        st->held_ended = true;
        st->changed();
        break;
      }
      st->held_bytes.append(bytes, n);
      st->changed();
    }
  }
  std::lock_guard g(st->m);
  // Cleared only if no newer session has replaced this one as current.
  if (st->ws == ws) st->ws.reset();
}

Task<void> serve(tcp::socket socket, std::shared_ptr<FakeXPlane::State> st) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto r = http::async_read(stream, buffer, req, kNoThrow);
  if (auto [ec, n] = co_await std::move(r); ec) co_return;
  std::string target(req.target());
  // An upgrade to any other target falls through and is treated as a lookup.
  if (websocket::is_upgrade(req) && target == "/api/v3") {
    bool refuse;
    {
      std::lock_guard g(st->m);
      refuse = st->refuse;
    }
    if (refuse) {
      auto w = write_raw(stream.socket(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
      co_await std::move(w);
      co_return;
    }
    auto s = serve_websocket(std::move(stream), std::move(req), st);
    co_await std::move(s);
    co_return;
  }
  {
    std::lock_guard g(st->m);
    st->targets.push_back(target);
    st->changed();
  }
  // The rfind at 0 is a starts-with test: "/api/v3/datarefs?filter[name]=a/b" gives the name
  // "a/b".
  std::string name = target.rfind(kLookupPrefix, 0) == 0 ? target.substr(kLookupPrefix.size()) : std::string();
  // The bare socket leaves the tcp_stream, since lookups write raw HTTP themselves.
  auto s = serve_lookup(stream.release_socket(), st, std::move(name));
  co_await std::move(s);
}

Task<void> accept_loop(std::shared_ptr<FakeXPlane::State> st) {
  for (;;) {
    auto a = st->acceptor->async_accept(kNoThrow);
    auto [ec, socket] = co_await std::move(a);
    // Returns on the first accept error.
    if (ec) co_return;
    // Back-to-back small frames (an update, then a close) must not wait for
    // a delayed acknowledgement.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    // Each connection runs in its own coroutine, so a silent or endless lookup never delays later
    // accepts.
    spawn(ex, "fake_serve", serve(std::move(socket), st));
  }
}

Task<void> run_action(std::shared_ptr<WsStream> ws, int kind, std::string payload) {
  switch (kind) {
    case Text: {
      auto w = ws->async_write(asio::buffer(payload), kNoThrow);
      co_await std::move(w);
      break;
    }
    case Binary: {
      ws->binary(true);
      auto w = ws->async_write(asio::buffer(payload), kNoThrow);
      co_await std::move(w);
      ws->text(true);
      break;
    }
    case Ping: {
      // ping_data holds at most 125 bytes, the websocket limit for control frames.
      auto w = ws->async_ping(websocket::ping_data(payload), kNoThrow);
      co_await std::move(w);
      break;
    }
    case Pong: {
      auto w = ws->async_pong(websocket::ping_data(payload), kNoThrow);
      co_await std::move(w);
      break;
    }
    case Close: {
      auto w = ws->async_close(websocket::close_code::normal, kNoThrow);
      co_await std::move(w);
      break;
    }
    case RawClose: {
      // Status 1000, unmasked as a server's frames are.
      static constexpr char frame[] = {'\x88', '\x02', '\x03', '\xe8'};
      // Written beneath beast, so the stream's own close state is not touched and the connection
      // stays open.
      auto w = asio::async_write(beast::get_lowest_layer(*ws).socket(), asio::buffer(frame), kNoThrow);
      co_await std::move(w);
      break;
    }
    case Reset: {
      auto& s = beast::get_lowest_layer(*ws).socket();
      beast::error_code ignored;
      // Linger on with a zero timeout makes close send a reset instead of a normal FIN.
      s.set_option(asio::socket_base::linger(true, 0), ignored);
      s.close(ignored);
      break;
    }
  }
}

}  // namespace

FakeXPlane::FakeXPlane() : st_(std::make_shared<State>()), rt_(std::make_unique<Runtime>(1)) {
  st_->acceptor =
      std::make_unique<tcp::acceptor>(rt_->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the system choose; the real port is read back for base_url.
  port_ = st_->acceptor->local_endpoint().port();
  spawn(st_->acceptor->get_executor(), "fake_accept", accept_loop(st_));
}

FakeXPlane::~FakeXPlane() {
  // The runtime is shut down first, then the session and acceptor are released under the lock.
  rt_->shutdown();
  std::lock_guard g(st_->m);
  st_->ws.reset();
  st_->acceptor.reset();
}

std::string FakeXPlane::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeXPlane::on_lookup(LookupHandler h) {
  std::lock_guard g(st_->m);
  st_->lookup = std::move(h);
}

LookupReply FakeXPlane::dataref_reply(std::uint64_t id, const std::string& name) {
  return {LookupReply::Mode::Normal, 200,
          fmt::format(R"({{"data":[{{"id":{},"name":"{}","value_type":"float"}}]}})", id, name)};
}

FakeXPlane::LookupHandler FakeXPlane::default_lookup() {
  return [](const std::string& name) {
    for (std::size_t i = 0; i < dataref::kLookupOrder.size(); ++i)
      if (dataref::kLookupOrder[i] == name) return dataref_reply(100 + i, name);
    return LookupReply{LookupReply::Mode::Normal, 404,
                       R"({"error_code":"not_found","error_message":"no such dataref"})"};
  };
}

void FakeXPlane::refuse_upgrade(bool refuse) {
  std::lock_guard g(st_->m);
  st_->refuse = refuse;
}
void FakeXPlane::stream_updates(bool on) {
  std::lock_guard g(st_->m);
  st_->streaming = on;
}
void FakeXPlane::hold_connection_after_close(bool on) {
  std::lock_guard g(st_->m);
  st_->hold = on;
}
std::string FakeXPlane::held_bytes() const {
  std::lock_guard g(st_->m);
  return st_->held_bytes;
}
bool FakeXPlane::held_connection_ended() const {
  std::lock_guard g(st_->m);
  return st_->held_ended;
}

std::vector<std::string> FakeXPlane::lookup_targets() const {
  std::lock_guard g(st_->m);
  return st_->targets;
}
std::vector<std::string> FakeXPlane::subscriptions() const {
  std::lock_guard g(st_->m);
  return st_->subscriptions;
}
std::vector<std::string> FakeXPlane::pongs() const {
  std::lock_guard g(st_->m);
  return st_->pongs;
}
std::size_t FakeXPlane::sessions() const {
  std::lock_guard g(st_->m);
  return st_->sessions;
}

bool FakeXPlane::wait_for_session(std::size_t n) const {
  // Counts subscriptions, which are recorded once per session on its first message, so n = 2 waits
  // until a second session has subscribed.
  return cirrolux::testing::eventually([&] { return subscriptions().size() >= n; });
}

void FakeXPlane::act(int kind, std::string payload) {
  std::shared_ptr<WsStream> ws;
  {
    std::lock_guard g(st_->m);
    // Copied under the lock so the session stays alive for the action even if it ends meanwhile.
    ws = st_->ws;
  }
  if (!ws) throw std::runtime_error("no websocket session");
  // Runs on the session's executor; get() blocks until the action finishes and rethrows any
  // exception it raised.
  auto done = asio::co_spawn(ws->get_executor(), run_action(ws, kind, std::move(payload)), asio::use_future);
  done.get();
}

void FakeXPlane::send_text(const std::string& text) { act(Text, text); }
void FakeXPlane::send_binary(const std::string& data) { act(Binary, data); }
void FakeXPlane::send_ping(const std::string& payload) { act(Ping, payload); }
void FakeXPlane::send_pong(const std::string& payload) { act(Pong, payload); }
void FakeXPlane::close() { act(Close, {}); }
void FakeXPlane::close_keeping_connection() { act(RawClose, {}); }
void FakeXPlane::reset() { act(Reset, {}); }

}  // namespace cirrolux::xplane::testing
