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

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the scheme's colon is: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
std::size_t scheme_end(std::string_view target) {
  if (target.empty() || !is_letter(target.front())) return std::string_view::npos;
  for (std::size_t i = 1; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') return i;
    if (!is_letter(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
  }
  return std::string_view::npos;
}

// A host by the URI syntax: an IPv6 literal in brackets, else a name or an
// IPv4 address.
bool is_uri_host(std::string_view host, bool bracketed) {
  constexpr std::string_view kIpv6 = "0123456789abcdefABCDEF:.";
  constexpr std::string_view kName = "-._~%!$&'()*+,;=";
  if (host.empty()) return false;
  for (char c : host) {
    if (bracketed ? kIpv6.find(c) == std::string_view::npos
                  : !is_letter(c) && !is_digit(c) && kName.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

Result<std::optional<AbsoluteTarget>, std::string> parse_absolute_target(std::string_view target) {
  const auto colon = scheme_end(target);
  if (colon == std::string_view::npos) return std::optional<AbsoluteTarget>();
  if (!text::iequals(target.substr(0, colon), "http")) return Err(std::string("not http"));
  auto rest = target.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return Err(std::string("no authority"));
  rest.remove_prefix(2);
  // A fragment is the client's own business: it has no place in a request.
  if (rest.find('#') != std::string_view::npos) return Err(std::string("fragment"));
  const auto end = std::min(rest.find_first_of("/?"), rest.size());
  const auto authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return Err(std::string("userinfo"));
  const auto hp = address::split_host_port(authority);
  if (!hp || !is_uri_host(hp->host, hp->bracketed)) return Err(std::string("no valid host"));
  if (hp->port && !std::all_of(hp->port->begin(), hp->port->end(), is_digit)) return Err(std::string("bad port"));
  const auto tail = rest.substr(end);
  const auto query = std::min(tail.find('?'), tail.size());
  return std::optional(AbsoluteTarget{authority, tail.substr(0, query), tail.substr(query)});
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
  // The authority of an absolute-form target takes the place of Host.
  const auto foreign = [](const std::string& authority) { return !is_loopback_host(authority); };
  if (req.authority ? foreign(*req.authority) : std::any_of(req.hosts.begin(), req.hosts.end(), foreign))
    return HttpResponse::text(403, "403 Forbidden");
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
