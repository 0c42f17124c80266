/*
 * Tests the FSUIPC connector's worker against the in-memory client: it retries discovery after
 * each discover pause, connects and reads values into SimData, and publishes the connected flag.
 * It also covers what happens after a read error, during a stop, and on a second start, plus how
 * the client is chosen from the environment. Each fixture test builds its connector with make(),
 * which ties it to the shared client, SimData and flag sender, and ends with stop_and_wait so that
 * the worker's closing "FSUIPC disconnected" line is seen before the fixture goes away.
 */
#include "cirrolux/sim_connector/fsuipc_connector.hpp"
#include "cirrolux/sim_connector/memory_fsuipc.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace cirrolux::sim_connector {
namespace {

using namespace std::chrono_literals;
using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;
using testing::ScopedLogCapture;

// Every log assertion filters on this target, so it has to match the one the connector logs under.
constexpr std::string_view kT = "vortan_sim_connector::fsuipc";

// Rebuilds a captured line in the "target: message" form that lines_of returns, so that find can
// compare it whole.
std::string line(std::string_view msg) { return std::string(kT) + ": " + std::string(msg); }

using cirrolux::testing::eventually;

// Counts the publications on the connected flag.
struct FlagProbe {
  // Starts false, the same value the connector publishes on a disconnect.
  WatchSender<bool> sender{false};
  WatchReceiver<bool> rx = sender.subscribe();
  // Counts only what poll has drained, so a test compares it before and after an action to see
  // whether anything was published in between.
  int seen = 0;
  std::vector<bool> values;
  // Drains what was published since the last call.
  void poll() {
    // The loop drains every pending change, so one poll empties all that was sent since the last
    // one.
    while (rx.has_changed()) {
      values.push_back(rx.borrow_and_update());
      ++seen;
    }
  }
};

class Connector : public ::testing::Test {
 protected:
  // The short defaults (a 5 ms cycle and a 20 ms discover pause) keep the tests fast; tests that
  // measure a pause pass longer values so that the pause stands out from scheduling noise.
  std::shared_ptr<FsuipcConnector> make(std::chrono::milliseconds cycle = 5ms,
                                        std::chrono::milliseconds discover = 20ms) {
    return FsuipcConnector::create(sd, flag.sender, FsuipcOptions{fsuipc, cycle, discover});
  }
  // Stops and waits for the worker's last line, so no thread outlives the test.
  void stop_and_wait(FsuipcConnector& c, std::size_t disconnected_before = 0) {
    c.stop();
    // Waits for one more disconnect line than the count already seen; a test that has already
    // logged a disconnect passes that count so the wait does not end on the old line.
    ASSERT_TRUE(cap->wait_for_count(kT, "FSUIPC disconnected", disconnected_before + 1, 10s));
  }

  ScopedLogCapture cap;
  std::shared_ptr<MemoryFsuipcClient> fsuipc = MemoryFsuipcClient::create();
  std::shared_ptr<SimData> sd = SimData::create();
  FlagProbe flag;
};

TEST_F(Connector, WhileFsuipcIsAbsentOnlyRetriesAfterTheDiscoverPause) {
  // Every connect attempt fails with this text, so the worker stays in discovery.
  fsuipc->set_connect_error("cannot connect to user FSUIPC: cannot create window handle");
  auto c = make(5ms, 100ms);
  auto t0 = std::chrono::steady_clock::now();
  c->start();
  // Three errors mean three attempts separated by two 100 ms pauses.
  ASSERT_TRUE(cap->wait_for_count(kT, "discover error cannot connect to user FSUIPC: cannot create window handle", 3));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);  // two pauses between three attempts
  EXPECT_GE(cap->count(kT, "try to discover FSUIPC"), 3u);
  stop_and_wait(*c);
  flag.poll();
  EXPECT_EQ(flag.seen, 0);
  // A connector that never connected writes no slot, so each one keeps the default SimValue.
  for (std::size_t i = 0; i < sim_data::kSlotCount; ++i) EXPECT_EQ(sd->get(static_cast<SimSlot>(i)), SimValue{});
  EXPECT_FALSE(cap->contains(kT, "FSUIPC connected"));
}

TEST_F(Connector, ConnectsReadsAndReconnectsAfterAReadError) {
  // A raw 2^30 bank reads as 90 degrees, as the read-cycle table shows; the 100 ms cycle pause
  // leaves time to see the flag drop before the reconnect.
  fsuipc->put(0x057C, std::int32_t(1) << 30);
  auto c = make(100ms, 20ms);
  c->start();
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC connected"));
  ASSERT_TRUE(fsuipc->wait_for_exchanges(1, 5s));
  ASSERT_TRUE(eventually([&] { return flag.rx.borrow(); }));
  ASSERT_TRUE(eventually([&] { return sd->get(SimSlot::Bank).valid; }));
  EXPECT_EQ(sd->get(SimSlot::Bank), (SimValue{.value = 90.0f, .valid = true}));

  // The next exchange fails with this text and ends the session.
  fsuipc->set_exchange_error("FSUIPC went away");
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC disconnected, will retry"));
  // Published before the message; the reconnection is a cycle pause away.
  EXPECT_FALSE(flag.rx.borrow());
  // Clearing the error lets the next connect and exchange succeed, which gives the second
  // "connected" line.
  fsuipc->set_exchange_error(std::nullopt);
  ASSERT_TRUE(cap->wait_for_count(kT, "FSUIPC connected", 2));
  ASSERT_TRUE(eventually([&] { return flag.rx.borrow(); }));

  // The error, then the retry message.
  auto lines = cap->lines_of(kT);
  // Index of the first matching line, or lines.size() when no line matches; the next check uses
  // that to make sure the retry line was found at all.
  auto at = [&](std::string_view m) { return std::find(lines.begin(), lines.end(), line(m)) - lines.begin(); };
  EXPECT_LT(at("read error: (FSUIPC went away)"), at("FSUIPC disconnected, will retry"));
  EXPECT_LT(at("FSUIPC disconnected, will retry"), static_cast<long>(lines.size()));
  // One connect per session: the first one and the reconnect.
  EXPECT_EQ(fsuipc->connects(), 2);
  stop_and_wait(*c);
  EXPECT_TRUE(eventually([&] { return fsuipc->open_handles() == 0; }));
}

// The cycle pause (150 ms) is much longer than the discover pause (20 ms), so the gap measured
// before the next attempt shows which pause follows a read error.
TEST_F(Connector, AReadErrorResetsTheSlotsAndWaitsTheCyclePauseBeforeRediscovering) {
  auto c = make(150ms, 20ms);
  c->start();
  ASSERT_TRUE(fsuipc->wait_for_exchanges(1, 5s));
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC connected"));
  // The cycle never writes BaroSetting, so a reset that left it valid shows the reset reaches only
  // the read slots.
  sd->set(SimSlot::BaroSetting, SimValue{.value = 1013.25f, .valid = true});
  fsuipc->set_exchange_error("gone");
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC disconnected, will retry"));
  auto failed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return !sd->get(SimSlot::Pitch).valid; }));
  // Slots 0 through PressureAltitude are the ones the cycle writes; each of them must have lost
  // its validity.
  for (std::size_t i = 0; i <= std::size_t(SimSlot::PressureAltitude); ++i)
    EXPECT_FALSE(sd->get(static_cast<SimSlot>(i)).valid);
  EXPECT_TRUE(sd->get(SimSlot::BaroSetting).valid);
  int attempts = fsuipc->connect_attempts();
  // Waits for exactly one new attempt after the failure, then checks that it came no sooner than
  // most of the 150 ms cycle pause.
  ASSERT_TRUE(eventually([&] { return fsuipc->connect_attempts() == attempts + 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 100ms);
  stop_and_wait(*c);
}

TEST_F(Connector, StopDuringABlockedExchangeWritesAndPublishesNothingMore) {
  fsuipc->put(0x0578, std::int32_t(1) << 30);
  auto c = make();
  c->start();
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC connected"));
  ASSERT_TRUE(fsuipc->wait_for_exchanges(1, 5s));
  fsuipc->hold_exchanges(true);
  int started = fsuipc->exchanges_started();
  // One more exchange started than before the hold means a cycle has entered the exchange and is
  // now held there.
  ASSERT_TRUE(fsuipc->wait_for_exchanges(started + 1, 5s));  // a cycle is now blocked

  // What a stopping manager does: stop, then clear and publish itself.
  c->stop();
  sd->reset();
  flag.sender.send(false);
  flag.poll();
  int publications = flag.seen;
  // Changed while the exchange is held, so only a cycle that writes after the stop could deliver
  // this value.
  fsuipc->put(0x0578, -(std::int32_t(1) << 30));
  fsuipc->hold_exchanges(false);

  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC disconnected"));
  // A grace period so that a late publication from the worker would have arrived before the count
  // is compared.
  std::this_thread::sleep_for(20ms);
  flag.poll();
  EXPECT_EQ(flag.seen, publications);
  // sd->reset() kept the value -90 and cleared validity; a write from the released cycle would
  // have left 90 with validity set.
  EXPECT_EQ(sd->get(SimSlot::Pitch), (SimValue{.value = -90.0f}));
  EXPECT_TRUE(eventually([&] { return fsuipc->open_handles() == 0; }));
}

TEST_F(Connector, StopWhileDiscoveringEndsAfterThePauseWithoutPublishing) {
  fsuipc->set_connect_error("absent");
  // The 200 ms discover pause is still running when stop arrives, so the worker ends only after
  // that pause without a second attempt.
  auto c = make(5ms, 200ms);
  c->start();
  ASSERT_TRUE(cap->wait_for(kT, "discover error absent"));
  c->stop();
  // Dropping the test's pointer does not cut the worker short; it still logs its disconnect line.
  c.reset();  // releasing the connector stops nothing further and ends nothing early
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC disconnected", 5s));
  flag.poll();
  EXPECT_EQ(flag.seen, 0);
  EXPECT_EQ(fsuipc->connect_attempts(), 1);
}

// Neither a second start nor a start after stop may spawn a worker; each logs the warning instead.
TEST_F(Connector, SecondStartAndStartAfterStopOnlyWarn) {
  fsuipc->set_connect_error("absent");
  auto c = make(5ms, 30ms);
  c->start();
  c->start();
  // Four errors show that the single worker keeps cycling through discovery after the duplicate
  // start.
  ASSERT_TRUE(cap->wait_for_count(kT, "discover error absent", 4));
  c->stop();
  c->start();
  EXPECT_EQ(cap->count(kT, "tried to connect to FSUIPC twice, ignoring"), 2u);
  for (auto& e : cap->events())
    if (e.message == "tried to connect to FSUIPC twice, ignoring") {
      EXPECT_EQ(e.level, log::Level::Warn);
    }
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC disconnected", 5s));
  // After this wait, any worker still alive would keep raising the attempt count during the next
  // 100 ms.
  std::this_thread::sleep_for(100ms);
  // One worker only: it ended, and no other one keeps trying.
  int attempts = fsuipc->connect_attempts();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fsuipc->connect_attempts(), attempts);
  EXPECT_EQ(cap->count(kT, "FSUIPC disconnected"), 1u);
}

// Without the emulator variable the client from the environment cannot connect, and its error
// names that variable. A set but non-loopback address is refused as well. The table then shows
// which texts parse: only 127.x.x.x and [::1] with a numeric port from 1 to 65535 pass, while
// names, the unspecified addresses, mapped addresses and missing or bad ports fail.
TEST(FsuipcClientSelection, UnavailableByDefaultAndLoopbackOnlyForTheEmulator) {
  ::unsetenv(kEmulatorEnv);
  auto r = make_fsuipc_client_from_environment()->connect();
  ASSERT_FALSE(r);
  // rfind with a start of 0 tests whether the error text begins with the prefix.
  EXPECT_EQ(r.error().text.rfind("cannot connect to user FSUIPC: ", 0), 0u);
  EXPECT_NE(r.error().text.find(kEmulatorEnv), std::string::npos);

  ::setenv(kEmulatorEnv, "192.168.1.10:9000", 1);
  r = make_fsuipc_client_from_environment()->connect();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("not a loopback address"), std::string::npos);
  ::unsetenv(kEmulatorEnv);

  struct AddrCase {
    const char* text;
    bool ok;
  };
  for (auto [text, ok] :
       {AddrCase{"127.0.0.1:9000", true}, AddrCase{"127.1.2.3:1", true}, AddrCase{"[::1]:9000", true},
        AddrCase{"localhost:9000", false}, AddrCase{"10.0.0.1:9000", false}, AddrCase{"0.0.0.0:9000", false},
        AddrCase{"[::]:9000", false}, AddrCase{"[::ffff:10.0.0.1]:9000", false}, AddrCase{"127.0.0.1", false},
        AddrCase{"127.0.0.1:0", false}, AddrCase{"127.0.0.1:65536", false}, AddrCase{"127.0.0.1:9x", false},
        AddrCase{"", false}}) {
    // Tags any failure with the address text of its case.
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_emulator_address(text).ok(), ok);
  }
}

}  // namespace
}  // namespace cirrolux::sim_connector

namespace cirrolux::sim_connector {
namespace {

// The default options are the real timing. Since discovery succeeds at the first attempt, the
// first exchange comes at once, and each further exchange follows a 50 ms cycle pause.
TEST_F(Connector, RealTimingPausesFiftyMillisecondsBetweenCycles) {
  FsuipcOptions o;
  EXPECT_EQ(o.cycle_pause, 50ms);
  EXPECT_EQ(o.discover_pause, 5000ms);
  o.client = fsuipc;
  auto c = FsuipcConnector::create(sd, flag.sender, o);
  c->start();
  ASSERT_TRUE(fsuipc->wait_for_exchanges(1, 5s));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(fsuipc->wait_for_exchanges(4, 5s));
  // Three pauses at least, less the wake-up of this thread.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
  stop_and_wait(*c);
}

}  // namespace
}  // namespace cirrolux::sim_connector
