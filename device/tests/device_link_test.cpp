// The device listener with real TCP devices and UDP receivers on loopback.
#include "cirrolux/device/device.hpp"
#include "cirrolux/device/device_listener.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "netns.hpp"
#include "test_peer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <dirent.h>
#include <dlfcn.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace cirrolux;
using namespace cirrolux::device;
using namespace cirrolux::sim_data;
using namespace cirrolux::device::testpeer;
using cirrolux::testing::eventually;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view L = "vortan_cirroluxdevice::device_listener";
constexpr std::string_view D = kDeviceTarget;

std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

std::uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class DeviceLink : public ::testing::Test {
 protected:
  cirrolux::testing::ScopedLogCapture cap;
  Runtime rt{2};
  std::shared_ptr<SimData> sim = SimData::create();
  std::shared_ptr<DeviceListener> listener;
  std::uint16_t port = 0;

  void SetUp() override { cap->clear(); }

  // The ports the runs of this fixture's listeners bound, in order.
  struct Bound {
    std::mutex m;
    std::vector<std::uint16_t> ports;
  };
  std::shared_ptr<Bound> bound = std::make_shared<Bound>();

  device_listener::Config config(std::chrono::milliseconds timeout = kDeviceTimeout, std::uint16_t tcp_port = 0) {
    device_listener::Config c;
    c.addr = boost::asio::ip::make_address("127.0.0.1");
    c.tcp_port = tcp_port;
    c.device_timeout = timeout;
    c.on_listening = [b = bound](const boost::asio::ip::tcp::endpoint& at) {
      std::lock_guard g(b->m);
      b->ports.push_back(at.port());
    };
    return c;
  }

  // Starts a listener and waits for its port.
  void start_listener(device_listener::Config c) {
    listener = std::make_shared<DeviceListener>(rt.executor(), c, sim);
    listener->start();
    port = wait_for_port();
  }
  void start_listener() { start_listener(config()); }

  // The port of the `nth` run that listened.
  std::uint16_t wait_for_port(std::size_t nth = 1) {
    std::uint16_t p = 0;
    EXPECT_TRUE(eventually([&] {
      std::lock_guard g(bound->m);
      if (bound->ports.size() >= nth) p = bound->ports[nth - 1];
      return p != 0;
    }));
    return p;
  }

  bool logged(std::string_view target, const std::string& message, std::chrono::milliseconds t = 5s) {
    return cap->wait_for(target, message, t);
  }

  void identify(TestDevice& dev, std::array<char, 4> version = {'4', '0', '0', '6'}) {
    dev.connect(port);
    dev.send(info_message("PFD", version));
    ASSERT_TRUE(logged(D, "device version: " + std::string(version.data(), 4)));
  }

  // The next frame that satisfies `pred`.
  template <class P>
  std::optional<Frame> frame_where(TestDevice& dev, P pred) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = dev.udp().recv(500ms);
      if (f && pred(*f)) return f;
    }
    return std::nullopt;
  }

  TaskStatus status() { return listener->subscribe_status().borrow(); }
};

}  // namespace

TEST_F(DeviceLink, IdentificationStartsOneSenderWithFramesInSequence) {
  start_listener();
  TestDevice dev;
  dev.connect(port);
  const std::string a = dev.addr();
  ASSERT_TRUE(logged(D, "running handler for device at " + a));
  ASSERT_TRUE(logged(L, "device connected at " + a));

  // Nothing before the identity: a baro setting is dropped, no frames go out.
  dev.send(data_message(1000.0f));
  dev.send(sign_of_life());
  ASSERT_TRUE(logged(D, "expected DeviceInfo but got SignOfLife, ignoring"));
  EXPECT_TRUE(cap->contains(D, "expected DeviceInfo but got Data, ignoring"));
  EXPECT_FALSE(sim->get(SimSlot::BaroSetting).valid);
  EXPECT_FALSE(dev.udp().recv(100ms));

  dev.send(info_message());
  ASSERT_TRUE(logged(D,
                     "got device info DeviceInfo { name: \"PFD\", serial_number: 7, working_hours: 9, "
                     "software_version: 4006 }"));
  ASSERT_TRUE(logged(D, "device version: 4006"));

  auto first = dev.udp().recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->bytes.size(), 221u);
  EXPECT_EQ(std::vector<std::uint8_t>(first->bytes.begin(), first->bytes.begin() + 7),
            (std::vector<std::uint8_t>{0xFE, 0xAF, 0xDD, 0x00, 0x05, 0x00, 0xFF}));
  EXPECT_EQ(first->bytes[219], 0xBA);
  EXPECT_EQ(first->bytes[220], 0xAB);
  EXPECT_EQ(first->sequence(), 1u);
  EXPECT_LT(first->timestamp(), 1000u);

  // A second identity is ignored; a second sender would show as a second
  // sequence restarting at 1.
  dev.send(info_message("OTHER"));
  ASSERT_TRUE(logged(D, "got DeviceInfo for the second time, ignoring"));
  std::uint64_t seq = first->sequence(), ts = first->timestamp();
  for (int i = 0; i < 40; ++i) {
    auto f = dev.udp().recv();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sequence(), seq + 1);
    EXPECT_GE(f->timestamp(), ts);
    seq = f->sequence();
    ts = f->timestamp();
  }
  EXPECT_EQ(cap->count(D,
                       "got device info DeviceInfo { name: \"PFD\", serial_number: 7, working_hours: 9, "
                       "software_version: 4006 }"),
            1u);

  // The handler and sender log inside their spans.
  for (auto& e : cap->events()) {
    if (e.message == "device version: 4006") {
      EXPECT_EQ(e.spans, (std::vector<std::string>{"device_listener_task", "device_handle_task"}));
    }
  }
}

// A device that repeats a message it is warned about cannot flood the log:
// each warning passes 10 times, then at most once a second with the count of
// those left out. At the real timing, since the timing is the behaviour.
TEST_F(DeviceLink, RepeatedWarningsAreThinnedOutWithACount) {
  start_listener();
  TestDevice dev;
  dev.connect(port);
  const std::string early = "expected DeviceInfo but got SignOfLife, ignoring";
  const std::string again = "got DeviceInfo for the second time, ignoring";
  auto lines_starting = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto& e : cap->events())
      if (e.target == D && e.message.rfind(text, 0) == 0) ++n;
    return n;
  };

  for (int i = 0; i < 200; ++i) dev.send(sign_of_life());
  // A warning of its own: it passes, and shows every SignOfLife was handled.
  dev.send(data_message(1000.0f));
  ASSERT_TRUE(logged(D, "expected DeviceInfo but got Data, ignoring"));
  EXPECT_EQ(cap->count(D, early), 10u);
  EXPECT_EQ(lines_starting(early), 10u);
  std::this_thread::sleep_for(1100ms);
  dev.send(sign_of_life());
  ASSERT_TRUE(logged(D, early + " (190 more since the last)"));
  dev.send(sign_of_life());
  dev.send(data_message(1000.0f));
  ASSERT_TRUE(cap->wait_for_count(D, "expected DeviceInfo but got Data, ignoring", 2));
  EXPECT_EQ(lines_starting(early), 11u);

  dev.send(info_message());
  ASSERT_TRUE(logged(D, "device version: 4006"));
  for (int i = 0; i < 30; ++i) dev.send(info_message("AGAIN"));
  dev.send(data_message(1001.0f));
  ASSERT_TRUE(logged(D, "got baro pressure: 1001"));
  EXPECT_EQ(lines_starting(again), 10u);
  std::this_thread::sleep_for(1100ms);
  dev.send(info_message("AGAIN"));
  ASSERT_TRUE(logged(D, again + " (20 more since the last)"));
  EXPECT_EQ(lines_starting(again), 11u);
}

TEST_F(DeviceLink, BaroSettingReachesRecordNineAndAltitudeRecordOne) {
  start_listener();
  TestDevice dev;
  identify(dev);
  dev.send(data_message(1013.25f));
  ASSERT_TRUE(logged(D, "got baro pressure: 1013.25"));
  EXPECT_TRUE(eventually([&] { return sim->get(SimSlot::BaroSetting) == SimValue{.value = 1013.25f, .valid = true}; }));

  auto no_altitude = frame_where(dev, [](const Frame& f) { return f.record(9).valid == 1; });
  ASSERT_TRUE(no_altitude);
  EXPECT_EQ(no_altitude->record(1).valid, 0);  // no pressure altitude yet

  sim->set(SimSlot::PressureAltitude, {1000.0f, 0, true});
  auto f = frame_where(dev, [](const Frame& f) { return f.record(1).valid == 1; });
  ASSERT_TRUE(f);
  EXPECT_NEAR(f->record(1).value, 3280.9f, 0.5f);
  EXPECT_EQ(f->record(1).value, f->record(1).value_again);
  EXPECT_EQ(f->record(9).value, 1013.25f);
  EXPECT_EQ(f->record(9).value_again, 1013.25f);
  EXPECT_EQ(sim->get(SimSlot::IndicatedAltitude), (SimValue{f->record(1).value, 0, true}));
}

TEST_F(DeviceLink, OldFirmwareGetsScaledDeviations) {
  start_listener();
  sim->set(SimSlot::LateralDeviation, {1.0f, 3, true});
  sim->set(SimSlot::VerticalDeviation, {2.0f, 5, false});
  TestDevice old_fw, new_fw;
  identify(old_fw, {'4', '0', '0', '5'});
  identify(new_fw, {'4', '0', '0', '6'});
  auto o = old_fw.udp().recv();
  auto n = new_fw.udp().recv();
  ASSERT_TRUE(o && n);
  EXPECT_EQ(o->record(7).value, 1.0f * 50.9f);
  EXPECT_EQ(o->record(7).value_again, 1.0f * 50.9f);
  EXPECT_EQ(o->record(7).flags, 3);
  EXPECT_EQ(o->record(7).valid, 1);
  EXPECT_EQ(o->record(8).value, 2.0f);  // invalid: unscaled
  EXPECT_EQ(o->record(8).flags, 5);
  EXPECT_EQ(o->record(8).valid, 0);
  EXPECT_EQ(n->record(7).value, 1.0f);
  EXPECT_EQ(n->record(8).value, 2.0f);
}

TEST_F(DeviceLink, EveryDecodeErrorClosesTheConnectionWithItsText) {
  start_listener();
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  auto bytes = [](const Message& m) { return std::vector<std::uint8_t>(m.begin(), m.end()); };
  auto stray = bytes(sign_of_life());
  stray.push_back(0x00);  // one byte too many: the next block starts with it
  auto next = bytes(sign_of_life());
  stray.insert(stray.end(), next.begin(), next.end());
  const std::vector<Case> cases = {
      {bytes(make_message({.command = 0})), "invalid command"},
      {bytes(make_message({.start = 0x1234})), "got invalid checksum (expected: 0xabcd but got: 0x1234)"},
      {bytes(make_message({.end = 0})), "got invalid checksum (expected: 0xdefa but got: 0x0)"},
      {bytes(make_message({.length = 73})), "`length_of_message` (73) did not match expected length (72)"},
      {stray, "invalid command"},
  };
  for (const auto& c : cases) {
    TestDevice dev;
    dev.connect(port);
    const std::string a = dev.addr();
    dev.send(c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(logged(D, "device at " + a + " encountered an error: received invalid tcp message (" + c.text + ")"))
        << c.text;
    EXPECT_TRUE(dev.wait_closed()) << c.text;
  }
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 0; }));
}

TEST_F(DeviceLink, SilenceEndsTheConnectionAfterTheTimeOut) {
  start_listener(config(300ms));
  TestDevice dev;
  dev.connect(port);
  const std::string a = dev.addr();
  // Each message starts the time-out anew, also before identification.
  for (int i = 0; i < 8; ++i) {
    dev.send(sign_of_life());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(cap->contains(D, "device handler timeout elapsed ... disconnecting"));
  // A partial message does not count.
  Message m = sign_of_life();
  dev.send(m.data(), 40);
  ASSERT_TRUE(logged(D, "device handler timeout elapsed ... disconnecting"));
  ASSERT_TRUE(logged(D, "device at " + a + " disconnected"));
  EXPECT_TRUE(dev.wait_closed());
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 0; }));
}

TEST_F(DeviceLink, PeerClosingIsAnEarlyEofError) {
  start_listener();
  TestDevice at_once;
  at_once.connect(port);
  const std::string a1 = at_once.addr();
  ASSERT_TRUE(logged(D, "running handler for device at " + a1));
  at_once.close();
  EXPECT_TRUE(
      logged(D, "device at " + a1 + " encountered an error: could not receive message from TcpListener (early eof)"));

  TestDevice mid;
  identify(mid);
  const std::string a2 = mid.addr();
  ASSERT_TRUE(mid.udp().recv());
  Message m = sign_of_life();
  mid.send(m.data(), 30);
  mid.close();
  EXPECT_TRUE(
      logged(D, "device at " + a2 + " encountered an error: could not receive message from TcpListener (early eof)"));
  // The sender ends with the connection.
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 0; }));
  std::this_thread::sleep_for(50ms);
  mid.udp().drain();
  EXPECT_FALSE(mid.udp().recv(100ms));
}

TEST_F(DeviceLink, HandlersThatEndAtOnceLeaveNoEntries) {
  start_listener();
  constexpr int kPeers = 50;
  TestDevice dev;
  for (int i = 0; i < kPeers; ++i) {
    dev.connect(port);
    dev.close();
  }
  ASSERT_TRUE(cap->wait_for_count(D, "device handler timeout elapsed ... disconnecting", 0));
  EXPECT_TRUE(eventually([&] {
    std::size_t errors = 0;
    for (auto& e : cap->events())
      if (e.target == D && e.message.find("(early eof)") != std::string::npos) ++errors;
    return errors == kPeers;
  }));
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 0; }));
  EXPECT_EQ(cap->count(L, "could not add device with addr " + dev.addr() + ", it already exists"), 0u);
  identify(dev);
  EXPECT_TRUE(dev.udp().recv());
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 1; }));
}

TEST_F(DeviceLink, ConnectionFromAListedAddressClosesBoth) {
  start_listener();
  TestDevice dev;
  // An older device listed under the address the new connection comes from.
  const std::uint16_t local = [&] {
    UdpReceiver probe(dev.ip(), 0);  // a free port number on that address
    return probe.port();
  }();
  const PeerAddr peer(boost::asio::ip::make_address(ip_text(dev.ip())), local);
  CancellationToken older_token;
  ASSERT_TRUE(listener->devices().add(
      peer, std::make_shared<Device>(peer, older_token, std::make_shared<DeviceInfoCell>(), CancellationToken())));

  dev.connect(port, local);
  const std::string a = dev.addr();
  ASSERT_TRUE(logged(L, "could not add device with addr " + a + ", it already exists"))
      << ::testing::PrintToString(cap->lines());
  EXPECT_TRUE(cap->contains(L, "device connected at " + a));
  EXPECT_TRUE(logged(D, "device at " + a + " disconnected"));
  EXPECT_TRUE(dev.wait_closed());
  EXPECT_TRUE(eventually([&] { return older_token.is_cancelled(); }));
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 0; }));

  // The address is free again.
  TestDevice next;
  identify(next);
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 1; }));
}

TEST_F(DeviceLink, FailedSendEndsTheConnection) {
  start_listener();
  TestDevice dev;
  dev.drop_udp();  // the frames meet a closed port
  identify(dev);
  const std::string a = dev.addr();
  ASSERT_TRUE(
      logged(D, "device at " + a + " encountered an error: could not send data via udp socket (Connection refused)"));
  EXPECT_TRUE(logged(D, "device at " + a + " disconnected"));
  EXPECT_TRUE(dev.wait_closed());
}

TEST_F(DeviceLink, StopDisconnectsEveryDevice) {
  start_listener();
  std::vector<std::unique_ptr<TestDevice>> devs;
  for (int i = 0; i < 3; ++i) {
    devs.push_back(std::make_unique<TestDevice>());
    identify(*devs.back());
  }
  ASSERT_TRUE(eventually([&] { return listener->devices().len() == 3; }));
  listener->stop();
  for (auto& d : devs) {
    EXPECT_TRUE(logged(D, "device at " + d->addr() + " disconnected"));
    EXPECT_TRUE(d->wait_closed());
  }
  EXPECT_TRUE(logged(L, "stopped listener task"));
  EXPECT_EQ(status(), TaskStatus::stopped());
  EXPECT_TRUE(eventually([&] { return listener->devices().len() == 0; }));
}

TEST_F(DeviceLink, StartAndStopAreGuarded) {
  listener = std::make_shared<DeviceListener>(rt.executor(), config(), sim);
  listener->stop();
  EXPECT_EQ(cap->lines(), (std::vector<std::string>{std::string(L) + ": listener task already stopped, skipping"}));
  listener->start();
  listener->start();
  port = wait_for_port();
  EXPECT_EQ(cap->count(L, "starting listener task"), 2u);
  EXPECT_EQ(cap->count(L, "listener task already started, skipping"), 1u);
  ASSERT_TRUE(eventually([&] { return status() == TaskStatus::running(); }));
  listener->stop();
  listener->stop();
  ASSERT_TRUE(logged(L, "stopped listener task"));
  EXPECT_EQ(cap->count(L, "listener task already stopped, skipping"), 2u);
  EXPECT_EQ(status(), TaskStatus::stopped());

  // A second run binds anew.
  listener->start();
  EXPECT_NE(wait_for_port(2), 0);
}

TEST_F(DeviceLink, BindFailureIsHeldUntilStop) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto p = taken.local_endpoint().port();
  listener = std::make_shared<DeviceListener>(rt.executor(), config(kDeviceTimeout, p), sim);
  auto rx = listener->subscribe_status();
  listener->start();
  ASSERT_TRUE(
      logged(L, "device listener task encountered an error: could not create TcpListener (Address already in use)"));
  ASSERT_TRUE(eventually([&] { return rx.borrow().is(TaskStatus::Kind::Error); }));
  EXPECT_EQ(rx.borrow(), TaskStatus::failed("could not create TcpListener (Address already in use)"));
  listener->start();
  EXPECT_EQ(cap->count(L, "listener task already started, skipping"), 1u);

  taken.close();
  listener->stop();
  ASSERT_TRUE(eventually([&] { return rx.borrow() == TaskStatus::stopped(); }));
  listener->start();
  ASSERT_TRUE(logged(L, "running device listener at 127.0.0.1:" + std::to_string(p)));
  // Only the run that listened told its address.
  EXPECT_EQ(wait_for_port(), p);
  std::lock_guard g(bound->m);
  EXPECT_EQ(bound->ports.size(), 1u);
}

TEST_F(DeviceLink, StopThenStartAtOnceEndsInTheNewRun) {
  const auto p = free_tcp_port();
  listener = std::make_shared<DeviceListener>(rt.executor(), config(kDeviceTimeout, p), sim);
  listener->start();
  port = wait_for_port();
  ASSERT_EQ(port, p);
  for (int i = 0; i < 10; ++i) {
    listener->stop();
    listener->start();
  }
  // Runs stopped before they bound never bind; the last one must.
  ASSERT_TRUE(eventually([&] { return cap->count(L, "stopped listener task") == 10; }));
  ASSERT_TRUE(eventually([&] { return status() == TaskStatus::running(); }));
  EXPECT_GE(cap->count(L, "running device listener at 127.0.0.1:" + std::to_string(p)), 2u);
  for (auto& e : cap->events()) EXPECT_EQ(e.message.find("encountered an error"), std::string::npos) << e.message;
  TestDevice dev;
  identify(dev);
  EXPECT_TRUE(dev.udp().recv());
}

TEST_F(DeviceLink, AncestorCancellationEndsTheRunSilently) {
  CancellationToken parent;
  listener = std::make_shared<DeviceListener>(rt.executor(), config(), sim, parent);
  listener->start();
  port = wait_for_port();
  TestDevice dev;
  identify(dev);
  parent.cancel();
  EXPECT_TRUE(logged(D, "device at " + dev.addr() + " disconnected"));
  EXPECT_TRUE(dev.wait_closed());
  EXPECT_EQ(status(), TaskStatus::running());
  listener->start();
  EXPECT_EQ(cap->count(L, "listener task already started, skipping"), 1u);
}

// While a test holds the descriptors down, UBSan's vptr check cannot work:
// it reads a vtable only after probing the memory through a pipe, which
// needs two descriptors, and reports every type-cache miss as a bad object.
// The instrumented code here calls this definition first; it lets a miss
// pass only while the descriptors are held down.
std::atomic<bool> descriptors_held_down{false};
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
  if (descriptors_held_down.load()) return;
  using Handler = void (*)(void*, void*, void*);
  static const auto real = reinterpret_cast<Handler>(dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss_abort"));
  if (real) real(data, pointer, hash);
}

// Lowers this process's soft open-file limit to `spare` above what is open
// now, for the scope.
class FewDescriptors {
 public:
  explicit FewDescriptors(std::size_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = open_fds() + spare;
    descriptors_held_down = true;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FewDescriptors() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    descriptors_held_down = false;
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// Idle connections from anywhere can use up the descriptors: the listener
// says so once, keeps trying, and takes devices again once some are free.
TEST_F(DeviceLink, RunningOutOfDescriptorsPausesAcceptingWithoutEndingTheRun) {
  start_listener();
  const std::string exhausted =
      "device listener task encountered an error: could accept clients from TcpListener (Too many open files)";
  const auto before = open_fds();
  FewDescriptors few(24);
  ASSERT_TRUE(few.ok());
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;  // this side ran out as well
    idle.push_back(fd);
    auto peer = sockaddr_of(INADDR_LOOPBACK, port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  }
  ASSERT_TRUE(logged(L, exhausted));
  std::this_thread::sleep_for(350ms);  // several attempts while still exhausted
  EXPECT_EQ(cap->count(L, exhausted), 1u);
  EXPECT_EQ(status(), TaskStatus::running());

  // Freed: the waiting connections are taken and end; a device that comes
  // now is accepted and served, with the limit still low.
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(eventually([&] { return open_fds() <= before; })) << open_fds() << " open, " << before << " before";
  TestDevice dev;
  identify(dev);
  EXPECT_TRUE(dev.udp().recv());
  EXPECT_EQ(cap->count(L, exhausted), 1u);
  EXPECT_EQ(status(), TaskStatus::running());
}

// Connect, identify, close, a thousand times: nothing may accumulate.
TEST(DeviceLifecycle, ThousandCyclesLeaveNoDescriptorsOrTokens) {
  cirrolux::testing::ScopedLogCapture cap(log::Level::Warn);
  Runtime rt(2);
  auto sim = SimData::create();
  CancellationToken parent;
  DeviceList devices;
  boost::asio::ip::tcp::acceptor acceptor(rt.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::atomic<int> accepted{0};
  // The listener's accept step: create, enter, release the entry gate.
  auto accept_loop = [&]() -> Task<void> {
    for (;;) {
      boost::asio::ip::tcp::socket s(rt.executor());
      PeerAddr peer;
      auto accept = acceptor.async_accept(s, peer, cirrolux::kNoThrow);
      auto [ec] = co_await std::move(accept);
      if (ec) co_return;
      auto d = create_device(rt.executor(), parent, std::move(s), devices, sim, peer);
      auto listed = d->listed();
      devices.add(peer, std::move(d));
      listed.cancel();
      ++accepted;
    }
  };
  spawn(rt.executor(), "accept", accept_loop());

  TestDevice dev;
  auto cycle = [&] {
    dev.connect(port);
    dev.send(info_message());
    // This connection's own sender runs (the previous one may still be
    // ending: its frames carry higher sequence numbers).
    for (;;) {
      auto f = dev.udp().recv();
      ASSERT_TRUE(f);
      if (f->sequence() == 1) break;
    }
    dev.close();
  };
  cycle();
  ASSERT_TRUE(eventually([&] { return devices.len() == 0 && parent.child_count() == 0; }));
  dev.udp().drain();
  const auto fds = open_fds();
  for (int i = 0; i < 1000; ++i) {
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(accepted.load(), 1001);
  EXPECT_TRUE(eventually([&] { return devices.len() == 0 && parent.child_count() == 0; }, 10s))
      << devices.len() << " listed, " << parent.child_count() << " tokens";
  EXPECT_LE(open_fds(), fds);
  std::promise<void> closed;
  boost::asio::post(rt.context(), [&] {
    acceptor.close();
    closed.set_value();
  });
  closed.get_future().wait();
}

// A handler may end before its device is listed (the peer closed at once);
// its removal waits for the entry, so no stale entry stays behind.
TEST(DeviceLifecycle, HandlerEndingBeforeItsEntryStillRemovesIt) {
  cirrolux::testing::ScopedLogCapture cap;
  Runtime rt(2);
  auto sim = SimData::create();
  CancellationToken parent;
  DeviceList devices;
  boost::asio::ip::tcp::acceptor acceptor(rt.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  TestDevice dev;
  dev.connect(acceptor.local_endpoint().port());
  const std::string a = dev.addr();
  dev.close();
  PeerAddr peer;
  auto socket = acceptor.accept(peer);
  auto device = create_device(rt.executor(), parent, std::move(socket), devices, sim, peer);
  ASSERT_TRUE(cap->wait_for(
      D, "device at " + a + " encountered an error: could not receive message from TcpListener (early eof)"));
  std::this_thread::sleep_for(20ms);
  auto listed = device->listed();
  ASSERT_TRUE(devices.add(peer, std::move(device)));
  listed.cancel();
  EXPECT_TRUE(eventually([&] { return devices.len() == 0 && parent.child_count() == 0; }));
}

namespace {

// A device beyond a slow link, inside the test's own namespace: its address
// resolves at once (a fixed neighbour entry), and the link's queue takes
// whatever the sender's socket buffer lets through, at 1 kB/s. The buffer
// fills within about two seconds of frames, and then a send finds no room.
class SlowLink {
 public:
  static constexpr const char* kDevice = "10.77.0.3";

  SlowLink() {
    add_veth_pair("10.77.0", Gateway::None, false);
    ok_ = std::system(
              "ip neigh add 10.77.0.3 lladdr 02:00:00:00:00:03 dev cx0 nud permanent && "
              "tc qdisc add dev cx0 root tbf rate 8kbit burst 1600 limit 10000000") == 0;
    // What leaves cx0, taken as it goes onto the wire (only a tap of every
    // protocol sees outgoing packets), with room for the bursts.
    capture_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    int room = 4 << 20;
    ::setsockopt(capture_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex("cx0"));
    ok_ = ok_ && capture_ >= 0 && ::bind(capture_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~SlowLink() {
    if (capture_ >= 0) ::close(capture_);
  }
  bool ok() const { return ok_; }

  // The queue's packets: those waiting, and those in all so far (sent,
  // waiting and dropped).
  struct Queue {
    long waiting = -1, taken = -1;
  };
  static Queue queue() {
    FILE* p = ::popen("tc -s qdisc show dev cx0", "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    long sent = 0, dropped = 0, bytes = 0, waiting = 0;
    const auto s = out.find(" Sent ");
    const auto b = out.find(" backlog ");
    Queue q;
    if (s != std::string::npos && b != std::string::npos &&
        std::sscanf(out.c_str() + s, " Sent %ld bytes %ld pkt (dropped %ld", &bytes, &sent, &dropped) == 3 &&
        std::sscanf(out.c_str() + b, " backlog %*s %ldp", &waiting) == 1)
      q = Queue{waiting, sent + waiting + dropped};
    return q;
  }

  // Waits until the socket buffer is full: the queue stops growing though
  // the sender makes 100 frames a second.
  static bool wait_until_full() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    long before = queue().waiting;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(300ms);
      const long now = queue().waiting;
      if (now > 50 && now - before < 5) return true;
      before = now;
    }
    return false;
  }

  // Stops the link, near enough: a packet every four minutes.
  static bool narrow() {
    return std::system("tc qdisc change dev cx0 root tbf rate 8bit burst 1600 limit 10000000") == 0;
  }
  // Lets the link run at full speed.
  static bool widen() {
    return std::system("tc qdisc change dev cx0 root tbf rate 1gbit burst 1mb limit 10000000") == 0;
  }

  // The sequence numbers of the device frames that left so far.
  std::vector<std::uint64_t> sequences() {
    std::uint8_t b[2048];
    for (;;) {
      const auto n = ::recv(capture_, b, sizeof b, MSG_DONTWAIT);
      if (n <= 0) break;
      const std::size_t ihl = (b[0] & 0x0f) * 4u;
      if (n < 20 || b[0] >> 4 != 4 || b[9] != IPPROTO_UDP || static_cast<std::size_t>(n) < ihl + 8) continue;
      if (((b[ihl + 2] << 8) | b[ihl + 3]) != DEVICE_UDP_PORT) continue;
      got_.push_back(Frame{std::vector<std::uint8_t>(b + ihl + 8, b + n)}.sequence());
    }
    return got_;
  }

 private:
  bool ok_ = false;
  int capture_ = -1;
  std::vector<std::uint64_t> got_;
};

// A sender to the device beyond a slow link.
class SlowLinkNetns : public ::testing::Test {
 protected:
  // Sets the link up and starts the sender; true once its socket buffer
  // is full.
  bool start_until_full() {
    link.emplace();
    if (!link->ok()) return false;
    DeviceInfo info{.name = "PFD", .software_version = {{'4', '0', '0', '6'}}};
    PeerAddr device(boost::asio::ip::make_address(SlowLink::kDevice), 40000);
    sender = spawn(rt.executor(), "sender", device_send_task(info, device, stop, SimData::create(), log::Span{}),
                   Placement::Periodic);
    return SlowLink::wait_until_full();
  }
  void expect_no_error_logged() {
    for (const auto& line : cap->lines_of(D)) EXPECT_EQ(line.find("error"), std::string::npos) << line;
  }

  cirrolux::testing::ScopedLogCapture cap;
  Runtime rt{2};
  CancellationToken stop;
  JoinHandle sender;
  std::optional<SlowLink> link;
};

bool consecutive_from_one(const std::vector<std::uint64_t>& s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != i + 1) return false;
  return !s.empty();
}

}  // namespace

// A frame that finds the socket buffer full waits for room and goes out
// then; the ticks missed meanwhile follow it, so no sequence number is lost.
TEST_F(SlowLinkNetns, AFrameThatFindsNoRoomWaitsAndNoneIsLost) {
  IN_OWN_NETNS();
  ASSERT_TRUE(start_until_full());
  const long queued_when_full = SlowLink::queue().taken;
  ASSERT_TRUE(SlowLink::widen());
  std::this_thread::sleep_for(1s);
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return sender.finished(); }));
  const auto seqs = link->sequences();
  EXPECT_TRUE(consecutive_from_one(seqs)) << "frames " << seqs.size() << ", last " << (seqs.empty() ? 0 : seqs.back());
  // The sender went on after its wait, and caught up.
  EXPECT_GT(static_cast<long>(seqs.size()), queued_when_full + 50);
  expect_no_error_logged();
}

// A stop while a frame waits for room ends the sender at once, and nothing
// more is written.
TEST_F(SlowLinkNetns, AStopWhileAFrameWaitsForRoomEndsTheSender) {
  IN_OWN_NETNS();
  ASSERT_TRUE(start_until_full());
  // Now no room comes: only the stop can end the wait.
  ASSERT_TRUE(SlowLink::narrow());
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(sender.finished());
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return sender.finished(); }, 1s));
  // With the queue drained, its count is read at rest.
  ASSERT_TRUE(SlowLink::widen());
  ASSERT_TRUE(eventually([&] { return SlowLink::queue().waiting == 0; }));
  const long taken = SlowLink::queue().taken;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(SlowLink::queue().taken, taken);
  EXPECT_TRUE(consecutive_from_one(link->sequences()));
  expect_no_error_logged();
}
