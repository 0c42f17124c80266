/*
 * Performs one HTTP/1.1 GET over a plain TCP socket as a coroutine. parse_url splits the URL into
 * host, port, request target and Host header value. http_get then resolves, connects, writes a
 * request with Connection: close, and reads the header block into one growing string bounded by
 * kMaxHeaderBytes. Interim 1xx blocks are dropped, and the final headers choose the body framing:
 * chunked decoding, a fixed Content-Length, or reading until the peer closes. Every failure
 * becomes error text naming the URL, worded as sending or reading by phase, and bodies over
 * max_body are refused.
 */
#include "http_get.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include <charconv>

namespace cirrolux::sim_connector::detail {

namespace {

using asio::ip::tcp;
// Caps the buffer while reading the header block and each chunk-size line. Past it,
// async_read_until fails with not_found, which the header phase reports as a too-large header.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// host and port feed the resolver, and target goes on the request line. host_header keeps the
// authority exactly as written, brackets and port included.
struct Url {
  std::string host;
  std::string port;
  std::string target;
  std::string host_header;
};

// ASCII-only case-insensitive equality. Strings of differing lengths fail at once, and bytes
// outside A-Z compare unchanged.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips spaces and tabs from both ends and also a trailing carriage return; used for header
// names, header values and chunk-size text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Result<Url, std::string> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !iequals(url.substr(0, scheme.size()), scheme))
    return Err{std::string("only http:// URLs are supported")};
  std::string_view rest = url.substr(scheme.size());
  auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (target.empty() || target.front() != '/') target = "/";
  Url u;
  u.host_header = std::string(authority);
  std::string_view host = authority, port = "80";
  // A bracketed host such as [::1]:81 gives host ::1 and port 81. [::1] alone keeps port 80, and
  // anything other than a colon after the bracket is refused.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Err{std::string("invalid URL host")};
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Err{std::string("invalid URL host")};
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Otherwise the last colon splits host from port, so h: leaves an empty port and fails the
    // check below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The port must be decimal digits only, at most 65535. from_chars stops at the first non-digit,
  // which the end check catches, as in 80x.
  if (host.empty() || port.empty() || ec != std::errc{} || end != port.data() + port.size() || p > 65535)
    return Err{std::string("invalid URL host or port")};
  u.host = std::string(host);
  u.port = std::string(port);
  u.target = std::string(target);
  return u;
}

}  // namespace

Task<Result<HttpResponse, std::string>> http_get(std::string url, std::size_t max_body, bool* headers_received) {
  auto sending = [&](std::string_view why) {
    return Result<HttpResponse, std::string>(Err{fmt::format("error sending request for url ({}): {}", url, why)});
  };
  auto reading = [&](std::string_view why) {
    return Result<HttpResponse, std::string>(
        Err{fmt::format("error reading response body for url ({}): {}", url, why)});
  };

  auto u = parse_url(url);
  if (!u) co_return sending(u.error());

  // The resolver and socket use the coroutine's own executor. as_tuple makes each step yield its
  // error code instead of throwing.
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto resolve = resolver.async_resolve(u->host, u->port, asio::as_tuple(asio::use_awaitable));
  auto [rec, endpoints] = co_await std::move(resolve);
  if (rec) co_return sending(rec.message());

  tcp::socket sock(ex);
  auto connect = asio::async_connect(sock, endpoints, asio::as_tuple(asio::use_awaitable));
  auto [cec, ep] = co_await std::move(connect);
  if (cec) co_return sending(cec.message());

  // Connection: close has the server end the connection after the response, which is what lets a
  // body with no length end at end of stream.
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                                    u->target, u->host_header);
  auto write = asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  auto [wec, wn] = co_await std::move(write);
  if (wec) co_return sending(wec.message());

  std::string buf;
  HttpResponse resp;
  std::size_t header_end = 0;
  for (;;) {
    // Interim 1xx responses are skipped.
    auto until = asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxHeaderBytes), "\r\n\r\n",
                                        asio::as_tuple(asio::use_awaitable));
    auto [hec, hn] = co_await std::move(until);
    if (hec) co_return sending(hec == asio::error::not_found ? std::string("response header too large")
                                                             : hec.message());
    // hn counts bytes up to and including the blank line. buf may already hold body bytes beyond
    // it, and those stay for the body phase.
    std::string_view head(buf.data(), hn);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // At least 12 bytes are required so the three status digits at offsets 9 to 11 exist; in
    // HTTP/1.1 200 OK they read 200.
    if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12)
      co_return sending("invalid HTTP response");
    unsigned status = 0;
    std::string_view code = status_line.substr(9, 3);
    auto [e, c] = std::from_chars(code.data(), code.data() + code.size(), status);
    if (c != std::errc{} || e != code.data() + code.size()) co_return sending("invalid HTTP status");
    if (status >= 100 && status < 200) {
      // Drops the interim block so the next read_until searches the following response.
      buf.erase(0, hn);
      continue;
    }
    resp.status = status;
    // The caller's flag is raised only here, once a final status line has been read.
    header_end = hn;
    *headers_received = true;
    break;
  }

  std::string_view head(buf.data(), header_end);
  bool chunked = false;
  std::optional<std::size_t> length;
  // The block ends with an empty line, so the first line break is always found. Parsing starts
  // after the status line and stops at that empty line.
  std::size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos || eol == pos) break;
    std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    auto colon = line.find(':');
    // Lines without a colon are skipped, and a repeated header overwrites the earlier value.
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-type")) {
      resp.content_type = std::string(value);
    } else if (iequals(name, "transfer-encoding")) {
      // Only whether the last coding ends in chunked matters, ignoring case, so gzip, chunked
      // counts as chunked.
      chunked = value.size() >= 7 && iequals(value.substr(value.size() - 7), "chunked");
    } else if (iequals(name, "content-length")) {
      std::size_t n = 0;
      auto [e, c] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A value with anything besides decimal digits, such as a list like 5, 5, ends the request
      // as a sending error.
      if (c != std::errc{} || e != value.data() + value.size()) co_return sending("invalid Content-Length");
      length = n;
    }
  }
  // Whatever remains in buf is the start of the body.
  buf.erase(0, header_end);

  auto too_large = [&] { return reading(fmt::format("response body larger than {} bytes", max_body)); };

  // Chunked framing takes precedence over Content-Length when both are present.
  if (chunked) {
    // buf holds undecoded bytes; resp.body the decoded ones.
    for (;;) {
      auto size_line = asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxHeaderBytes), "\r\n",
                                              asio::as_tuple(asio::use_awaitable));
      auto [sec, sn] = co_await std::move(size_line);
      if (sec) co_return reading(sec == asio::error::eof ? std::string("connection closed before message completed")
                                                         : sec.message());
      // sn includes the CRLF, so the size text is the sn-2 bytes before it. Any extension after ;
      // is dropped, and the size is hex, so 1a;x gives 26.
      std::string_view sz(buf.data(), sn - 2);
      if (auto semi = sz.find(';'); semi != std::string_view::npos) sz = sz.substr(0, semi);
      sz = trim(sz);
      std::size_t n = 0;
      auto [e, c] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
      if (sz.empty() || c != std::errc{} || e != sz.data() + sz.size()) co_return reading("invalid chunk size");
      buf.erase(0, sn);
      // A zero-size chunk ends the body, and the connection is not read any further.
      if (n == 0) break;  // trailers are not needed
      // Written as a subtraction so the sum cannot wrap; the body size never exceeds max_body at
      // this point.
      if (n > max_body - resp.body.size()) co_return too_large();
      // Reads only the missing part of the data plus its two-byte line end. For example, n of 10
      // with 4 bytes buffered reads 8 more.
      if (buf.size() < n + 2) {
        auto need = n + 2 - buf.size();
        auto rd = asio::async_read(sock, asio::dynamic_buffer(buf), asio::transfer_exactly(need),
                                   asio::as_tuple(asio::use_awaitable));
        auto [rec2, rn] = co_await std::move(rd);
        if (rec2) co_return reading(rec2 == asio::error::eof ? std::string("connection closed before message completed")
                                                             : rec2.message());
      }
      resp.body.append(buf, 0, n);
      // Removes the data and the two bytes after it, leaving buf at the next size line.
      buf.erase(0, n + 2);
    }
    co_return resp;
  }

  // Bytes that arrived with the headers become the start of the body.
  resp.body = std::move(buf);
  if (length) {
    if (*length > max_body) co_return too_large();
    // Bytes beyond Content-Length are cut off.
    if (resp.body.size() > *length) resp.body.resize(*length);
    if (resp.body.size() < *length) {
      auto need = *length - resp.body.size();
      auto rd = asio::async_read(sock, asio::dynamic_buffer(resp.body), asio::transfer_exactly(need),
                                 asio::as_tuple(asio::use_awaitable));
      auto [rec2, rn] = co_await std::move(rd);
      if (rec2) co_return reading(rec2 == asio::error::eof ? std::string("connection closed before message completed")
                                                           : rec2.message());
    }
    co_return resp;
  }
  // No length: the body ends with the connection.
  for (;;) {
    // The buffer limit of max_body+1 lets one byte too many arrive so the overflow can be seen.
    // With a max of 10, an 11th byte fails the size check.
    if (resp.body.size() > max_body) co_return too_large();
    auto rd = asio::async_read(sock, asio::dynamic_buffer(resp.body, max_body + 1), asio::transfer_at_least(1),
                               asio::as_tuple(asio::use_awaitable));
    auto [rec2, rn] = co_await std::move(rd);
    // End of stream is the only normal end of a body without a length.
    if (rec2 == asio::error::eof) break;
    if (rec2 == asio::error::not_found || resp.body.size() > max_body) co_return too_large();
    if (rec2) co_return reading(rec2.message());
  }
  co_return resp;
}

}  // namespace cirrolux::sim_connector::detail
