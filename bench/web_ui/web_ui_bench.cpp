#include "cirrolux/web_ui/events.hpp"
#include "cirrolux/web_ui/fragments.hpp"
#include "cirrolux/web_ui/pages.hpp"
#include "cirrolux/web_ui/web_ui.hpp"

#include <benchmark/benchmark.h>

using namespace cirrolux;
using namespace cirrolux::web_ui;

namespace {

void BM_IndexPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(index_page());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * index_page().size()));
}
BENCHMARK(BM_IndexPage);

void BM_SettingsPage(benchmark::State& state) {
  app::Settings s;
  for (auto _ : state) benchmark::DoNotOptimize(settings_page(s));
}
BENCHMARK(BM_SettingsPage);

void BM_LogEntryEvent(benchmark::State& state) {
  trace::LogEntry e;
  e.target = "cirroluxserver::application::simulator";
  e.message = "previous sim interface already stopped, skipping <&>";
  e.time = trace::LocalTime::at(std::chrono::system_clock::now());
  for (auto _ : state) benchmark::DoNotOptimize(encode_sse({"log", render_log_entry(e)}));
}
BENCHMARK(BM_LogEntryEvent);

// A new viewer's replay: one poll per history entry through the merge.
void BM_HistoryReplay(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  BroadcastSender<int> tx(128);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<int> history(static_cast<std::size_t>(n), 7);
    std::vector<std::unique_ptr<EventSource>> sources;
    sources.push_back(std::make_unique<LogEventSource<int>>(
        "log", std::move(history), tx.subscribe(),
        [](const int& v) { return render_log_lag(static_cast<std::uint64_t>(v)); },
        [](std::uint64_t m) { return render_log_lag(m); }));
    MergedEvents merged(std::move(sources));
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(merged.poll());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HistoryReplay)->Arg(1000);

}  // namespace
