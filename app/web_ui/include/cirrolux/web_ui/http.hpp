#pragma once
// The web server's view of a request and an answer, free of the HTTP
// library, and the router that matches one to the other.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cirrolux::web_ui {

class EventStream;

struct HttpRequest {
  std::string method;                    // "GET", "POST", ...
  std::string target;                    // path and query, also of an absolute-form target
  std::optional<std::string> authority;  // the authority of an absolute-form target
  std::vector<std::string> hosts;        // every Host header, usually one
  std::vector<std::string> origins;      // every Origin header
  std::vector<std::string> fetch_sites;  // every Sec-Fetch-Site header
  std::optional<std::string> content_type;
  std::string body;

  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

struct HttpResponse {
  static constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set for an event stream: the body is its chunks, for as long as it runs.
  std::shared_ptr<EventStream> stream;
  // Sent as the first header when set; always one of a few fixed texts, so a
  // view: an answer then needs no allocation for it.
  std::string_view content_type;
  // Bytes that live as long as the program (embedded files, pages that never
  // change), sent in place of `body` without a copy.
  std::string_view fixed_body;

  std::string_view payload() const { return fixed_body.empty() ? std::string_view(body) : fixed_body; }

  static HttpResponse empty(unsigned status) { return HttpResponse{status, {}, {}, nullptr, {}, {}}; }
  static HttpResponse text(unsigned status, std::string body) {
    return HttpResponse{status, {}, std::move(body), nullptr, kTextPlain, {}};
  }
};

// A loopback name in a Host header or an authority: localhost, an IPv4
// address in 127.0.0.0/8 or [::1], with or without a port.
bool is_loopback_host(std::string_view host);
// "http://" followed by such a host.
bool is_loopback_origin(std::string_view origin);

// An absolute-form request target ("http://authority/path?query", the scheme
// in any letter case) taken apart.
struct AbsoluteTarget {
  std::string_view authority;
  std::string_view path;   // empty when the target has none: "/"
  std::string_view query;  // with its '?', or empty
};
// Nothing for a target that names no scheme, such as the origin form
// ("/path?query"); an error for one that is not a well-formed http URI with
// a host and no userinfo.
Result<std::optional<AbsoluteTarget>, std::string> parse_absolute_target(std::string_view target);

// Routes by path, then method. A path ending in "/*" takes the rest of the
// path (non-empty, percent-decoded) as its parameter.
class Router {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest& req, const std::string& param)>;

  Router& add(std::string method, std::string path, Handler handler);

  // Refuses a foreign authority (an absolute-form target's, else each Host
  // header's), and POSTs with a foreign Origin or a cross-site
  // Sec-Fetch-Site (403), then routes: 404 for an unknown path, 405 for a
  // known path with another method, 400 for a path parameter that does not
  // decode.
  HttpResponse handle(const HttpRequest& req) const;

 private:
  struct Route {
    std::string method;
    std::string path;  // without the "/*"
    bool wildcard;
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Every time limit of the server, in one place; tests shorten them.
struct ServerTimeouts {
  using duration = std::chrono::steady_clock::duration;
  // A request, head and body, must arrive within this time of its first
  // byte: a client that sends it line by line cannot hold a connection.
  duration request = std::chrono::seconds(10);
  // A connection with no request under way, or whose client does not take
  // the answer, is closed after this; so is an event stream whose client
  // takes none of what is written to it for this long. A stream that is read
  // has no limit: its keep-alive comment shows the client is still there.
  duration idle = std::chrono::seconds(60);
  // After an answer that ends the connection, what the client still sends is
  // read for this long, so that closing does not reset the connection first.
  duration linger = std::chrono::seconds(1);
  // A failed accept (out of descriptors and the like) is tried again after
  // this pause; its warning is repeated at most once per `accept_warning`.
  duration accept_pause = std::chrono::milliseconds(100);
  duration accept_warning = std::chrono::seconds(10);
};

struct ServerOptions {
  // Told the bound address ("ip:port") once the listener runs.
  std::function<void(const std::string&)> on_listening;
  // Largest request body read; a larger one is answered 413.
  std::size_t body_limit = 1024 * 1024;
  // Largest request head (request line and header fields); a larger one is
  // answered 431. Browsers send every cookie of the host, also those of other
  // local web apps, so this is well above a typical head.
  std::size_t header_limit = 64 * 1024;
  ServerTimeouts timeouts;
};

// Serves `router` on `addr` ("ip:port") until `token` is cancelled: then it
// accepts no more connections, closes idle ones, lets open requests and
// event streams finish, and returns. The error texts are "could not bind
// listener", "could not get local addr" and "serving failed", each with its
// cause after a colon.
Task<Status<std::string>> serve_http(std::shared_ptr<const Router> router, CancellationToken token, std::string addr,
                                     ServerOptions options = {});

}  // namespace cirrolux::web_ui
