#pragma once
// The web server's view of a request and an answer, free of the HTTP
// library, and the router that matches one to the other.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cirrolux::web {

class EventStream;

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::vector<std::string> hosts;    // every Host header, usually one
  std::vector<std::string> origins;  // every Origin header
  std::optional<std::string> content_type;
  std::string body;

  std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

struct HttpResponse {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set for an event stream: the body is its chunks, for as long as it runs.
  std::shared_ptr<EventStream> stream;

  static HttpResponse empty(unsigned status) { return HttpResponse{status, {}, {}, nullptr}; }
  static HttpResponse text(unsigned status, std::string body) {
    return HttpResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body), nullptr};
  }
};

// A loopback name in a Host header: localhost, an IPv4 address in
// 127.0.0.0/8 or [::1], with or without a port.
bool is_loopback_host(std::string_view host);
// "http://" followed by such a host.
bool is_loopback_origin(std::string_view origin);

// Routes by path, then method. A path ending in "/*" takes the rest of the
// path (non-empty, percent-decoded) as its parameter.
class Router {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest& req, const std::string& param)>;

  Router& add(std::string method, std::string path, Handler handler);

  // Refuses foreign Host and Origin headers (403), then routes: 404 for an
  // unknown path, 405 for a known path with another method, 400 for a path
  // parameter that does not decode.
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

struct ServerOptions {
  // Told the bound address ("ip:port") once the listener runs.
  std::function<void(const std::string&)> on_listening;
  // Largest request body read; a larger one is answered 413.
  std::size_t body_limit = 1024 * 1024;
};

// Serves `router` on `addr` ("ip:port") until `token` is cancelled: then it
// accepts no more connections, closes idle ones, lets open requests and
// event streams finish, and returns. The error texts are "could not bind
// listener", "could not get local addr" and "serving failed", each with its
// cause after a colon.
Task<Status<std::string>> serve_http(std::shared_ptr<const Router> router, CancellationToken token, std::string addr,
                                     ServerOptions options = {});

}  // namespace cirrolux::web
