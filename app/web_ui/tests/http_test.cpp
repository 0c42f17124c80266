// The dashboard over real HTTP on loopback, with a Beast client.
#include "cirrolux/app/test/fake_connectors.hpp"
#include "cirrolux/assets/assets.hpp"
#include "cirrolux/common/log_dispatch.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/testing/temp_dir.hpp"
#include "cirrolux/web_ui/fragments.hpp"
#include "cirrolux/web_ui/pages.hpp"
#include "cirrolux/web_ui/web_ui.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <regex>
#include <set>

using namespace cirrolux;
using namespace cirrolux::web_ui;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using app::FlightSim;
using app::Settings;
using app::StartupSim;

namespace {

// The parts of a response that the tests compare. has_content_type is needed because reading a
// missing header also gives an empty content_type, so an absent Content-Type and an empty one
// would otherwise look the same.
struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string location;
  std::string body;
  bool has_content_type = false;
};

// Blocking reads that give up: a test that waits for something that never
// comes fails instead of hanging.
void wait_readable(tcp::socket& s, std::chrono::milliseconds t = 5000ms) {
  // POLLIN is also reported when the peer has closed, so a closed connection counts as readable
  // and the next read sees end-of-stream instead of blocking.
  pollfd p{s.native_handle(), POLLIN, 0};
  // A return of 0 (timeout) and -1 (poll error) both become the exception. Only exactly one ready
  // descriptor lets the caller go on to read.
  if (::poll(&p, 1, static_cast<int>(t.count())) != 1) throw std::runtime_error("nothing to read in time");
}

// A viewer of /events that reads the stream event by event.
class SseClient {
 public:
  // The connection always goes to 127.0.0.1. The host argument only fills the Host header, so a
  // test can present another name to the server.
  SseClient(unsigned short port, const std::string& host = "127.0.0.1") : sock_(ioc_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, "/events", 11};
    req.set(http::field::host, host + ":" + std::to_string(port));
    http::write(sock_, req);
    // The event stream never ends, so the parser's default body cap would otherwise stop a
    // long-running stream with an error partway through.
    parser_.body_limit(boost::none);
    // Reads stop once the head is parsed. Any body bytes that came in the same reads stay in the
    // parser's body, and next_block picks them up from offset 0.
    while (!parser_.is_header_done()) {
      wait_readable(sock_);
      http::read_some(sock_, buf_, parser_);
    }
  }
  // A reference to the live response: its body keeps growing as next_block reads more of the
  // stream.
  const http::response<http::string_body>& head() { return parser_.get(); }

  // The next block up to an empty line: an event or the keep-alive comment.
  std::string next_block() {
    // Blocks are cut from the accumulated body starting at pos_. Example: with body "event:
    // a\ndata: x\n\n:\n\n" and pos_ 0, "\n\n" is found at 16, so the block is the first 18 bytes
    // and pos_ becomes 18. The next call finds 19 and returns ":\n\n".
    for (;;) {
      auto& body = parser_.get().body();
      // The body is never trimmed, so it holds the whole stream so far and the search always
      // starts from pos_, not from 0.
      auto end = body.find("\n\n", pos_);
      if (end != std::string::npos) {
        auto block = body.substr(pos_, end + 2 - pos_);
        pos_ = end + 2;
        return block;
      }
      boost::system::error_code ec;
      // poll is used only when nothing is buffered, because bytes already in buf_ may be enough
      // for the parser to add body without new socket data.
      if (buf_.size() == 0) wait_readable(sock_);
      http::read_some(sock_, buf_, parser_, ec);
      // A failed read or a malformed chunk ends the test with an exception instead of looping
      // forever on the same error.
      if (ec) throw std::runtime_error("stream read failed: " + ec.message());
    }
  }
  // One parsed block of the stream. name stays empty when the block has no "event: " line.
  struct Event {
    std::string name;
    std::string data;  // data lines joined with '\n'
    // The block as received, with its field prefixes and the closing empty line, so tests can
    // check the wire layout itself.
    std::string raw;
  };
  // The next event, skipping keep-alives.
  Event next_event() {
    for (;;) {
      auto block = next_block();
      // Only this exact three-byte comment is skipped. Any other comment form comes back as an
      // event with an empty name and empty data.
      if (block == ":\n\n") continue;
      Event ev{{}, {}, block};
      std::istringstream lines(block);
      bool first_data = true;
      // Only lines starting with "event: " (7 bytes) or "data: " (6 bytes, one space) are used;
      // all other lines are ignored, including the empty line. Example: "data: a" then "data: b"
      // gives data "a\nb".
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("event: ", 0) == 0) ev.name = line.substr(7);
        if (line.rfind("data: ", 0) == 0) {
          // The joining newline goes between data lines only, never before the first or after the
          // last.
          if (!first_data) ev.data += '\n';
          ev.data += line.substr(6);
          first_data = false;
        }
      }
      return ev;
    }
  }
  // Reads events until one named `name` whose data contains `needle`.
  Event wait_for(const std::string& name, const std::string& needle, int limit = 100000) {
    // An empty needle matches any data, because find("") returns 0, so wait_for(name, "") waits
    // for the next event of that name.
    for (int i = 0; i < limit; ++i) {
      auto ev = next_event();
      // Events that do not match are dropped, so a caller cannot see them later.
      if (ev.name == name && ev.data.find(needle) != std::string::npos) return ev;
    }
    throw std::runtime_error("no such event: " + name);
  }
  tcp::socket& socket() { return sock_; }

 private:
  // Declared before sock_ because members are built in declaration order and sock_ is constructed
  // on ioc_.
  asio::io_context ioc_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  http::response_parser<http::string_body> parser_;
  // Offset in the parser's body of the first byte that next_block has not yet returned.
  std::size_t pos_ = 0;
};

// The fixture routes all logging into tracer_ so tests can look up what the server logged. It
// builds an app wired to loopback sockets and a fake simulator factory. A test runs the dashboard
// with start_server and talks to it over real connections.
class Dashboard : public ::testing::Test {
 protected:
  Dashboard() {
    // Only entries at info level and above reach tracer_. The dispatcher it replaces is kept in
    // previous_ and put back in the destructor.
    previous_ = log::set_global(std::make_shared<log::Dispatcher>(
        log::Filter::parse("info"), std::vector<std::shared_ptr<log::Layer>>{tracer_.layer()}));
  }
  // Runs during member initialisation of state_, so every member it touches must be declared above
  // state_.
  app::App make_app() {
    // Binding to port 0 lets the system pick a free UDP port, which the discovery options below
    // then use as their target.
    udp_sink_.open(asio::ip::udp::v4());
    udp_sink_.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The hub reads settings.json from a folder of the test's own.
    setenv("XDG_CONFIG_HOME", config_dir_.path().c_str(), 1);
    app::AppOptions opts;
    // Frames go to a socket of the test, on loopback.
    opts.discovery.udp_addr = asio::ip::make_address("127.0.0.1");
    opts.discovery.broadcast_addr = asio::ip::make_address("127.0.0.1");
    // Discovery frames go to the sink's own port, so they stay inside the test. The 50 ms ping
    // interval is for the discovery task.
    opts.discovery.port = udp_sink_.local_endpoint().port();
    opts.discovery.ping_interval = 50ms;
    opts.listener.addr = asio::ip::make_address("127.0.0.1");
    opts.listener.tcp_port = 0;
    // The fake factory records simulator create, start and stop calls in journal_, which tests
    // read and clear with take().
    opts.simulators = std::make_unique<app::test::FakeFactory>(journal_);
    // Handing over a child of token_ means the cancel in the destructor also reaches the app.
    return app::App::create(rt_.executor(), token_.child(), nullptr, std::move(opts));
  }
  // The device tasks get up to 200 × 10 ms = 2 s to report Stopped or Error. After that the token
  // is cancelled, the server gets up to 5 s to finish, the runtime stops, and the earlier log
  // dispatcher is restored, in that order.
  ~Dashboard() override {
    // Let the stop tasks of the device link end before the runtime goes, so
    // nothing is left half-done.
    auto d = state_.app.discovery->subscribe_status();
    auto l = state_.app.device_listener->subscribe_status();
    // Error counts as settled too, so a task that failed does not hold the wait to its full 2 s.
    auto settled = [](WatchReceiver<device::TaskStatus>& r) {
      auto k = r.borrow().kind;
      return k == device::TaskStatus::Kind::Stopped || k == device::TaskStatus::Kind::Error;
    };
    // The loop stops early as soon as both tasks have settled.
    for (int i = 0; i < 200 && !(settled(d) && settled(l)); ++i) std::this_thread::sleep_for(10ms);
    // Cancelling comes before rt_.shutdown() so that tasks can see the cancellation and end while
    // the runtime still runs them.
    token_.cancel();
    // server_ is invalid when the test never called start_server, and waiting on an invalid future
    // is not allowed.
    if (server_.valid()) server_.wait_for(5s);
    rt_.shutdown();
    log::set_global(previous_);
  }

  void start_server(ServerOptions opts = {}) {
    std::promise<std::string> bound;
    auto bound_f = bound.get_future();
    // The promise is set once, when the listener is bound. start_server blocks on its future below
    // before returning.
    opts.on_listening = [&bound](const std::string& a) { bound.set_value(a); };
    std::promise<Status<std::string>> done;
    server_ = done.get_future();
    // The shared_ptr lets the coroutine own the promise. The promise fills server_ when
    // serve_dashboard returns, which the shutdown tests wait on.
    spawn(rt_.executor(), "web_server",
          run_server(state_, token_.child(), std::move(opts),
                     std::make_shared<std::promise<Status<std::string>>>(std::move(done))));
    // ASSERT returns from start_server on a timeout. The test then stops at once instead of using
    // port_ 0.
    ASSERT_EQ(bound_f.wait_for(5s), std::future_status::ready);
    auto addr = bound_f.get();
    // The expected address pins the server to loopback with the port that was reported.
    port_ = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    EXPECT_EQ(addr, "127.0.0.1:" + std::to_string(port_));
  }
  static Task<void> run_server(WebState st, CancellationToken token, ServerOptions opts,
                               std::shared_ptr<std::promise<Status<std::string>>> done) {
    // Port 0 is asked for, so the real port is known only through on_listening.
    auto serve = serve_dashboard(std::move(st), std::move(token), "127.0.0.1:0", std::move(opts));
    auto r = co_await std::move(serve);
    done->set_value(std::move(r));
  }

  // Every call opens a new connection for a single request. host=false leaves out the default Host
  // field so that `extra` can carry its own or none. Fields in `extra` are inserted, so repeating
  // one sends it twice.
  Reply send(http::verb method, const std::string& target, const std::string& body = {},
             std::optional<std::string> content_type = std::nullopt,
             std::vector<std::pair<http::field, std::string>> extra = {}, bool host = true) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req{method, target, 11};
    // The default Host names loopback and the server's port, which the loopback guard accepts.
    if (host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (content_type) req.set(http::field::content_type, *content_type);
    // insert adds a field even when one of that name is present, unlike set.
    for (auto& [f, v] : extra) req.insert(f, v);
    req.body() = body;
    // A POST without a body still gets Content-Length: 0, so its framing is definite. A GET
    // without a body goes out with no length field.
    if (!body.empty() || method == http::verb::post) req.prepare_payload();
    boost::system::error_code wec;
    // A refused upload may be answered before it is all sent.
    http::write(s, req, wec);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    // A HEAD answer carries the GET answer's Content-Length but no body. skip(true) tells the
    // parser not to wait for one.
    if (method == http::verb::head) p.skip(true);
    while (!p.is_done()) {
      if (buf.size() == 0) wait_readable(s);
      boost::system::error_code rec;
      http::read_some(s, buf, p, rec);
      // A close right after a complete response, as with Connection: close, ends the loop. Any
      // other read error, or a close in the middle of a response, is thrown.
      if (rec == http::error::end_of_stream && p.is_done()) break;
      if (rec) throw boost::system::system_error(rec);
    }
    auto& res = p.get();
    Reply r;
    r.status = res.result_int();
    // Checked with count because indexing a missing field also gives an empty string.
    r.has_content_type = res.count(http::field::content_type) > 0;
    r.content_type = std::string(res[http::field::content_type]);
    r.location = std::string(res[http::field::location]);
    r.body = res.body();
    return r;
  }
  Reply get(const std::string& target) { return send(http::verb::get, target); }
  Reply post_form(const std::string& target, const std::string& body) {
    return send(http::verb::post, target, body, "application/x-www-form-urlencoded");
  }

  // Exact match on both target and message over the tracer's whole history, so partial texts do
  // not match.
  bool logged(const std::string& target, const std::string& message) {
    auto snap = tracer_.snapshot();
    for (const auto& e : snap.history)
      if (e.target == target && e.message == message) return true;
    return false;
  }
  // Counts by message alone, whatever the target.
  std::size_t count_logged(const std::string& message) {
    std::size_t n = 0;
    for (const auto& e : tracer_.snapshot().history) n += e.message == message;
    return n;
  }

  Runtime rt_{2};
  CancellationToken token_;
  trace::AppTracer tracer_;
  std::shared_ptr<log::Subscriber> previous_;
  std::shared_ptr<app::test::Journal> journal_ = std::make_shared<app::test::Journal>();
  asio::io_context udp_ioc_;
  asio::ip::udp::socket udp_sink_{udp_ioc_};
  cirrolux::testing::TempDir config_dir_;
  // Built after rt_, token_, tracer_, journal_, udp_sink_ and config_dir_, because make_app uses
  // all of them while state_ is being initialised.
  WebState state_{tracer_, make_app()};
  // Invalid until start_server runs, which the destructor checks.
  std::future<Status<std::string>> server_;
  unsigned short port_ = 0;
};

// The settings are sent before the table is built, so the /settings case expects settings_page(s).
// A case with a null type needs the Content-Type header to be absent, not just empty.
TEST_F(Dashboard, PagesAndSmallRoutes) {
  start_server();
  EXPECT_TRUE(logged("cirroluxserver::web_ui", "running server on http://127.0.0.1:" + std::to_string(port_)));
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* type;  // null: no content type
    std::string body;
  };
  // Positional fields in the order startup_sim, discover_on_startup, minimize_window_on_startup,
  // as the designated initialisers in later tests show.
  Settings s{StartupSim::sim(FlightSim::XplaneNative), false, true};
  state_.app.settings.send(s);
  // Asset names are decoded before lookup, so "%2E" serves icon.svg. Lookups are case sensitive.
  // Any separator, including an encoded "/" or "\", and any subfolder give 404. Escapes that
  // decode to bytes that are not valid UTF-8 give 400 with a text reason. Unknown paths and wrong
  // methods answer with no body and no content type.
  const Case cases[] = {
      {http::verb::get, "/", 200, "text/html; charset=utf-8", index_page()},
      {http::verb::get, "/log", 200, "text/html; charset=utf-8", log_page()},
      {http::verb::get, "/settings", 200, "text/html; charset=utf-8", settings_page(s)},
      {http::verb::get, "/tailwindcss", 200, "text/plain; charset=utf-8", ""},
      {http::verb::post, "/tailwindcss", 405, nullptr, ""},
      {http::verb::get, "/assets/htmx.min.js", 200, "text/javascript",
       std::string(assets::Assets::get("htmx.min.js")->text())},
      {http::verb::get, "/assets/htmx-ext-sse.js", 200, "text/javascript",
       std::string(assets::Assets::get("htmx-ext-sse.js")->text())},
      {http::verb::get, "/assets/icon.svg", 200, "image/svg+xml", std::string(assets::Assets::get("icon.svg")->text())},
      {http::verb::get, "/assets/icon.ico", 200, "image/x-icon", std::string(assets::Assets::get("icon.ico")->text())},
      {http::verb::get, "/assets/card.png", 200, "image/png", std::string(assets::Assets::get("card.png")->text())},
      {http::verb::get, "/assets/icon%2Esvg", 200, "image/svg+xml",
       std::string(assets::Assets::get("icon.svg")->text())},
      {http::verb::get, "/assets/missing.js", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {http::verb::get, "/assets/sub/icon.png", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {http::verb::get, "/assets/CARD.PNG", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {http::verb::get, "/assets/assets/card.png", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {http::verb::get, "/assets/..%2Fcard.png", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {http::verb::get, "/assets/%5Ccard.png", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {http::verb::get, "/assets/..%5Cicon.svg", 404, "text/plain; charset=utf-8", "404 Not Found"},
      {http::verb::get, "/assets/%E0%A4%A", 400, "text/plain; charset=utf-8",
       "Invalid URL: Cannot parse the path parameter as UTF-8"},
      {http::verb::get, "/assets/%FF.png", 400, "text/plain; charset=utf-8",
       "Invalid URL: Cannot parse the path parameter as UTF-8"},
      {http::verb::get, "/settings/", 404, nullptr, ""},
      {http::verb::get, "/unknown", 404, nullptr, ""},
      {http::verb::get, "/assets/", 404, nullptr, ""},
      {http::verb::post, "/", 405, nullptr, ""},
      {http::verb::delete_, "/settings", 405, nullptr, ""},
      {http::verb::get, "/simulator", 405, nullptr, ""},
      {http::verb::get, "/discovery/start", 405, nullptr, ""},
      {http::verb::post, "/events", 405, nullptr, ""},
  };
  // Each case uses send's defaults: no body and no Content-Type.
  for (const auto& c : cases) {
    auto r = send(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // A case with a null type needs the header to be absent, while other cases must match exactly,
    // charset included.
    if (c.type)
      EXPECT_EQ(r.content_type, c.type) << c.target;
    else
      EXPECT_FALSE(r.has_content_type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// The fake journal numbers simulators in the order they were created, so a new one after xplane#1
// is fsuipc#2. The log line has the form "setting sim to <text as sent> (<parsed choice>)".
TEST_F(Dashboard, SimulatorActionLogsAndSelectsOrStops) {
  start_server();
  auto r = post_form("/simulator", "sim=xplane-native");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has_content_type);
  // The text in the parentheses is the parsed choice. Here the text names a known simulator, so it
  // is Some.
  EXPECT_TRUE(logged("cirroluxserver::web_ui::app", "setting sim to xplane-native (Some(XplaneNative))"));
  // Selecting a simulator creates it and starts it, in that order.
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"create xplane#1", "start xplane#1"}));

  // The same choice again is logged again.
  EXPECT_EQ(post_form("/simulator", "sim=xplane-native").status, 200u);
  // The journal checked below has no second create or start, so repeating a choice logs but leaves
  // the running simulator alone.
  EXPECT_EQ(count_logged("setting sim to xplane-native (Some(XplaneNative))"), 2u);

  // "none", "last", an empty value and "FSUIPC" in capitals all parse to None. Values are case
  // sensitive.
  for (const char* body : {"sim=none", "sim=last", "sim=", "sim=FSUIPC"}) {
    EXPECT_EQ(post_form("/simulator", body).status, 200u);
  }
  EXPECT_TRUE(logged("cirroluxserver::web_ui::app", "setting sim to none (None)"));
  EXPECT_TRUE(logged("cirroluxserver::web_ui::app", "setting sim to  (None)"));
  EXPECT_TRUE(logged("cirroluxserver::web_ui::app", "setting sim to FSUIPC (None)"));
  // Only one stop follows, because after the first None choice no simulator is running.
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"stop xplane#1"}));

  // Choosing another simulator after a stop creates a new one.
  EXPECT_EQ(post_form("/simulator", "sim=fsuipc").status, 200u);
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"create fsuipc#2", "start fsuipc#2"}));
}

// A full settings form answers 303 to "/" with no body. The per-flag actions answer 200 and change
// only minimize_window_on_startup.
TEST_F(Dashboard, SettingsActions) {
  start_server();
  auto rx = state_.app.settings.subscribe();
  // discover_on_startup is absent from the form, so it is stored as false.
  auto r = post_form("/settings", "startup_sim=fsuipc&minimize_window_on_startup=on");
  EXPECT_EQ(r.status, 303u);
  EXPECT_EQ(r.location, "/");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has_content_type);
  // The whole record is replaced: the unchecked box stores false.
  EXPECT_EQ(state_.app.settings.borrow(), (Settings{.startup_sim = StartupSim::sim(FlightSim::Fsuipc),
                                                    .discover_on_startup = false,
                                                    .minimize_window_on_startup = true}));
  // borrow_and_update clears the changed mark, so each later has_changed reflects only the write
  // after it.
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();

  // The path value decides the stored flag; the request needs no body.
  EXPECT_EQ(send(http::verb::post, "/settings/start-minimized/off").status, 200u);
  EXPECT_FALSE(state_.app.settings.borrow().minimize_window_on_startup);
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  // Storing the value already there still marks a change.
  auto off = send(http::verb::post, "/settings/start-minimized/off");
  EXPECT_EQ(off.status, 200u);
  EXPECT_EQ(off.body, "");
  EXPECT_TRUE(rx.has_changed());
  rx.borrow_and_update();
  // Turning the flag back on gives the same record the form stored, so the other fields were kept.
  EXPECT_EQ(send(http::verb::post, "/settings/start-minimized/on").status, 200u);
  EXPECT_EQ(state_.app.settings.borrow(), (Settings{.startup_sim = StartupSim::sim(FlightSim::Fsuipc),
                                                    .discover_on_startup = false,
                                                    .minimize_window_on_startup = true}));
}

// The simulator form takes any text. Odd escapes only change what is logged and end the running
// simulator. The settings form refuses values it cannot read and keeps the stored record.
TEST_F(Dashboard, FormValuesAreReadAsBrowsersSendThem) {
  start_server();
  ASSERT_EQ(post_form("/simulator", "sim=xplane-native").status, 200u);
  // Clears the create and start entries so that the next take holds only what the odd value
  // caused.
  journal_->take();
  // A malformed escape stays as it is, bytes that are no UTF-8 become
  // U+FFFD: texts like any other that name no simulator.
  auto r = post_form("/simulator", "sim=%zz");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(logged("cirroluxserver::web_ui::app", "setting sim to %zz (None)"));
  EXPECT_EQ(journal_->take(), (std::vector<std::string>{"stop xplane#1"}));
  // 0xFF cannot start a UTF-8 sequence, so it decodes to one U+FFFD.
  EXPECT_EQ(post_form("/simulator", "sim=%FF").status, 200u);
  EXPECT_TRUE(logged("cirroluxserver::web_ui::app", "setting sim to \uFFFD (None)"));
  // 0xC3 opens a two-byte sequence but 0x28 is no continuation byte. 0xC3 alone becomes U+FFFD and
  // "(" is kept.
  EXPECT_EQ(post_form("/simulator", "sim=%C3%28").status, 200u);
  EXPECT_TRUE(logged("cirroluxserver::web_ui::app", "setting sim to \uFFFD( (None)"));

  // What the settings readers refuse still refuses the whole form.
  const Settings before{StartupSim::sim(FlightSim::Fsuipc), true, true};
  // Stored before subscribing, so the receiver starts with this write already seen and any later
  // change means a refused form got through.
  state_.app.settings.send(before);
  auto rx = state_.app.settings.subscribe();
  struct Case {
    const char* body;
    const char* reply;
  };
  // The same decoding turns "%FF" into U+FFFD and keeps "%zz". The settings reader refuses a
  // startup_sim that names no option and a checkbox value other than "on", and the text it refused
  // appears in the reply.
  const Case refused[] = {
      {"startup_sim=%FF", "Failed to deserialize form body: unknown sim"},
      {"startup_sim=%zz&discover_on_startup=on", "Failed to deserialize form body: unknown sim"},
      {"startup_sim=last&discover_on_startup=%zz", "Failed to deserialize form body: invalid checkbox value: %zz"},
      {"startup_sim=last&minimize_window_on_startup=on%FF",
       "Failed to deserialize form body: invalid checkbox value: on\uFFFD"},
  };
  // Each refusal is a 422 with a plain-text reason.
  for (const auto& c : refused) {
    auto res = post_form("/settings", c.body);
    EXPECT_EQ(res.status, 422u) << c.body;
    EXPECT_EQ(res.body, c.reply) << c.body;
    EXPECT_EQ(res.content_type, "text/plain; charset=utf-8") << c.body;
  }
  // The stored record and the change mark are both untouched, so a refusal writes no field at all.
  EXPECT_EQ(state_.app.settings.borrow(), before);
  EXPECT_FALSE(rx.has_changed());
}

// Start and stop also store discover_on_startup. Stop still answers 200 when discovery is already
// stopped.
TEST_F(Dashboard, DiscoveryActionsStartAndStopAndStoreTheChoice) {
  start_server();
  auto status = state_.app.discovery->subscribe_status();
  // discover_on_startup starts false, so the true value after start comes from the start action.
  state_.app.settings.send(
      Settings{.startup_sim = StartupSim::last(), .discover_on_startup = false, .minimize_window_on_startup = false});
  EXPECT_EQ(send(http::verb::post, "/discovery/start").status, 200u);
  EXPECT_TRUE(state_.app.settings.borrow().discover_on_startup);
  // Polls the status up to 200 × 10 ms = 2 s. The result tells whether the state was reached.
  auto wait_status = [&](device::TaskStatus::Kind k) {
    for (int i = 0; i < 200 && !status.borrow().is(k); ++i) std::this_thread::sleep_for(10ms);
    return status.borrow().is(k);
  };
  EXPECT_TRUE(wait_status(device::TaskStatus::Kind::Running));
  // Starting again only warns; the answer is the same.
  EXPECT_EQ(send(http::verb::post, "/discovery/start").status, 200u);
  // Stopping stores false at once, even before the task has reported Stopped.
  EXPECT_EQ(send(http::verb::post, "/discovery/stop").status, 200u);
  EXPECT_FALSE(state_.app.settings.borrow().discover_on_startup);
  EXPECT_TRUE(wait_status(device::TaskStatus::Kind::Stopped));
  // A second stop changes nothing and still answers 200.
  EXPECT_EQ(send(http::verb::post, "/discovery/stop").status, 200u);
  EXPECT_FALSE(state_.app.settings.borrow().discover_on_startup);
}

// The refusals come in four kinds, checked before any handler runs. 415 is for a missing or wrong
// Content-Type, 422 for a form that does not decode, and 413 for a body over the size limit. 403
// is for an Origin or Host that is not this server on loopback.
TEST_F(Dashboard, RefusedRequestsChangeNothing) {
  start_server();
  // discover_on_startup is true here, so a /discovery/start that got through would not show in the
  // settings; the discovery status check at the end covers that.
  const Settings before{StartupSim::sim(FlightSim::XplaneNative), true, true};
  state_.app.settings.send(before);
  auto rx = state_.app.settings.subscribe();
  // Content-Type must be exactly this form type, so a JSON body or text/plain is refused even when
  // its content would parse.
  const std::string form = "application/x-www-form-urlencoded";
  const std::string ct415 = "Form requests must have `Content-Type: application/x-www-form-urlencoded`";
  const std::string port = std::to_string(port_);
  struct Case {
    const char* target;
    std::string body;
    std::optional<std::string> type;
    std::vector<std::pair<http::field, std::string>> extra;
    unsigned status;
    std::string reply;
  };
  // The 413 body is 2 MiB of 'x' plus the prefix, beyond the buffering limit. An Origin must be
  // http, a loopback host and this server's port, so an https origin on the same port, another
  // host, and "null" are refused alike.
  const std::vector<Case> cases = {
      {"/simulator", "sim=fsuipc", std::nullopt, {}, 415, ct415},
      {"/simulator", "{\"sim\":\"fsuipc\"}", "application/json", {}, 415, ct415},
      {"/settings", "startup_sim=last", "text/plain", {}, 415, ct415},
      {"/simulator", "other=1", form, {}, 422, "Failed to deserialize form body: missing field `sim`"},
      {"/simulator", "sim=a&sim=b", form, {}, 422, "Failed to deserialize form body: duplicate field `sim`"},
      {"/settings", "startup_sim=bogus", form, {}, 422, "Failed to deserialize form body: unknown sim"},
      {"/settings",
       "discover_on_startup=on",
       form,
       {},
       422,
       "Failed to deserialize form body: missing field `startup_sim`"},
      {"/settings",
       "startup_sim=last&discover_on_startup=<script>",
       form,
       {},
       422,
       "Failed to deserialize form body: invalid checkbox value: <script>"},
      {"/settings", "startup_sim=%", form, {}, 422, "Failed to deserialize form body: unknown sim"},
      {"/settings",
       "startup_sim=disabled&" + std::string(2 * 1024 * 1024, 'x'),
       form,
       {},
       413,
       "Failed to buffer the request body: length limit exceeded"},
      {"/settings", "startup_sim=disabled", form, {{http::field::origin, "http://evil.example"}}, 403, "403 Forbidden"},
      {"/settings", "startup_sim=disabled", form, {{http::field::origin, "null"}}, 403, "403 Forbidden"},
      {"/discovery/start",
       "",
       std::nullopt,
       {{http::field::origin, "https://127.0.0.1:" + port}},
       403,
       "403 Forbidden"},
      {"/settings/start-minimized/off",
       "",
       std::nullopt,
       {{http::field::origin, "http://attacker.test:" + port}},
       403,
       "403 Forbidden"},
      {"/simulator", "sim=none", form, {{http::field::host, "attacker.test:" + port}}, 403, "403 Forbidden"},
  };
  for (const auto& c : cases) {
    // Stays true only when no case supplies its own Host. Otherwise send would add a second Host,
    // and two Host fields get a 400 of their own.
    bool host = true;
    // One Host field in extra is enough to turn the default off.
    for (auto& [f, v] : c.extra) host = host && f != http::field::host;
    auto r = send(http::verb::post, c.target, c.body, c.type, c.extra, host);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body.substr(0, 60);
    EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body.substr(0, 60);
    // A case with an empty reply has no body to type-check.
    if (!c.reply.empty()) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
  // After every refusal the stored settings, the change mark, the journal, the log and the
  // discovery state all match their state before the refusals.
  EXPECT_EQ(state_.app.settings.borrow(), before);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(journal_->take().empty());
  EXPECT_EQ(count_logged("setting sim to none (None)"), 0u);
  // Still stopped, so the refused /discovery/start had no effect.
  EXPECT_TRUE(state_.app.discovery->subscribe_status().borrow().is(device::TaskStatus::Kind::Stopped));

  // The dashboard's own requests pass the guard, with their loopback origin.
  auto ok = send(http::verb::post, "/settings/start-minimized/off", "", std::nullopt,
                 {{http::field::origin, "http://127.0.0.1:" + port}});
  EXPECT_EQ(ok.status, 200u);
  // host=false, so only the Host in extra is sent. "localhost" with the server's port is accepted
  // as loopback.
  EXPECT_EQ(send(http::verb::get, "/", "", std::nullopt, {{http::field::host, "localhost:" + port}}, false).status,
            200u);
  // The Host check applies to pages as well as to actions.
  EXPECT_EQ(send(http::verb::get, "/", "", std::nullopt, {{http::field::host, "evil.example"}}, false).status, 403u);
}

// A new viewer first gets four state events and then the log history, which includes entries
// written before the server started.
TEST_F(Dashboard, NewViewerGetsTheCurrentStateAndTheLogHistory) {
  // Logged before start_server, so it can only reach the viewer through the history.
  log::Logger("cirroluxserver::test").info("before the viewer");
  start_server();
  SseClient viewer(port_);
  EXPECT_EQ(viewer.head().result_int(), 200u);
  EXPECT_EQ(viewer.head()[http::field::content_type], "text/event-stream");
  EXPECT_EQ(viewer.head()[http::field::cache_control], "no-cache");

  // emplace returns false for a name already present, so a state event sent twice in the opening
  // burst fails the test.
  std::map<std::string, std::string> first;
  std::vector<std::string> logs;
  // At least two log entries are expected: the one above and the server's start message.
  while (first.size() < 4 || logs.size() < 2) {
    auto ev = viewer.next_event();
    if (ev.name == "log")
      logs.push_back(ev.data);
    else
      EXPECT_TRUE(first.emplace(ev.name, ev.data).second) << ev.name << " twice";
  }
  // No simulator is chosen yet, so the "none" option is selected.
  EXPECT_EQ(first["sim-current"], render_sim_current(std::nullopt));
  EXPECT_NE(first["sim-current"].find("value=\"none\" selected"), std::string::npos);
  EXPECT_EQ(first["sim-status"], render_sim_status(false));
  EXPECT_EQ(first["discovery-status"], render_discovery_status(device::TaskStatus::stopped()));
  EXPECT_NE(first["discovery-status"].find("hx-post=\"/discovery/start\""), std::string::npos);
  EXPECT_EQ(first["minimized-status"], render_minimized_status(Settings{}));
  // The history, oldest first.
  EXPECT_NE(logs[0].find("<div>cirroluxserver:</div><div>before the viewer</div>"), std::string::npos) << logs[0];
  // The second entry is the server's own start message, written after the test's entry.
  EXPECT_NE(logs[1].find("running server on http://127.0.0.1:"), std::string::npos) << logs[1];
  // Each log row starts with a grid container followed by the level cell.
  EXPECT_EQ(
      logs[0].rfind(
          "<div class=\"grid grid-cols-[35pt_auto_auto_1fr] gap-2\"><div class=\"text-wrap px-1\">INFO</div><div>", 0),
      0u);
}

// State changes reach an open viewer as events. A discovery start sends discovery-status, and its
// settings write sends minimized-status.
TEST_F(Dashboard, DiscoveryStartIsFollowedLive) {
  start_server();
  SseClient viewer(port_);
  // Drains the opening state events so that only changes made after them are counted below.
  std::set<std::string> first;
  // The loop needs four distinct non-log event names, so log events can be interleaved.
  while (first.size() < 4) {
    auto ev = viewer.next_event();
    if (ev.name != "log") first.insert(ev.name);
    if (ev.name == "discovery-status") {
      EXPECT_EQ(ev.data, render_discovery_status(device::TaskStatus::stopped()));
    }
  }
  EXPECT_EQ(send(http::verb::post, "/discovery/start").status, 200u);
  // Starting (grey, inert) then Running (green), or only Running when the
  // two come together; the settings write brings a minimized-status too.
  std::vector<std::string> statuses;
  // The loop ends only when both a Running status and a minimized-status have arrived, whichever
  // comes first.
  bool minimized = false;
  // Ends when the last status seen is the Running markup, so anything sent after Running in the
  // same burst is not read here.
  while (statuses.empty() || statuses.back() != render_discovery_status(device::TaskStatus::running()) || !minimized) {
    auto ev = viewer.next_event();
    if (ev.name == "discovery-status") statuses.push_back(ev.data);
    if (ev.name == "minimized-status") minimized = true;
  }
  // A list of length 2 must begin with Starting. A list of length 1 already holds Running alone.
  if (statuses.size() == 2) {
    EXPECT_EQ(statuses[0], render_discovery_status(device::TaskStatus::starting()));
  }
  // More than two statuses would mean repeated or extra states.
  EXPECT_LE(statuses.size(), 2u);
  // The Running markup offers the stop action.
  EXPECT_NE(statuses.back().find("hx-post=\"/discovery/stop\""), std::string::npos);

  // A simulator choice is also pushed live, through sim-current.
  EXPECT_EQ(post_form("/simulator", "sim=xplane-native").status, 200u);
  // Skips log and other events until the selected option is xplane-native.
  auto cur = viewer.wait_for("sim-current", "value=\"xplane-native\" selected");
  EXPECT_EQ(cur.data, render_sim_current(FlightSim::XplaneNative));
}

// Form text reaches a log row HTML-escaped, and a line break inside an entry becomes a new "data:
// " line in the stream.
TEST_F(Dashboard, LogRowsAreEscapedAndLineBreaksSplitIntoDataLines) {
  start_server();
  SseClient viewer(port_);
  // Outside text reaches the log through the simulator form.
  EXPECT_EQ(post_form("/simulator", "sim=%3Cimg+src%3Dx+onerror%3D%22alert(1)%22%3E%26").status, 200u);
  // '+' decodes to a space, so the logged text is <img src=x onerror="alert(1)">& and the row must
  // show it escaped.
  auto ev = viewer.wait_for("log", "setting sim to");
  EXPECT_NE(ev.data.find("<div>setting sim to &lt;img src=x onerror=&quot;alert(1)&quot;&gt;&amp; (None)</div>"),
            std::string::npos)
      << ev.data;
  // No raw tag opening survives in the row.
  EXPECT_EQ(ev.data.find("<img"), std::string::npos);

  // "%0A" decodes to a newline inside the logged message.
  EXPECT_EQ(post_form("/simulator", "sim=first%0Asecond").status, 200u);
  auto two = viewer.wait_for("log", "first");
  // The first data line carries the row's opening markup.
  EXPECT_NE(two.raw.find("\ndata: <div class=\"grid grid-cols-[35pt_auto_auto_1fr] gap-2\">"), std::string::npos);
  EXPECT_NE(two.raw.find("setting sim to first\ndata: second (None)</div></div>\n\n"), std::string::npos) << two.raw;
  // The raw block is "event: log\n", then "data: …first\n", then "data: second
  // (None)</div></div>\n", then the empty line, which makes 4 newlines.
  EXPECT_EQ(std::count(two.raw.begin(), two.raw.end(), '\n'), 4);  // event, two data lines, the empty line
}

// Each entry must reach the viewer exactly once and in order, whether it was in the history the
// viewer got at connect time or arrived live afterwards.
TEST_F(Dashboard, EveryLogEntryOnceAcrossTheHistoryAndLiveSeam) {
  start_server();
  const log::Logger lg("cirroluxserver::seam");
  // 600 entries against a lead capped at 100 by the producer.
  constexpr int kCount = 600;
  std::atomic<int> seen_count{0};
  // The viewer connects while entries keep coming, so some land in its
  // history copy and the rest on its receiver. The producer never runs more
  // than 100 entries ahead of the viewer: fewer than the channel keeps, so a
  // gap could only be a fault at the seam, not a lag.
  std::thread producer([&] {
    // The producer waits while it is more than 100 entries ahead of what the viewer has parsed.
    // Example: at i = 150 it writes only once seen_count is at least 50.
    for (int i = 0; i < kCount; ++i) {
      while (i - seen_count.load() > 100) std::this_thread::sleep_for(50us);
      lg.info("seam {}", i);
    }
  });
  // A short head start, so that entries are already being written while the viewer connects.
  std::this_thread::sleep_for(2ms);
  SseClient viewer(port_);
  std::vector<int> seen;
  // Captures the entry number at the end of the message cell.
  std::regex num("seam (\\d+)</div>");
  // Reading stops at entry 599. If it never came, next_event would throw once a read waited 5 s.
  while (seen.empty() || seen.back() != kCount - 1) {
    auto ev = viewer.next_event();
    // A lag notice would mean entries were dropped, which the cap on the producer's lead is meant
    // to rule out.
    EXPECT_EQ(ev.data.find("error: lagged"), std::string::npos);
    std::smatch m;
    if (ev.name == "log" && std::regex_search(ev.data, m, num)) {
      seen.push_back(std::stoi(m[1]));
      // Published for the producer's wait loop.
      seen_count = static_cast<int>(seen.size());
    }
  }
  // Joined only after the viewer has seen the last entry, so the producer has finished writing.
  producer.join();
  // Size and position together prove that there is no gap, no duplicate and no reordering.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
}

// The server tells a viewer how many entries it skipped when the viewer fell too far behind, then
// goes on streaming.
TEST_F(Dashboard, SlowViewerIsToldHowManyEntriesItMissed) {
  start_server();
  SseClient viewer(port_);
  // Waits until the opening state has been read, so the viewer is subscribed before the flood
  // begins.
  viewer.wait_for("minimized-status", "");
  // The viewer stops reading; once the socket buffers are full the stream
  // falls more than the channel's capacity behind.
  const log::Logger lg("cirroluxserver::flood");
  // 40000 entries with at least 400 bytes each is over 16 MB of rows, far more than the socket
  // buffers and the channel hold.
  const std::string filler(400, 'x');
  for (int i = 0; i < 40000; ++i) lg.info("flood {} {}", i, filler);
  // The viewer starts reading again here, so the backlog is drained until the notice.
  auto lag = viewer.wait_for("log", "error: lagged (missed ");
  EXPECT_TRUE(std::regex_match(lag.data, std::regex("<div>error: lagged \\(missed \\d+ messages\\)</div>")))
      << lag.data;
  // And it goes on with entries still held.
  auto after = viewer.next_event();
  while (after.data.find("error: lagged") != std::string::npos) after = viewer.next_event();
  // The event after the notices is a flood entry that was still held.
  EXPECT_EQ(after.name, "log");
  EXPECT_NE(after.data.find("flood "), std::string::npos) << after.raw;
}

// A fixture with a short keep-alive interval, so the keep-alive comment shows up quickly.
class QuietDashboard : public Dashboard {
 protected:
  // Set in the constructor, before start_server passes state_ on to the server.
  QuietDashboard() { state_.keep_alive = 150ms; }
};

// Runs for at most 5 s. Any state events and log rows before the first comment are skipped.
TEST_F(QuietDashboard, KeepAliveCommentAfterAQuietInterval) {
  start_server();
  SseClient viewer(port_);
  std::string block;
  // Bounds the wait in time, since next_block itself only gives up after a single 5 s wait.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    block = viewer.next_block();
  } while (block != ":\n\n" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(block, ":\n\n");
  // A second comment right after the first shows that the keep-alive repeats in a quiet stream.
  EXPECT_EQ(viewer.next_block(), ":\n\n");
}

// After the cancel the server stops accepting and closes idle connections, but it ends only once
// its open event streams have gone.
TEST_F(Dashboard, GracefulShutdownWaitsForOpenStreams) {
  start_server();
  // An idle keep-alive connection and an open event stream.
  asio::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  auto viewer = std::make_unique<SseClient>(port_);
  viewer->wait_for("minimized-status", "");

  // Cancels the server through the fixture token. Both connections are already open at this point.
  token_.cancel();
  // The idle connection is closed; new connections are refused.
  char c;
  boost::system::error_code ec;
  // The server's close makes the idle socket readable, and the read then ends with eof.
  wait_readable(idle);
  idle.read_some(asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Gives the server time to close its listener before the next connect.
  std::this_thread::sleep_for(50ms);
  tcp::socket late(ioc);
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  // The connect must fail because the listener is gone.
  EXPECT_TRUE(ec);

  // The stream still runs until its viewer goes away.
  EXPECT_EQ(server_.wait_for(200ms), std::future_status::timeout);
  // A log entry written after the cancel still reaches the open stream.
  log::Logger("cirroluxserver::test").info("still streaming");
  viewer->wait_for("log", "still streaming");
  // Dropping the client closes its socket, which lets the server finish.
  viewer.reset();
  // Ends within 5 s with an ok Status, so a graceful shutdown is not an error.
  ASSERT_EQ(server_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server_.get().ok());
}

// A request whose head was read before the cancel is still completed and answered, and the reply
// closes the connection.
TEST_F(Dashboard, GracefulShutdownAnswersARequestUnderWay) {
  start_server();
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  // The interim answer shows that the head is in and the body awaited.
  asio::write(s, asio::buffer("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // Reads until the end of the interim answer's head, so nothing from a later response is read
  // here.
  std::string got;
  std::array<char, 4096> buf;
  // Stops at the first "\r\n\r\n".
  while (got.find("\r\n\r\n") == std::string::npos) {
    wait_readable(s);
    got.append(buf.data(), s.read_some(asio::buffer(buf)));
  }
  // Exactly one interim line and no more, since the body has not been sent yet.
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");

  // Cancels while the request still waits for its three body bytes.
  token_.cancel();
  boost::system::error_code ec;
  // Tries a new connect every 20 ms, for at most 100 tries (2 s), until one is refused.
  for (int i = 0; i < 100 && !ec; ++i) {
    std::this_thread::sleep_for(20ms);
    tcp::socket late(ioc);
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  ASSERT_TRUE(ec) << "still accepting after the stop";

  // The rest of the request is still read and answered, then the connection ends.
  asio::write(s, asio::buffer(std::string("abc")));
  // Collects everything until the server closes, so the final check sees the whole response.
  std::string answer;
  for (;;) {
    wait_readable(s);
    auto n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    answer.append(buf.data(), n);
  }
  // The connection ends with eof after the answer.
  EXPECT_EQ(ec, asio::error::eof);
  // A 200 from GET /: the three body bytes were read and then left aside.
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 80);
  // The server marks the answer as the connection's last.
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(answer.substr(answer.size() - 7), "</html>");
  ASSERT_EQ(server_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server_.get().ok());
}

}  // namespace

namespace {

// log_time_text shows the UTC time moved by the offset, as day-month-two-digit-year, then T, then
// the time with three-digit milliseconds.
TEST(LogTime, DayMonthShortYearAndMilliseconds) {
  trace::LocalTime t;
  // 2026-12-14 08:05:09.042 UTC, shown with an offset of +01:30.
  t.utc = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797235509042LL));
  // The offset is added to the UTC time, not subtracted.
  t.offset = std::chrono::minutes(90);
  // 42 ms is padded to ".042", and day and month come before the two-digit year.
  EXPECT_EQ(log_time_text(t), "14-12-26T09:35:09.042");
}

}  // namespace

namespace {

// When binding fails, serve_dashboard ends with an error Status and writes nothing under the
// web_ui log target.
TEST_F(Dashboard, AnAddressInUseEndsTheTaskWithItsErrorAndNoLog) {
  asio::io_context ioc;
  // Holds a loopback port, so the server's bind to the same address and port fails.
  tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto addr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::promise<Status<std::string>> done;
  auto f = done.get_future();
  // A capture-free coroutine whose state comes in as by-value parameters, which live in the
  // coroutine frame while the lambda object itself can go away.
  auto task = [](WebState st, CancellationToken tok, std::string a,
                 std::shared_ptr<std::promise<Status<std::string>>> d) -> Task<void> {
    auto serve = serve_dashboard(std::move(st), std::move(tok), std::move(a));
    auto r = co_await std::move(serve);
    d->set_value(std::move(r));
  };
  spawn(rt_.executor(), "web_server",
        task(state_, token_.child(), addr, std::make_shared<std::promise<Status<std::string>>>(std::move(done))));
  // The task ends by itself on the bind error, without any cancel.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  // The error text starts with a fixed prefix, followed by the cause.
  EXPECT_EQ(r.error().rfind("could not bind listener: ", 0), 0u) << r.error();
  // No entry may carry the web_ui target, so neither a start message nor an error line was logged.
  for (const auto& e : tracer_.snapshot().history) EXPECT_NE(e.target, "cirroluxserver::web_ui") << e.message;
}

}  // namespace

namespace {

// Sends raw bytes and reads what comes back until `enough` holds or the
// server closes.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         const std::function<bool(const std::string&)>& enough) {
  // Writes all bytes at once, even two requests back to back. Reads until enough(got) holds or a
  // read fails. With a predicate that never holds, it reads until the server closes.
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // Sending everything before reading lets a test see whether the server answers a second request
  // on the same connection.
  asio::write(s, asio::buffer(bytes));
  std::string got;
  std::array<char, 4096> buf;
  // The predicate is checked before every read, so a `got` that already satisfies it returns with
  // no read.
  while (!enough(got)) {
    wait_readable(s);
    boost::system::error_code ec;
    auto n = s.read_some(asio::buffer(buf), ec);
    // Appended before the error check, so bytes from the last successful read are kept.
    got.append(buf.data(), n);
    if (ec) break;
  }
  return got;
}

// HEAD returns the head alone, HTTP/1.0 is answered and closed, an event stream to HTTP/1.0 is
// sent without chunks, and a target that does not parse gets 400.
TEST_F(Dashboard, HeadAndHttp10Requests) {
  start_server();
  // Never true, so each exchange reads until the server closes.
  auto never = [](const std::string&) { return false; };
  // HEAD: the GET answer's head, no body.
  auto head = raw_exchange(port_, "HEAD /log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", never);
  // HEAD answers with the same status as GET /log.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  // The server writes header names in lower case, so the match is on "content-type".
  EXPECT_NE(head.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  // The reply ends right after the header block: no body bytes.
  EXPECT_EQ(head.substr(head.size() - 4), "\r\n\r\n");
  // HTTP/1.0 without a Host header: answered, then closed.
  auto page = raw_exchange(port_, "GET /settings HTTP/1.0\r\n\r\n", never);
  // The status line takes the request's version, and the whole page follows, since the connection
  // ends afterwards.
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - 7), "</html>");
  // An event stream to an HTTP/1.0 client goes without chunk framing.
  auto events = raw_exchange(port_, "GET /events HTTP/1.0\r\n\r\n", [](const std::string& g) {
    // Stops at the first minimized-status event, because the stream itself never closes.
    return g.find("event: minimized-status\n") != std::string::npos;
  });
  // No Transfer-Encoding, so the body is the raw event text.
  EXPECT_EQ(events.find("Transfer-Encoding"), std::string::npos) << events;
  // The body starts right after the first empty line of the head.
  auto body = events.substr(events.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind("event: ", 0), 0u) << body.substr(0, 40);
  // A request that does not parse.
  auto bad = raw_exchange(port_, "GET /\x01 HTTP/1.1\r\n\r\n", never);
  // A control byte in the target is refused before routing.
  EXPECT_EQ(bad.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << bad;
}

// An HTTP/1.0 request is served with no interim "100 Continue" answer.
TEST_F(Dashboard, Http10ClientsGetNoInterimAnswer) {
  start_server();
  auto never = [](const std::string&) { return false; };
  // The body follows the head at once, as a 1.0 client sends it.
  auto got = raw_exchange(
      port_, "POST /settings/start-minimized/on HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
      never);
  // The expectation is ignored and the body read as usual.
  EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
  // No interim line anywhere in the reply.
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
  // The action ran, so the three-byte body was read and the request handled.
  EXPECT_TRUE(state_.app.settings.borrow().minimize_window_on_startup);
}

// A second valid request follows each bad head on the same connection. The reply must hold one 400
// and nothing after it, and the flag must stay off, so the connection ends at the first answer.
TEST_F(Dashboard, OneHostWithAValue) {
  start_server();
  auto never = [](const std::string&) { return false; };
  // The CRLF is included, so adding host twice gives two Host lines.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // The head is left open, so each case adds its Host lines and the empty line.
  const std::string post = "POST /settings/start-minimized/on HTTP/1.1\r\nContent-Length: 0\r\n";
  // Which of two Host fields counts is anyone's guess: a proxy in front may
  // have checked the other one.
  const std::string heads[] = {
      post + host + host,
      post + host + "Host: evil.example\r\n",
      post + "Host: evil.example\r\n" + host,
      "POST /settings/start-minimized/on HTTP/1.0\r\n" + host + host,
      post + "Host:\r\n",
      post + "Host:  \t\r\n",
      "POST /settings/start-minimized/on HTTP/1.0\r\nHost:\r\n",
  };
  // Covers a repeated identical Host, two different Hosts in either order, a repeat in HTTP/1.0,
  // and an empty or blank Host in both versions.
  for (const auto& head : heads) {
    // The second request is complete and valid, so running it would switch the flag on.
    auto reply = raw_exchange(port_, head + "\r\n" + post + host + "Connection: close\r\n\r\n", never);
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head << reply.substr(0, 60);
    // The body is exactly the reason text with nothing after it, so the second request was never
    // answered.
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "400 Bad Request") << head;
  }
  // Still off: the second request did not run.
  EXPECT_FALSE(state_.app.settings.borrow().minimize_window_on_startup);
}

// For an absolute target, the authority in the target decides the loopback check, and the path
// routes as usual. A bad absolute form gets 400; a foreign or out-of-range authority gets 403.
TEST_F(Dashboard, AbsoluteFormTargetsAreRoutedByTheirPathAndHeldToTheLoopbackRule) {
  start_server();
  auto never = [](const std::string&) { return false; };
  const std::string port = std::to_string(port_);
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  // The expected body for the encoded icon name in the table.
  const std::string svg(assets::Assets::get("icon.svg")->text());
  struct Case {
    std::string head;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK", index_page()},
      {"GET HTTP://LocalHost:" + port + "/settings?x=1 HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK",
       settings_page(state_.app.settings.borrow())},
      // No path means "/".
      {"GET http://127.0.0.1:" + port + " HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK", index_page()},
      {"GET http://127.0.0.1:" + port + "?x=1 HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK", index_page()},
      {"GET http://[::1]:" + port + "/assets/icon%2Esvg HTTP/1.1\r\n" + host, "HTTP/1.1 200 OK", svg},
      {"GET http://localhost/unknown HTTP/1.1\r\n" + host, "HTTP/1.1 404 Not Found", ""},
      {"GET http://127.0.0.1/log HTTP/1.0\r\n", "HTTP/1.0 200 OK", log_page()},
      // The target's authority counts; the Host field is ignored, though
      // still required.
      {"GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost: evil.example\r\n", "HTTP/1.1 200 OK", index_page()},
      {"GET http://127.0.0.1:" + port + "/ HTTP/1.1\r\nHost:\r\n", "HTTP/1.1 200 OK", index_page()},
      {"GET http://evil.example/ HTTP/1.1\r\n" + host, "HTTP/1.1 403 Forbidden", "403 Forbidden"},
      {"GET http://127.0.0.1.nip.io:" + port + "/ HTTP/1.1\r\n" + host, "HTTP/1.1 403 Forbidden", "403 Forbidden"},
      {"GET http://127.0.0.1:99999/ HTTP/1.1\r\n" + host, "HTTP/1.1 403 Forbidden", "403 Forbidden"},
      {"GET http://127.0.0.1/ HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET http://127.0.0.1/ HTTP/1.1\r\n" + host + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET https://127.0.0.1:" + port + "/ HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET ftp://127.0.0.1/ HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET http:///settings HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET http:/settings HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET http://user@127.0.0.1:" + port + "/ HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET http://[::1/ HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET http://127.0.0.1:80x/ HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
      {"GET http://127.0.0.1/#top HTTP/1.1\r\n" + host, "HTTP/1.1 400 Bad Request", "400 Bad Request"},
  };
  // Connection: close makes the server close after its answer, which ends raw_exchange.
  for (const auto& c : cases) {
    // Every head ends with Connection: close and then the empty line.
    auto reply = raw_exchange(port_, c.head + "Connection: close\r\n\r\n", never);
    EXPECT_EQ(reply.rfind(c.status_line + "\r\n", 0), 0u) << c.head << reply.substr(0, 60);
    const auto end = reply.find("\r\n\r\n");
    // When no header end is found, the whole reply is compared, which fails the case and shows
    // what came back.
    EXPECT_EQ(end == std::string::npos ? reply : reply.substr(end + 4), c.body) << c.head;
  }

  // Any method: an action is carried out, or refused for a foreign authority.
  const std::string post = "POST http://127.0.0.1:" + port + "/settings/start-minimized/on HTTP/1.1\r\n" + host +
                           "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // An action with an absolute target on loopback runs.
  EXPECT_EQ(raw_exchange(port_, post, never).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_TRUE(state_.app.settings.borrow().minimize_window_on_startup);
  // The same action through a foreign authority: the Host field is valid, but the target's
  // authority decides.
  const std::string foreign = "POST http://attacker.test:" + port + "/settings/start-minimized/off HTTP/1.1\r\n" +
                              host + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  // Refused, and the flag stays on, so the action did not run.
  EXPECT_EQ(raw_exchange(port_, foreign, never).rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
  EXPECT_TRUE(state_.app.settings.borrow().minimize_window_on_startup);
}

}  // namespace

namespace {

// Reads and drops what the server sends until it closes the connection;
// false when it is still open after `t`.
bool closed_within(tcp::socket& s, std::chrono::milliseconds t) {
  // One deadline covers all reads, so a peer that keeps sending cannot stretch the wait past `t`.
  const auto deadline = std::chrono::steady_clock::now() + t;
  std::array<char, 65536> buf;
  for (;;) {
    // Recomputed every round from the time left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    // Out of time, or poll timed out or failed: the connection counts as still open.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    boost::system::error_code ec;
    // Reads up to 64 KiB and drops it, so pending data does not hide a later close.
    s.read_some(asio::buffer(buf), ec);
    // Any read error, eof or reset, counts as closed.
    if (ec) return true;
  }
}

// Reads one whole response from `s` (keeping the connection).
std::string read_response(tcp::socket& s) {
  // The connection stays open after the response, and a read error is thrown rather than returned.
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(boost::none);
  // Only the bytes of one response are parsed. Anything already read past it stays in the local
  // buffer and is lost.
  while (!p.is_done()) {
    if (buf.size() == 0) wait_readable(s);
    http::read_some(s, buf, p);
  }
  // The status code and body joined by one space. Example: a 303 with no body gives "303 ".
  return std::to_string(p.get().result_int()) + " " + p.get().body();
}

// Opens a plain loopback connection to the server.
tcp::socket connect_to(asio::io_context& ioc, unsigned short port) {
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

// Each line is "Cookie: cN=" followed by `size` 'v' characters and CRLF. Example: count 3 and size
// 3000 gives lines of 3013 bytes each.
std::string cookies(std::size_t count, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += "Cookie: c" + std::to_string(i) + "=" + std::string(size, 'v') + "\r\n";
  // One distinct cookie name per line, so no two lines repeat.
  return out;
}

// A request head of up to 64 KiB is served, and a larger one is refused with 431.
TEST_F(Dashboard, LargeHeadsAreServedUpTo64KiBAndRefusedWith431Beyond) {
  start_server();
  auto never = [](const std::string&) { return false; };
  // 52 bytes. Together with the final CRLF the fixed part of each head is 54 bytes.
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // Three cookies of 3 KB, as other local web apps leave them; then close to the limit.
  for (std::size_t n : {3u, 20u}) {
    // 20 cookies take 10 × 3013 + 10 × 3014 = 60270 bytes, plus the fixed 54 bytes that is 60324,
    // under 65536.
    auto ok = raw_exchange(port_, get + cookies(n, 3000) + "\r\n", never);
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << n << " cookies: " << ok.substr(0, 80);
    EXPECT_EQ(ok.substr(ok.size() - 7), "</html>");
  }
  // 23 cookies add 3 × 3014 bytes to the 20-cookie head, which gives 69366 bytes, over 65536.
  auto big = raw_exchange(port_, get + cookies(23, 3000) + "\r\n", never);
  // The refusal is answered with a status line, not by dropping the connection.
  EXPECT_EQ(big.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << big.substr(0, 80);
  EXPECT_NE(big.find("content-type: text/plain; charset=utf-8\r\n"), std::string::npos) << big;
  // The body repeats the status text.
  EXPECT_EQ(big.substr(big.find("\r\n\r\n") + 4), "431 Request Header Fields Too Large");
}

// A head whose body framing is unclear gets 400 and the connection ends. A chunked body in either
// case is read normally.
TEST_F(Dashboard, UncertainFramingIsRefusedAndEndsTheConnection) {
  start_server();
  auto never = [](const std::string&) { return false; };
  // What follows each head would be a second request if the server took the
  // head as one without a body.
  const std::string smuggled =
      "POST /settings/start-minimized/on HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  // The head is left open so each case can add its own framing fields.
  const std::string post = "POST /settings/start-minimized/on HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Refused: Transfer-Encoding with anything other than one "chunked", Transfer-Encoding together
  // with Content-Length, Transfer-Encoding in HTTP/1.0, and HTTP/1.1 without Host.
  const std::string heads[] = {
      post + "Transfer-Encoding: chunked, identity\r\n",
      post + "Transfer-Encoding: xchunked\r\n",
      post + "Transfer-Encoding: identity\r\n",
      post + "Transfer-Encoding: gzip\r\n",
      post + "Transfer-Encoding: gzip, chunked\r\n",
      post + "Transfer-Encoding: chunked, chunked\r\n",
      post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
      post + "Transfer-Encoding: \r\n",
      post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
      "POST /settings/start-minimized/on HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
      // HTTP/1.1 without Host.
      "POST /settings/start-minimized/on HTTP/1.1\r\nContent-Length: 0\r\n",
      "GET / HTTP/1.1\r\n",
  };
  // The hidden request follows each head directly on the same connection.
  for (const auto& head : heads) {
    // raw_exchange reads until the server closes, so a second answer would be captured too.
    auto reply = raw_exchange(port_, head + "\r\n" + smuggled, never);
    // Answered with 400 at once, before any body is looked at.
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head << reply.substr(0, 60);
    // Searching from position 1 skips the first status line. Any other "HTTP/1.1" would be the
    // start of a second answer.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << head << "answered twice";
  }
  // The hidden request never ran.
  EXPECT_FALSE(state_.app.settings.borrow().minimize_window_on_startup);

  // The one coding a request may carry, in any letter case, is still read.
  for (const char* te : {"chunked", "Chunked"}) {
    // Resets the flag so each letter case has to switch it on by itself.
    state_.app.settings.send_modify([](Settings& s) { s.minimize_window_on_startup = false; });
    // One chunk of 3 bytes, "abc", then the zero-size last chunk and an empty trailer.
    auto reply = raw_exchange(
        port_, post + "Transfer-Encoding: " + te + "\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n", never);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << te << reply.substr(0, 60);
    // The action ran, so the chunked body was read to its end.
    EXPECT_TRUE(state_.app.settings.borrow().minimize_window_on_startup) << te;
  }
}

// A Sec-Fetch-Site of cross-site is refused for actions, just like a foreign Origin. Same-origin
// actions pass, and pages stay reachable from other sites.
TEST_F(Dashboard, CrossSitePostsAreRefusedLikeForeignOrigins) {
  start_server();
  // No Origin is sent, so Sec-Fetch-Site alone leads to the refusal.
  auto refused = send(http::verb::post, "/settings/start-minimized/on", "", std::nullopt,
                      {{http::field::sec_fetch_site, "cross-site"}});
  // 403 with its status text, and the flag stays off.
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, "403 Forbidden");
  EXPECT_FALSE(state_.app.settings.borrow().minimize_window_on_startup);
  // The dashboard's own requests, and a link from elsewhere to a page.
  EXPECT_EQ(send(http::verb::post, "/settings/start-minimized/on", "", std::nullopt,
                 {{http::field::sec_fetch_site, "same-origin"}})
                .status,
            200u);
  EXPECT_TRUE(state_.app.settings.borrow().minimize_window_on_startup);
  // A cross-site GET of a page is still served.
  EXPECT_EQ(send(http::verb::get, "/", "", std::nullopt, {{http::field::sec_fetch_site, "cross-site"}}).status, 200u);
}

// A fixture for server options with short request and idle limits.
class ShortDeadlines : public Dashboard {
 protected:
  // Only the two limits are set; all other options keep their defaults.
  ServerOptions deadlines(std::chrono::milliseconds request, std::chrono::milliseconds idle) {
    ServerOptions o;
    o.timeouts.request = request;
    o.timeouts.idle = idle;
    return o;
  }
};

// With an idle limit of 300 ms, a connection is closed both after an answer and when it never sent
// a byte.
TEST_F(ShortDeadlines, IdleConnectionsAreClosed) {
  // The request limit is well above the idle limit, so only the idle limit can close these
  // connections.
  start_server(deadlines(2000ms, 300ms));
  asio::io_context ioc;
  // After an answer, and without ever sending a byte.
  auto used = connect_to(ioc, port_);
  // Without Connection: close, the socket stays open after the answer.
  asio::write(used, asio::buffer(std::string("GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  EXPECT_EQ(read_response(used), "200 " + log_page());
  // Opened after the first answer and never written to.
  auto silent = connect_to(ioc, port_);
  // Waits up to 5 s for a close after 300 ms idle.
  EXPECT_TRUE(closed_within(used, 5000ms));
  EXPECT_TRUE(closed_within(silent, 5000ms));
}

// Silence before a request counts against the idle limit only. The request limit starts with the
// request's first byte.
TEST_F(ShortDeadlines, TheRequestClockStartsAtItsFirstByte) {
  // Idle 10 s is longer than the 1.5 s pause, so that pause closes nothing.
  start_server(deadlines(1000ms, 10000ms));
  asio::io_context ioc;
  // Quiet for longer than the request limit, then a request in pieces that
  // arrives whole within it.
  auto s = connect_to(ioc, port_);
  // 1500 ms passes the 1000 ms request limit, which must not have started yet.
  std::this_thread::sleep_for(1500ms);
  // Three pieces 50 ms apart, so the whole head takes about 150 ms after its first byte.
  for (const char* piece : {"GET /log HT", "TP/1.1\r\nHost: 127", ".0.0.1\r\n\r\n"}) {
    asio::write(s, asio::buffer(std::string(piece)));
    std::this_thread::sleep_for(50ms);
  }
  // The same connection answers.
  EXPECT_EQ(read_response(s), "200 " + log_page());
  // And a body that comes in time.
  const std::string form = "startup_sim=disabled";
  // The head goes out first, and the body 100 ms later, which is still within the limit.
  asio::write(
      s, asio::buffer("POST /settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
                      "\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n"));
  // The request is under way during this pause, with its head read and its body awaited.
  std::this_thread::sleep_for(100ms);
  asio::write(s, asio::buffer(form));
  // A 303 with an empty body: the form was accepted.
  EXPECT_EQ(read_response(s), "303 ");
}

// Each slow connection keeps sending header lines but never ends its head. The 500 ms request
// limit must still cut it, while normal requests go on being served.
TEST_F(ShortDeadlines, SlowClientsAreCutOffWhileOthersAreServed) {
  // Idle 5000 ms is well past the loop's rounds, so only the request limit applies.
  start_server(deadlines(500ms, 5000ms));
  asio::io_context ioc;
  // 40 connections, each opened with a request line only.
  constexpr int kSlow = 40;
  // Held open in this vector until the end of the test.
  std::vector<tcp::socket> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(connect_to(ioc, port_));
    asio::write(slow.back(), asio::buffer(std::string("GET / HTTP/1.1\r\n")));
  }
  // Each sends a header line now and then, and never ends its head; one with
  // a body that never comes.
  auto partial_body = connect_to(ioc, port_);
  // Declares a 100-byte body but sends only 4 bytes of it.
  asio::write(
      partial_body,
      asio::buffer(std::string("POST /simulator HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nsim=")));
  // Tracks which connections are already known to be closed, so no more lines are written to them.
  std::vector<bool> closed(kSlow, false);
  const auto until = std::chrono::steady_clock::now() + 5s;
  int open = kSlow;
  // At most 5 s. Each round serves a normal GET, adds one header line to each connection still
  // open, and sleeps 100 ms.
  for (int round = 0; open > 0 && std::chrono::steady_clock::now() < until; ++round) {
    EXPECT_EQ(get("/").status, 200u);
    for (int i = 0; i < kSlow; ++i) {
      if (closed[i]) continue;
      boost::system::error_code ec;
      // The error is kept in ec, so a write to a connection the server closed marks it instead of
      // throwing.
      asio::write(slow[i], asio::buffer(std::string("X-Slow: 1\r\n")), ec);
      pollfd p{slow[i].native_handle(), POLLIN, 0};
      // A zero-timeout poll checks without waiting. Readable means the server sent something or
      // closed.
      if (ec || ::poll(&p, 1, 0) == 1) {
        closed[i] = true;
        --open;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  // Every slow connection was seen closed within the 5 s window.
  EXPECT_EQ(open, 0);
  for (auto& s : slow) EXPECT_TRUE(closed_within(s, 1000ms));
  EXPECT_TRUE(closed_within(partial_body, 1000ms));
  // The unfinished simulator form never reached its handler.
  EXPECT_TRUE(journal_->take().empty());
}

// A viewer that takes none of its stream is cut after the idle limit; one
// that takes it slowly, with no pause as long as the limit, is not, however
// long its stream lasts.
TEST_F(ShortDeadlines, AStreamIsClosedWhenItsClientTakesNothingAndNotForBeingSlow) {
  // With an idle limit of 400 ms, a stream whose client takes nothing is closed. A client that
  // reads in steps shorter than the limit keeps its stream.
  start_server(deadlines(2000ms, 400ms));
  // More than the socket buffers of a stalled client hold.
  log::Logger lg("cirroluxserver::test");
  // 3000 entries with 120 bytes of filler each, 360,000 bytes before markup, written as history
  // before any viewer connects.
  for (int i = 0; i < 3000; ++i) lg.info("history entry {} {}", i, std::string(120, 'h'));
  // The marker the slow viewer waits for at the end of the history.
  lg.info("last history entry");

  asio::io_context ioc;
  // A viewer whose socket takes at most `receive_buffer` bytes at a time.
  auto viewer = [&](int receive_buffer) {
    // Each call opens one event-stream viewer on its own socket.
    tcp::socket s(ioc);
    s.open(tcp::v4());
    // Set before connect, so the smaller buffer applies from the start of the connection.
    s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
    return s;
  };
  // Never read, so its socket buffers fill and the server cannot send to it.
  auto stalled = viewer(4096);
  // Read by read_until with a pause before each read.
  auto slow = viewer(32768);
  std::string seen;
  std::array<char, 32768> buf;
  // Reads, `pause` before each read, until `marker` has come; false when
  // it has not within `limit`.
  auto read_until = [&](const std::string& marker, std::chrono::milliseconds pause, std::chrono::seconds limit) {
    // Uses its own start time, apart from the test's timer below.
    const auto start = std::chrono::steady_clock::now();
    while (seen.find(marker) == std::string::npos) {
      if (std::chrono::steady_clock::now() - start > limit) return false;
      std::this_thread::sleep_for(pause);
      // Blocks at most 5 s for data before each read.
      wait_readable(slow);
      seen.append(buf.data(), slow.read_some(asio::buffer(buf)));
      // Past 64 KiB, only the last 32 KiB is kept. That bounds memory but still holds a marker
      // split across two reads.
      if (seen.size() > 2 * buf.size()) seen.erase(0, seen.size() - buf.size());
    }
    return true;
  };
  const auto start = std::chrono::steady_clock::now();
  // 100 ms pauses are shorter than the 400 ms limit, and the history is large enough that reading
  // it takes a while.
  ASSERT_TRUE(read_until("last history entry", 100ms, 60s));
  // The slow one's stream took several idle limits; the stalled one gave
  // up taking long ago.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 1200ms);
  // The stalled viewer is closed within 5 s, while the slow one is still open.
  EXPECT_TRUE(closed_within(stalled, 5000ms));

  lg.info("still there");
  // The slow viewer's stream still carries new entries, with no pause between reads.
  EXPECT_TRUE(read_until("still there", 0ms, 5s));
}

// Idle and request limits of 200 ms do not apply to an open event stream.
TEST_F(ShortDeadlines, EventStreamsHaveNoIdleLimit) {
  // Both limits are short, so any of them would end the stream during the sleep.
  start_server(deadlines(200ms, 200ms));
  SseClient viewer(port_);
  // The opening state has been read before the quiet period starts.
  viewer.wait_for("minimized-status", "");
  // 1000 ms is five idle limits with no read by the viewer.
  std::this_thread::sleep_for(1000ms);
  log::Logger("cirroluxserver::test").info("still there");
  EXPECT_EQ(viewer.wait_for("log", "still there").name, "log");
}

// Fills the descriptor table of this process, so that the server's accepts
// fail, until it goes out of scope.
class DescriptorsExhausted {
 public:
  // Lowers the soft descriptor limit, then opens /dev/null until open fails, so the server's next
  // accept finds no free descriptor. The destructor closes them all and restores the saved limits.
  DescriptorsExhausted() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    // 256 bounds how many descriptors must be opened to fill the table.
    low.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &low);
    for (;;) {
      // O_CLOEXEC keeps these descriptors from passing to child processes.
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  // Closes the descriptors first, then restores the limit.
  ~DescriptorsExhausted() {
    for (int fd : fds_) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  // Limits as they were before the constructor, restored by the destructor.
  rlimit saved_{};
  std::vector<int> fds_;
};

// While accepts fail for lack of descriptors, the first failure is logged at once. Later ones are
// grouped into one line per warning interval with a count of the tries since the last line. The
// queued connection is served once descriptors are free.
TEST_F(Dashboard, OutOfDescriptorsTheAcceptWarningComesOnceThenWithACount) {
#ifdef CIRROLUX_UBSAN
  // UBSan's vptr check opens a pipe to probe memory, and fails when no
  // descriptor is free; this runs in the ThreadSanitizer build instead.
  GTEST_SKIP() << "needs a build without UndefinedBehaviorSanitizer";
#endif
  // The server retries the accept every 20 ms and writes a warning line at most every 400 ms.
  ServerOptions opts;
  opts.timeouts.accept_pause = 20ms;
  opts.timeouts.accept_warning = 400ms;
  start_server(opts);
  asio::io_context ioc;
  // The socket is opened while descriptors are still free, since filling the table would leave
  // none for it.
  tcp::socket waiting(ioc);
  // The socket is opened here; only the connect comes later.
  waiting.open(tcp::v4());
  {
    // Descriptors stay used until the end of this block.
    DescriptorsExhausted full;
    // The connection completes in the listen queue; accepting it fails.
    waiting.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // 1300 ms of failing tries before descriptors are freed.
    std::this_thread::sleep_for(1300ms);
  }
  // Accepted once descriptors are free again, and served.
  asio::write(waiting, asio::buffer(std::string("GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  // The queued connection is accepted on a later retry and served as usual.
  EXPECT_EQ(read_response(waiting), "200 " + log_page());

  // Collects the web_ui warning lines about failed accepts from the whole history.
  std::vector<std::string> warnings;
  for (const auto& e : tracer_.snapshot().history)
    if (e.target == "cirroluxserver::web_ui" && e.message.rfind("accepting a connection failed", 0) == 0)
      warnings.push_back(e.message);
  // About 65 failed tries in 1.3 s: the first line at once, then one per
  // 400 ms with the tries left out since the line before.
  ASSERT_GE(warnings.size(), 2u);
  // At most five lines for about 1.3 s of failures, since the interval is 400 ms.
  EXPECT_LE(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "accepting a connection failed: Too many open files");
  // Starts at 1 for the try behind the first line.
  std::size_t total = 1;
  for (std::size_t i = 1; i < warnings.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        warnings[i], m,
        std::regex("accepting a connection failed: Too many open files \\((\\d+) more since the last\\)")))
        << warnings[i];
    // Each later line stands for its own try plus the counted ones. Example: "(19 more since the
    // last)" adds 20.
    total += 1 + std::stoul(m[1]);
  }
  // At least 20 failed tries in total show that the retries went on while no line was logged.
  EXPECT_GE(total, 20u);
}

}  // namespace
