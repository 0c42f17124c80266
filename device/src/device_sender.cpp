// The 10 ms frame sender of one identified device.
#include "cirrolux/device/device.hpp"
#include "cirrolux/device/frame.hpp"

#include "ticking_socket.hpp"

#include "text.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace cirrolux::device {

using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
constexpr auto kSendInterval = std::chrono::milliseconds(10);
constexpr SoftwareVersion kFirmwareThreshold{{'4', '0', '0', '6'}};

constexpr float kHpaPerInHg = 33.8638f;
constexpr float kStandardPressure = 29.921255f;
constexpr float kExponent = 0.190284f;
constexpr float kFeetPerMetre = 3.28084f;
constexpr float kAltitudeFactor = -145366.45f;

// The frame every sender of this thread builds and sends its ticks in: a
// tick rewrites all of it but the constant head, and one buffer stays cached
// from one sender to the next where one per sender would not.
SimFrame& worker_frame() {
  static thread_local SimFrame frame(kFrameCommandData);
  return frame;
}
}  // namespace

float baro_corrected_altitude(float baro_hpa, float pressure_altitude_m) {
  float x = baro_hpa / kHpaPerInHg;
  x = x / kStandardPressure;
  const float w = powf(x, kExponent);
  const float f = pressure_altitude_m * kFeetPerMetre;
  return (1.0f - w) * kAltitudeFactor + f;
}

bool is_old_firmware(const SoftwareVersion& v) { return v < kFirmwareThreshold; }

void build_device_frame(SimFrame& frame, SimData& sim_data, bool old_firmware) {
  sim_data.snapshot(frame.records().data());
  const SimValue b = sim_data.get(SimSlot::BaroSetting);
  const SimValue p = sim_data.get(SimSlot::PressureAltitude);
  SimRecord& altitude = frame.record(static_cast<std::size_t>(SimSlot::IndicatedAltitude));
  altitude.valid = b.valid && p.valid;
  float a = 0.0f;
  if (altitude.valid) a = baro_corrected_altitude(b.value, p.value);
  // A non-finite altitude (absurd inputs) goes out invalid rather than as
  // a number a device would show.
  if (altitude.valid && std::isfinite(a)) {
    altitude.value = a;
    sim_data.set(SimSlot::IndicatedAltitude, SimValue{.value = a, .valid = true});
  } else {
    altitude.valid = false;
    sim_data.set(SimSlot::IndicatedAltitude, SimValue{.value = 0.0f});
  }
  if (old_firmware) scale_deviations(frame, sim_data);
}

namespace {
// One tick of a sender: what it reads and writes sits together here, in a
// line or two, and not spread over the task's frame; the tick runs with
// its data gone cold since the last one.
struct FrameTick {
  FrameTick(TickingSocket& io, SimData& sim_data, bool old_firmware)
      : io(io), sim_data(sim_data), start(std::chrono::steady_clock::now()), old_firmware(old_firmware) {}

  TickingSocket& io;
  SimData& sim_data;
  std::chrono::steady_clock::time_point start;
  std::uint64_t sequence = 0;
  bool old_firmware = false;
  boost::system::error_code sent_ec;
  SimFrame::Bytes unsent{};  // a frame waiting for room in the socket buffer

  bool operator()() {
    // Ours leave in order: one still in the wake-up's batch goes first.
    if (DatagramBatch* batch = DatagramBatch::current(); batch && batch->holds(this)) batch->flush();
    // A batched frame of ours failed since the last tick: the ticks end as
    // they would have at its send.
    if (sent_ec) return false;
    SimFrame& frame = worker_frame();
    build_device_frame(frame, sim_data, old_firmware);
    frame.set_sequence(++sequence);
    frame.set_timestamp_ms(frame_timestamp_ms(std::chrono::steady_clock::now() - start));
    io.send_now(asio::buffer(frame.encode()), sent_ec, this, &FrameTick::failed);
    if (!sent_ec) return true;
    if (sent_ec == asio::error::would_block) unsent = frame.bytes();
    return false;
  }

  // A batched frame that did not go: the ticks end as they would had the
  // send failed at once.
  static void failed(void* self, const boost::system::error_code& ec, std::span<const std::uint8_t> bytes) {
    FrameTick& t = *static_cast<FrameTick*>(self);
    t.sent_ec = ec;
    if (ec == asio::error::would_block)
      std::copy_n(bytes.begin(), std::min(bytes.size(), t.unsent.size()), t.unsent.begin());
    t.io.end_ticks();
  }
};
}  // namespace

Task<void> device_send_task(DeviceInfo info, PeerAddr addr, CancellationToken token, std::shared_ptr<SimData> sim_data,
                            log::Span parent_span) {
  const std::string at = addr_text(addr);
  const log::Logger log =
      log::Logger(kDeviceTarget, parent_span)
          .child_span("device_send_task", {log::Field{"addr", log::DebugText{at}},
                                           log::Field{"info", log::DebugText{info.debug_string()}}});
  const Executor ex = co_await asio::this_coro::executor;
  // The senders share their worker's wake-ups: a frame may go up to half a
  // millisecond early (never late), and the worker wakes once for all the
  // senders due in the same slot instead of once per frame.
  TickingSocket io(ex, kSendInterval, Ticker::WakeUps::Shared);
  UdpSocket& socket = io.socket();
  std::optional<DeviceTaskError> error;
  boost::system::error_code ec;

  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) socket.set_option(udp::socket::broadcast(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) {
    error = DeviceTaskError::io(DeviceTaskError::Kind::Bind, io_error_text(ec));
  } else {
    socket.connect(udp::endpoint(addr.address(), DEVICE_UDP_PORT), ec);
    if (ec) error = DeviceTaskError::io(DeviceTaskError::Kind::Connect, io_error_text(ec));
  }
  if (!error) {
    io.unwatch(ec);
    if (ec) error = DeviceTaskError::io(DeviceTaskError::Kind::Bind, io_error_text(ec));
  }

  if (!error) {
    // A datagram nearly always goes out at once, so each tick sends without
    // waiting, inside the worker's wake-up; the task itself waits only when
    // the socket buffer is full, and then cancellably.
    FrameTick send_frame(io, *sim_data, is_old_firmware(info.software_version));
    boost::system::error_code& sent_ec = send_frame.sent_ec;
    auto scope = io.link(token);
    for (;;) {
      auto ticks = io.each_tick(token, send_frame);
      if (!co_await std::move(ticks)) break;  // stopped
      if (sent_ec == asio::error::would_block) {
        auto send = io.send_when_room(scope, asio::buffer(send_frame.unsent));
        auto sent = co_await std::move(send);
        if (!sent) break;
        sent_ec = std::get<0>(*sent);
      }
      if (sent_ec) {
        error = DeviceTaskError::io(DeviceTaskError::Kind::Send, io_error_text(sent_ec));
        break;
      }
    }
  }

  if (error) {
    log.error("device at {} encountered an error: {}", at, error->text());
    token.cancel();
  }
}

}  // namespace cirrolux::device
