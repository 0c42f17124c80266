#pragma once
// Blocking whole-buffer socket I/O for the FSUIPC emulator client and the
// emulator program.
#include <sys/socket.h>
#include <sys/types.h>
#include <cerrno>
#include <cstddef>

namespace cirrolux::sim_connector::detail {

// 0 on success, else the errno; ECONNRESET when the peer closed first.
inline int send_all(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

// 0 on success, -1 when the peer closed before `n` bytes came, else the errno.
inline int recv_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (k == 0) return -1;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return 0;
}

}  // namespace cirrolux::sim_connector::detail
