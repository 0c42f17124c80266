/*
 * Checks the loopback guard, the absolute-form target parser and the Router against tables of
 * inputs and their expected results. The Router cases show the order that `handle` keeps: Host,
 * authority, Origin and fetch-site checks come before any route lookup. Then the path is matched,
 * then the method. The fixture records every handler call, so a refused request can be shown to
 * have reached no handler.
 */
#include "cirrolux/web_ui/http.hpp"

#include <gtest/gtest.h>

using namespace cirrolux::web_ui;

namespace {

// Accepted are 127.x.y.z in four decimal parts, `localhost` in any case, or `[::1]`, each with an
// optional colon and port. An empty port after the colon passes, as `localhost:` shows. Shorthand
// or hex forms such as `127.1` and `0x7f.0.0.1` fail, and so do subdomains, a trailing dot, a
// second colon and IPv4-mapped addresses.
TEST(Guard, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.0.0.1:8000", "127.1.2.3:1", "localhost", "LocalHost:8000", "[::1]",
                        "[::1]:8000", "127.255.255.255:65535", "localhost:"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  for (const char* h : {"", "example.com", "evil.localhost", "localhost.", "localhost.evil.com", "128.0.0.1",
                        "10.0.0.1:8000", "0.0.0.0", "127.0.0.1.nip.io", "127.1", "0x7f.0.0.1", "[::2]", "[::1",
                        "[::1]x", "::1", "127.0.0.1:80x", "127.0.0.1:99999", "localhost:8000:1", "[::ffff:10.0.0.1]"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
  // Brackets hold [::1] only; a port has at most five digits.
  for (const char* h : {"[127.0.0.1]", "[localhost]:8000", "localhost:000080", "localhost:-1", "[::1]:+80"})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

// An Origin passes only with the http scheme, in any case, a loopback host and nothing after it. A
// trailing slash, userinfo, `https`, `null` or a missing scheme each fail.
TEST(Guard, LoopbackOrigins) {
  for (const char* o : {"http://127.0.0.1:8000", "http://localhost:8000", "http://[::1]:8000", "HTTP://localhost"})
    EXPECT_TRUE(is_loopback_origin(o)) << o;
  for (const char* o : {"null", "https://127.0.0.1:8000", "http://evil.com", "http://127.0.0.1:8000/", "http://",
                        "file://", "http://localhost@evil.com", "127.0.0.1:8000"})
    EXPECT_FALSE(is_loopback_origin(o)) << o;
}

// The result has two layers. A failed `ok()` refuses the target. An empty optional means the
// target has no scheme and is routed unchanged. Otherwise the authority, path and query are split
// apart.
TEST(Target, AbsoluteFormIsTakenApart) {
  struct Case {
    const char* target;
    bool ok;
    std::optional<AbsoluteTarget> parts;
  };
  const Case cases[] = {
      // No scheme: left as it is.
      {"/", true, std::nullopt},
      {"/settings?x=1", true, std::nullopt},
      {"//127.0.0.1/", true, std::nullopt},
      {"*", true, std::nullopt},
      {"127.0.0.1:8000", true, std::nullopt},
      {"http://127.0.0.1:8000/settings?x=1", true, AbsoluteTarget{"127.0.0.1:8000", "/settings", "?x=1"}},
      {"HTTP://localhost", true, AbsoluteTarget{"localhost", "", ""}},
      {"Http://[::1]:8000?", true, AbsoluteTarget{"[::1]:8000", "", "?"}},
      {"http://localhost:/a%20b", true, AbsoluteTarget{"localhost:", "/a%20b", ""}},
      {"http://evil.example/", true, AbsoluteTarget{"evil.example", "/", ""}},
      {"http://127.0.0.1.nip.io/", true, AbsoluteTarget{"127.0.0.1.nip.io", "/", ""}},
      {"http://localhost?x=/y?z", true, AbsoluteTarget{"localhost", "", "?x=/y?z"}},
      {"https://127.0.0.1/", false, std::nullopt},
      {"ws://127.0.0.1/", false, std::nullopt},
      {"localhost:8000", false, std::nullopt},
      {"http:/settings", false, std::nullopt},
      {"http:settings", false, std::nullopt},
      {"http:///settings", false, std::nullopt},
      {"http://:8000/", false, std::nullopt},
      {"http://user@127.0.0.1/", false, std::nullopt},
      {"http://@127.0.0.1/", false, std::nullopt},
      {"http://[::1/", false, std::nullopt},
      {"http://[::1]x/", false, std::nullopt},
      {"http://[v1.x]/", false, std::nullopt},
      {"http://a:b:80/", false, std::nullopt},
      {"http://127.0.0.1:80x/", false, std::nullopt},
      {"http://127.0.0.1/#top", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_absolute_target(c.target);
    ASSERT_EQ(r.ok(), c.ok) << c.target;
    // A refused target has no parts to compare.
    if (!r.ok()) continue;
    ASSERT_EQ(r->has_value(), c.parts.has_value()) << c.target;
    if (!c.parts) continue;
    EXPECT_EQ((*r)->authority, c.parts->authority) << c.target;
    EXPECT_EQ((*r)->path, c.parts->path) << c.target;
    EXPECT_EQ((*r)->query, c.parts->query) << c.target;
  }
}

// The Host is preset to a loopback value, so each test changes only the guard field it exercises.
HttpRequest request(std::string method, std::string target) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.hosts = {"127.0.0.1:8000"};
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router.add("GET", "/", [this](const HttpRequest&, const std::string&) { return hit("root"); });
    router.add("GET", "/settings", [this](const HttpRequest&, const std::string&) { return hit("get settings"); });
    router.add("POST", "/settings", [this](const HttpRequest&, const std::string&) { return hit("post settings"); });
    // The handler gets the percent-decoded rest after `/files/`, so `/files/a%20b/c` yields `a
    // b/c`.
    router.add("GET", "/files/*", [this](const HttpRequest&, const std::string& p) { return hit("file " + p); });
  }
  HttpResponse hit(std::string what) {
    calls.push_back(what);
    return HttpResponse::text(200, what);
  }
  Router router;
  std::vector<std::string> calls;
};

TEST_F(RouterTest, MatchesPathThenMethod) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  // Paths match as raw text: no decoding and no trailing-slash leniency. An empty wildcard rest
  // gives 404, and the query is ignored. HEAD runs the GET handler. A known path with an
  // unregistered method gives 405. A bad escape, or a decoded rest that is not UTF-8, gives 400
  // with the message shown.
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/?x=1", 200, "root"},
      {"HEAD", "/settings", 200, "get settings"},
      {"POST", "/settings", 200, "post settings"},
      {"GET", "/files/a%20b/c", 200, "file a b/c"},
      {"GET", "/settings/", 404, ""},
      {"GET", "/unknown", 404, ""},
      {"GET", "/files/", 404, ""},
      {"GET", "/%73ettings", 404, ""},
      {"PUT", "/settings", 405, ""},
      {"POST", "/", 405, ""},
      {"POST", "/files/x", 405, ""},
      {"GET", "/files/%zz", 400, "Invalid URL: Cannot parse the path parameter as UTF-8"},
      {"GET", "/files/%FF", 400, "Invalid URL: Cannot parse the path parameter as UTF-8"},
  };
  for (const auto& c : cases) {
    auto res = router.handle(request(c.method, c.target));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // The 405 carries one `allow` header, which lists the path's methods with HEAD added for GET.
  auto res = router.handle(request("DELETE", "/settings"));
  ASSERT_EQ(res.headers.size(), 1u);
  EXPECT_EQ(res.headers[0], (std::pair<std::string, std::string>{"allow", "GET,HEAD,POST"}));
}

TEST_F(RouterTest, RefusesForeignHostsAndOriginsBeforeRouting) {
  auto req = request("POST", "/settings");
  req.hosts = {"evil.example:8000"};
  EXPECT_EQ(router.handle(req).status, 403u);
  // One foreign value among several Host values is enough to refuse.
  req.hosts = {"127.0.0.1:8000", "evil.example"};
  EXPECT_EQ(router.handle(req).status, 403u);
  req.hosts = {};  // an HTTP/1.0 request may have none
  // With no Host present, a POST is judged by its Origin, and the literal `null` is refused.
  req.origins = {"http://evil.example"};
  EXPECT_EQ(router.handle(req).status, 403u);
  req.origins = {"null"};
  EXPECT_EQ(router.handle(req).status, 403u);
  // Unknown paths are refused the same way: nothing is revealed.
  auto unknown = request("GET", "/nothing");
  unknown.hosts = {"attacker.test"};
  EXPECT_EQ(router.handle(unknown).status, 403u);
  // No handler ran, so the refusals happened before routing.
  EXPECT_TRUE(calls.empty());

  req.origins = {"http://localhost:8000"};
  EXPECT_EQ(router.handle(req).status, 200u);
  // A GET's Origin is not the concern: it changes nothing.
  auto get = request("GET", "/");
  get.origins = {"http://evil.example"};
  EXPECT_EQ(router.handle(get).status, 200u);
  // Only the loopback-Origin POST and the GET reached handlers.
  EXPECT_EQ(calls.size(), 2u);
}

// A set authority is checked in place of every Host value. A foreign Host is then ignored and a
// missing one is fine, but a foreign authority is refused even with a loopback Host.
TEST_F(RouterTest, AnAbsoluteFormAuthorityTakesThePlaceOfHost) {
  auto req = request("POST", "/settings");
  req.authority = "localhost:8000";
  req.hosts = {"evil.example"};
  EXPECT_EQ(router.handle(req).status, 200u);
  req.hosts = {};
  EXPECT_EQ(router.handle(req).status, 200u);
  req.authority = "evil.example:8000";
  req.hosts = {"127.0.0.1:8000"};
  EXPECT_EQ(router.handle(req).status, 403u);
  // Only the two requests with a loopback authority ran.
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace

namespace {

// A POST is refused when any of its fetch_sites values is `cross-site`, even beside `same-origin`.
// The values `same-origin`, `same-site` and `none` each pass.
TEST_F(RouterTest, RefusesCrossSitePosts) {
  auto post = request("POST", "/settings");
  post.fetch_sites = {"cross-site"};
  EXPECT_EQ(router.handle(post).status, 403u);
  post.fetch_sites = {"same-origin", "cross-site"};
  EXPECT_EQ(router.handle(post).status, 403u);
  EXPECT_TRUE(calls.empty());
  for (const char* site : {"same-origin", "same-site", "none"}) {
    post.fetch_sites = {site};
    EXPECT_EQ(router.handle(post).status, 200u) << site;
  }
  // A link from another site to a page changes nothing.
  auto get = request("GET", "/");
  get.fetch_sites = {"cross-site"};
  EXPECT_EQ(router.handle(get).status, 200u);
}

}  // namespace
