#include "cirrolux/web_ui/http.hpp"

#include "cirrolux/web_ui/form.hpp"

#include "cirrolux/common/address.hpp"
#include "cirrolux/common/text.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace cirrolux::web_ui {

bool is_loopback_host(std::string_view host) {
  auto hp = address::split_host_port(host);
  // An empty port is allowed by the URL syntax and means the default.
  if (!hp || (hp->port && !hp->port->empty() && !address::parse_port(*hp->port, 5))) return false;
  if (hp->bracketed) return hp->host == "::1";
  if (text::iequals(hp->host, "localhost")) return true;
  in_addr a{};
  // inet_pton takes only the four-part dotted decimal form.
  if (inet_pton(AF_INET, std::string(hp->host).c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool is_loopback_origin(std::string_view origin) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !text::iequals(origin.substr(0, scheme.size()), scheme)) return false;
  return is_loopback_host(origin.substr(scheme.size()));
}

Router& Router::add(std::string method, std::string path, Handler handler) {
  bool wildcard = path.size() >= 2 && path.compare(path.size() - 2, 2, "/*") == 0;
  if (wildcard) path.resize(path.size() - 1);  // keep the slash
  routes_.push_back(Route{std::move(method), std::move(path), wildcard, std::move(handler)});
  return *this;
}

HttpResponse Router::handle(const HttpRequest& req) const {
  // Any page on the web can make the browser send requests here; only the
  // dashboard's own (loopback host, loopback origin) get through.
  for (const auto& h : req.hosts)
    if (!is_loopback_host(h)) return HttpResponse::text(403, "403 Forbidden");
  if (req.method == "POST") {
    for (const auto& o : req.origins)
      if (!is_loopback_origin(o)) return HttpResponse::text(403, "403 Forbidden");
    // Browsers that send no Origin still say where the request comes from.
    for (const auto& s : req.fetch_sites)
      if (text::iequals(s, "cross-site")) return HttpResponse::text(403, "403 Forbidden");
  }

  static const std::string kNoParam;
  const std::string_view path = req.path();
  bool path_known = false;
  std::string allow;
  for (const auto& r : routes_) {
    if (r.wildcard) {
      if (path.size() <= r.path.size() || path.compare(0, r.path.size(), r.path) != 0) continue;
    } else if (path != r.path) {
      continue;
    }
    path_known = true;
    // GET routes answer HEAD too; the server leaves the body out.
    bool method_ok = r.method == req.method || (r.method == "GET" && req.method == "HEAD");
    if (!method_ok) {
      if (!allow.empty()) allow += ',';
      allow += r.method;
      if (r.method == "GET") allow += ",HEAD";
      continue;
    }
    if (r.wildcard) {
      auto decoded = percent_decode(path.substr(r.path.size()));
      if (!decoded) return HttpResponse::text(400, "Invalid URL: Cannot parse the path parameter as UTF-8");
      return r.handler(req, *decoded);
    }
    return r.handler(req, kNoParam);
  }
  if (!path_known) return HttpResponse::empty(404);
  auto res = HttpResponse::empty(405);
  res.headers.emplace_back("allow", allow);
  return res;
}

}  // namespace cirrolux::web_ui
