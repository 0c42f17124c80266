// The work of one sender tick: snapshot, altitude, scaling, encoding.
// Counts heap allocations to show that a frame allocates nothing.
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/device/device.hpp"
#include "cirrolux/device/frame.hpp"
#include "cirrolux/device/message.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Counts every call of the replaced global operator new, from any thread, including the sender
// task's runtime thread; relaxed order is enough because only totals taken before and after a loop
// are compared.
std::atomic<std::uint64_t> g_allocations{0};
}

// Each allocation is counted and then taken from malloc; a request of zero bytes asks malloc for
// one, so a distinct non-null pointer still comes back, and a failed malloc throws as operator new
// must.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory came from malloc, so both the plain and the sized delete hand it to free; the sized form
// ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace cirrolux::device;
using namespace cirrolux::sim_data;

namespace {

// Builds a SimData with nine slots set to in-flight values, so that every frame below is built
// from the same non-trivial state.
std::shared_ptr<SimData> flying() {
  auto sim = SimData::create();
  sim->set(SimSlot::Heading, {271.5f, 0, true});
  sim->set(SimSlot::IndicatedAirspeed, {145.0f, 0, true});
  sim->set(SimSlot::Pitch, {2.5f, 0, true});
  sim->set(SimSlot::Bank, {-12.0f, 0, true});
  sim->set(SimSlot::LateralDeviation, {0.4f, 3, true});
  sim->set(SimSlot::VerticalDeviation, {-0.2f, 3, true});
  sim->set(SimSlot::Battery, {1.0f, 0, true});
  sim->set(SimSlot::PressureAltitude, {1500.0f, 0, true});
  sim->set(SimSlot::BaroSetting, {1013.25f, 0, true});
  return sim;
}

// The allocations since `before`, averaged over iterations: 3 allocations over 1,000 iterations
// shows as 0.003 per frame, and a frame that allocates nothing shows 0.
void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

// One frame is reused: each iteration rebuilds it from the simulator data, advances its sequence,
// stamps it and encodes it, with argument 0 or 1 choosing the old-firmware path.
void BM_DeviceFrameTick(benchmark::State& state) {
  auto sim = flying();
  const bool old_firmware = state.range(0) != 0;
  SimFrame frame(kFrameCommandData);
  // Timestamps are taken relative to this point, so they count milliseconds since the benchmark
  // began.
  const auto start = std::chrono::steady_clock::now();
  // Read after setup, so flying() and the frame's construction are not counted as per-frame
  // allocations.
  const auto before = g_allocations.load();
  for (auto _ : state) {
    build_device_frame(frame, *sim, old_firmware);
    frame.set_sequence(frame.sequence() + 1);
    frame.set_timestamp_ms(frame_timestamp_ms(std::chrono::steady_clock::now() - start));
    // Keeps the encoded bytes observable so the encoding cannot be optimized away.
    benchmark::DoNotOptimize(frame.encode().data());
  }
  report_allocations(state, before);
}
BENCHMARK(BM_DeviceFrameTick)->Arg(0)->Arg(1)->ArgName("old_firmware");

void BM_DiscoveryFrameTick(benchmark::State& state) {
  auto sim = flying();
  SimFrame frame(kFrameCommandDiscovery);
  const auto before = g_allocations.load();
  for (auto _ : state) {
    // The discovery frame skips build_device_frame: the snapshot is written straight into the
    // frame's records, then only the deviations are scaled.
    sim->snapshot(frame.records().data());
    scale_deviations(frame, *sim);
    frame.set_sequence(frame.sequence() + 1);
    benchmark::DoNotOptimize(frame.encode().data());
  }
  report_allocations(state, before);
}
BENCHMARK(BM_DiscoveryFrameTick);

void BM_DecodeMessage(benchmark::State& state) {
  // A zeroed message with a few bytes set, so the loop measures decoding alone.
  std::array<std::uint8_t, DeviceMessage::kSize> m{};
  m[0] = 0xFE, m[1] = 0xAF, m[2] = 72, m[4] = 3, m[70] = 0xBA, m[71] = 0xAB;
  for (auto _ : state) {
    auto d = DeviceMessage::decode(m);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecodeMessage);

// A real sender on loopback, in steady state: one iteration is one frame
// received (10 ms each). Shows that a tick of the running task, with its
// timer wait and its send, allocates nothing.
void BM_SenderSteadyState(benchmark::State& state) {
  const in_addr_t ip = (127u << 24) | (201u << 16) | 1;  // 127.201.0.1
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons(DEVICE_UDP_PORT);
  // Binding to the device port on this address lets the socket take the device's place and receive
  // what the sender sends; if another process holds the address, the benchmark is skipped.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    state.SkipWithError("device address in use");
    return;
  }
  // The sender runs on this single worker thread, and its allocations reach the same global
  // counter.
  cirrolux::Runtime rt(1);
  cirrolux::CancellationToken token;
  DeviceInfo info{"BENCH", 1, 1, SoftwareVersion{{'4', '0', '0', '5'}}};
  PeerAddr peer(boost::asio::ip::address_v4(ip), 40000);
  // The task gets its own flying() data; `token` is its only way to stop.
  cirrolux::spawn(rt.executor(), "device_send_task", device_send_task(info, peer, token, flying()));
  std::uint8_t buf[512];
  auto next = [&] {
    pollfd p{fd, POLLIN, 0};
    // Waits at most one second for a datagram and succeeds only on one of exactly 221 bytes, so a
    // timeout or a datagram of another size ends the run.
    return ::poll(&p, 1, 1000) > 0 && ::recv(fd, buf, sizeof buf, 0) == 221;
  };
  // The first 20 frames are received but not judged, and the allocation count starts only after
  // them.
  for (int i = 0; i < 20; ++i) next();  // past the start-up
  const auto before = g_allocations.load();
  for (auto _ : state) {
    if (!next()) {
      state.SkipWithError("no frame");
      break;
    }
  }
  report_allocations(state, before);
  // Cancelling before shutting the runtime down lets the task end before the socket is closed.
  token.cancel();
  rt.shutdown();
  ::close(fd);
}
// Real time, because each iteration waits about 10 ms on the sender's timer rather than using CPU.
BENCHMARK(BM_SenderSteadyState)->Iterations(300)->UseRealTime();

}  // namespace
