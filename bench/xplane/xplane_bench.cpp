// X-Plane client figures: decode plus apply of a full update, the time from
// a frame leaving X-Plane to its value in the simulator data, and a soak of
// session cycles.
#include "cirrolux/common/log.hpp"
#include "cirrolux/xplane/client.hpp"
#include "cirrolux/xplane/datarefs.hpp"
#include "cirrolux/xplane/mapping.hpp"
#include "cirrolux/xplane/messages.hpp"
#include "fake_xplane.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fstream>
#include <thread>

namespace {

using namespace cirrolux;
using namespace cirrolux::xplane;
using sim_data::SimData;
using sim_data::SimSlot;

IdMap all_ids() {
  IdMap ids;
  for (std::size_t i = 0; i < dataref::kLookupOrder.size(); ++i)
    ids.emplace(100 + i, std::string(dataref::kLookupOrder[i]));
  return ids;
}

std::string full_update(int i) {
  return fmt::format(
      R"({{"type":"dataref_update_values","data":{{"100":{}.5,"101":2.8125,"102":-{}.25,"103":-2.5,"104":-0.75,)"
      R"("105":0.125,"106":1,"107":1,"108":{}.0625,"109":1524.31,"110":0.35,"111":0.285,"112":[8,0]}}}})",
      100 + i % 50, i % 30, i % 360);
}

// One update as the session handles it: read, collect, apply.
void BM_DecodeApplyUpdate(benchmark::State& state) {
  IdMap ids = all_ids();
  SimData sim;
  SessionValues session;
  CancellationToken token;
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(full_update(i));
  std::size_t n = 0, bytes = 0;
  for (auto _ : state) {
    const std::string& text = texts[n++ % texts.size()];
    auto msg = read_websocket_message(text);
    auto values = collect_update_values(std::move(std::get<WebSocketUpdate>(*msg).data));
    apply_dataref_update(sim, ids, values, session, token);
    bytes += text.size();
  }
  benchmark::DoNotOptimize(sim.get(SimSlot::Heading));
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeApplyUpdate);

void BM_DecodeOnly(benchmark::State& state) {
  std::string text = full_update(7);
  for (auto _ : state) benchmark::DoNotOptimize(read_websocket_message(text));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeOnly);

// The client under test, connected to the fake, logging nothing.
struct Connected {
  testing::FakeXPlane fake;
  Runtime rt{2};
  std::shared_ptr<SimData> sim = SimData::create();
  WatchSender<bool> connected{false};
  XPlaneClient client = std::move(XPlaneClient::create(rt.executor(), fake.base_url(), sim, connected).value());
  Connected() {
    client.start();
    fake.wait_for_session(1);
  }
  ~Connected() { client.stop(); }
};

// From the start of the fake's write to the value landing in the slot.
void BM_FrameToSlotLatency(benchmark::State& state) {
  Connected c;
  int i = 0;
  for (auto _ : state) {
    // Airspeed goes into its slot unchanged.
    float ias = static_cast<float>(++i % 1000) * 0.25f + 0.125f;
    c.fake.send_text(fmt::format(R"({{"type":"dataref_update_values","data":{{"100":{}}}}})", ias));
    while (c.sim->get(SimSlot::IndicatedAirspeed).value != ias) std::this_thread::yield();
  }
}
BENCHMARK(BM_FrameToSlotLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A session cycle: X-Plane closes, the client looks all 13 up again and
// subscribes anew. Reports the memory grown over the cycles.
void BM_SessionCycleSoak(benchmark::State& state) {
  Connected c;
  long before = rss_kib();
  std::size_t sessions = 1;
  for (auto _ : state) {
    c.fake.send_text(full_update(static_cast<int>(sessions)));
    c.fake.close();
    c.fake.wait_for_session(++sessions);
  }
  state.counters["rss_growth_kib"] = static_cast<double>(rss_kib() - before);
  state.counters["cycles_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionCycleSoak)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
