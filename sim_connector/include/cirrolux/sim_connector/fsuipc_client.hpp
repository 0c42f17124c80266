#pragma once
// Our own client layer for FSUIPC: connect, queue reads into destinations,
// process the queue in one exchange, close. The real inter-process interface
// exists only on Windows; here a client is unavailable (the default), an
// in-memory fake, or a TCP client for the loopback emulator.
#include "cirrolux/common/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cirrolux::sim_connector {

struct FsuipcError {
  std::string text;
};

// One queued read: `size` bytes at `offset` into `dest`.
struct FsuipcRead {
  std::uint16_t offset;
  std::uint16_t size;
  std::byte* dest;
};

// An open connection to FSUIPC. Destroying it closes it.
class FsuipcConnection {
 public:
  virtual ~FsuipcConnection() = default;
  // One exchange performing every read in order and filling every
  // destination. Blocks until FSUIPC answers, without a time-out.
  virtual Status<FsuipcError> process(std::span<const FsuipcRead> reads) = 0;
};
using FsuipcHandle = std::unique_ptr<FsuipcConnection>;

class FsuipcClient {
 public:
  virtual ~FsuipcClient() = default;
  // Fails while no FSUIPC is reachable; may be retried at will.
  virtual Result<FsuipcHandle, FsuipcError> connect() = 0;
};

// The reads of one exchange, on an open connection. Fixed capacity, so a
// cycle allocates nothing.
class ReadBatch {
 public:
  static constexpr std::size_t kMaxReads = 64;
  // Request area: each read takes a 4-byte header and its data.
  static constexpr std::size_t kAreaSize = 2048;

  explicit ReadBatch(FsuipcConnection& connection) : conn_(&connection) {}

  // Queues a read; nothing is transferred yet. Fails when the request area
  // is full or the read runs past the end of the offset space.
  Status<FsuipcError> queue_read(std::uint16_t offset, std::span<std::byte> dest);
  // The one exchange; consumes the batch.
  Status<FsuipcError> process() &&;

  std::size_t size() const { return count_; }

 private:
  FsuipcConnection* conn_;
  std::array<FsuipcRead, kMaxReads> reads_{};
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

// Connect always fails with "cannot connect to user FSUIPC: <reason>".
std::shared_ptr<FsuipcClient> make_unavailable_fsuipc_client(std::string reason);

// A client for the emulator listening at `address` ("127.0.0.1:PORT",
// "[::1]:PORT"; loopback only). Refused addresses give a client whose
// connect fails with the reason.
std::shared_ptr<FsuipcClient> make_emulator_fsuipc_client(std::string_view address);

// Checks an emulator address: loopback IPv4 or ::1 with a port.
struct EmulatorAddress {
  std::string host;  // numeric
  std::uint16_t port;
  bool v6;
};
Result<EmulatorAddress, std::string> parse_emulator_address(std::string_view text, bool allow_port_zero = false);

inline constexpr const char* kEmulatorEnv = "CIRROLUX_FSUIPC_EMULATOR";

// The client the program uses: the emulator client when
// CIRROLUX_FSUIPC_EMULATOR is set, else the unavailable one.
std::shared_ptr<FsuipcClient> make_fsuipc_client_from_environment();

}  // namespace cirrolux::sim_connector
