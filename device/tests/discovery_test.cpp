// The discovery broadcaster: on loopback with the target aimed at a test
// receiver, and with its real broadcast target inside a network namespace.
#include "cirrolux/device/discovery.hpp"
#include "cirrolux/device/local_ip.hpp"
#include "cirrolux/testing/eventually.hpp"
#include "cirrolux/testing/log_capture.hpp"
#include "netns.hpp"
#include "test_peer.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

using namespace cirrolux;
using namespace cirrolux::device;
using namespace cirrolux::sim_data;
using namespace cirrolux::device::testpeer;
using cirrolux::testing::eventually;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view T = "vortan_cirroluxdevice::discovery";

// Every status the channel shows, in order (a latest-value channel may fold
// quick successions together).
class StatusLog {
 public:
  StatusLog(Executor ex, WatchReceiver<TaskStatus> rx) {
    spawn(ex, "status-log", collect(std::move(rx), state_, token_));
  }
  ~StatusLog() { token_.cancel(); }
  std::vector<TaskStatus::Kind> kinds() const {
    std::lock_guard g(state_->m);
    return state_->kinds;
  }
  bool wait_for(TaskStatus::Kind k) const {
    return eventually([&] {
      auto ks = kinds();
      return !ks.empty() && ks.back() == k;
    });
  }

 private:
  struct State {
    mutable std::mutex m;
    std::vector<TaskStatus::Kind> kinds;
  };
  static Task<void> collect(WatchReceiver<TaskStatus> rx, std::shared_ptr<State> st, CancellationToken token) {
    for (;;) {
      auto changed = rx.changed(token);
      auto ev = co_await std::move(changed);
      if (ev != WatchEvent::Changed) co_return;
      auto k = rx.borrow().kind;
      std::lock_guard g(st->m);
      st->kinds.push_back(k);
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  CancellationToken token_;
};

// Keeps `order` and drops nothing out of it.
bool in_order(const std::vector<TaskStatus::Kind>& seen, const std::vector<TaskStatus::Kind>& order) {
  std::size_t i = 0;
  for (auto k : seen) {
    while (i < order.size() && order[i] != k) ++i;
    if (i == order.size()) return false;
  }
  return true;
}

using K = TaskStatus::Kind;

class DiscoveryLoopback : public ::testing::Test {
 protected:
  cirrolux::testing::ScopedLogCapture cap;
  Runtime rt{2};
  std::shared_ptr<SimData> sim = SimData::create();
  UdpReceiver receiver{INADDR_LOOPBACK, 0};
  std::shared_ptr<Discovery> discovery;

  discovery::Config config(std::chrono::milliseconds interval = 200ms) {
    discovery::Config c;
    c.ping_interval = interval;
    c.udp_addr = boost::asio::ip::make_address("127.0.0.1");
    c.broadcast_addr = boost::asio::ip::make_address("127.0.0.1");
    c.port = receiver.port();
    return c;
  }
  void make(discovery::Config c) { discovery = std::make_shared<Discovery>(rt.executor(), c, sim); }
};

}  // namespace

TEST_F(DiscoveryLoopback, FramesFromSequenceOneWithScaledDeviations) {
  sim->set(SimSlot::IndicatedAltitude, {1234.0f, 0, true});
  sim->set(SimSlot::VerticalDeviation, {1.0f, 2, true});
  sim->set(SimSlot::LateralDeviation, {0.5f, 1, false});
  make(config(200ms));
  discovery->start();
  auto first = receiver.recv();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->bytes.size(), 221u);
  EXPECT_EQ(std::vector<std::uint8_t>(first->bytes.begin(), first->bytes.begin() + 7),
            (std::vector<std::uint8_t>{0xFE, 0xAF, 0xDD, 0x00, 0xFF, 0x00, 0xFF}));
  EXPECT_EQ(first->u16(219), 0xABBA);
  EXPECT_EQ(first->sequence(), 1u);
  EXPECT_LT(first->timestamp(), 200u);  // the first tick is due at once
  EXPECT_EQ(first->record(8).value, 1.0f * 50.9f);
  EXPECT_EQ(first->record(8).value_again, 1.0f * 50.9f);
  EXPECT_EQ(first->record(8).flags, 2);
  EXPECT_EQ(first->record(7).value, 0.5f);  // invalid: unscaled
  EXPECT_EQ(first->record(7).valid, 0);
  EXPECT_EQ(first->record(1).value, 1234.0f);  // whatever the senders stored
  EXPECT_EQ(first->record(1).valid, 1);

  auto second = receiver.recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence(), 2u);
  EXPECT_GE(second->timestamp(), 150u);

  ASSERT_TRUE(cap->wait_for(T, "sending discovery (seq: 2)"));
  for (auto& e : cap->events()) {
    if (e.message == "started discovery task" || e.message == "sending discovery (seq: 1)") {
      EXPECT_EQ(e.spans, std::vector<std::string>{"discovery_task"});
    }
  }
}

// Holds up the log line `message` for `delay` on its way to the capture, as
// a busy log writer would.
class SlowLogLine : public log::Subscriber {
 public:
  SlowLogLine(std::string message, std::chrono::milliseconds delay)
      : message_(std::move(message)), delay_(delay), next_(log::global()) {}
  static std::shared_ptr<SlowLogLine> install(std::string message, std::chrono::milliseconds delay) {
    auto s = std::make_shared<SlowLogLine>(std::move(message), delay);
    log::set_global(s);
    return s;
  }
  void uninstall() { log::set_global(next_); }
  bool enabled(log::Level l, std::string_view t, const log::SpanData* s) const override {
    return next_->enabled(l, t, s);
  }
  void on_event(const log::Event& e) override {
    for (auto& f : e.fields)
      if (auto* d = std::get_if<log::DebugText>(&f.value); d && f.name == "message" && d->text == message_)
        std::this_thread::sleep_for(delay_);
    next_->on_event(e);
  }

 private:
  std::string message_;
  std::chrono::milliseconds delay_;
  std::shared_ptr<log::Subscriber> next_;
};

// The time stamps count from the instant the tick schedule starts: tick n
// carries n intervals or a little more, never less, whatever happened
// between binding and the first tick.
TEST_F(DiscoveryLoopback, TimeStampsCountFromTheStartOfTheTickSchedule) {
  auto slow = SlowLogLine::install("started discovery task", 30ms);
  make(config(100ms));
  discovery->start();
  for (std::uint64_t n = 0; n < 4; ++n) {
    auto f = receiver.recv();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->sequence(), n + 1);
    EXPECT_GE(f->timestamp(), n * 100) << "frame " << n + 1;
    if (n == 0) {
      EXPECT_LT(f->timestamp(), 100u);
    }
  }
  discovery.reset();
  slow->uninstall();
}

TEST_F(DiscoveryLoopback, StatusesThroughStartAndStop) {
  make(config());
  StatusLog log(rt.executor(), discovery->subscribe_status());
  discovery->stop();
  EXPECT_TRUE(cap->contains(T, "discovery task already stopped, skipping"));
  discovery->start();
  ASSERT_TRUE(log.wait_for(K::Running));
  discovery->start();
  EXPECT_EQ(cap->count(T, "starting discovery task"), 2u);
  EXPECT_EQ(cap->count(T, "discovery task already started, skipping"), 1u);

  // A new subscriber reads the current value and is not woken by it.
  auto late = discovery->subscribe_status();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), TaskStatus::running());

  discovery->stop();
  ASSERT_TRUE(log.wait_for(K::Stopped));
  EXPECT_TRUE(cap->contains(T, "stopping discovery task"));
  EXPECT_TRUE(cap->wait_for(T, "stopped discovery task"));
  EXPECT_TRUE(late.has_changed());
  EXPECT_TRUE(in_order(log.kinds(), {K::Starting, K::Running, K::Stopping, K::Stopped})) << log.kinds().size();
  receiver.drain();
  EXPECT_FALSE(receiver.recv(400ms));  // no frames after the stop
}

TEST_F(DiscoveryLoopback, BindFailureIsAnErrorHeldUntilStop) {
  auto c = config();
  c.udp_addr = boost::asio::ip::make_address("10.255.255.254");  // not an address of this machine
  make(c);
  auto rx = discovery->subscribe_status();
  discovery->start();
  const std::string text = "could not create UdpSocket (Cannot assign requested address)";
  ASSERT_TRUE(cap->wait_for(T, "discovery task encountered an error: " + text));
  ASSERT_TRUE(eventually([&] { return rx.borrow() == TaskStatus::failed(text); }));
  discovery->start();
  EXPECT_EQ(cap->count(T, "discovery task already started, skipping"), 1u);
  discovery->stop();
  EXPECT_TRUE(eventually([&] { return rx.borrow() == TaskStatus::stopped(); }));
}

TEST_F(DiscoveryLoopback, StopThenStartAtOnceEndsInTheNewRun) {
  make(config(100ms));
  discovery->start();
  ASSERT_TRUE(receiver.recv());
  for (int i = 0; i < 5; ++i) {
    discovery->stop();
    discovery->start();
  }
  ASSERT_TRUE(eventually([&] { return cap->count(T, "stopped discovery task") == 5; }));
  auto rx = discovery->subscribe_status();
  ASSERT_TRUE(eventually([&] { return rx.borrow() == TaskStatus::running(); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx.borrow(), TaskStatus::running());
  // The new run counts from 1 again.
  receiver.drain();
  auto f = receiver.recv();
  ASSERT_TRUE(f);
  EXPECT_LT(f->sequence(), 5u);
}

namespace {

// The tests below use the real target (255.255.255.255): only inside a
// network namespace of the test's own (netns.hpp), never from the machine's.

// Receives on port 54941 of every address, learning each datagram's sender
// and destination.
class BroadcastReceiver {
 public:
  struct Got {
    std::string from, to;
    Frame frame;
  };
  BroadcastReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    auto any = sockaddr_of(INADDR_ANY, DEVICE_UDP_PORT);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  }
  ~BroadcastReceiver() { ::close(fd_); }
  bool ok() const { return ok_; }

  // Everything that arrives within `d`.
  std::vector<Got> collect(std::chrono::milliseconds d) {
    std::vector<Got> out;
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      if (!readable(fd_, 50ms)) continue;
      std::uint8_t data[512];
      char control[256];
      sockaddr_in from{};
      iovec iov{data, sizeof data};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      auto got = ::recvmsg(fd_, &msg, 0);
      if (got < 0) continue;
      Got g{ip_text(ntohl(from.sin_addr.s_addr)), "", Frame{std::vector<std::uint8_t>(data, data + got)}};
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          g.to = ip_text(ntohl(info.ipi_addr.s_addr));
        }
      }
      out.push_back(std::move(g));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Runs discovery with `config` for 2.5 s; the frames received, by sequence
// (a broadcast may arrive twice: looped back and through the veth peer).
struct BroadcastRun {
  std::map<std::uint64_t, std::uint64_t> timestamps;  // sequence -> time stamp
  std::vector<BroadcastReceiver::Got> got;
  std::vector<K> statuses;
};
BroadcastRun broadcast_for_2500ms(const discovery::Config& config) {
  BroadcastReceiver rx;
  EXPECT_TRUE(rx.ok());
  Runtime rt(2);
  auto discovery = std::make_shared<Discovery>(rt.executor(), config, SimData::create());
  StatusLog statuses(rt.executor(), discovery->subscribe_status());
  discovery->start();
  BroadcastRun run;
  run.got = rx.collect(2500ms);
  discovery->stop();
  EXPECT_TRUE(statuses.wait_for(K::Stopped));
  run.statuses = statuses.kinds();
  for (auto& g : run.got) run.timestamps[g.frame.sequence()] = g.frame.timestamp();
  return run;
}

// Three frames in 2.5 s: at once, after one and after two seconds; each sent
// to 255.255.255.255 from `from`.
void expect_one_frame_a_second(const BroadcastRun& run, const std::string& from) {
  for (auto& g : run.got) {
    EXPECT_EQ(g.frame.bytes.size(), 221u);
    EXPECT_EQ(g.frame.command(), 255);
    EXPECT_EQ(g.from, from);
    EXPECT_EQ(g.to, "255.255.255.255");
  }
  auto ts = run.timestamps;
  ASSERT_EQ(ts.size(), 3u);
  EXPECT_EQ(ts.begin()->first, 1u);
  EXPECT_EQ(ts.rbegin()->first, 3u);
  EXPECT_LT(ts[1], 300u);
  EXPECT_NEAR(static_cast<double>(ts[2]), 1000.0, 300.0);
  EXPECT_NEAR(static_cast<double>(ts[3]), 2000.0, 300.0);
  EXPECT_TRUE(in_order(run.statuses, {K::Starting, K::Running, K::Stopping, K::Stopped}));
}

}  // namespace

TEST(DiscoveryNetns, BroadcastsFromTheDefaultRouteAdapter) {
  IN_OWN_NETNS();
  add_veth_pair("10.77.0", Gateway::Default);
  auto config = discovery::Config::defaults();
  ASSERT_EQ(config.udp_addr.to_string(), "10.77.0.1");
  EXPECT_EQ(config.debug_string(), "Config { ping_interval: 1s, port: 54941, udp_addr: 10.77.0.1 }");

  cirrolux::testing::ScopedLogCapture cap;
  const auto run = broadcast_for_2500ms(config);
  expect_one_frame_a_second(run, "10.77.0.1");
  EXPECT_TRUE(cap->contains(T, "started discovery task"));
}

// Cockpit networks often have static addresses and no gateway: the frames
// still leave, on the first interface that can broadcast.
TEST(DiscoveryNetns, BroadcastsOnANetworkWithoutADefaultRoute) {
  IN_OWN_NETNS();
  // Only cx0 can be the first interface that broadcasts.
  add_veth_pair("192.168.77", Gateway::None, false);
  auto config = discovery::Config::defaults();
  ASSERT_EQ(config.udp_addr.to_string(), "0.0.0.0");

  cirrolux::testing::ScopedLogCapture cap;
  const auto run = broadcast_for_2500ms(config);
  expect_one_frame_a_second(run, "192.168.77.1");
  for (auto& line : cap->lines_of(T)) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

// With no interface beyond loopback there is nowhere to send: the run ends
// with the send error.
TEST(DiscoveryNetns, WithNoInterfaceToBroadcastOnTheSendFails) {
  IN_OWN_NETNS();
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  auto config = discovery::Config::defaults();
  ASSERT_EQ(config.udp_addr.to_string(), "0.0.0.0");

  cirrolux::testing::ScopedLogCapture cap;
  Runtime rt(2);
  auto discovery = std::make_shared<Discovery>(rt.executor(), config, SimData::create());
  auto rx = discovery->subscribe_status();
  discovery->start();
  const std::string text = "failed to send message via udp socket (Network is unreachable)";
  ASSERT_TRUE(cap->wait_for(T, "discovery task encountered an error: " + text));
  EXPECT_TRUE(eventually([&] { return rx.borrow() == TaskStatus::failed(text); }));
  discovery->stop();
  EXPECT_TRUE(eventually([&] { return rx.borrow() == TaskStatus::stopped(); }));
}
