// FSUIPC read cycle (target < 10 us), ProSim line handling
// (target >= 200,000 lines/s) and the ProSim page scan of 1 MiB pages.
#include "cirrolux/sim_connector/fsuipc_connector.hpp"
#include "cirrolux/sim_connector/memory_fsuipc.hpp"
#include "cirrolux/sim_connector/prosim_connector.hpp"
#include "cirrolux/sim_connector/prosim_protocol.hpp"
#include "fake_prosim.hpp"

#include <benchmark/benchmark.h>

#include <thread>

namespace {

using namespace cirrolux;
using namespace cirrolux::sim_connector;
using sim_data::SimData;
using sim_data::SimSlot;

void BM_FsuipcReadCycle(benchmark::State& state) {
  auto fsuipc = MemoryFsuipcClient::create();
  fsuipc->put(0x0578, std::int32_t(1) << 30);
  fsuipc->put(0x6038, 3.141592653589793);
  fsuipc->put(0x02BC, std::int32_t(32000));
  auto handle = std::move(fsuipc->connect()).value();
  auto sd = SimData::create();
  CancellationToken guard;
  for (auto _ : state) {
    auto r = read_fsuipc_cycle(*sd, ReadBatch(*handle), guard);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FsuipcReadCycle);

const char* const kLines[] = {"B_BATTERY_BUS=1", " B_IRS1_HEADING = 0 ", "B_ELEC_BUS_POWER_DC_BAT=0",
                              "# status line",   "OTHER_ITEM=42",        "B_IRS1_HEADING=1"};

// The handling of one received line: classification, logging at a level
// that is filtered out, the simulator-data change.
void BM_ProsimHandleLine(benchmark::State& state) {
  auto sd = SimData::create();
  CancellationToken guard;
  log::Logger log(sim_connector::kProsimTarget);
  ProsimLogLimits limits;
  std::size_t i = 0;
  for (auto _ : state) {
    handle_prosim_line(kLines[i++ % std::size(kLines)], *sd, guard, log, limits);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProsimHandleLine);

// Lines through the whole link over loopback: reading, splitting, UTF-8
// checks and handling, until the last of a burst has landed.
void BM_ProsimLinesOverLoopback(benchmark::State& state) {
  const int kBurst = 200000;
  std::string burst;
  for (int i = 0; i < kBurst - 1; ++i) burst += (i % 2) ? "B_BATTERY_BUS=1\r\n" : "B_BATTERY_BUS=0\r\n";
  burst += "B_IRS1_HEADING=1\n";

  test::FakeProsim fake;
  Runtime rt(2);
  auto sd = SimData::create();
  ProsimOptions o;
  o.page_url = fake.page_url();
  o.line_port = fake.line_port();
  o.subscribe_delay = std::chrono::milliseconds(0);
  o.subscribe_pause = std::chrono::milliseconds(0);
  ProsimConnector link(rt.executor(), sd, o);
  link.start();
  while (fake.received(0).size() < 77) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  for (auto _ : state) {
    sd->update(SimSlot::Heading, [](sim_data::SimValue& v) { v.valid = false; });
    auto t0 = std::chrono::steady_clock::now();
    fake.send(0, burst);
    auto deadline = t0 + std::chrono::seconds(20);
    while (!sd->get(SimSlot::Heading).valid && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  link.stop();
}
BENCHMARK(BM_ProsimLinesOverLoopback)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Pages of 1 MiB: ProSim's kind of table, one row of very many cells, and
// the shape that keeps the parser busiest within the depth bound.
std::string page_of_shape(int shape) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string row =
      "<tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT</td><td>gate</td><td>bool</td><td>0</td><td></td>"
      "<td>True</td></tr>";
  using test::repeated;
  switch (shape) {
    case 0:
      return "<html><body><table>" + repeated(row, kMiB / row.size()) + "</table></body></html>";
    case 1:
      return "<table><tr>" + repeated("<td>x</td>", kMiB / 10);
    default:
      return repeated("<b>", 250) + repeated("<p>x", (kMiB - 1024) / 4);
  }
}

void BM_ProsimPageScan(benchmark::State& state) {
  std::string page = page_of_shape(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto scan = scan_prosim_page(page);
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_ProsimPageScan)->ArgName("shape")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
