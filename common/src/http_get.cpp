// The only Beast translation unit of the HTTP client.
#include "cirrolux/common/http_get.hpp"

#include "cirrolux/common/address.hpp"
#include "cirrolux/common/io.hpp"
#include "cirrolux/common/text.hpp"

#include <fmt/core.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <optional>

namespace cirrolux::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A status line plus headers longer than 64 KiB fails with header_limit.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// Tells Beast HTTP parse errors apart from socket and system errors by comparing against the
// category of one HTTP error.
bool is_http_error(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category();
}

// The short form of a failure, worded for the phase it happened in.
std::string reason_of(const error_code& ec, bool response_started, std::size_t max_body) {
  using E = bhttp::error;
  // Before a final head arrives, a stream that ends or breaks off reads as the plain end-of-file
  // message.
  if (!response_started) {
    if (ec == E::header_limit) return "response header too large";
    if (ec == E::end_of_stream || ec == E::partial_message) return error_code(asio::error::eof).message();
    if (ec == E::bad_status) return "invalid HTTP status";
    if (ec == E::bad_content_length || ec == E::multiple_content_length) return "invalid Content-Length";
    if (is_http_error(ec)) return "invalid HTTP response";
    return ec.message();
  }
  // From here on, the body phase words the same errors as body failures.
  if (ec == E::body_limit) return fmt::format("response body larger than {} bytes", max_body);
  if (ec == E::partial_message || ec == E::end_of_stream || ec == asio::error::eof)
    return "connection closed before message completed";
  if (ec == E::bad_chunk || ec == E::bad_chunk_extension) return "invalid chunk size";
  return ec.message();
}

}  // namespace

Result<Target, std::string> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !text::iequals(url.substr(0, scheme.size()), scheme))
    return Err{std::string("only http:// URLs are supported")};
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty() || path.front() != '/') path = "/";
  Target t;
  // The Host header is the authority exactly as written, port included.
  t.host_header = std::string(authority);
  auto hp = address::split_host_port(authority);
  if (!hp) return Err{std::string("invalid URL host")};
  // An empty host, or a port that parse_port rejects, fails the URL.
  if (hp->host.empty() || (hp->port && !address::parse_port(*hp->port)))
    return Err{std::string("invalid URL host or port")};
  // Without a port in the URL, port 80 is used.
  std::string_view host = hp->host, port = hp->port.value_or("80");
  t.host = std::string(host);
  t.port = std::string(port);
  t.path = std::string(path);
  return t;
}

// Resolves, connects, sends one GET and reads one response, all under a deadline built from the
// caller's token and limits.timeout. Each awaited step goes through stop.run. A result with no
// value there is treated as stopped; otherwise the step's own error code is checked. The body is
// read into a string bounded by limits.max_body.
Task<Result<Response, GetError>> get(Target target, Limits limits, CancellationToken token) {
  auto ex = co_await asio::this_coro::executor;
  TcpResolver resolver(ex);
  TcpSocket socket(ex);
  Deadline deadline(ex, token, limits.timeout);
  CancelScope stop(deadline.token(), resolver, socket);

  bool response_started = false;
  // Caller cancellation takes precedence over the deadline, and the deadline over the step's own
  // code. A timed-out step therefore reports Beast's timeout whatever code the aborted operation
  // returned.
  auto failed = [&](const error_code& ec) {
    GetError e;
    e.response_started = response_started;
    if (token.is_cancelled()) {
      e.cancelled = true;
      e.code = asio::error::operation_aborted;
      e.reason = e.code.message();
    } else if (deadline.expired()) {
      e.code = beast::error::timeout;
      e.reason = "operation timed out";
    } else {
      e.code = ec;
      // A Content-Length over the bound and a body that grows past it alike.
      e.too_large = ec == bhttp::error::body_limit;
      e.reason = reason_of(ec, response_started, limits.max_body);
    }
    return Err{std::move(e)};
  };
  // Passed when a step comes back with no value. failed replaces it with the cancel or timeout
  // outcome whenever one of them applies.
  const error_code kStopped = asio::error::operation_aborted;

  auto resolve = stop.run(resolver.async_resolve(target.host, target.port));
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return failed(kStopped);
  auto [rec, endpoints] = *resolved;
  if (rec) co_return failed(rec);

  auto connect = stop.run(asio::async_connect(socket, endpoints));
  auto connected = co_await std::move(connect);
  if (!connected) co_return failed(kStopped);
  if (auto [ec, endpoint] = *connected; ec) co_return failed(ec);

  // An HTTP/1.1 (11) GET with no body. Connection: close means the server may end the stream after
  // the response.
  bhttp::request<bhttp::empty_body> request{bhttp::verb::get, target.path, 11};
  request.set(bhttp::field::host, target.host_header);
  request.set(bhttp::field::accept, "*/*");
  request.set(bhttp::field::connection, "close");
  auto send = stop.run(bhttp::async_write(socket, request));
  auto sent = co_await std::move(send);
  if (!sent) co_return failed(kStopped);
  if (auto [ec, n] = *sent; ec) co_return failed(ec);

  beast::flat_buffer buffer;
  std::optional<bhttp::response_parser<bhttp::string_body>> parser;
  // Skips informational heads. Each pass starts a fresh parser on the same buffer, so bytes
  // already read past one head stay available for the next.
  for (;;) {
    parser.emplace();
    parser->header_limit(kMaxHeaderBytes);
    // The body's bound is looked at once the head is in: a too large
    // Content-Length is a body error.
    parser->body_limit(boost::none);
    auto head = stop.run(bhttp::async_read_header(socket, buffer, *parser));
    auto got_head = co_await std::move(head);
    if (!got_head) co_return failed(kStopped);
    if (auto [ec, n] = *got_head; ec) co_return failed(ec);
    // Status 100 to 199 divided by 100 gives 1; any other status ends the loop.
    if (parser->get().result_int() / 100 != 1) break;
  }
  response_started = true;

  // A declared Content-Length over max_body fails before any body byte is read. The limit set next
  // catches a chunked or length-less body that grows past it.
  if (auto length = parser->content_length(); length && *length > limits.max_body)
    co_return failed(bhttp::error::body_limit);
  parser->body_limit(limits.max_body);
  // A head that already completes the message, such as one with Content-Length 0, needs no body
  // read.
  if (!parser->is_done()) {
    auto body = stop.run(bhttp::async_read(socket, buffer, *parser));
    auto got_body = co_await std::move(body);
    if (!got_body) co_return failed(kStopped);
    if (auto [ec, n] = *got_body; ec) co_return failed(ec);
  }
  // Shutdown errors are ignored because the response is already complete.
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);

  auto message = parser->release();
  Response response;
  response.status = message.result_int();
  // Content-Type is empty when the response has no such header.
  response.content_type = std::string(message[bhttp::field::content_type]);
  response.body = std::move(message.body());
  co_return response;
}

}  // namespace cirrolux::http
