// The emulator program driving the real connector over loopback.
#include "cirrolux/sim_connector/fsuipc_connector.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

// The POSIX environment block, passed to posix_spawn so the emulator inherits this process's
// environment.
extern char** environ;

namespace cirrolux::sim_connector {
namespace {

using namespace std::chrono_literals;
using sim_data::SimData;
using sim_data::SimSlot;
using sim_data::SimValue;
using testing::ScopedLogCapture;

constexpr std::string_view kT = "vortan_sim_connector::fsuipc";

// The emulator as a child process, fed commands on its stdin.
class Emulator {
 public:
  // Runs the emulator with its stdin and stdout on pipes and reads its first line to learn the
  // loopback address it bound to.
  Emulator() {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 onto 0 and 1 yields
    // descriptors without that flag, so the child keeps its stdin and stdout.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Port 0 lets the system pick a free port, which the emulator then reports.
    const char* argv[] = {FSUIPC_EMULATOR_PATH, "--listen", "127.0.0.1:0", nullptr};
    if (posix_spawn(&pid_, FSUIPC_EMULATOR_PATH, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = ::fdopen(in[1], "w");
    FILE* o = ::fdopen(out[0], "r");
    char buf[128] = {};
    // The first line of the emulator's stdout is the only one read; it reports the address it
    // listens on.
    if (!std::fgets(buf, sizeof buf, o)) throw std::runtime_error("no listening line");
    std::fclose(o);
    std::string l(buf);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    // The address is the rest of the line after the "listening on " prefix.
    address_ = l.substr(std::string("listening on ").size());
  }
  // Asks the emulator to quit, closes its stdin, and polls for its exit for up to 200 × 10 ms = 2
  // s. Only after that does it kill the emulator and reap it with a blocking wait, so no child is
  // left.
  ~Emulator() {
    send("quit");
    std::fclose(commands_);
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
  }
  // The flush hands each command over at once; stdio would otherwise buffer writes to a pipe.
  void send(const std::string& command) {
    std::fputs((command + "\n").c_str(), commands_);
    std::fflush(commands_);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  FILE* commands_ = nullptr;
  std::string address_;
};

using cirrolux::testing::eventually;

// Runs the connector against the real emulator process. The set commands seed raw values that
// match the read-cycle table, for example 32000 for airspeed, which reads as 250 kt. The "fail"
// and "vanish" commands each end a session. The rising count of "FSUIPC connected" lines then
// shows that the connector reconnects after each one.
TEST(FsuipcEmulator, DrivesTheConnectorThroughValuesErrorsAndAVanishingPeer) {
  ScopedLogCapture cap;
  Emulator emu;
  // The client accepts only loopback addresses, so the emulator must have bound to one.
  ASSERT_EQ(emu.address().rfind("127.0.0.1:", 0), 0u);
  emu.send("set 0x0578 i32 1073741824");
  emu.send("set 0x6038 f64 3.141592653589793");
  emu.send("set 0x02A0 i16 1820");
  emu.send("set 0x02BC i32 32000");
  emu.send("set 0x2AAC f32 50.9");
  emu.send("set 0x0C4A u8 7");
  emu.send("set 0x281C u32 1");

  ::setenv(kEmulatorEnv, emu.address().c_str(), 1);
  // The variable is set only while the client is made, so no later code in this process sees it.
  auto client = make_fsuipc_client_from_environment();
  ::unsetenv(kEmulatorEnv);
  auto sd = SimData::create();
  WatchSender<bool> connected(false);
  auto rx = connected.subscribe();
  auto c = FsuipcConnector::create(sd, connected, FsuipcOptions{client, 5ms, 50ms});
  c->start();

  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC connected"));
  // The battery is set last: once it shows, every value is in.
  ASSERT_TRUE(eventually([&] { return sd->get(SimSlot::Battery).value == 1.0f; }));
  EXPECT_TRUE(rx.borrow());
  EXPECT_EQ(sd->get(SimSlot::Pitch), (SimValue{.value = -90.0f, .valid = true}));
  // A heading of pi radians (180 degrees) less a variation of 1820, which is 9.99755859375
  // degrees, gives 170.00244140625.
  EXPECT_EQ(sd->get(SimSlot::Heading), (SimValue{.value = 170.00244140625f, .valid = true}));
  EXPECT_EQ(sd->get(SimSlot::IndicatedAirspeed), (SimValue{.value = 250.0f, .valid = true}));
  EXPECT_EQ(sd->get(SimSlot::LateralDeviation), (SimValue{.value = 1.0f, .flags = 7, .valid = true}));
  EXPECT_EQ(sd->get(SimSlot::Battery), (SimValue{.value = 1.0f, .valid = true}));

  emu.send("set 0x02BC i32 16000");
  // Half the earlier raw value, so the airspeed halves: 16000 reads as 125 kt.
  ASSERT_TRUE(eventually([&] { return sd->get(SimSlot::IndicatedAirspeed).value == 125.0f; }));

  // An error answer carries its text into the log.
  emu.send("fail simulator paused");
  ASSERT_TRUE(cap->wait_for(kT, "read error: (FSUIPC emulator refused the request: simulator paused)"));
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC disconnected, will retry"));
  // After the error the slots lose validity before the next session fills them again.
  EXPECT_TRUE(eventually([&] { return !sd->get(SimSlot::Pitch).valid; }));
  // Lets the emulator answer normally again, so the second "connected" line can follow.
  emu.send("ok");
  ASSERT_TRUE(cap->wait_for_count(kT, "FSUIPC connected", 2));

  // The emulator vanishing in the middle of an answer.
  emu.send("vanish");
  ASSERT_TRUE(cap->wait_for(kT, "read error: (the FSUIPC emulator closed the connection)"));
  ASSERT_TRUE(cap->wait_for_count(kT, "FSUIPC connected", 3));
  ASSERT_TRUE(eventually([&] { return sd->get(SimSlot::Pitch).valid; }));

  c->stop();
  ASSERT_TRUE(cap->wait_for(kT, "FSUIPC disconnected", 5s));
}

// The emulator is gone once its scope ends, so connecting to its old address is refused, and the
// error carries the operating system's reason.
TEST(FsuipcEmulator, AbsentEmulatorIsADiscoverError) {
  ScopedLogCapture cap;
  std::string address;
  {
    Emulator emu;
    address = emu.address();
  }
  auto client = make_emulator_fsuipc_client(address);
  auto r = client->connect();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Connection refused"), std::string::npos) << r.error().text;
}

}  // namespace
}  // namespace cirrolux::sim_connector
