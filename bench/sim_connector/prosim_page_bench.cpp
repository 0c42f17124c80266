// The ProSim page as a peer may serve it: the real link against a fake
// ProSim that runs in a child process of its own, so that only the link's
// memory is measured. Each row runs in a process of its own, so that
// getrusage(RUSAGE_CHILDREN) gives the peak of that row's scan helper alone.
// For each shape of page, reports the time from the page request to the
// last of the three subscription lines (as the fake sees them), the link
// process's peak resident memory over its size before the request, the scan
// helper's peak, their sum (an upper bound of both together: the peaks come
// at different times), the link's size after the scan, and the initial-value
// lines logged.
// Targets: every page up to the 16 MiB cap within 8 s (the link's own pauses
// are 1.3 s of that) and at most 320 MB together at the peak; back within
// 20 MB; the 8 MiB SDK table and the 6 MiB indented one still give the bus
// power. A row's process may take at most 4 GiB of address space.
//
//   prosim_page_bench [--runs N] [shape[=MiB] ...]    (default: every shape once)
//
// Shapes: sdk (ProSim's SDK table, the row last), sdk-indented (the same
// with a line end and blanks before every row and cell), p-x ("<p>x"
// repeated), one-tag ("<p a a a ...>"), rows (rows that all match),
// end-tags ("</x>" repeated), html-attrs ("<html a0><html a1>...": attributes
// merged into one element), joined-text ("x</x>" repeated: each text joins
// the one before), script-nul and comment-nul (NUL bytes in a script and in a
// comment: each costs Modest a copy of the token so far), ngt-attr (one
// attribute value of "&nGt;", a reference of two characters), ff-text (83%
// bytes that are not UTF-8, then "<p>x"), nested ("<div>" repeated),
// reopened ("<b>" 250 times, then "<p>x": every text reopens them all).
#include "cirrolux/common/log.hpp"
#include "cirrolux/sim_connector/prosim_connector.hpp"
#include "cirrolux/sim_connector/prosim_protocol.hpp"
#include "fake_prosim.hpp"
#include "process_memory.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace cirrolux;
using namespace cirrolux::sim_connector;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSubscriptionBytes = 22 + 23 + 32;

struct Shape {
  std::string name;
  double mib;  // default size
};
const Shape kShapes[] = {
    {"sdk", 16},        {"sdk", 8},        {"sdk-indented", 6}, {"p-x", 16},      {"one-tag", 16},
    {"script-nul", 2},  {"script-nul", 16}, {"comment-nul", 2}, {"ngt-attr", 16}, {"ff-text", 16},
    {"rows", 4},        {"rows", 16},       {"end-tags", 16},   {"html-attrs", 1}, {"joined-text", 0.5},
    {"joined-text", 16}, {"nested", 16},    {"reopened", 16},
};

// `s` repeated as often as it fits in `bytes`.
std::string filled(std::string_view s, std::size_t bytes) { return test::repeated(s, bytes / s.size()); }

// `head`, then `fill` up to `bytes` less the room for `tail`, then `tail`.
std::string framed(std::string_view head, std::string_view fill, std::string_view tail, std::size_t bytes) {
  return std::string(head) + filled(fill, bytes - head.size() - tail.size()) + std::string(tail);
}

std::string make_page(std::string_view shape, std::size_t bytes) {
  using namespace std::string_view_literals;
  if (shape == "sdk") return test::sdk_page(bytes);
  if (shape == "sdk-indented") return test::sdk_page(bytes, "True", test::Layout::Indented);
  if (shape == "p-x") return filled("<p>x", bytes);
  if (shape == "one-tag") return framed("<p ", "a ", ">", bytes);
  if (shape == "rows")
    return "<table>" + filled("<tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT<td><td><td><td><td>true", bytes - 7);
  if (shape == "end-tags") return filled("</x>", bytes);
  if (shape == "joined-text") return filled("x</x>", bytes);
  if (shape == "html-attrs") return test::merged_attributes_page(bytes);
  if (shape == "script-nul") return framed("<script>", "\0"sv, "</script>", bytes);
  if (shape == "comment-nul") return framed("<!--", "\0"sv, "", bytes);
  if (shape == "ngt-attr") return framed("<p a=\"", "&nGt;", "\">", bytes);
  if (shape == "ff-text") {
    std::string text(bytes / 100 * 83, '\xff');
    return text + filled("<p>x", bytes - text.size());
  }
  if (shape == "nested") return filled("<div>", bytes);
  if (shape == "reopened") return framed(test::repeated("<b>", 250), "<p>x", "", bytes);
  return {};
}

constexpr rlim_t kRowAddressSpace = rlim_t{4} << 30;

// The child: serves the page, then reports the seconds from the page request
// to the last subscription byte, and leaves when its input closes.
int serve(std::string_view shape, std::size_t bytes) {
  test::FakeProsim fake;
  fake.set_page(make_page(shape, bytes));
  std::printf("%u %u\n", fake.http_port(), fake.line_port());
  std::fflush(stdout);
  const auto give_up = test::Clock::now() + 600s;
  double took = -1;
  while (test::Clock::now() < give_up) {
    auto requests = fake.page_requests();
    auto last = fake.arrival(0, kSubscriptionBytes);
    if (!requests.empty() && last) {
      took = std::chrono::duration<double>(*last - requests.front()).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::printf("%.3f\n", took);
  std::fflush(stdout);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

// Counts the initial-value lines and keeps the warnings and errors.
class Tally : public log::Subscriber {
 public:
  bool enabled(log::Level level, std::string_view target, const log::SpanData*) const override {
    return level >= log::Level::Info && target == kProsimTarget;
  }
  void on_event(const log::Event& e) override {
    for (const auto& f : e.fields) {
      if (f.name != "message") continue;
      const auto* text = std::get_if<log::DebugText>(&f.value);
      if (!text) continue;
      std::lock_guard g(m_);
      if (text->text.rfind("got initial", 0) == 0) ++initial_;
      if (e.level >= log::Level::Warn) warnings_.push_back(text->text);
    }
  }
  void clear() {
    std::lock_guard g(m_);
    initial_ = 0;
    warnings_.clear();
  }
  std::size_t initial() const {
    std::lock_guard g(m_);
    return initial_;
  }
  std::string warnings() const {
    std::lock_guard g(m_);
    std::string out;
    for (auto& w : warnings_) out += (out.empty() ? "" : "; ") + w;
    return out;
  }

 private:
  mutable std::mutex m_;
  std::size_t initial_ = 0;
  std::vector<std::string> warnings_;
};

// One line of the child's output, waiting at most `timeout`.
std::string read_line(int fd, std::chrono::seconds timeout) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + timeout;
  char c;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  int in = -1;   // its standard input
};

Child spawn_server(const char* self, std::string_view shape, std::size_t bytes) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], STDOUT_FILENO);
  std::string shape_arg(shape), bytes_arg = std::to_string(bytes);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--serve"), shape_arg.data(), bytes_arg.data(), nullptr};
  Child c;
  if (posix_spawn(&c.pid, "/proc/self/exe", &fa, nullptr, argv, environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  close(from_child[1]);
  c.in = to_child[1];
  c.out = from_child[0];
  return c;
}

// One row, in a process of its own: the link against a fake serving `shape`.
int row(const char* self, const std::string& shape, double mib) {
  auto tally = std::make_shared<Tally>();
  log::set_global(tally);
  Runtime rt(2);
  const auto bytes = static_cast<std::size_t>(mib * kMiB);
  Child child = spawn_server(self, shape, bytes);
  unsigned http_port = 0, line_port = 0;
  if (std::sscanf(read_line(child.out, 120s).c_str(), "%u %u", &http_port, &line_port) != 2) {
    std::printf("%s: the fake did not start\n", shape.c_str());
    return 1;
  }
  ProsimOptions o;
  o.page_url = "http://127.0.0.1:" + std::to_string(http_port) + "/sdk";
  o.line_port = static_cast<std::uint16_t>(line_port);
  o.page_scan.helper = PROSIM_SCAN_PATH;
  auto sd = sim_data::SimData::create();
  const double before = test::status_mib("VmRSS");
  const bool peak_known = test::reset_peak();
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  const std::string took = read_line(child.out, 660s);
  const double peak = test::status_mib("VmHWM") - before;
  link.stop();
  std::this_thread::sleep_for(200ms);
  const double after = test::status_mib("VmRSS");
  // Before the fake is reaped: the helpers are this process's only children
  // waited for so far.
  rusage children{};
  getrusage(RUSAGE_CHILDREN, &children);
  const double helper = static_cast<double>(children.ru_maxrss) / 1024;
  close(child.in);
  close(child.out);
  int status = 0;
  waitpid(child.pid, &status, 0);
  std::printf("%-12s %5.1f  %8s  %s%8.1f  %8.1f  %8.1f  %+8.1f  %7zu  %s\n", shape.c_str(), mib,
              took.empty() || took == "-1.000" ? "TIMEOUT" : took.c_str(), peak_known ? "" : "~", peak, helper,
              peak + helper, after - before, tally->initial(), tally->warnings().c_str());
  std::fflush(stdout);
  log::set_global(nullptr);
  rt.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) return serve(argv[2], std::stoul(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], "--row") == 0) return row(argv[0], argv[2], std::stod(argv[3]));

  int runs = 1;
  std::vector<Shape> shapes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
      continue;
    }
    auto eq = a.find('=');
    Shape shape{a.substr(0, eq), 16};
    for (const auto& s : kShapes)
      if (shape.name == s.name) shape.mib = s.mib;
    if (eq != std::string::npos) shape.mib = std::stod(a.substr(eq + 1));
    shapes.push_back(std::move(shape));
  }
  if (shapes.empty()) shapes.assign(std::begin(kShapes), std::end(kShapes));

  // A page that takes the machine's memory ends its row instead.
  const rlimit address_space{kRowAddressSpace, kRowAddressSpace};
  setrlimit(RLIMIT_AS, &address_space);
  std::printf("%-12s %5s  %8s  %9s  %8s  %8s  %8s  %7s  %s\n", "shape", "MiB", "time (s)", "link (MiB)",
              "helper", "sum", "after", "initial", "warnings and errors");
  std::fflush(stdout);
  for (const auto& shape : shapes) {
    for (int run = 0; run < runs; ++run) {
      std::string mib = std::to_string(shape.mib);
      char* args[] = {argv[0], const_cast<char*>("--row"), const_cast<char*>(shape.name.c_str()), mib.data(), nullptr};
      pid_t pid = -1;
      int status = 0;
      if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0 || waitpid(pid, &status, 0) < 0)
        return 1;
      if (WIFSIGNALED(status))
        std::printf("%-12s %5.1f  the row ended on signal %d (%s)\n", shape.name.c_str(), shape.mib, WTERMSIG(status),
                    sigdescr_np(WTERMSIG(status)));
      std::fflush(stdout);
    }
  }
  return 0;
}
