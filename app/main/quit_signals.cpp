/*
 * Installs SIGINT and SIGTERM handlers once per process; each signal writes one byte into a
 * nonblocking pipe whose read end is returned.
 */
#include "quit_signals.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace cirrolux::app {

namespace {

int g_write_fd = -1;

void on_quit_signal(int) {
  // errno is saved and restored because write may change it under the code the signal interrupted.
  const int saved = errno;
  const char b = 'q';
  [[maybe_unused]] auto n = ::write(g_write_fd, &b, 1);
  errno = saved;
}

}  // namespace

int install_quit_signals() {
  // The static initializer runs once, so later calls return the same fd, including -1 if the pipe
  // failed.
  static int read_fd = [] {
    int fds[2];
    // Nonblocking, so repeated signals filling the pipe cannot stall the handler.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_write_fd = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return fds[0];
  }();
  return read_fd;
}

}  // namespace cirrolux::app
