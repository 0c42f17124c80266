// The handler task of one device connection.
#include "cirrolux/device/device.hpp"

#include "text.hpp"

#include "cirrolux/common/io.hpp"
#include "cirrolux/common/log_text.hpp"
#include "cirrolux/common/repeat_limiter.hpp"

#include <boost/asio/read.hpp>

namespace cirrolux::device {

using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;

namespace asio = boost::asio;

// Only the first call fills the cell. A later call leaves the stored info in place and returns
// false, so a value a reader has seen never changes afterwards.
bool DeviceInfoCell::set(DeviceInfo info) {
  std::lock_guard g(m_);
  if (info_) return false;
  info_ = std::move(info);
  return true;
}

// Returns a copy taken under the lock. It stays empty until the handler has received a DeviceInfo
// message.
std::optional<DeviceInfo> DeviceInfoCell::get() const {
  std::lock_guard g(m_);
  return info_;
}

Device::Device(PeerAddr addr, CancellationToken token, std::shared_ptr<DeviceInfoCell> info, CancellationToken listed)
    : addr_(std::move(addr)), info_(std::move(info)), listed_guard_(std::move(listed)), guard_(std::move(token)) {}

namespace {

// A device may repeat a message it is warned about without end; each such
// warning passes this often, then once an interval with the count left out.
constexpr std::size_t kRepeatedWarnings = 10;
constexpr std::chrono::seconds kRepeatedWarningInterval{1};

// Reads whole messages until the peer goes quiet, the token is cancelled, or a read or decode
// fails. Until a DeviceInfo arrives, the device is unidentified and every other message is
// dropped. That first DeviceInfo fills the shared cell and starts the frame sender on this
// connection's token.
Task<void> device_handle_task(Executor ex, TcpSocket socket, PeerAddr addr, CancellationToken token,
                              std::shared_ptr<DeviceInfoCell> info, std::shared_ptr<SimData> sim_data,
                              DeviceList devices, CancellationToken listed, HandlerOptions options) {
  const std::string at = addr_text(addr);
  const log::Logger log = log::Logger(kDeviceTarget, options.parent_span)
                              .child_span("device_handle_task", {log::Field{"addr", log::DebugText{at}}});
  log.info("running handler for device at {}", at);

  // Holds exactly one message. async_read either fills all of it or fails, so a partial message
  // never reaches decode.
  std::array<std::uint8_t, DeviceMessage::kSize> buf{};
  const Executor strand = co_await asio::this_coro::executor;
  std::optional<DeviceTaskError> error;
  log::RepeatLimiter early_sign_of_life(kRepeatedWarnings, kRepeatedWarningInterval);
  log::RepeatLimiter early_data(kRepeatedWarnings, kRepeatedWarningInterval);
  log::RepeatLimiter second_info(kRepeatedWarnings, kRepeatedWarningInterval);

  for (;;) {
    // One time-out over the whole message, however many reads it takes.
    const Deadline deadline(strand, token, options.timeout);
    CancelScope scope(deadline.token(), socket);
    auto read = scope.run(asio::async_read(socket, asio::buffer(buf)));
    auto outcome = co_await std::move(read);
    // An empty outcome means the read was cancelled, either by the deadline or by the token. Only
    // the deadline case is logged, and neither case counts as an error.
    if (!outcome) {
      if (deadline.expired()) log.info("device handler timeout elapsed ... disconnecting");
      break;
    }
    auto [ec, n] = *outcome;
    if (ec) {
      error = DeviceTaskError::io(DeviceTaskError::Kind::Receive, io_error_text(ec));
      break;
    }
    auto decoded = DeviceMessage::decode(buf);
    // A message that does not decode ends the connection with an error, which also cancels the
    // token below.
    if (!decoded.ok()) {
      error = DeviceTaskError::invalid_message(decoded.error());
      break;
    }
    const DeviceMessage& m = *decoded;
    // Looked up again for every message, so this branch switches for good once the first
    // DeviceInfo is stored.
    const bool identified = info->get().has_value();
    if (!identified) {
      if (m.command != DeviceCommand::DeviceInfo) {
        // Early Data and early sign-of-life messages each have their own limiter, so a flood of
        // one kind does not use up the warnings of the other.
        auto& limit = m.command == DeviceCommand::Data ? early_data : early_sign_of_life;
        if (auto left_out = limit.admit())
          log.warn("expected DeviceInfo but got {}, ignoring{}", debug_name(m.command),
                   log::more_since_last(*left_out));
        continue;
      }
      DeviceInfo di = DeviceInfo::from_message(m);
      log.info("got device info {}", log::peer_text(di.debug_string()));
      log.info("device version: {}", di.software_version.text());
      // The cell was empty when checked just above. set takes its own copy of the info, and the
      // original is then moved into the sender.
      info->set(di);
      spawn(ex, "device_send_task", device_send_task(std::move(di), addr, token, sim_data, log.span()),
            Placement::Periodic);
      continue;
    }
    switch (m.command) {
      case DeviceCommand::SignOfLife:
        log.trace("got sign of life");
        break;
      case DeviceCommand::DeviceInfo:
        if (auto left_out = second_info.admit())
          log.warn("got DeviceInfo for the second time, ignoring{}", log::more_since_last(*left_out));
        break;
      case DeviceCommand::Data:
        log.trace("got baro pressure: {}", float_text(m.baro_pressure));
        // The baro setting goes straight into the shared store, where the frame builder combines
        // it with pressure altitude into the indicated altitude.
        sim_data->set(SimSlot::BaroSetting, SimValue{.value = m.baro_pressure, .valid = true});
        break;
    }
  }

  // Only an error cancels the token, and that also stops this device's sender. A plain disconnect
  // or a timeout leaves the token as it is.
  if (!error) {
    log.info("device at {} disconnected", at);
  } else {
    log.error("device at {} encountered an error: {}", at, log::peer_text(error->text()));
    token.cancel();
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // The listener enters the device after this task has started; wait until
  // that entry is made or refused, so the removal below cannot miss it.
  auto entered = listed.cancelled();
  co_await std::move(entered);
  // The entry is removed by address, and the returned pointer is dropped here rather than kept.
  auto removed = devices.remove(addr);
  removed.reset();
}

}  // namespace

// The handler gets a child of the parent token, so cancelling the parent stops it. It also gets a
// fresh `listed` token, which the caller must cancel after trying to enter the device in the list;
// the handler waits on it at its end.
std::shared_ptr<Device> create_device(Executor ex, const CancellationToken& parent, asio::ip::tcp::socket socket,
                                      DeviceList devices, std::shared_ptr<SimData> sim_data, PeerAddr addr,
                                      HandlerOptions options) {
  auto token = parent.child();
  auto info = std::make_shared<DeviceInfoCell>();
  CancellationToken listed;
  spawn(ex, "device_handle_task",
        device_handle_task(ex, std::move(socket), addr, token, info, std::move(sim_data), std::move(devices), listed,
                           std::move(options)),
        Placement::Here);
  return std::make_shared<Device>(std::move(addr), std::move(token), std::move(info), std::move(listed));
}

}  // namespace cirrolux::device
