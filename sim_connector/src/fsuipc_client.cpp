/*
 * Implements the client side of FSUIPC. ReadBatch collects reads into a fixed array, within a byte
 * budget, and hands them to its connection in one process call. The emulator connection encodes
 * that batch as the little-endian request of emulator_protocol, sends it, reads a status byte, and
 * on success copies the answer into each destination in request order. Addresses are checked as
 * numeric loopback before a connecting client is built; a refused or missing address gives the
 * unavailable client, whose every connect fails with the reason.
 */
#include "cirrolux/sim_connector/fsuipc_client.hpp"

#include "cirrolux/common/address.hpp"
#include "cirrolux/sim_connector/emulator_protocol.hpp"
#include "socket_io.hpp"

#include <fmt/core.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace cirrolux::sim_connector {

namespace proto = emulator_protocol;

Status<FsuipcError> ReadBatch::queue_read(std::uint16_t offset, std::span<std::byte> dest) {
  // Each read costs a 4-byte header plus its data: 64 reads of 28 bytes use 64 × 32 = 2048 bytes,
  // exactly kAreaSize, and one more byte anywhere is refused.
  std::size_t need = 4 + dest.size();
  if (count_ == kMaxReads || used_ + need > kAreaSize)
    return Err{FsuipcError{fmt::format("FSUIPC request area full ({} reads, {} bytes)", count_, used_)}};
  // The sum is taken in size_t, so it cannot wrap: offset 0xFFFC with 4 bytes ends at 0x10000 and
  // is accepted, while 0xFFFD with 4 bytes is refused. Empty reads are refused too.
  if (dest.empty() || std::size_t(offset) + dest.size() > 0x10000)
    return Err{FsuipcError{fmt::format("invalid FSUIPC read of {} bytes at offset 0x{:04X}", dest.size(), offset)}};
  // The cast cannot truncate: the area check above keeps dest.size() under 2048.
  reads_[count_++] = FsuipcRead{offset, static_cast<std::uint16_t>(dest.size()), dest.data()};
  used_ += need;
  return Ok{};
}

Status<FsuipcError> ReadBatch::process() && {
  // Only the first count_ entries are queued reads.
  return conn_->process(std::span<const FsuipcRead>(reads_.data(), count_));
}

namespace {

class UnavailableClient : public FsuipcClient {
 public:
  explicit UnavailableClient(std::string reason) : text_("cannot connect to user FSUIPC: " + std::move(reason)) {}
  Result<FsuipcHandle, FsuipcError> connect() override { return Err{FsuipcError{text_}}; }

 private:
  std::string text_;
};

std::string errno_text(int e) { return std::strerror(e); }

class EmulatorConnection : public FsuipcConnection {
 public:
  explicit EmulatorConnection(int fd) : fd_(fd) {}
  ~EmulatorConnection() override { ::close(fd_); }

  Status<FsuipcError> process(std::span<const FsuipcRead> reads) override {
    // Buffers are kept between exchanges: steady state allocates nothing.
    request_.resize(2 + 4 * reads.size());
    // The request is the u16 count, then a u16 offset and a u16 size for each read: 3 reads take 2
    // + 12 = 14 bytes.
    proto::put_u16(request_.data(), static_cast<std::uint16_t>(reads.size()));
    for (std::size_t i = 0; i < reads.size(); ++i) {
      proto::put_u16(request_.data() + 2 + 4 * i, reads[i].offset);
      proto::put_u16(request_.data() + 4 + 4 * i, reads[i].size);
    }
    if (int e = detail::send_all(fd_, request_.data(), request_.size()))
      return Err{FsuipcError{"cannot send to the FSUIPC emulator: " + errno_text(e)}};
    std::byte status{};
    if (auto r = receive(&status, 1); !r) return r;
    // The error text is read to its end, so nothing of this answer is left in the stream.
    if (std::to_integer<std::uint8_t>(status) == proto::kError) {
      std::byte len[2];
      if (auto r = receive(len, 2); !r) return r;
      std::string text(proto::get_u16(len), '\0');
      if (auto r = receive(text.data(), text.size()); !r) return r;
      return Err{FsuipcError{"FSUIPC emulator refused the request: " + text}};
    }
    if (std::to_integer<std::uint8_t>(status) != proto::kOk)
      return Err{
          FsuipcError{fmt::format("FSUIPC emulator sent an unknown status {}", std::to_integer<unsigned>(status))}};
    // On success the emulator sends exactly the sum of the requested sizes, with no framing
    // between reads.
    std::size_t total = 0;
    for (auto& r : reads) total += r.size;
    answer_.resize(total);
    // Everything is received into answer_ first, so a failure partway leaves every destination as
    // it was.
    if (auto r = receive(answer_.data(), total); !r) return r;
    // Destinations are filled only once the whole answer is in.
    std::size_t at = 0;
    for (auto& r : reads) {
      std::memcpy(r.dest, answer_.data() + at, r.size);
      at += r.size;
    }
    return Ok{};
  }

 private:
  Status<FsuipcError> receive(void* p, std::size_t n) {
    int e = detail::recv_all(fd_, p, n);
    // recv_all gives -1 when the peer closed and any other nonzero value as an errno.
    if (e == -1) return Err{FsuipcError{"the FSUIPC emulator closed the connection"}};
    if (e) return Err{FsuipcError{"cannot receive from the FSUIPC emulator: " + errno_text(e)}};
    return Ok{};
  }

  int fd_;
  std::vector<std::byte> request_;
  std::vector<std::byte> answer_;
};

class EmulatorClient : public FsuipcClient {
 public:
  explicit EmulatorClient(EmulatorAddress a) : addr_(std::move(a)) {}

  Result<FsuipcHandle, FsuipcError> connect() override {
    // The family follows the parsed address; its host was already checked numeric, so inet_pton is
    // not checked again here.
    int fd = ::socket(addr_.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err{FsuipcError{"cannot connect to the FSUIPC emulator: " + errno_text(errno)}};
    int rc;
    if (addr_.v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(addr_.port);
      ::inet_pton(AF_INET6, addr_.host.c_str(), &sa.sin6_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(addr_.port);
      ::inet_pton(AF_INET, addr_.host.c_str(), &sa.sin_addr);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
      // errno is saved before close, which may change it.
      int e = errno;
      ::close(fd);
      return Err{FsuipcError{
          fmt::format("cannot connect to the FSUIPC emulator at {}:{}: {}", addr_.host, addr_.port, errno_text(e))}};
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return FsuipcHandle(std::make_unique<EmulatorConnection>(fd));
  }

 private:
  EmulatorAddress addr_;
};

}  // namespace

std::shared_ptr<FsuipcClient> make_unavailable_fsuipc_client(std::string reason) {
  return std::make_shared<UnavailableClient>(std::move(reason));
}

Result<EmulatorAddress, std::string> parse_emulator_address(std::string_view text, bool allow_port_zero) {
  auto refuse = [&](std::string_view why) {
    return Err{fmt::format("FSUIPC emulator address {:?} refused: {} (expected 127.0.0.1:PORT or [::1]:PORT)",
                           std::string(text), why)};
  };
  auto hp = address::split_host_port(text);
  if (!hp || !hp->port) return refuse("not HOST:PORT");
  // A bracketed host is taken as IPv6, anything else as IPv4.
  const bool v6 = hp->bracketed;
  auto p = address::parse_port(*hp->port);
  // Port 0 passes only with allow_port_zero.
  if (!p || (*p == 0 && !allow_port_zero)) return refuse("not a port number");
  std::string h(hp->host);
  if (v6) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, h.c_str(), &a) != 1) return refuse("not a numeric address");
    if (!IN6_IS_ADDR_LOOPBACK(&a)) return refuse("not a loopback address");
  } else {
    in_addr a{};
    if (::inet_pton(AF_INET, h.c_str(), &a) != 1) return refuse("not a numeric address");
    if ((ntohl(a.s_addr) >> 24) != 127) return refuse("not a loopback address");
  }
  return EmulatorAddress{h, *p, v6};
}

std::shared_ptr<FsuipcClient> make_emulator_fsuipc_client(std::string_view address) {
  auto a = parse_emulator_address(address);
  // The refusal text becomes the reason every connect of the returned client fails with.
  if (!a) return make_unavailable_fsuipc_client(a.error());
  return std::make_shared<EmulatorClient>(std::move(a).value());
}

std::shared_ptr<FsuipcClient> make_fsuipc_client_from_environment() {
  const char* v = std::getenv(kEmulatorEnv);
  // An unset or empty variable both mean no emulator.
  if (v == nullptr || *v == '\0')
    return make_unavailable_fsuipc_client(
        fmt::format("the FSUIPC inter-process interface does not exist on this system "
                    "(set {}=127.0.0.1:PORT to use an emulator)",
                    kEmulatorEnv));
  auto a = parse_emulator_address(v);
  // The variable's name is put before the refusal so the user knows which setting was wrong.
  if (!a) return make_unavailable_fsuipc_client(fmt::format("{}: {}", kEmulatorEnv, a.error()));
  return std::make_shared<EmulatorClient>(std::move(a).value());
}

}  // namespace cirrolux::sim_connector
