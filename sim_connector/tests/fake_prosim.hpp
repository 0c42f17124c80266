/*
 * Serves a fake ProSim from two loopback acceptors whose coroutines run on the object's runtime:
 * each HTTP request is answered according to the page mode set at that moment, and each line
 * connection is kept in conns_ with a reader that records the bytes it receives and when they
 * arrived. The test thread sets the page and mode and reads the records under mutexes, while send
 * and close are posted onto each connection's strand.
 */
#pragma once
// A fake ProSim on loopback: the web page on one port, the item line port on
// another, both on port 0. Runs on a runtime of its own; the test drives it
// from its own thread.
#include "cirrolux/common/completion.hpp"
#include "cirrolux/common/runtime.hpp"
#include "prosim_pages.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cirrolux::sim_connector::test {

using Clock = std::chrono::steady_clock;

class FakeProsim {
 public:
  enum class PageMode { Serve, Hang, Trickle };

  // Shared by its reader coroutine and the test thread; m guards received and arrivals.
  // closed_by_peer is set on any read error, including one caused by close().
  struct Conn {
    explicit Conn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    std::mutex m;
    std::string received;
    // When the received bytes reached each total.
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;
    Clock::time_point accepted = Clock::now();
    std::atomic<bool> closed_by_peer{false};
  };

  // The acceptors bind at construction, so both ports can be read before any coroutine has run.
  FakeProsim()
      : rt_(1),
        http_(asio::make_strand(rt_.executor()), {asio::ip::address_v4::loopback(), 0}),
        lines_(asio::make_strand(rt_.executor()), {asio::ip::address_v4::loopback(), 0}) {
    spawn(rt_.executor(), "fake_prosim_http", serve_http(this));
    spawn(rt_.executor(), "fake_prosim_lines", accept_lines(this));
  }
  // Runs in the destructor body, before the members are destroyed; rt_ is declared first and so is
  // destroyed last.
  ~FakeProsim() { rt_.shutdown(); }

  std::uint16_t http_port() const { return http_.local_endpoint().port(); }
  std::uint16_t line_port() const { return lines_.local_endpoint().port(); }
  // answer_page ignores the request path, so any path gets the same page.
  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(http_port()) + "/sdk"; }

  // Each request copies these under m_, so a change applies to requests whose headers are read
  // after the call.
  void set_page(std::string html, std::string status = "200 OK",
                std::string content_type = "text/html; charset=utf-8") {
    std::lock_guard g(m_);
    page_ = std::move(html);
    status_ = std::move(status);
    content_type_ = std::move(content_type);
  }
  void set_page_mode(PageMode m) {
    std::lock_guard g(m_);
    mode_ = m;
  }
  std::vector<Clock::time_point> page_requests() const {
    std::lock_guard g(m_);
    return page_requests_;
  }

  std::size_t connections() const {
    std::lock_guard g(m_);
    return conns_.size();
  }
  // Null until connection i has been accepted.
  std::shared_ptr<Conn> conn(std::size_t i) const {
    std::lock_guard g(m_);
    return i < conns_.size() ? conns_[i] : nullptr;
  }
  std::string received(std::size_t i) const {
    auto c = conn(i);
    if (!c) return {};
    std::lock_guard g(c->m);
    return c->received;
  }
  // When connection `i` had received `total` bytes, if it has.
  std::optional<Clock::time_point> arrival(std::size_t i, std::size_t total) const {
    auto c = conn(i);
    if (!c) return std::nullopt;
    std::lock_guard g(c->m);
    // Totals rise with each read, so the first entry at or past total is that read's time; e.g.
    // reads of 3 and 5 bytes give (3, t1) and (8, t2), and arrival(i, 5) returns t2.
    for (auto& [n, t] : c->arrivals)
      if (n >= total) return t;
    return std::nullopt;
  }

  // Sends on connection `i`, in call order.
  void send(std::size_t i, std::string bytes) {
    auto c = conn(i);
    // Posting onto the connection's strand keeps sends in call order; the write is blocking and
    // its error is ignored.
    asio::post(c->sock.get_executor(), [c, b = std::move(bytes)] {
      boost::system::error_code ec;
      asio::write(c->sock, asio::buffer(b), ec);
    });
  }
  void close(std::size_t i) {
    auto c = conn(i);
    // The reader then sees an error and sets closed_by_peer.
    asio::post(c->sock.get_executor(), [c] {
      boost::system::error_code ec;
      c->sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      c->sock.close(ec);
    });
  }

 private:
  static Task<void> serve_http(FakeProsim* self) {
    for (;;) {
      auto accept = self->http_.async_accept(kNoThrow);
      auto [ec, sock] = co_await std::move(accept);
      // An accept error, such as the one at shutdown, ends the loop.
      if (ec) co_return;
      spawn(self->rt_.executor(), "fake_prosim_page", answer_page(self, std::move(sock)));
    }
  }

  static Task<void> answer_page(FakeProsim* self, asio::ip::tcp::socket sock) {
    std::string req;
    // Only the headers are read, and a request is counted only once they are complete.
    auto rd = asio::async_read_until(sock, asio::dynamic_buffer(req), "\r\n\r\n", kNoThrow);
    auto [ec, n] = co_await std::move(rd);
    if (ec) co_return;
    std::string page, status, type;
    PageMode mode;
    {
      std::lock_guard g(self->m_);
      self->page_requests_.push_back(Clock::now());
      page = self->page_;
      status = self->status_;
      type = self->content_type_;
      mode = self->mode_;
    }
    if (mode == PageMode::Hang) {
      // Keeps the connection open without a word until the client leaves.
      char b[64];
      // Returns as soon as the client sends anything or closes.
      auto wait = sock.async_read_some(asio::buffer(b), kNoThrow);
      co_await std::move(wait);
      co_return;
    }
    // Sends no Content-Length and ignores page, status and type, then writes another paragraph
    // every 10 ms until a write fails.
    if (mode == PageMode::Trickle) {
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>";
      auto w = asio::async_write(sock, asio::buffer(head), kNoThrow);
      co_await std::move(w);
      for (;;) {
        std::string more = "<p>more</p>";
        auto wm = asio::async_write(sock, asio::buffer(more), kNoThrow);
        auto [wec, wn] = co_await std::move(wm);
        if (wec) co_return;
        asio::steady_timer t(sock.get_executor(), std::chrono::milliseconds(10));
        auto tw = t.async_wait(kNoThrow);
        co_await std::move(tw);
      }
    }
    // status_ goes verbatim into the status line; the socket closes when the coroutine ends.
    std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    auto w = asio::async_write(sock, asio::buffer(resp), kNoThrow);
    co_await std::move(w);
  }

  static Task<void> accept_lines(FakeProsim* self) {
    for (;;) {
      // Each connection gets its own strand, which send and close reach through
      // sock.get_executor().
      auto accept = self->lines_.async_accept(asio::make_strand(self->rt_.executor()), kNoThrow);
      auto [ec, sock] = co_await std::move(accept);
      if (ec) co_return;
      auto c = std::make_shared<Conn>(std::move(sock));
      {
        std::lock_guard g(self->m_);
        self->conns_.push_back(c);
      }
      // The reader holds its own shared_ptr, so the Conn lives as long as reading goes on.
      asio::co_spawn(c->sock.get_executor(), read_conn(c), asio::detached);
    }
  }

  static Task<void> read_conn(std::shared_ptr<Conn> c) {
    char buf[4096];
    for (;;) {
      auto rd = c->sock.async_read_some(asio::buffer(buf), kNoThrow);
      auto [ec, n] = co_await std::move(rd);
      // Taken after the read completes and released at the end of the iteration, so it is never
      // held across a co_await.
      std::lock_guard g(c->m);
      if (ec) {
        c->closed_by_peer = true;
        co_return;
      }
      c->received.append(buf, n);
      c->arrivals.emplace_back(c->received.size(), Clock::now());
    }
  }

  Runtime rt_;
  asio::ip::tcp::acceptor http_;
  asio::ip::tcp::acceptor lines_;
  mutable std::mutex m_;
  std::string page_ = "<html></html>";
  std::string status_ = "200 OK";
  std::string content_type_ = "text/html";
  PageMode mode_ = PageMode::Serve;
  std::vector<Clock::time_point> page_requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace cirrolux::sim_connector::test
