/*
 * Tests one FSUIPC read cycle in isolation. A ReadBatch on a client handle queues thirteen reads
 * and runs them in a single exchange, and read_fsuipc_cycle converts the raw values into SimData
 * slots. The tests check each conversion, the exact reads queued, the slots the cycle never
 * writes, the heading and battery handling while ProSim is connected, and that a failed exchange
 * or a cancelled guard writes nothing. Separate tests check when ReadBatch refuses a read.
 */
#include "cirrolux/sim_connector/fsuipc_connector.hpp"
#include "cirrolux/sim_connector/memory_fsuipc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace cirrolux::sim_connector {
namespace {

using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;

class ReadCycle : public ::testing::Test {
 protected:
  // Builds a fresh ReadBatch on the fixture's handle for each call; a default token is not
  // cancelled.
  Status<FsuipcError> cycle(const CancellationToken& guard = CancellationToken()) {
    return read_fsuipc_cycle(*sd, ReadBatch(*handle), guard);
  }
  std::shared_ptr<MemoryFsuipcClient> fsuipc = MemoryFsuipcClient::create();
  // Connects at fixture construction; the in-memory client connects unless a connect error has
  // been set on it.
  FsuipcHandle handle = std::move(fsuipc->connect()).value();
  std::shared_ptr<SimData> sd = SimData::create();
};

struct Case {
  const char* name;
  std::function<void(MemoryFsuipcClient&)> input;
  SimSlot slot;
  float value;
  // Most slots carry no flags, so the expected flags default to 0.
  std::uint8_t flags = 0;
};

// Worked conversions: pitch 2^30 gives -90 and -2^29 gives 45, so the sign flips and 2^30 spans 90
// degrees. Heading radians become degrees less the variation, with 1820 giving 1820 × 360 / 65536
// = 9.99755859375 degrees, and the result is not wrapped. Airspeed 32000 gives 250, which is 32000
// / 128. Slip is the raw value over 127, and deviation is the raw value over 50.9. Battery is the
// raw integer as a float, so 2^32 - 1 rounds to 2^32.
const Case kCases[] = {
    {"pitch 2^30 is -90", [](auto& f) { f.put(0x0578, std::int32_t(1) << 30); }, SimSlot::Pitch, -90.0f},
    {"pitch -2^29 is 45", [](auto& f) { f.put(0x0578, -(std::int32_t(1) << 29)); }, SimSlot::Pitch, 45.0f},
    {"bank 2^30 is 90", [](auto& f) { f.put(0x057C, std::int32_t(1) << 30); }, SimSlot::Bank, 90.0f},
    {"bank -2^30 is -90", [](auto& f) { f.put(0x057C, -(std::int32_t(1) << 30)); }, SimSlot::Bank, -90.0f},
    {"heading pi is 180", [](auto& f) { f.put(0x6038, 3.141592653589793); }, SimSlot::Heading, 180.0f},
    {"heading pi minus variation 1820",
     [](auto& f) {
       f.put(0x6038, 3.141592653589793);
       f.put(0x02A0, std::int16_t(1820));
     },
     SimSlot::Heading, 170.00244140625f},
    {"heading 0 minus variation 1820 stays negative", [](auto& f) { f.put(0x02A0, std::int16_t(1820)); },
     SimSlot::Heading, -9.99755859375f},
    {"airspeed 32000 is 250 kt", [](auto& f) { f.put(0x02BC, std::int32_t(32000)); }, SimSlot::IndicatedAirspeed,
     250.0f},
    {"slip 127 is 1", [](auto& f) { f.put(0x036E, std::int8_t(127)); }, SimSlot::Slip, 1.0f},
    {"slip -128", [](auto& f) { f.put(0x036E, std::int8_t(-128)); }, SimSlot::Slip, -1.0078740119934082f},
    {"lateral deviation 50.9 with flags",
     [](auto& f) {
       f.put(0x2AAC, 50.9f);
       f.put(0x0C4A, std::uint8_t(0xA5));
     },
     SimSlot::LateralDeviation, 1.0f, 0xA5},
    {"lateral deviation 25.45", [](auto& f) { f.put(0x2AAC, 25.45f); }, SimSlot::LateralDeviation, 0.5f},
    {"vertical deviation with flags 255",
     [](auto& f) {
       f.put(0x2AB0, -50.9f);
       f.put(0x0C4C, std::uint8_t(255));
     },
     SimSlot::VerticalDeviation, -1.0f, 255},
    {"battery 0", [](auto& f) { f.put(0x281C, std::uint32_t(0)); }, SimSlot::Battery, 0.0f},
    {"battery 1", [](auto& f) { f.put(0x281C, std::uint32_t(1)); }, SimSlot::Battery, 1.0f},
    {"battery 2 stored as converted", [](auto& f) { f.put(0x281C, std::uint32_t(2)); }, SimSlot::Battery, 2.0f},
    {"battery max rounds to 2^32", [](auto& f) { f.put(0x281C, std::uint32_t(4294967295u)); }, SimSlot::Battery,
     4294967296.0f},
    {"mach rounded to single", [](auto& f) { f.put(0x35A0, 0.78); }, SimSlot::Mach, static_cast<float>(0.78)},
    {"pressure altitude rounded to single", [](auto& f) { f.put(0x34B0, 3048.123456789); }, SimSlot::PressureAltitude,
     static_cast<float>(3048.123456789)},
};

TEST_F(ReadCycle, ConvertsEachValue) {
  // Each case gets its own client and SimData, so values put by earlier cases cannot leak in.
  // Offsets a case leaves unset read as zero, which is why variation alone gives a heading of
  // -9.99755859375.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto f = MemoryFsuipcClient::create();
    auto h = std::move(f->connect()).value();
    auto data = SimData::create();
    c.input(*f);
    ASSERT_TRUE(read_fsuipc_cycle(*data, ReadBatch(*h), CancellationToken()));
    auto v = data->get(c.slot);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_TRUE(v.valid);
  }
}

TEST_F(ReadCycle, QueuesThirteenReadsInOneExchangeInRowOrder) {
  ASSERT_TRUE(cycle());
  // All reads go out in one exchange, and the list gives each offset and size in the order they
  // were queued.
  EXPECT_EQ(fsuipc->exchanges_started(), 1);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> want = {
      {0x0578, 4}, {0x057C, 4}, {0x6038, 8}, {0x02A0, 2}, {0x34B0, 8}, {0x02BC, 4}, {0x35A0, 8},
      {0x2AAC, 4}, {0x2AB0, 4}, {0x0C4A, 1}, {0x0C4C, 1}, {0x281C, 4}, {0x036E, 1}};
  EXPECT_EQ(fsuipc->last_reads(), want);
}

TEST_F(ReadCycle, NeverWritesAltitudeReservedOrBaroSlots) {
  // A distinctive value, flags and validity, so any write to these slots would show.
  SimValue marker{7.0f, 3, true};
  for (auto s : {SimSlot::IndicatedAltitude, SimSlot::Reserved11, SimSlot::Reserved12, SimSlot::Reserved13,
                 SimSlot::BaroSetting})
    sd->set(s, marker);
  ASSERT_TRUE(cycle());
  for (auto s : {SimSlot::IndicatedAltitude, SimSlot::Reserved11, SimSlot::Reserved12, SimSlot::Reserved13,
                 SimSlot::BaroSetting})
    EXPECT_EQ(sd->get(s), marker);
}

TEST_F(ReadCycle, NonFiniteValuesPassThrough) {
  // NaN and infinity are written as they are, with no clamping or rejection.
  fsuipc->put(0x35A0, std::numeric_limits<double>::quiet_NaN());
  fsuipc->put(0x34B0, std::numeric_limits<double>::infinity());
  ASSERT_TRUE(cycle());
  EXPECT_TRUE(std::isnan(sd->get(SimSlot::Mach).value));
  EXPECT_TRUE(std::isinf(sd->get(SimSlot::PressureAltitude).value));
}

// While ProSim is connected, the heading value is still written and its flags are cleared to 0,
// but its validity is not set. The battery is not written at all. Once ProSim disconnects, both
// are written with validity set.
TEST_F(ReadCycle, WhileProsimIsConnectedLeavesHeadingValidityAndBatteryAlone) {
  sd->set(SimSlot::Heading, SimValue{.value = 1.0f, .flags = 9});
  sd->set(SimSlot::Battery, SimValue{.value = 0.0f});
  sd->set_prosim_connected(true);
  fsuipc->put(0x6038, 3.141592653589793);
  fsuipc->put(0x281C, std::uint32_t(1));
  ASSERT_TRUE(cycle());
  EXPECT_EQ(sd->get(SimSlot::Heading), (SimValue{.value = 180.0f}));
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 0.0f}));

  sd->set_prosim_connected(false);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(sd->get(SimSlot::Heading), (SimValue{.value = 180.0f, .valid = true}));
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));
}

TEST_F(ReadCycle, FailedExchangeWritesNothing) {
  // Every slot gets a distinct value and flags, with half of them valid, so any write from the
  // failed cycle would change something.
  for (std::size_t i = 0; i < sim_data::kSlotCount; ++i)
    sd->set(static_cast<SimSlot>(i), SimValue{.value = float(i) + 0.5f, .flags = std::uint8_t(i), .valid = i % 2 == 0});
  std::vector<SimValue> before;
  for (std::size_t i = 0; i < sim_data::kSlotCount; ++i) before.push_back(sd->get(static_cast<SimSlot>(i)));
  fsuipc->put(0x0578, std::int32_t(1) << 30);
  fsuipc->set_exchange_error("FSUIPC is gone");
  auto r = cycle();
  ASSERT_FALSE(r);
  // The client's error text comes back unchanged.
  EXPECT_EQ(r.error().text, "FSUIPC is gone");
  for (std::size_t i = 0; i < sim_data::kSlotCount; ++i) EXPECT_EQ(sd->get(static_cast<SimSlot>(i)), before[i]);
}

TEST_F(ReadCycle, CancelledGuardWritesNothing) {
  fsuipc->put(0x0578, std::int32_t(1) << 30);
  CancellationToken guard;
  guard.cancel();
  // A cancelled guard still yields success, yet every slot keeps the default SimValue.
  ASSERT_TRUE(cycle(guard));
  for (std::size_t i = 0; i < sim_data::kSlotCount; ++i) EXPECT_EQ(sd->get(static_cast<SimSlot>(i)), SimValue{});
}

// A single read that fills the area exactly leaves no room for even a 1-byte read. A batch of
// kMaxReads 1-byte reads refuses one more. A 2-byte read at offset 0xFFFF is refused even on a
// fresh batch, so that refusal does not come from a full area.
TEST(ReadBatchTest, RefusesReadsOnceTheRequestAreaIsFull) {
  auto f = MemoryFsuipcClient::create();
  auto h = std::move(f->connect()).value();
  std::vector<std::byte> dest(ReadBatch::kAreaSize);
  ReadBatch b(*h);
  // One read that fills the area exactly, header included.
  ASSERT_TRUE(b.queue_read(0, std::span(dest).first(ReadBatch::kAreaSize - 4)));
  auto r = b.queue_read(0, std::span(dest).first(1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("request area full"), std::string::npos);

  ReadBatch many(*h);
  std::byte one[1];
  for (std::size_t i = 0; i < ReadBatch::kMaxReads; ++i) ASSERT_TRUE(many.queue_read(0, one));
  EXPECT_FALSE(many.queue_read(0, one));
  EXPECT_FALSE(ReadBatch(*h).queue_read(0xFFFF, std::span(dest).first(2)));
}

}  // namespace
}  // namespace cirrolux::sim_connector
