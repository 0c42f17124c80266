/*
 * Builds the 72-byte messages a test device sends to the server over TCP, and reads back the
 * frames the server sends to it over UDP. make_message lays a MessageSpec into a zeroed
 * little-endian Message at fixed offsets; info_message, data_message and sign_of_life fill in the
 * command and fields for the three kinds the tests use. TestDevice picks a loopback address and
 * binds a UdpReceiver there at DEVICE_UDP_PORT. connect then binds the TCP socket to that same
 * address before connecting. Frame decodes received bytes by offset: the command word, the
 * sequence and timestamp, then 14-byte records from offset 23.
 */
#pragma once
// Designated initializers of MessageSpec leave fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Test devices on loopback: a TCP connection from their own 127.x.y.z
// address and a UDP socket on that address's port 54941, where the sender
// aims its frames.
#include "cirrolux/device/frame.hpp"
#include "cirrolux/device/message.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cirrolux::device::testpeer {

using Message = std::array<std::uint8_t, DeviceMessage::kSize>;

// The defaults alone make a message that decodes, as the "affe start" case of the decode table
// shows, so each test overrides only the field it is about.
struct MessageSpec {
  std::uint16_t start = 0xAFFE;
  std::uint16_t length = 72;
  std::uint16_t command = 1;
  std::uint32_t serial = 0;
  std::string name;
  std::uint32_t hours = 0;
  std::array<char, 4> version{'4', '0', '0', '6'};
  float baro = 0.0f;
  std::uint16_t end = 0xABBA;
};

// Writes the least significant byte first, whatever the host's byte order, so 0x1234 becomes 34
// 12.
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Same order for 32 bits: 0x01020304 becomes 04 03 02 01.
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Starts from all zeros, so every byte no field writes stays zero: 6 to 23, 56 to 59 and 64 to 69.
inline Message make_message(const MessageSpec& s) {
  Message m{};
  put16(&m[0], s.start);
  put16(&m[2], s.length);
  put16(&m[4], s.command);
  put32(&m[24], s.serial);
  // Names are cut at 20 bytes and no terminator is written, so a 20-byte name fills the field
  // completely, while a shorter one is followed by zeros.
  std::memcpy(&m[28], s.name.data(), std::min<std::size_t>(s.name.size(), 20));
  put32(&m[48], s.hours);
  std::memcpy(&m[52], s.version.data(), 4);
  // The float's bit pattern goes through an integer so that put32 writes it in the same
  // little-endian order as the other fields.
  std::uint32_t bits;
  std::memcpy(&bits, &s.baro, 4);
  put32(&m[60], bits);
  put16(&m[70], s.end);
  return m;
}
// Serial 7 and hours 9 are the values the debug-form test expects in its text.
inline Message info_message(std::string name = "PFD", std::array<char, 4> version = {'4', '0', '0', '6'}) {
  return make_message({.command = 2, .serial = 7, .name = std::move(name), .hours = 9, .version = version});
}
inline Message data_message(float baro) { return make_message({.command = 3, .baro = baro}); }
inline Message sign_of_life() { return make_message({.command = 1}); }

// The fields follow the order of record()'s offsets, and the value appears twice because the wire
// carries it twice.
struct Record {
  float value = 0, value_again = 0;
  std::uint32_t zero = 0;
  std::uint8_t flags = 0, valid = 0;
};

struct Frame {
  std::vector<std::uint8_t> bytes;
  // Little-endian read at offset o; o + 1 must lie inside bytes.
  std::uint16_t u16(std::size_t o) const { return static_cast<std::uint16_t>(bytes[o] | (bytes[o + 1] << 8)); }
  std::uint64_t u64(std::size_t o) const {
    std::uint64_t v = 0;
    // Walks from the highest byte down, so that the byte at o ends up least significant.
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[o + i];
    return v;
  }
  std::uint16_t command() const { return u16(4); }
  // Header layout: the command word at 4, then 8 bytes of sequence from 7 and 8 bytes of timestamp
  // from 15, with records following at 23.
  std::uint64_t sequence() const { return u64(7); }
  std::uint64_t timestamp() const { return u64(15); }
  Record record(std::size_t i) const {
    // Record i starts at 23 + 14·i; for example, record 7 starts at 121.
    const std::uint8_t* p = &bytes[23 + 14 * i];
    Record r;
    std::memcpy(&r.value, p, 4);
    std::memcpy(&r.value_again, p + 4, 4);
    std::memcpy(&r.zero, p + 8, 4);
    r.flags = p[12];
    r.valid = p[13];
    return r;
  }
};

inline bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // Any event counts, a hang-up included; a timeout or a poll error gives false, and 0 ms checks
  // without waiting.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Takes the address in host order and converts both address and port to network order.
inline sockaddr_in sockaddr_of(in_addr_t ip_host_order, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip_host_order);
  a.sin_port = htons(port);
  return a;
}

inline std::string ip_text(in_addr_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff);
}

// UDP receiver bound to (ip, port).
class UdpReceiver {
 public:
  UdpReceiver(in_addr_t ip, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = sockaddr_of(ip, port);
    // If socket failed, fd_ is -1, bind fails as well, and ok() reports false.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpReceiver() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpReceiver(const UdpReceiver&) = delete;
  UdpReceiver& operator=(const UdpReceiver&) = delete;
  bool ok() const { return ok_; }
  // Asks the kernel, so this also gives the real port after binding to port 0.
  std::uint16_t port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  std::optional<Frame> recv(std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    if (!readable(fd_, timeout)) return std::nullopt;
    Frame f;
    // Datagrams longer than 512 bytes are cut at 512; the vector is then shrunk to the length
    // actually received.
    f.bytes.resize(512);
    auto n = ::recv(fd_, f.bytes.data(), f.bytes.size(), 0);
    if (n < 0) return std::nullopt;
    f.bytes.resize(static_cast<std::size_t>(n));
    return f;
  }
  // Drops whatever is queued.
  void drain() {
    // A zero timeout makes the loop stop as soon as nothing is queued.
    while (recv(std::chrono::milliseconds(0))) {
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Addresses 127.a.b.k with (a, b) from the process id, so test processes
// running side by side do not share their port-54941 sockets.
inline in_addr_t next_device_ip() {
  // Shared by every TestDevice in the process, so repeated construction moves through the last
  // octet: 1 + k % 254 stays within 1 to 254.
  static unsigned k = 0;
  const unsigned pid = static_cast<unsigned>(::getpid());
  // Second octet 1 + (pid >> 8) % 254, third octet the pid's low byte; pid 0x1234 gives
  // 127.19.52.x.
  const in_addr_t base = (127u << 24) | ((1u + (pid >> 8) % 254u) << 16) | ((pid & 0xffu) << 8);
  ++k;
  return base | (1u + k % 254u);
}

class TestDevice {
 public:
  TestDevice() {
    // Up to 50 addresses are tried; the loop stops at the first whose UDP port binds, and a
    // failure means that socket is already taken.
    for (int attempt = 0; attempt < 50 && !udp_; ++attempt) {
      ip_ = next_device_ip();
      auto r = std::make_unique<UdpReceiver>(ip_, DEVICE_UDP_PORT);
      if (r->ok()) udp_ = std::move(r);
    }
    if (!udp_) throw std::runtime_error("no free device address");
  }
  ~TestDevice() { close(); }

  in_addr_t ip() const { return ip_; }
  UdpReceiver& udp() { return *udp_; }
  // Nobody listens on the device's UDP port any more: sends to it fail.
  void drop_udp() { udp_.reset(); }

  // Connects from (ip, local_port) to 127.0.0.1:port.
  void connect(std::uint16_t port, std::uint16_t local_port = 0) {
    // Any earlier connection is closed first, so a second call reconnects.
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets a reconnect bind the same local port again while the old connection is
    // still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto local = sockaddr_of(ip_, local_port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("bind");
    auto peer = sockaddr_of(INADDR_LOOPBACK, port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) throw std::runtime_error("connect");
  }
  std::uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }
  // "ip:port" of the TCP side, as the server writes it.
  std::string addr() const { return ip_text(ip_) + ":" + std::to_string(local_port()); }

  void send(const void* data, std::size_t n) {
    // A partial send counts as failure. MSG_NOSIGNAL turns a send to a closed peer into an error,
    // and so into this throw, instead of SIGPIPE.
    if (::send(fd_, data, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) throw std::runtime_error("send");
  }
  void send(const Message& m) { send(m.data(), m.size()); }

  // True once the server has closed the connection.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Polls in 50 ms slices and throws away any data that arrives; an orderly close (0) or a
    // receive error counts as closed.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[256];
    while (std::chrono::steady_clock::now() < deadline) {
      if (!readable(fd_, std::chrono::milliseconds(50))) continue;
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  void close() {
    // Safe to repeat: fd_ is -1 after the first call.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  in_addr_t ip_ = 0;
  // Null after drop_udp; udp() must not be called then.
  std::unique_ptr<UdpReceiver> udp_;
  int fd_ = -1;
};

}  // namespace cirrolux::device::testpeer
