// The ProSim page scan helper: one page on standard input, one answer on
// standard output (prosim_scan.hpp). It sets its limits before it reads the
// page, so that whatever a page makes Modest build costs no more than them.
//
//   cirrolux-prosim-scan MEMORY_BYTES CPU_SECONDS
#include "cirrolux/sim_connector/prosim_protocol.hpp"
#include "cirrolux/sim_connector/prosim_scan.hpp"

#include <mycore/myosi.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#ifdef CIRROLUX_SANITIZED
#include <chrono>
#include <thread>
#endif

namespace {

using namespace cirrolux;
using namespace cirrolux::sim_connector;

// Made before the limits are set: nothing may be allocated once the memory
// has run out.
char g_out_of_memory[160];
std::size_t g_out_of_memory_size = 0;

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// One answer, from whichever thread gives one first: the memory watch may
// find the limit passed while the main thread answers. A later caller
// waits until the first one has ended the process.
std::atomic_flag g_answered = ATOMIC_FLAG_INIT;

void answer(const std::string_view out) {
  if (g_answered.test_and_set())
    for (;;) ::pause();
  write_all(STDOUT_FILENO, out.data(), out.size());
}

[[noreturn]] void out_of_memory() {
  answer({g_out_of_memory, g_out_of_memory_size});
  _exit(0);
}

// An input the helper cannot read is the link's to report, in these words.
[[noreturn]] void not_scanned(std::string why) {
  answer(prosim_scan_answer(Err{std::move(why)}));
  _exit(0);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "cirrolux-prosim-scan: %s\n", what);
  _exit(2);
}

#ifdef CIRROLUX_SANITIZED
// Pages of resident memory, from /proc/self/statm; 0 when it cannot be read.
std::size_t resident_pages() {
  int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  std::size_t size = 0, resident = 0;
  return std::sscanf(buf, "%zu %zu", &size, &resident) == 2 ? resident : 0;
}
#endif

// The sanitizers reserve far more address space than any such limit, so
// there the limit is on the resident memory grown since the start, watched.
void limit_memory(std::size_t bytes) {
#ifdef CIRROLUX_SANITIZED
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t base = resident_pages();
  std::thread([=] {
    for (;;) {
      const std::size_t now = resident_pages();
      if (now > base && (now - base) * page > bytes) out_of_memory();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }).detach();
#else
  const rlimit data{bytes, bytes};
  if (setrlimit(RLIMIT_DATA, &data) != 0) fail("cannot limit the memory");
#endif
}

void set_limits(std::size_t memory_bytes, rlim_t cpu_seconds) {
  // Not to outlive the program, whatever ends it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit no_core{0, 0};
  // SIGXCPU at the soft limit, SIGKILL a second later.
  const rlimit cpu{cpu_seconds, cpu_seconds + 1};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) fail("cannot set the limits");
  limit_memory(memory_bytes);
  std::set_new_handler(out_of_memory);
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads `n` more bytes onto `out`; false at an early end.
bool read_exactly(std::string& out, std::size_t n) {
  std::size_t at = out.size();
  out.resize(at + n);
  while (at < out.size()) {
    ssize_t k = ::read(STDIN_FILENO, out.data() + at, out.size() - at);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    at += static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

// Modest allocates through these functions of its own. Defined here, they
// end the scan with an answer once the memory limit is reached, where
// Modest would go on with the null pointer.
extern "C" void* mycore_malloc(size_t size) {
  void* p = std::malloc(size);
  if (!p && size) out_of_memory();
  return p;
}
extern "C" void* mycore_realloc(void* dst, size_t size) {
  void* p = std::realloc(dst, size);
  if (!p && size) out_of_memory();
  return p;
}
extern "C" void* mycore_calloc(size_t num, size_t size) {
  void* p = std::calloc(num, size);
  if (!p && num && size) out_of_memory();
  return p;
}

int main(int argc, char** argv) {
  std::size_t memory_bytes = 0;
  rlim_t cpu_seconds = 0;
  if (argc != 3 || !parse_number(argv[1], memory_bytes) || !parse_number(argv[2], cpu_seconds) || cpu_seconds == 0)
    fail("usage: cirrolux-prosim-scan MEMORY_BYTES CPU_SECONDS");
  const std::string no_memory =
      prosim_scan_answer(Err{"page needs more than " + std::to_string(memory_bytes >> 20) + " MiB of memory to scan"});
  g_out_of_memory_size = std::min(no_memory.size(), sizeof g_out_of_memory);
  std::memcpy(g_out_of_memory, no_memory.data(), g_out_of_memory_size);
  set_limits(memory_bytes, cpu_seconds);

  // The head: the body's size, a blank, the content type, a line feed.
  std::string head;
  for (char c = 0; c != '\n';) {
    if (head.size() >= kMaxProsimScanHead)
      not_scanned("page head longer than " + std::to_string(kMaxProsimScanHead) + " bytes");
    if (::read(STDIN_FILENO, &c, 1) != 1) not_scanned("no page head on standard input");
    if (c != '\n') head += c;
  }
  const auto blank = head.find(' ');
  std::size_t size = 0;
  if (blank == std::string::npos || !parse_number(std::string_view(head).substr(0, blank), size))
    not_scanned("the page head is not a size and a content type");
  if (size > memory_bytes) out_of_memory();
  std::string body;
  if (!read_exactly(body, size)) fail("the page ended early on standard input");

  Result<ProsimPageScan, std::string> scan = Err{std::string()};
  try {
    std::string text = decode_body(body, std::string_view(head).substr(blank + 1));
    std::string().swap(body);
    scan = scan_prosim_page(text);
  } catch (const std::exception& e) {
    scan = Err{std::string(e.what())};
  }
  answer(prosim_scan_answer(scan));
  return 0;
}
