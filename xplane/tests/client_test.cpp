/*
 * Drives an XPlaneClient end to end against a FakeXPlane server, capturing the log lines of the
 * client's target. The tests follow the client through its cycle: the HTTP lookups of the dataref
 * names, the websocket subscribe, the writes of update values into SimData, and the connected
 * watch. They check how closes, resets, refused upgrades, lookup failures and stop/start end or
 * restart that cycle. Fixture members are built in declaration order, so the log capture exists
 * before the fake and the client. eventually() polls for outcomes that happen on the runtime's
 * threads.
 */
#include "cirrolux/xplane/client.hpp"

#include "cirrolux/common/utf8.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "cirrolux/xplane/datarefs.hpp"
#include "fake_xplane.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <thread>

namespace cirrolux::xplane {
namespace {

using cirrolux::testing::eventually;
using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;
using testing::FakeXPlane;
using testing::LookupReply;
using namespace std::chrono_literals;

// The client's log target. Captured lines read as T, then ": ", then the message, and the helpers
// match on that form.
constexpr std::string_view T = kLogTarget;

// Short retries and timeouts let failure paths run in tens of milliseconds. Tests of the real
// delays pass Timing{} instead.
Timing fast_timing() {
  Timing t;
  t.lookup_retry = 40ms;
  t.session_retry = 40ms;
  t.request_timeout = 400ms;
  t.max_body_bytes = 64 * 1024;
  return t;
}

// A snapshot of every slot in slot order, so that a whole SimData compares in one expression.
std::array<SimValue, sim_data::kSlotCount> slots(const SimData& sim) {
  std::array<SimValue, sim_data::kSlotCount> out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = sim.get(static_cast<SimSlot>(i));
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  // Each test starts with a client aimed at the fixture's fake, and a test may replace it with
  // emplace.
  void SetUp() override { client.emplace(make_client(fake.base_url())); }
  void TearDown() override {
    // Stops the fixture's client before the fake and runtime it uses are destroyed.
    if (client) client->stop();
  }

  // A failed create is reported with its error text before the value is taken.
  XPlaneClient make_client(const std::string& url, Timing timing = fast_timing()) {
    auto c = XPlaneClient::create(rt.executor(), url, sim, connected, timing);
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return std::move(c).value();
  }

  // Starts the client and waits until the session has subscribed.
  void connect() {
    client->start();
    // Waits until the fake has seen the first session subscribe.
    ASSERT_TRUE(fake.wait_for_session(1));
  }

  bool logged(std::string_view message) { return cap->wait_for(T, message); }
  // Waits for a line of the client that starts with `prefix`.
  bool logged_prefix(const std::string& prefix) {
    // Polls the client's lines until one begins with the target, ": " and the prefix; rfind at
    // position 0 acts as a starts-with test.
    return eventually([&] {
      for (const auto& l : cap->lines_of(T))
        if (l.rfind(std::string(T) + ": " + prefix, 0) == 0) return true;
      return false;
    });
  }
  // Wraps raw member text into an update message: "101":5.0 becomes
  // {"type":"dataref_update_values","data":{"101":5.0}}.
  static std::string update(const std::string& data) {
    return R"({"type":"dataref_update_values","data":{)" + data + "}}";
  }

  cirrolux::testing::ScopedLogCapture cap;
  FakeXPlane fake;
  Runtime rt{2};
  std::shared_ptr<SimData> sim = SimData::create();
  // The lamp the client sets when a session is up; tests read it through rx.
  WatchSender<bool> connected{false};
  WatchReceiver<bool> rx = connected.subscribe();
  std::optional<XPlaneClient> client;
};

// The fake's default lookup answers the names in lookup order with ids 100 to 112, and the
// expected subscription lists them in that order.
TEST_F(ClientTest, LooksUpSubscribesAndWritesUpdates) {
  connect();
  auto targets = fake.lookup_targets();
  ASSERT_EQ(targets.size(), 13u);
  for (std::size_t i = 0; i < 13; ++i)
    EXPECT_EQ(targets[i], "/api/v3/datarefs?filter[name]=" + std::string(dataref::kLookupOrder[i]));
  std::string ids;
  for (int id = 100; id < 113; ++id) ids += (id > 100 ? "," : "") + fmt::format(R"({{"id":{}}})", id);
  EXPECT_EQ(fake.subscriptions()[0],
            R"({"req_id":0,"type":"dataref_subscribe_values","params":{"datarefs":[)" + ids + "]}}");
  EXPECT_TRUE(rx.borrow());
  auto lines = cap->lines_of(T);
  // These first five client lines must come in this exact order.
  std::vector<std::string> expected{"connecting to xplane", "requesting datarefs", "got datarefs",
                                    "connected to xplane", "subscribing to all values"};
  ASSERT_GE(lines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], std::string(T) + ": " + expected[i]);

  // The subscribe is sent with req_id 0, so only a response carrying 0 is logged as its result.
  fake.send_text(R"({"req_id":0,"type":"result","success":true})");
  EXPECT_TRUE(logged("subscribe success"));

  // 100 indicated_airspeed, 101 theta, 102 phi, 103 magnetic_variation, 104 hdef, 105 vdef, 106 CDI,
  // 107 battery, 108 psi, 109 pressure_altitude, 110 slip, 111 mach, 112 nav_type
  fake.send_text(update(R"("100":121.5,"101":10.0,"102":10.0,"103":-2.5,"104":-0.75,"105":3.7,"106":257,)"
                        R"("107":1,"108":92.25,"109":1000.0,"110":2.5,"111":0.5,"112":[8,0])"));
  // Airspeed is the last slot apply_dataref_update writes, so once it is valid the others of this
  // update are in place.
  ASSERT_TRUE(eventually([&] { return sim->get(SimSlot::IndicatedAirspeed).valid; }));
  auto s = slots(*sim);
  // 89.75 is psi 92.25 plus magnetic variation -2.5.
  EXPECT_EQ(s[0], (SimValue{.value = 89.75f, .valid = true}));  // heading
  EXPECT_EQ(s[1], (SimValue{}));                                // indicated altitude: the devices' own
  EXPECT_EQ(s[2], (SimValue{.value = 121.5f, .valid = true}));
  EXPECT_EQ(s[3], (SimValue{.value = 10.0f, .valid = true}));               // pitch
  EXPECT_EQ(s[4], (SimValue{.value = -10.0f, .valid = true}));              // bank
  EXPECT_EQ(s[5], (SimValue{.value = 0.5f, .valid = true}));                // Mach
  EXPECT_EQ(s[6], (SimValue{.value = -0.25f, .valid = true}));              // slip
  // Nav type 8 gives lateral flags 2, and -0.75 lies within the clamp.
  EXPECT_EQ(s[7], (SimValue{.value = -0.75f, .flags = 2, .valid = true}));  // lateral deviation
  // CDI 257 gives flags 1, and the vdef of 3.7 is clamped to 2.51.
  EXPECT_EQ(s[8], (SimValue{.value = 2.51f, .flags = 1, .valid = true}));   // vertical deviation
  EXPECT_EQ(s[9], (SimValue{.value = 1.0f, .valid = true}));                // battery
  // 1000.0 divided by 3.28084, rounded to a float.
  EXPECT_EQ(s[10], (SimValue{.value = 304.79998779296875f, .valid = true}));
  for (std::size_t i = 11; i < sim_data::kSlotCount; ++i) EXPECT_EQ(s[i], SimValue{}) << i;

  // Only what changed comes next: the heading follows psi alone.
  fake.send_text(update(R"("108":100.0)"));
  // 97.5 is the new psi 100.0 plus the remembered variation -2.5.
  EXPECT_TRUE(eventually([&] { return sim->get(SimSlot::Heading).value == 97.5f; }));
}

TEST_F(ClientTest, SessionAnswersPingsAndSurvivesBadMessages) {
  connect();
  fake.send_ping("abc");
  // The websocket layer answers the ping by itself, echoing its payload.
  EXPECT_TRUE(eventually([&] { return !fake.pongs().empty(); }));
  EXPECT_EQ(fake.pongs().front(), "abc");

  // A binary frame and an unasked pong are passed over without a log line. The bad text must log
  // the reader's error and leave the session running.
  fake.send_binary("\x01\x02");
  fake.send_pong("unasked");
  fake.send_text("this is not json");
  EXPECT_TRUE(logged_prefix("failed to deserialize message parse error at line 1, column 2"));
  // The type is misspelled and req_id is missing, so neither the response shape nor the update
  // shape fits.
  fake.send_text(R"({"type":"dataref_update_value","data":{}})");
  EXPECT_TRUE(logged("failed to deserialize message data did not match any variant of untagged enum WebSocketMessage"));
  // A failed subscribe logs its message in debug form, with the inner quotes escaped.
  fake.send_text(R"({"req_id":0,"type":"result","success":false,"error_message":"no \"such\" id"})");
  EXPECT_TRUE(logged(R"(subscribe error Some("no \"such\" id"))"));
  fake.send_text(R"({"req_id":0,"type":"result","success":false,"error_message":null})");
  EXPECT_TRUE(logged("subscribe error None"));
  // req_id 7 is not the subscribe, so it is skipped without a line; the count of "subscribe
  // success" at the end checks this.
  fake.send_text(R"({"req_id":7,"type":"result","success":true})");
  // None of these members can be written: "abc" is not an id, an object and a string do not
  // convert to float, and 999 is not a subscribed id.
  fake.send_text(update(R"("abc":1,"101":{"x":1},"100":"fast","999":1)"));
  auto before = slots(*sim);
  fake.send_text(update(R"("101":5.0)"));
  ASSERT_TRUE(eventually([&] { return sim->get(SimSlot::Pitch).valid; }));
  EXPECT_EQ(sim->get(SimSlot::Pitch).value, 5.0f);
  // Pitch is slot index 3, and it must be the only slot that changed.
  before[3] = sim->get(SimSlot::Pitch);
  EXPECT_EQ(slots(*sim), before);
  EXPECT_EQ(cap->count(T, "subscribe success"), 0u);  // req_id 7 is not ours
  EXPECT_EQ(fake.sessions(), 1u);
  EXPECT_FALSE(cap->contains(T, "xplane disconnected"));
}

// Error lines that echo what the peer sent are cut at 512 bytes, on a
// character boundary: a bad 1 MB token must not become a 1 MB log line.
TEST_F(ClientTest, PeerTextInLogLinesIsCut) {
  connect();
  const std::string deserialize = "failed to deserialize message ";
  auto last_line_starting = [&](const std::string& prefix) {
    std::string found;
    EXPECT_TRUE(eventually([&] {
      for (auto& e : cap->events())
        if (e.target == T && e.message.rfind(prefix, 0) == 0) found = e.message;
      return !found.empty();
    }));
    cap->clear();
    return found;
  };
  // An unterminated string of a million bytes. The parse error echoes it, and the log cuts it to
  // 512 bytes plus the three-byte ellipsis.
  std::string ascii = '"' + std::string(1'000'000, 'a');  // the reader echoes the unterminated string
  fake.send_text(ascii);
  std::string line = last_line_starting(deserialize);
  EXPECT_LE(line.size(), deserialize.size() + 512 + 3);
  // The last nine bytes are six a's and the three-byte ellipsis.
  EXPECT_EQ(line.substr(line.size() - 9), "aaaaaa…");

  std::string wide = "\"";
  // With four-byte characters, the cut must back off to a character boundary. The line then stays
  // valid UTF-8 and ends with a whole character before the ellipsis, which is seven bytes in all.
  for (int i = 0; i < 250'000; ++i) wide += "\U0001F600";  // four bytes each
  fake.send_text(wide);
  line = last_line_starting(deserialize);
  EXPECT_LE(line.size(), deserialize.size() + 512 + 3);
  EXPECT_TRUE(is_valid_utf8(line));
  EXPECT_EQ(line.substr(line.size() - 7), "\U0001F600…");

  // An error_message of 100,000 bytes is cut to 512 inside the Some("...") form.
  fake.send_text(R"({"req_id":0,"type":"result","success":false,"error_message":")" + std::string(100'000, 'e') +
                 R"("})");
  EXPECT_EQ(last_line_starting("subscribe error "), "subscribe error Some(\"" + std::string(512, 'e') + "…\")");
  EXPECT_EQ(fake.sessions(), 1u);
  client->stop();

  // A lookup's error echoes the peer's error text as well.
  FakeXPlane xp;
  // A second fake whose every lookup returns a long API error. The 512-byte cut applies to the
  // whole error text, prefix included, so the n's fill only what the prefix leaves.
  xp.on_lookup([](const std::string&) {
    return LookupReply{LookupReply::Mode::Normal, 404,
                       R"({"error_code":"not_found","error_message":")" + std::string(60'000, 'n') + R"("})"};
  });
  XPlaneClient cl = make_client(xp.base_url());
  cl.start();
  const std::string error = "XPLANE Api returned error message: ";
  EXPECT_EQ(last_line_starting("could not connect to xplane ("),
            "could not connect to xplane (" + error + std::string(512 - error.size(), 'n') + "…), retrying");
  cl.stop();
}

TEST_F(ClientTest, CloseEndsTheSessionAndLooksUpAgainAtOnce) {
  Timing slow_pause = fast_timing();
  // A 10 s pause would outlast the test's waits, so the second lookup phase proves that a clean
  // close skips the pause.
  slow_pause.session_retry = 10s;  // must not be taken after a clean end
  client.emplace(make_client(fake.base_url(), slow_pause));
  connect();
  fake.send_text(update(R"("101":5.0,"100":80)"));
  ASSERT_TRUE(eventually([&] { return sim->get(SimSlot::Pitch).valid; }));
  // The next lookups hang for a while, so the state between sessions shows.
  fake.on_lookup([](const std::string&) { return LookupReply{LookupReply::Mode::Silent, 200, ""}; });
  fake.close();
  EXPECT_TRUE(logged("xplane disconnected"));
  // A second lookup phase shows the client started over without waiting.
  ASSERT_TRUE(cap->wait_for_count(T, "requesting datarefs", 2));
  // Cleared, values kept, and the lamp dark.
  EXPECT_EQ(sim->get(SimSlot::Pitch), (SimValue{.value = 5.0f}));
  EXPECT_EQ(sim->get(SimSlot::IndicatedAirspeed), (SimValue{.value = 80.0f}));
  EXPECT_FALSE(rx.borrow());
  // Lookups answer again, so the second session can come up and turn the lamp back on.
  fake.on_lookup(FakeXPlane::default_lookup());
  ASSERT_TRUE(fake.wait_for_session(2));
  EXPECT_TRUE(rx.borrow());
}

// At the real timing: the wait for the peer's end is the behaviour.
TEST_F(ClientTest, CloseFrameWhileXPlaneKeepsTheConnectionOpenEndsTheSessionWithinASecond) {
  // The fake sends no more and keeps TCP open after its close frame, so only the client's own
  // close wait, under the default Timing, can end the connection.
  fake.hold_connection_after_close(true);
  client.emplace(make_client(fake.base_url(), Timing{}));
  connect();
  fake.send_text(update(R"("101":5.0)"));
  ASSERT_TRUE(eventually([&] { return sim->get(SimSlot::Pitch).valid; }));
  auto closed = std::chrono::steady_clock::now();
  fake.close_keeping_connection();
  ASSERT_TRUE(logged("xplane disconnected"));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 2s);
  // A clean end logs the disconnect with no error text in parentheses.
  for (const auto& l : cap->lines_of(T)) EXPECT_EQ(l.find("xplane disconnected ("), std::string::npos) << l;
  // The close was answered (a masked close frame), then the client hung up.
  auto answer = fake.held_bytes();
  ASSERT_GE(answer.size(), 2u);
  // 0x88 is a final close frame, and the mask bit set in the second byte marks a frame sent by a
  // client.
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(answer[1]) & 0x80, 0x80);
  EXPECT_TRUE(eventually([&] { return fake.held_connection_ended(); }));
  // Then as after any clean end: cleared, and the ids looked up again.
  ASSERT_TRUE(cap->wait_for_count(T, "requesting datarefs", 2));
  // After a clean end the slots are no longer valid.
  EXPECT_FALSE(sim->get(SimSlot::Pitch).valid);
  fake.hold_connection_after_close(false);
  EXPECT_TRUE(fake.wait_for_session(2));
}

TEST_F(ClientTest, ResetEndsTheSessionWithAnErrorAndAPause) {
  connect();
  fake.send_text(update(R"("101":5.0)"));
  ASSERT_TRUE(eventually([&] { return sim->get(SimSlot::Pitch).valid; }));
  // A fresh receiver, so has_changed reports only changes to the lamp made after the reset.
  WatchReceiver<bool> watch = connected.subscribe();
  fake.reset();
  EXPECT_TRUE(logged_prefix("xplane disconnected (failed to receive websocket message ("));
  // Ending with an error clears the slots as well.
  EXPECT_TRUE(eventually([&] { return !sim->get(SimSlot::Pitch).valid; }));
  ASSERT_TRUE(fake.wait_for_session(2));
  EXPECT_TRUE(watch.has_changed());
}

TEST_F(ClientTest, RefusedUpgradeIsAConnectError) {
  fake.refuse_upgrade(true);
  client->start();
  EXPECT_TRUE(logged_prefix("xplane disconnected (could not connect to websocket ("));
  EXPECT_TRUE(cap->wait_for_count(T, "requesting datarefs", 2));
  // The upgrade was refused every time, so the fake counts no session, and no value was written.
  EXPECT_EQ(fake.sessions(), 0u);
  EXPECT_FALSE(sim->get(SimSlot::Pitch).valid);
}

TEST_F(ClientTest, SessionErrorPausesOneSecondAtTheRealTiming) {
  fake.refuse_upgrade(true);
  client.emplace(make_client(fake.base_url(), Timing{}));
  client->start();
  ASSERT_TRUE(logged_prefix("xplane disconnected (could not connect to websocket ("));
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(cap->wait_for_count(T, "requesting datarefs", 2, 3s));
  // At the default Timing the pause after a session error lasts about a second; 950 ms leaves room
  // for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 950ms);
}

TEST_F(ClientTest, LookupFailuresRetryTheWholePhase) {
  using Mode = LookupReply::Mode;
  struct Case {
    LookupReply reply;
    std::string line;  // prefix of the retry line
  };
  const std::string theta(dataref::kTheta);
  // Each case answers only the theta lookup badly, and its line is a prefix of the expected retry
  // log line.
  const Case cases[] = {
      {{Mode::Normal, 200, R"({"data":[]})"},
       "could not connect to xplane (got back more than 1 dataref for the request), retrying"},
      {{Mode::Normal, 200,
        R"({"data":[{"id":1,"name":"a","value_type":"float"},{"id":2,"name":"b","value_type":"float"}]})"},
       "could not connect to xplane (got back more than 1 dataref for the request), retrying"},
      {{Mode::Normal, 404, R"({"error_code":"not_found","error_message":"no such dataref"})"},
       "could not connect to xplane (XPLANE Api returned error message: no such dataref (not_found)), retrying"},
      {{Mode::Normal, 200, "<html><body>hello</body></html>"},
       "could not connect to xplane (could not send request (error decoding response body: parse error at line 1"},
      {{Mode::Normal, 200, ""}, "could not connect to xplane (could not send request (error decoding response body: "},
      {{Mode::Normal, 200, R"({"data":[{"id":1.5,"name":"a","value_type":"float"}]})"},
       "could not connect to xplane (could not send request (error decoding response body: data did not match any "
       "variant of untagged enum ApiResult)), retrying"},
      {{Mode::Silent, 200, ""}, "could not connect to xplane (could not send request ("},
      {{Mode::EndlessBody, 200, ""}, "could not connect to xplane (could not send request ("},
      {{Mode::CloseAtOnce, 200, ""}, "could not connect to xplane (could not send request ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    cap->clear();
    // A fresh fake for each case, so its lookup targets start empty.
    FakeXPlane xp;
    // Theta (the second name) fails; the others answer.
    xp.on_lookup([&, fallback = FakeXPlane::default_lookup()](const std::string& name) {
      return name == theta ? c.reply : fallback(name);
    });
    // Turns the lamp on, so the test can see the failed phase turn it off.
    connected.send(true);
    XPlaneClient cl = make_client(xp.base_url());
    cl.start();
    EXPECT_TRUE(logged_prefix(c.line));
    EXPECT_TRUE(eventually([&] { return !rx.borrow(); }));  // not connected any more
    // The phase starts over from the first name.
    ASSERT_TRUE(eventually([&] { return xp.lookup_targets().size() >= 4; }));
    auto targets = xp.lookup_targets();
    // Targets 2 and 3 repeat targets 0 and 1: the retry starts from the first name, not from the
    // one that failed.
    EXPECT_EQ(targets[2], targets[0]);
    EXPECT_EQ(targets[3], targets[1]);
    cl.stop();
    // These clients talk to xp, so the fixture's fake never sees a session.
    EXPECT_EQ(fake.sessions(), 0u);
    // A failed lookup phase writes nothing into the fixture's sim.
    EXPECT_EQ(slots(*sim), slots(SimData()));
  }
}

TEST_F(ClientTest, NinthLookupFailingDiscardsThePhase) {
  std::atomic<bool> failed{false};
  fake.on_lookup([&, fallback = FakeXPlane::default_lookup()](const std::string& name) {
    // Psi is the ninth name. Its first lookup closes at once, so the nine lookups made so far are
    // discarded and a full thirteen follow; targets[17] (9 + 8) is psi again.
    if (name == dataref::kPsi && !failed.exchange(true)) return LookupReply{LookupReply::Mode::CloseAtOnce, 200, ""};
    return fallback(name);
  });
  connect();
  auto targets = fake.lookup_targets();
  ASSERT_EQ(targets.size(), 9u + 13u);
  EXPECT_EQ(targets[9], targets[0]);
  EXPECT_EQ(targets[8], targets[17]);
  // Only the complete phase logs "got datarefs".
  EXPECT_EQ(cap->count(T, "got datarefs"), 1u);
}

TEST_F(ClientTest, NamesAnsweredWithOneIdSubscribeOnce) {
  // theta and phi share an id: the later name (phi) keeps it.
  fake.on_lookup([fallback = FakeXPlane::default_lookup()](const std::string& name) {
    // Theta is answered with 102, the id the default lookup gives phi.
    return name == dataref::kTheta ? FakeXPlane::dataref_reply(102, name) : fallback(name);
  });
  connect();
  // The expected subscription skips 101 and names 102 only once.
  std::string ids = R"({"id":100})";
  for (int id = 102; id < 113; ++id) ids += fmt::format(R"(,{{"id":{}}})", id);
  EXPECT_EQ(fake.subscriptions()[0],
            R"({"req_id":0,"type":"dataref_subscribe_values","params":{"datarefs":[)" + ids + "]}}");
  fake.send_text(update(R"("102":10.0)"));
  ASSERT_TRUE(eventually([&] { return sim->get(SimSlot::Bank).valid; }));
  // The value for 102 is written only as bank (10.0 gives -10.0); pitch stays invalid, because the
  // id map's entry for 102 names phi.
  EXPECT_EQ(sim->get(SimSlot::Bank).value, -10.0f);
  EXPECT_FALSE(sim->get(SimSlot::Pitch).valid);
}

TEST_F(ClientTest, NothingListeningIsRetried) {
  auto port = [] {
    FakeXPlane gone;
    return gone.port();
  }();
  client.emplace(make_client(fmt::format("http://127.0.0.1:{}", port)));
  client->start();
  EXPECT_TRUE(logged_prefix("could not connect to xplane (could not send request (Connection refused)), retrying"));
  // A third lookup phase shows that the retries keep going.
  EXPECT_TRUE(cap->wait_for_count(T, "requesting datarefs", 3));
  EXPECT_EQ(slots(*sim), slots(SimData()));
}

TEST_F(ClientTest, BadBaseUrlsAreRefused) {
  // Each url is refused: one has no scheme, one uses https, one has an empty host, one an
  // out-of-range port, one user info, and one an unclosed IPv6 bracket.
  for (std::string url :
       {"127.0.0.1:8086", "https://127.0.0.1:8086", "http://:80", "http://h:99999", "http://u@h/", "http://[::1"}) {
    auto c = XPlaneClient::create(rt.executor(), url, sim, connected);
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().text().rfind("invalid base url (", 0), 0u) << c.error().text();
  }
  // A bracketed IPv6 host with a port and trailing slash is accepted, and so is an upper-case
  // scheme.
  EXPECT_TRUE(XPlaneClient::create(rt.executor(), "http://[::1]:8086/", sim, connected));
  EXPECT_TRUE(XPlaneClient::create(rt.executor(), "HTTP://localhost", sim, connected));
}

// What the simulator manager does after stop: clear, publish false, and from
// then on nothing of the stopped client may land.
struct ManagerView {
  std::shared_ptr<SimData> sim = SimData::create();
  WatchSender<bool> connected{false};
  WatchReceiver<bool> rx = connected.subscribe();

  // Marks the lamp value as seen and snapshots the slots, so untouched() can detect any later
  // write.
  void clear_after_stop() {
    sim->reset();
    connected.send(false);
    rx.borrow_and_update();
    after = slots(*sim);
  }
  // True only if nothing wrote the lamp or any slot since clear_after_stop.
  bool untouched() const { return !rx.has_changed() && slots(*sim) == after; }
  std::array<SimValue, sim_data::kSlotCount> after{};
};

TEST_F(ClientTest, StopDuringALookupEndsWithoutAChange) {
  fake.on_lookup([](const std::string&) { return LookupReply{LookupReply::Mode::Silent, 200, ""}; });
  Timing t = fast_timing();
  // A long request timeout means only stop can end the silent lookup within the test.
  t.request_timeout = 30s;
  ManagerView m;
  XPlaneClient cl = std::move(XPlaneClient::create(rt.executor(), fake.base_url(), m.sim, m.connected, t).value());
  cl.start();
  ASSERT_TRUE(eventually([&] { return !fake.lookup_targets().empty(); }));
  cl.stop();
  m.clear_after_stop();
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(m.untouched());
  EXPECT_EQ(fake.lookup_targets().size(), 1u);  // ended, no retry
  EXPECT_FALSE(cap->contains(T, "got datarefs"));
  // The last line is still the lookup request, so stopping logs nothing further here.
  EXPECT_EQ(cap->lines_of(T).back(), std::string(T) + ": requesting datarefs");
}

TEST_F(ClientTest, StopDuringASessionEndsItAndAStartRunsAgain) {
  // The fake keeps sending updates, so writes are still flowing when stop lands.
  fake.stream_updates(true);
  ManagerView m;
  XPlaneClient cl =
      std::move(XPlaneClient::create(rt.executor(), fake.base_url(), m.sim, m.connected, fast_timing()).value());
  cl.start();
  ASSERT_TRUE(eventually([&] { return m.sim->get(SimSlot::Pitch).value > 1.0f; }));
  cl.stop();
  m.clear_after_stop();
  EXPECT_TRUE(logged("xplane disconnected"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(m.untouched());
  // Only one lookup phase ran: a stopped client does not retry.
  EXPECT_EQ(cap->count(T, "requesting datarefs"), 1u);

  cl.start();  // the token was renewed
  EXPECT_TRUE(cap->wait_for_count(T, "connecting to xplane", 2));
  EXPECT_TRUE(eventually([&] { return m.sim->get(SimSlot::Pitch).valid; }));
  EXPECT_TRUE(m.rx.borrow());
  cl.stop();
}

TEST_F(ClientTest, StopStartRaceLeavesNothingBehind) {
  fake.stream_updates(true);
  // A fixed seed makes the random stop times the same on every run.
  std::mt19937 rng(12345);
  std::vector<std::unique_ptr<ManagerView>> views;
  for (int round = 0; round < 60; ++round) {
    auto m = std::make_unique<ManagerView>();
    std::optional<XPlaneClient> own;
    own.emplace(
        std::move(XPlaneClient::create(rt.executor(), fake.base_url(), m->sim, m->connected, fast_timing()).value()));
    own->start();
    if (round % 3 == 0) own->start();  // two loops under one token
    // Half the rounds stop while updates flow, the others anywhere on the way there.
    if (round % 2) {
      ASSERT_TRUE(eventually([&] { return m->sim->get(SimSlot::Pitch).valid; }));
    }
    // Rounds that waited for updates stop within 3 ms of that point, and the others within 30 ms
    // of starting.
    int most = round % 2 ? 3000 : 30000;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(rng)));
    own->stop();
    m->clear_after_stop();
    // The views stay alive, so a late write from any stopped client still shows in the final
    // check.
    views.push_back(std::move(m));
  }
  // Gives stray writes time to land before every view is checked.
  std::this_thread::sleep_for(300ms);
  for (std::size_t i = 0; i < views.size(); ++i) EXPECT_TRUE(views[i]->untouched()) << "round " << i;
  // The thirty odd rounds each waited for a written pitch, so at least thirty sessions reached the
  // fake.
  EXPECT_GE(fake.sessions(), 30u);
}

}  // namespace
}  // namespace cirrolux::xplane
