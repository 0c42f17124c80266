// Wire formats and the per-tick frame work.
#include "cirrolux/device/device.hpp"
#include "cirrolux/device/device_listener.hpp"
#include "cirrolux/device/discovery.hpp"
#include "cirrolux/device/frame.hpp"
#include "cirrolux/device/local_ip.hpp"
#include "cirrolux/device/message.hpp"
#include "cirrolux/device/task_status.hpp"
#include "cirrolux/sim_data/sim_data.hpp"
#include "test_peer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace cirrolux;
using namespace cirrolux::device;
using namespace cirrolux::sim_data;
using namespace cirrolux::device::testpeer;

namespace {

// Skips every character that is not a hex digit, so spaces in the expected strings are free; an
// odd last digit is dropped, so "FE AF B" gives {0xFE, 0xAF}.
std::vector<std::uint8_t> hex(std::string_view s) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> bytes_of(const SimFrame::Bytes& b) { return {b.begin(), b.end()}; }

// Two hex zeros per byte; zeros(14) is one record with nothing set.
std::string zeros(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "00";
  return s;
}

}  // namespace

// Header trace: the length word DD00 is 221 read little-endian, which is the 23-byte header plus
// 14 records of 14 bytes plus the 2-byte end word. Sequence 1 and timestamp 0x0102 then appear
// little-endian over 8 bytes each. Records land by slot: heading 0, lateral deviation 7, vertical
// deviation 8, baro 9, battery 10, with the rest left all zero.
TEST(SimFrameBytes, CommandFiveFrameFromKnownData) {
  auto sim = SimData::create();
  sim->set(SimSlot::Heading, {90.5f, 0, true});
  sim->set(SimSlot::LateralDeviation, {-0.5f, 3, true});
  sim->set(SimSlot::BaroSetting, {1013.25f, 0, true});
  // Invalid slots still carry their value; only the final valid byte turns 00.
  sim->set(SimSlot::Battery, {1.0f, 0, false});
  sim->set(SimSlot::PressureAltitude, {500.0f, 0, true});  // never sent itself
  SimFrame f(kFrameCommandData);
  sim->snapshot(f.records().data());
  f.set_sequence(1);
  f.set_timestamp_ms(0x0102);
  const std::string empty_record = zeros(14);
  std::string expected = "FEAF DD00 0500 FF 0100000000000000 0201000000000000";
  expected += "0000B542 0000B542 00000000 00 01";  // heading
  for (int i = 1; i < 7; ++i) expected += empty_record;
  expected += "000000BF 000000BF 00000000 03 01";  // lateral deviation
  expected += empty_record;                        // vertical deviation
  expected += "00507D44 00507D44 00000000 00 01";  // record 9: baro setting
  expected += "0000803F 0000803F 00000000 00 00";  // record 10: battery, invalid
  for (int i = 11; i < 14; ++i) expected += empty_record;
  expected += "BAAB";
  EXPECT_EQ(bytes_of(f.encode()), hex(expected));
}

// A fresh SimData snapshots all-zero records, and sequence and timestamp are also zero, so only
// the start, length, command and end bytes are set.
TEST(SimFrameBytes, DiscoveryFrameOfNewDataIsAllZeroRecords) {
  auto sim = SimData::create();
  SimFrame f(kFrameCommandDiscovery);
  sim->snapshot(f.records().data());
  EXPECT_EQ(bytes_of(f.encode()), hex("FEAFDD00FF00FF" + zeros(16) + zeros(196) + "BAAB"));
}

TEST(SimFrameBytes, RecordOfOnePointFiveFlagsTwoValid) {
  std::uint8_t out[14];
  // One record alone: the value twice, four zero bytes, then the flags byte and the valid byte.
  SimRecord::from(SimValue{.value = 1.5f, .flags = 2, .valid = true}).encode(out);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 14), hex("0000C03F 0000C03F 00000000 02 01"));
}

TEST(SimFrameBytes, TimestampIsWholeMillisecondsOfElapsedTime) {
  using namespace std::chrono;
  EXPECT_EQ(frame_timestamp_ms(nanoseconds(0)), 0u);
  // Truncated, not rounded: 3 s plus 999,999 ns is still 3000 ms.
  EXPECT_EQ(frame_timestamp_ms(seconds(3) + nanoseconds(999'999)), 3000u);
  EXPECT_EQ(frame_timestamp_ms(seconds(1) + milliseconds(250) + nanoseconds(7)), 1250u);
}

// `what` becomes the test name after cleaning; `size` lets a case pass fewer bytes than the
// message holds.
struct DecodeCase {
  const char* what;
  MessageSpec shape;
  std::size_t size;
  const char* text;  // empty: decodes
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, ChecksInOrderWithExactTexts) {
  const auto& c = GetParam();
  auto m = make_message(c.shape);
  // Only the first c.size bytes are passed, which is how the "short" case gets 71.
  auto d = DeviceMessage::decode(std::span<const std::uint8_t>(m.data(), c.size));
  if (std::string_view(c.text).empty()) {
    ASSERT_TRUE(d.ok()) << d.error().text();
  } else {
    ASSERT_FALSE(d.ok());
    // Only the first failure is reported, so cases with two faults show the order of checks: the
    // command is checked before the start and end words, and the start word before the end word.
    EXPECT_EQ(d.error().text(), c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, DecodeTable,
    ::testing::Values(
        DecodeCase{"affe start", {.start = 0xAFFE}, 72, ""},
        DecodeCase{"abcd start defa end", {.start = 0xABCD, .end = 0xDEFA}, 72, ""},
        DecodeCase{"short", {}, 71, "input data was too short (expected at least: 72, but got: 71)"},
        DecodeCase{"command 0 before words", {.start = 0x1234, .command = 0, .end = 0}, 72, "invalid command"},
        DecodeCase{"command 4", {.command = 4}, 72, "invalid command"},
        DecodeCase{"start word", {.start = 0x1234}, 72, "got invalid checksum (expected: 0xabcd but got: 0x1234)"},
        DecodeCase{"end word", {.end = 0x0000}, 72, "got invalid checksum (expected: 0xdefa but got: 0x0)"},
        DecodeCase{
            "start before end", {.start = 0x1, .end = 0x2}, 72, "got invalid checksum (expected: 0xabcd but got: 0x1)"},
        DecodeCase{"length", {.length = 73}, 72, "`length_of_message` (73) did not match expected length (72)"}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character is turned into '_'.
      std::string n = info.param.what;
      for (auto& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(DeviceMessageDecode, ReadsEveryFieldLittleEndian) {
  // Distinct bytes in the serial would show any mix-up of byte order.
  auto m = make_message({.command = 2, .serial = 0x01020304, .name = "ABC", .hours = 77, .baro = 1013.25f});
  auto d = DeviceMessage::decode(m);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->command, DeviceCommand::DeviceInfo);
  EXPECT_EQ(d->serial_number, 0x01020304u);
  EXPECT_EQ(d->working_hours, 77u);
  EXPECT_EQ(d->baro_pressure, 1013.25f);
}

TEST(DeviceInfoFromMessage, NameAndVersionEdgeCases) {
  struct Case {
    std::vector<std::uint8_t> name;
    std::array<char, 4> version;
    std::string expected_name;
    std::string expected_version;
  };
  const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
  // In order: a full 20-byte name with no terminator; a name cut at its first zero byte, with
  // later bytes ignored and the version kept raw with its zeros; bytes that are not UTF-8, giving
  // "<invalid>"; a valid multi-byte UTF-8 name kept as is, beside a version byte that gives
  // "<invalid>"; and an empty name.
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(twenty.begin(), twenty.end()), {'4', '0', '0', '6'}, twenty, "4006"},
      {{'P', 'F', 'D', 0, 'X', 'Y'}, {'4', '0', 0, 0}, "PFD", std::string("40\0\0", 4)},
      {{'O', 'K', 0xFF, 0xFE}, {'4', '0', '0', '5'}, "<invalid>", "4005"},
      {{0xC3, 0xA9, 't', 0xC3, 0xA9}, {'4', static_cast<char>(0xFF), '0', '0'}, "\xC3\xA9t\xC3\xA9", "<invalid>"},
      {{}, {'5', '0', '0', '0'}, "", "5000"},
  };
  for (const auto& c : cases) {
    auto m = info_message("", c.version);
    // The raw name bytes go straight to offset 28, over the empty name make_message wrote.
    std::copy(c.name.begin(), c.name.end(), m.begin() + 28);
    auto d = DeviceMessage::decode(m);
    ASSERT_TRUE(d.ok());
    auto info = DeviceInfo::from_message(*d);
    EXPECT_EQ(info.name, c.expected_name);
    EXPECT_EQ(info.software_version.text(), c.expected_version);
  }
}

// The quote and the newline in the name come out backslash-escaped inside the quoted name.
TEST(DeviceInfoFromMessage, DebugFormQuotesTheName) {
  auto m = info_message("P\"F\nD");
  auto info = DeviceInfo::from_message(*DeviceMessage::decode(m));
  EXPECT_EQ(info.debug_string(),
            "DeviceInfo { name: \"P\\\"F\\nD\", serial_number: 7, working_hours: 9, software_version: 4006 }");
}

TEST(DeviceTaskErrorText, EveryKind) {
  using K = DeviceTaskError::Kind;
  EXPECT_EQ(DeviceTaskError::io(K::Receive, "early eof").text(),
            "could not receive message from TcpListener (early eof)");
  EXPECT_EQ(DeviceTaskError::invalid_message(DecodeError::invalid_command()).text(),
            "received invalid tcp message (invalid command)");
  EXPECT_EQ(DeviceTaskError::io(K::Bind, "x").text(), "could not bind udp socket (x)");
  EXPECT_EQ(DeviceTaskError::io(K::Connect, "x").text(), "could not connect udp socket (x)");
  EXPECT_EQ(DeviceTaskError::io(K::Send, "x").text(), "could not send data via udp socket (x)");
  EXPECT_EQ(debug_name(DeviceCommand::SignOfLife), "SignOfLife");
  EXPECT_EQ(TaskStatus::failed("a \"b\"").debug_string(), "Error(\"a \\\"b\\\"\")");
}

TEST(Firmware, OldBelow4006) {
  auto v = [](std::array<char, 4> s) {
    SoftwareVersion r;
    std::memcpy(r.bytes.data(), s.data(), 4);
    return r;
  };
  EXPECT_TRUE(is_old_firmware(v({'4', '0', '0', '5'})));
  EXPECT_TRUE(is_old_firmware(v({'3', '9', '9', '9'})));
  // A version whose last two bytes are zero counts as older than 4006.
  EXPECT_TRUE(is_old_firmware(v({'4', '0', 0, 0})));
  EXPECT_FALSE(is_old_firmware(v({'4', '0', '0', '6'})));
  EXPECT_FALSE(is_old_firmware(v({'4', '0', '1', '0'})));
  EXPECT_FALSE(is_old_firmware(v({'5', '0', '0', '0'})));
}

TEST(Altitude, StandardAtmosphereCorrection) {
  // At a setting of 1013.25 the correction term vanishes, leaving the pressure altitude times
  // 3.28084: 1000 gives about 3280.8. A lower setting gives a lower result.
  EXPECT_NEAR(baro_corrected_altitude(1013.25f, 0.0f), 0.0f, 0.1f);
  EXPECT_NEAR(baro_corrected_altitude(1013.25f, 1000.0f), 3280.9f, 0.5f);
  EXPECT_LT(baro_corrected_altitude(1000.0f, 1000.0f), baro_corrected_altitude(1013.25f, 1000.0f));
  // Step by step in single precision, as the devices' reference does.
  float x = 1020.0f / 33.8638f;
  x = x / 29.921255f;
  float w = powf(x, 0.190284f);
  float f = 850.0f * 3.28084f;
  float expected = (1.0f - w) * -145366.45f + f;
  EXPECT_EQ(baro_corrected_altitude(1020.0f, 850.0f), expected);
}

TEST(DeviceFrameTick, AltitudeIntoRecordOneAndSlot) {
  auto sim = SimData::create();
  SimFrame f(kFrameCommandData);
  // With no valid input, record 1 goes out invalid and IndicatedAltitude is written back as 0,
  // invalid.
  build_device_frame(f, *sim, false);
  EXPECT_FALSE(f.record(1).valid);
  EXPECT_EQ(sim->get(SimSlot::IndicatedAltitude), (SimValue{.value = 0.0f}));

  sim->set(SimSlot::BaroSetting, {1013.25f, 0, true});
  sim->set(SimSlot::PressureAltitude, {1000.0f, 0, true});
  build_device_frame(f, *sim, false);
  const float a = baro_corrected_altitude(1013.25f, 1000.0f);
  EXPECT_EQ(f.record(1), (SimRecord{a, 0, true}));
  EXPECT_EQ(sim->get(SimSlot::IndicatedAltitude), (SimValue{.value = a, .valid = true}));

  // After a simulator stop the altitude goes out invalid, keeping the
  // snapshot's value fields.
  sim->reset();
  build_device_frame(f, *sim, false);
  EXPECT_EQ(f.record(1), (SimRecord{a, 0, false}));
  // The slot is cleared, not kept at a.
  EXPECT_EQ(sim->get(SimSlot::IndicatedAltitude), (SimValue{.value = 0.0f}));
}

TEST(DeviceFrameTick, NonFiniteAltitudeGoesOutInvalid) {
  // Each pair gives a non-finite result: a negative base, an infinite setting, or a NaN pressure
  // altitude.
  const float inputs[][2] = {{-5.0f, 100.0f},  // negative base: NaN
                             {std::numeric_limits<float>::infinity(), 0.0f},
                             {1013.25f, std::numeric_limits<float>::quiet_NaN()}};
  for (auto [b, p] : inputs) {
    auto sim = SimData::create();
    sim->set(SimSlot::IndicatedAltitude, {42.0f, 0, true});
    sim->set(SimSlot::BaroSetting, {b, 0, true});
    sim->set(SimSlot::PressureAltitude, {p, 0, true});
    SimFrame f(kFrameCommandData);
    build_device_frame(f, *sim, false);
    EXPECT_FALSE(f.record(1).valid) << b << " " << p;
    // The earlier valid 42 is overwritten with 0, invalid.
    EXPECT_EQ(sim->get(SimSlot::IndicatedAltitude), (SimValue{.value = 0.0f}));
  }
}

TEST(DeviceFrameTick, OldFirmwareScalesValidDeviationsOnly) {
  auto sim = SimData::create();
  sim->set(SimSlot::LateralDeviation, {1.0f, 3, true});
  sim->set(SimSlot::VerticalDeviation, {2.0f, 4, false});
  SimFrame f(kFrameCommandData);
  // Only valid deviations are scaled: record 7 is multiplied by DEVIATION_SCALE, while the invalid
  // record 8 keeps 2.0.
  build_device_frame(f, *sim, true);
  EXPECT_EQ(f.record(7), (SimRecord{1.0f * DEVIATION_SCALE, 3, true}));
  EXPECT_EQ(f.record(8), (SimRecord{2.0f, 4, false}));
  // Rebuilding without the old-firmware flag gives the unscaled 1.0 again, so each tick starts
  // from the sim data, not from the previous frame.
  build_device_frame(f, *sim, false);
  EXPECT_EQ(f.record(7), (SimRecord{1.0f, 3, true}));
  auto bytes = f.encode();
  float v1, v2;
  std::memcpy(&v1, &bytes[23 + 14 * 7], 4);
  std::memcpy(&v2, &bytes[23 + 14 * 7 + 4], 4);
  // Both value copies in the encoded record 7 must agree after scaling.
  EXPECT_EQ(v1, v2);
}

TEST(ConfigDebugForm, ListenerAndDiscovery) {
  device_listener::Config l;
  l.device_timeout = std::chrono::milliseconds(5);
  // device_timeout never appears in the text.
  EXPECT_EQ(l.debug_string(), "Config { tcp_port: 54951, udp_port: 54941, addr: 0.0.0.0 }");
  discovery::Config d;
  d.broadcast_addr = boost::asio::ip::make_address("127.0.0.1");
  // broadcast_addr is not shown either; the ping interval prints as whole seconds, as fractional
  // seconds, or in ms below one second.
  EXPECT_EQ(d.debug_string(), "Config { ping_interval: 1s, port: 54941, udp_addr: 0.0.0.0 }");
  d.ping_interval = std::chrono::milliseconds(1500);
  EXPECT_EQ(d.debug_string(), "Config { ping_interval: 1.5s, port: 54941, udp_addr: 0.0.0.0 }");
  d.ping_interval = std::chrono::milliseconds(250);
  d.udp_addr = boost::asio::ip::make_address("10.0.0.7");
  EXPECT_EQ(d.debug_string(), "Config { ping_interval: 250ms, port: 54941, udp_addr: 10.0.0.7 }");
}

// Only eth0 is a default-route row with the up bit (0001) in its flags: wlan0 lacks it, and eth1's
// destination is not zero.
TEST(LocalIpv4, DefaultRouteInterfacesFromRouteTable) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "wlan0\t00000000\t0100A8C0\t0002\t0\t0\t600\t00000000\t0\t0\t0\n";
  EXPECT_EQ(default_route_interfaces(table), (std::set<std::string>{"eth0"}));
  // A header with no rows gives an empty set.
  EXPECT_TRUE(default_route_interfaces("Iface\tDestination\n").empty());
}

TEST(DeviceListEntries, AddRefusesListedAddressAndRemovePublishes) {
  DeviceList list;
  auto events = list.subscribe();
  auto device = [](const PeerAddr& a, CancellationToken t) {
    return std::make_shared<Device>(a, t, std::make_shared<DeviceInfoCell>(), CancellationToken());
  };
  const PeerAddr a(boost::asio::ip::make_address("127.0.0.5"), 4000);
  const PeerAddr other_port(a.address(), 4001);
  CancellationToken first, second;
  // Add refuses an address already listed and cancels the refused device's token; the same IP on
  // another port is a separate entry.
  EXPECT_TRUE(list.add(a, device(a, first)));
  EXPECT_FALSE(list.add(a, device(a, second)));
  EXPECT_TRUE(second.is_cancelled());  // the refused one is released
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(list.add(other_port, device(other_port, CancellationToken())));
  EXPECT_EQ(list.len(), 2u);

  // Removing an address that is not listed returns nothing.
  EXPECT_FALSE(list.remove(PeerAddr(a.address(), 9)));
  auto removed = list.remove(a);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->token().same_as(first), true);
  removed.reset();
  // The first token is cancelled only once the last reference to the removed device is dropped.
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_TRUE(list.add(a, device(a, CancellationToken())));

  std::vector<std::pair<DeviceListEvent::Kind, std::uint16_t>> seen;
  // Reads until the queue is empty, counting only DeviceListEvent items; the refused add published
  // nothing.
  while (auto r = events.try_recv())
    if (auto* e = std::get_if<DeviceListEvent>(&*r)) seen.emplace_back(e->kind, e->addr.port());
  using EK = DeviceListEvent::Kind;
  EXPECT_EQ(seen, (std::vector<std::pair<EK, std::uint16_t>>{
                      {EK::Added, 4000}, {EK::Added, 4001}, {EK::Removed, 4000}, {EK::Added, 4000}}));
}
