// The HTTP GET against a raw peer on loopback that answers with set bytes.
#include "cirrolux/common/http_get.hpp"
#include "cirrolux/testing/run.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace cirrolux::http {
namespace {

using namespace std::chrono_literals;

// Takes one connection, reads the request head, writes `reply`, then closes
// or, with `hold`, waits until the client goes away.
class RawPeer {
 public:
  // Binds to port 0 on loopback, reads the chosen port back and listens before the thread starts.
  // This way target() is usable and a client can connect as soon as the constructor returns.
  RawPeer(std::string reply, bool hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), hold] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // Reads until the blank line that ends the head, or until the client closes or a read fails.
      // request_ is written only by this thread and read only after the join.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        auto k = ::recv(c, buf, sizeof buf, 0);
        if (k <= 0) break;
        request_.append(buf, static_cast<std::size_t>(k));
      }
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      // With hold the connection stays open until the client closes it, so only the client's body
      // bound or deadline can end the exchange.
      if (hold)
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      ::close(c);
    });
  }
  ~RawPeer() {
    finish();
    ::close(fd_);
  }
  // The request as it came, once the peer is done.
  const std::string& finish() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  Target target() const {
    // The fields are host, port, Host header and path, in the order parse_url's test reads them.
    // The path keeps its query string.
    return {"127.0.0.1", std::to_string(port_), "127.0.0.1:" + std::to_string(port_), "/sdk?a=1"};
  }

 private:
  int fd_;
  unsigned short port_;
  std::thread thread_;
  std::string request_;
};

// A 16-byte body bound and a 5 s deadline. The test bodies are sized around the 16 bytes.
constexpr Limits kLimits{16, 5s};

using Got = Result<Response, GetError>;

// testing::run wants a result it can make empty.
Task<std::optional<Got>> get_optional(Target target, Limits limits, CancellationToken token) {
  auto fetch = get(std::move(target), limits, std::move(token));
  co_return co_await std::move(fetch);
}

Got fetch(Runtime& rt, Target target, Limits limits, CancellationToken token = {}) {
  // The optional is always filled here, since run throws on timeout and rethrows any exception
  // from the task.
  return *testing::run(rt, get_optional(std::move(target), limits, std::move(token)));
}

TEST(HttpGet, BodiesOfEveryFramingAreRead) {
  struct Case {
    const char* name;
    std::string reply;
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // The expected content_type is trimmed of its surrounding spaces, and chunk extensions such as
  // ";x=y" are ignored. With no length and no chunking the body runs to the close, and exactly 16
  // bytes still fit the bound. A 100 Continue head is skipped in favour of the final reply.
  const Case cases[] = {
      {"length", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", 404, "", "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type:  text/html; charset=latin1 \r\n\r\n"
       "5;x=y\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       200, "text/html; charset=latin1", "hello world"},
      {"to the end", "HTTP/1.1 200 OK\r\n\r\nexactly sixteen!", 200, "", "exactly sixteen!"},
      {"after an interim reply", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "",
       "ok"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.reply, false);
    auto got = fetch(rt, peer.target(), kLimits);
    ASSERT_TRUE(got) << got.error().reason;
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->content_type, c.content_type);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST(HttpGet, TheRequestNamesTheTargetAndHost) {
  Runtime rt(2);
  RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false);
  auto t = peer.target();
  ASSERT_TRUE(fetch(rt, t, kLimits));
  EXPECT_EQ(peer.finish(),
            "GET /sdk?a=1 HTTP/1.1\r\nHost: " + t.host_header + "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, FailuresSayWhereTheExchangeBrokeOff) {
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    bool response_started;
    bool too_large;
    std::string reason;
  };
  // response_started is true once a valid head has been read, so failures inside the head leave it
  // false and failures in the body set it. too_large marks only the body bound. In the held cases
  // over the bound the peer never closes, so the error must come from the bound itself and not
  // from an end of file.
  const Case cases[] = {
      {"closed without a reply", "", false, false, false, "End of file"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", false, false, false, "End of file"},
      {"head too large", "HTTP/1.1 200 OK\r\nX: " + std::string(70 * 1024, 'x') + "\r\n\r\n", false, false, false,
       "response header too large"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, false, false, "invalid HTTP response"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, false, false, "invalid Content-Length"},
      {"length over the bound", "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n", true, true, true,
       "response body larger than 16 bytes"},
      {"chunks over the bound", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n9\r\n", true,
       true, true, "response body larger than 16 bytes"},
      {"body to the end over the bound", "HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'x'), false, true, true,
       "response body larger than 16 bytes"},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true, false,
       "connection closed before message completed"},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, true, false,
       "invalid chunk size"},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(c.reply, c.hold);
    auto got = fetch(rt, peer.target(), kLimits);
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().cancelled);
    EXPECT_EQ(got.error().response_started, c.response_started);
    EXPECT_EQ(got.error().too_large, c.too_large);
    EXPECT_EQ(got.error().reason, c.reason);
  }
}

TEST(HttpGet, TheDeadlineCoversTheHeadAndTheBody) {
  Runtime rt(2);
  // The peer sends no reply in one run, and a head with 2 of 10 body bytes in the other. Because
  // the connection is held, only the 200 ms deadline can end either read.
  for (bool head_sent : {false, true}) {
    SCOPED_TRACE(head_sent);
    RawPeer peer(head_sent ? "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab" : "", true);
    auto got = fetch(rt, peer.target(), {16, 200ms});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().cancelled);
    EXPECT_EQ(got.error().response_started, head_sent);
    EXPECT_EQ(got.error().reason, "operation timed out");
    EXPECT_EQ(got.error().code.message(), "The socket was closed due to a timeout");
  }
}

TEST(HttpGet, ATokenEndsTheExchangeQuietly) {
  Runtime rt(2);
  RawPeer peer("", true);
  CancellationToken token;
  // The peer sends nothing and holds the connection under a 30 s deadline, so only the cancel at
  // 100 ms can end the fetch.
  std::thread stopper([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  auto got = fetch(rt, peer.target(), {16, 30s}, token);
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().cancelled);

  // Already cancelled: nothing is attempted.
  auto again = fetch(rt, Target{"127.0.0.1", "1", "127.0.0.1:1", "/"}, kLimits, token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().cancelled);
}

TEST(HttpGet, UrlsAreSplitOrRefused) {
  // The scheme matches regardless of case, and the host loses its brackets while host_header keeps
  // them. The fragment is dropped, and a URL with no port gets 80.
  auto t = parse_url("HTTP://[::1]:8080/sdk?x#frag");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "::1");
  EXPECT_EQ(t->port, "8080");
  EXPECT_EQ(t->host_header, "[::1]:8080");
  EXPECT_EQ(t->path, "/sdk?x");
  EXPECT_EQ(parse_url("http://localhost")->port, "80");
  EXPECT_EQ(parse_url("https://localhost/").error(), "only http:// URLs are supported");
  EXPECT_EQ(parse_url("http://[::1/").error(), "invalid URL host");
  // 99999 exceeds the largest port, 65535.
  EXPECT_EQ(parse_url("http://localhost:99999/").error(), "invalid URL host or port");
}

}  // namespace
}  // namespace cirrolux::http
