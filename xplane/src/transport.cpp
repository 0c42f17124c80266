// The network side of the client: the REST lookup over the common HTTP GET,
// and the websocket session, the client's only Beast translation unit.
#include "transport.hpp"

#include "cirrolux/common/http_get.hpp"
#include "cirrolux/common/io.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/log_text.hpp"
#include "cirrolux/xplane/messages.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <variant>

namespace cirrolux::xplane {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Kind = XPlaneError::Kind;

namespace {

using TcpStream = DefaultToken::as_default_on_t<beast::tcp_stream>;
using WsStream = websocket::stream<TcpStream>;

// Resolves and connects the lowest layer within `timeout`.
Task<std::optional<beast::error_code>> connect(CancelScope<TcpResolver, TcpStream>& stop, TcpStream& stream,
                                               TcpResolver& resolver, const BaseUrl& base,
                                               std::chrono::milliseconds timeout) {
  auto resolve = stop.run(resolver.async_resolve(base.host, base.port));
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return std::nullopt;
  auto [rec, endpoints] = *resolved;
  if (rec) co_return rec;
  stream.expires_after(timeout);
  auto open = stop.run(stream.async_connect(endpoints));
  auto opened = co_await std::move(open);
  if (!opened) co_return std::nullopt;
  co_return std::get<0>(*opened);
}

// The peer's optional text, cut for the log line, in its debug form.
std::string debug_option(const std::optional<std::string>& s) {
  return s ? "Some(" + log::debug_quote(log::peer_text(*s)) + ")" : "None";
}

}  // namespace

Task<Result<std::uint64_t, XPlaneError>> get_dataref(BaseUrl base, std::string name, CancellationToken token,
                                                     Timing timing) {
  // The name goes into the query as it is; the web API expects the
  // brackets unescaped. The deadline covers the whole exchange.
  http::Target target{base.host, base.port, base.authority, "/api/v3/datarefs?filter[name]=" + name};
  auto fetch = http::get(std::move(target), {timing.max_body_bytes, timing.request_timeout}, std::move(token));
  auto reply = co_await std::move(fetch);
  if (!reply) co_return Err{XPlaneError::send_request(reply.error().code.message())};

  // The status is not looked at: an error reply has a body of its own.
  auto api = read_api_result(reply->body);
  if (!api) co_return Err{XPlaneError::send_request("error decoding response body: " + api.error().text)};
  if (auto* err = std::get_if<ApiError>(&*api)) co_return Err{XPlaneError::api(err->error_code, err->error_message)};
  auto& data = std::get<ApiOk>(*api).data;
  if (data.size() != 1) co_return Err{XPlaneError::dataref_count()};
  co_return data.front().id;
}

Task<Status<XPlaneError>> run_websocket_session(BaseUrl base, IdMap ids, std::shared_ptr<sim_data::SimData> sim,
                                                CancellationToken token, Timing timing) {
  log::Logger log(kLogTarget);
  auto ex = co_await asio::this_coro::executor;
  auto ws = std::make_shared<WsStream>(ex);
  TcpResolver resolver(ex);
  // Every step ends at a stop, which is the end the stop asked for: Ok.
  CancelScope stop(token, resolver, beast::get_lowest_layer(*ws));
  auto fail = [](Kind kind, const beast::error_code& ec) -> Status<XPlaneError> {
    return Err{XPlaneError::of(kind, ec.message())};
  };

  // A new connection for every session.
  auto opening = connect(stop, beast::get_lowest_layer(*ws), resolver, base, timing.request_timeout);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Ok{};
  if (auto ec = *opened) co_return fail(Kind::WebSocketConnect, ec);
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout{timing.request_timeout, websocket::stream_base::none(), false});
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  ws->read_message_max(timing.max_message_bytes);
  auto handshake = stop.run(ws->async_handshake(base.authority, "/api/v3"));
  auto shook = co_await std::move(handshake);
  if (!shook) co_return Ok{};
  if (auto [ec] = *shook; ec) co_return fail(Kind::WebSocketConnect, ec);

  log.debug("subscribing to all values");
  std::vector<std::uint64_t> keys;
  keys.reserve(ids.size());
  for (const auto& entry : ids) keys.push_back(entry.first);
  std::string request = write_subscribe_request(0, keys);
  ws->text(true);
  auto subscribe = stop.run(ws->async_write(asio::buffer(request)));
  auto subscribed = co_await std::move(subscribe);
  if (!subscribed) co_return Ok{};
  if (auto [ec, n] = *subscribed; ec) co_return fail(Kind::WebSocketSend, ec);

  // A close frame is answered by the websocket layer, which then waits for
  // X-Plane to end the connection, without a limit of its own: past
  // `close_wait` the session closes it itself. Whatever the read reports
  // after a close frame, the session ended cleanly.
  auto close_received = std::make_shared<bool>(false);
  auto closing = std::make_shared<asio::steady_timer>(ex);
  ws->control_callback([close_received, closing, wait = timing.close_wait, w = std::weak_ptr<WsStream>(ws)](
                           websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    *close_received = true;
    closing->expires_after(wait);
    closing->async_wait([w](const beast::error_code& ec) {
      if (auto stream = w.lock(); stream && !ec) beast::get_lowest_layer(*stream).close();
    });
  });

  // Pings are answered by the websocket layer itself, with their payload.
  beast::flat_buffer buffer;
  SessionValues remembered;
  for (;;) {
    buffer.clear();
    auto receive = stop.run(ws->async_read(buffer));
    auto received = co_await std::move(receive);
    if (!received) co_return Ok{};
    auto [ec, n] = *received;
    if (ec == websocket::error::closed || (ec && *close_received)) co_return Ok{};
    if (ec) co_return fail(Kind::WebSocketReceive, ec);
    if (!ws->got_text()) continue;

    std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
    auto message = read_websocket_message(text);
    if (!message) {
      log.error("failed to deserialize message {}", log::peer_text(message.error().text));
      continue;
    }
    if (auto* response = std::get_if<WebSocketResponse>(&*message)) {
      if (response->req_id != 0) continue;
      if (response->success) {
        log.debug("subscribe success");
      } else {
        log.debug("subscribe error {}", debug_option(response->error_message));
      }
      continue;
    }
    auto values = collect_update_values(std::move(std::get<WebSocketUpdate>(*message).data));
    apply_dataref_update(*sim, ids, values, remembered, token);
  }
}

}  // namespace cirrolux::xplane
