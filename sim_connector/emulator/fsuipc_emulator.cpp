// fsuipc-emulator: a stand-in FSUIPC on loopback for end-to-end runs.
//
//   fsuipc-emulator [--listen 127.0.0.1:PORT] [--values FILE]
//
// Prints "listening on HOST:PORT" once ready (PORT 0 picks a free one). Values
// come from FILE at start and from stdin lines afterwards:
//   set OFFSET TYPE VALUE   TYPE: i8 u8 i16 u16 i32 u32 i64 u64 f32 f64
//   fail TEXT               answer every exchange with the error TEXT
//   ok                      answer exchanges normally again
//   drop                    close the client connection now
//   vanish                  close the connection in the middle of the next answer
//   quit                    exit
// Lines starting with # and blank lines are skipped.
#include "../src/socket_io.hpp"
#include "cirrolux/sim_connector/emulator_protocol.hpp"
#include "cirrolux/sim_connector/fsuipc_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sc = cirrolux::sim_connector;
namespace proto = sc::emulator_protocol;

struct State {
  std::mutex m;
  std::vector<std::byte> memory = std::vector<std::byte>(0x10000);
  std::optional<std::string> error;
  bool vanish = false;
  int client = -1;
};

// Never destroyed: the server thread may still use it while the program exits.
State& g_state = *new State;

template <class T>
void store(std::uint16_t offset, T v) {
  std::byte b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  // Copied, then reversed on big-endian hosts, so memory always holds values little-endian.
  if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
  std::lock_guard g(g_state.m);
  // Writes are clipped at the end of memory: a u32 at 0xFFFE stores only 2 bytes.
  std::size_t n = std::min(sizeof(T), g_state.memory.size() - offset);
  std::memcpy(g_state.memory.data() + offset, b, n);
}

bool parse_ll(const std::string& s, long long& out) {
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts 0x (hex) and leading-0 (octal) forms; the check on end rejects trailing text
  // like "12x", and errno catches overflow.
  out = std::strtoll(s.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0' && !s.empty();
}
bool parse_ull(const std::string& s, unsigned long long& out) {
  errno = 0;
  char* end = nullptr;
  out = std::strtoull(s.c_str(), &end, 0);
  // strtoull would wrap "-1" to the maximum, so a leading '-' is refused explicitly.
  return errno == 0 && end && *end == '\0' && !s.empty() && s[0] != '-';
}
bool parse_d(const std::string& s, double& out) {
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && *end == '\0' && !s.empty();
}

// Returns an error text, or nothing when the line was applied.
std::optional<std::string> apply_command(const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  // Blank lines and lines whose first word starts with # do nothing.
  if (cmd.empty() || cmd[0] == '#') return std::nullopt;
  if (cmd == "quit") {
    quit = true;
    return std::nullopt;
  }
  if (cmd == "ok") {
    std::lock_guard g(g_state.m);
    g_state.error.reset();
    return std::nullopt;
  }
  if (cmd == "fail") {
    std::string text;
    // The rest of the line, leading spaces skipped, is the text; an empty one gets a default text.
    std::getline(in >> std::ws, text);
    std::lock_guard g(g_state.m);
    g_state.error = text.empty() ? std::string("emulated failure") : text;
    return std::nullopt;
  }
  if (cmd == "drop") {
    std::lock_guard g(g_state.m);
    // shutdown, not close: the serving thread still owns fd and closes it itself, while shutdown
    // makes its pending recv end.
    if (g_state.client >= 0) ::shutdown(g_state.client, SHUT_RDWR);
    return std::nullopt;
  }
  if (cmd == "vanish") {
    std::lock_guard g(g_state.m);
    g_state.vanish = true;
    return std::nullopt;
  }
  if (cmd != "set") return "unknown command " + cmd;
  std::string off_s, type, val;
  in >> off_s >> type >> val;
  unsigned long long off = 0;
  // Base-0 parsing, so "0x3060" works; anything above 0xFFFF is refused.
  if (!parse_ull(off_s, off) || off > 0xFFFF) return "bad offset " + off_s;
  auto o = static_cast<std::uint16_t>(off);
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  // Values are narrowed by the cast: "set 0 u8 300" stores 44, and "i8 200" stores -56. A type
  // whose value does not parse falls through to the error.
  if (type == "i8" && parse_ll(val, i))
    store(o, static_cast<std::int8_t>(i));
  else if (type == "u8" && parse_ull(val, u))
    store(o, static_cast<std::uint8_t>(u));
  else if (type == "i16" && parse_ll(val, i))
    store(o, static_cast<std::int16_t>(i));
  else if (type == "u16" && parse_ull(val, u))
    store(o, static_cast<std::uint16_t>(u));
  else if (type == "i32" && parse_ll(val, i))
    store(o, static_cast<std::int32_t>(i));
  else if (type == "u32" && parse_ull(val, u))
    store(o, static_cast<std::uint32_t>(u));
  else if (type == "i64" && parse_ll(val, i))
    store(o, static_cast<std::int64_t>(i));
  else if (type == "u64" && parse_ull(val, u))
    store(o, static_cast<std::uint64_t>(u));
  else if (type == "f32" && parse_d(val, d))
    store(o, static_cast<float>(d));
  else if (type == "f64" && parse_d(val, d))
    store(o, d);
  else
    return "bad type or value: " + type + " " + val;
  return std::nullopt;
}

// Serves one client until it leaves or a request is malformed.
void serve(int fd) {
  std::vector<std::byte> req;
  std::vector<std::byte> answer;
  // Request: a u16 count, then count entries of u16 offset and u16 size. Answer: kOk followed by
  // the requested bytes in request order, or kError, a u16 length and the text.
  for (;;) {
    std::byte head[2];
    // A nonzero result ends this client's session.
    if (sc::detail::recv_all(fd, head, 2) != 0) return;
    std::uint16_t count = proto::get_u16(head);
    req.resize(4u * count);
    // A count of 0 reads no body and answers kOk alone.
    if (count && sc::detail::recv_all(fd, req.data(), req.size()) != 0) return;
    std::optional<std::string> error;
    bool vanish = false;
    answer.clear();
    answer.push_back(std::byte{proto::kOk});
    {
      std::lock_guard g(g_state.m);
      // error and vanish are read once under the lock, so a command that arrives while an answer
      // is built affects only the next exchange; exchange resets vanish so it fires once.
      error = g_state.error;
      vanish = std::exchange(g_state.vanish, false);
      for (std::uint16_t i = 0; i < count && !error; ++i) {
        std::uint16_t off = proto::get_u16(req.data() + 4 * i);
        std::uint16_t size = proto::get_u16(req.data() + 4 * i + 2);
        // Summed in size_t so the u16 values cannot wrap: offset 0xFFF0 with size 0x20 gives 65552
        // > 65536 and fails.
        if (std::size_t(off) + size > g_state.memory.size()) {
          error = "read past the end of the offset space";
          break;
        }
        answer.insert(answer.end(), g_state.memory.begin() + off, g_state.memory.begin() + off + size);
      }
    }
    if (error) {
      // The error replaces any partial answer; its text is capped at 0xFFFF bytes to fit the u16
      // length.
      answer.assign(3, std::byte{0});
      answer[0] = std::byte{proto::kError};
      std::size_t n = std::min<std::size_t>(error->size(), 0xFFFF);
      proto::put_u16(answer.data() + 1, static_cast<std::uint16_t>(n));
      auto* p = reinterpret_cast<const std::byte*>(error->data());
      answer.insert(answer.end(), p, p + n);
    }
    if (vanish) {
      // Sends only the first half, then returns, so the client sees a truncated answer followed by
      // the close.
      sc::detail::send_all(fd, answer.data(), answer.size() / 2);
      return;
    }
    if (sc::detail::send_all(fd, answer.data(), answer.size()) != 0) return;
  }
}

int usage() {
  std::fprintf(stderr, "usage: fsuipc-emulator [--listen 127.0.0.1:PORT] [--values FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  std::string values;
  // An unknown argument, or a flag without its value, ends with usage and exit code 2.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc)
      listen = argv[++i];
    else if (a == "--values" && i + 1 < argc)
      values = argv[++i];
    else
      return usage();
  }
  // Port 0 picks a free port.
  auto addr = sc::parse_emulator_address(listen, /*allow_port_zero=*/true);
  if (!addr) {
    std::fprintf(stderr, "fsuipc-emulator: %s\n", addr.error().c_str());
    return 2;
  }

  bool quit = false;
  // The file is applied before listening, so the first client already sees its values. Bad lines
  // are reported with their line number and skipped; a quit line makes the program exit right
  // after it starts listening.
  if (!values.empty()) {
    std::ifstream f(values);
    if (!f) {
      std::fprintf(stderr, "fsuipc-emulator: cannot open %s\n", values.c_str());
      return 2;
    }
    std::string line;
    for (int n = 1; std::getline(f, line); ++n)
      if (auto e = apply_command(line, quit))
        std::fprintf(stderr, "fsuipc-emulator: %s:%d: %s\n", values.c_str(), n, e->c_str());
  }

  int lfd = ::socket(addr->v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (addr->v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(addr->port);
    ::inet_pton(AF_INET6, addr->host.c_str(), &sa.sin6_addr);
    rc = ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr->port);
    ::inet_pton(AF_INET, addr->host.c_str(), &sa.sin_addr);
    rc = ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || ::listen(lfd, 4) != 0) {
    std::fprintf(stderr, "fsuipc-emulator: cannot listen on %s: %s\n", listen.c_str(), std::strerror(errno));
    return 1;
  }
  // Reads back the bound port, so that PORT 0 prints the one the kernel chose.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &len);
  unsigned port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::printf(addr->v6 ? "listening on [%s]:%u\n" : "listening on %s:%u\n", addr->host.c_str(), port);
  // Flushed at once, since a stdout that is not a terminal is block-buffered and the process
  // reading it waits for this line.
  std::fflush(stdout);

  // One client at a time: each connection is served to its end before the next accept, and further
  // clients wait in the backlog of 4.
  std::thread([lfd] {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Other accept errors end the thread, and the emulator stops accepting.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      {
        std::lock_guard g(g_state.m);
        // Published so that drop can reach it; cleared before close so drop never shuts down a
        // number that was closed or reused.
        g_state.client = fd;
      }
      serve(fd);
      {
        std::lock_guard g(g_state.m);
        g_state.client = -1;
      }
      ::close(fd);
    }
  }).detach();

  std::string line;
  while (!quit && std::getline(std::cin, line))
    if (auto e = apply_command(line, quit)) std::fprintf(stderr, "fsuipc-emulator: %s\n", e->c_str());
  // Without stdin, serve until killed.
  while (!quit) ::pause();
  return 0;
}
