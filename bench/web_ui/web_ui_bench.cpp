/*
 * Google Benchmark microbenchmarks of the web UI's output paths: rendering the index and settings
 * pages, encoding one log entry as an event-stream event, and replaying a tracer's history through
 * MergedEvents. Inputs are built outside the timed loops. The replay benchmark pauses timing while
 * it takes a snapshot and wraps it in a LogEventSource, so only the polling of wire bytes is
 * measured.
 */
#include "cirrolux/web_ui/events.hpp"
#include "cirrolux/web_ui/fragments.hpp"
#include "cirrolux/web_ui/pages.hpp"
#include "cirrolux/web_ui/web_ui.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

using namespace cirrolux;
using namespace cirrolux::web_ui;

namespace {

void BM_IndexPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(index_page());
  // Throughput is iterations times the length of one more page rendered after the loop.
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

// A new viewer's replay of the history, as its event stream takes it: every
// entry's wire form, in slices of at most 64 KiB. The first viewer makes
// each entry's event; this is what every viewer after it costs.
void BM_HistoryReplay(benchmark::State& state) {
  // Entry count comes from the benchmark argument, 10000 as registered below.
  const auto n = static_cast<int>(state.range(0));
  trace::AppTracer tracer;
  for (int i = 0; i < n; ++i)
    tracer.on_event(log::Event{log::Level::Info,
                               "vortan_cirroluxdevice::device_listener::device",
                               nullptr,
                               {{"message", fmt::format("got device info DeviceInfo {{ name: \"BENCH-{}\", "
                                                        "serial_number: {}, working_hours: 12 }}",
                                                        i % 1000, 100000 + i)}}});
  std::string slice;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh snapshot is needed each iteration because its history and receiver are moved into
    // the source.
    state.PauseTiming();
    auto snap = tracer.snapshot();
    std::vector<std::unique_ptr<EventSource>> sources;
    sources.push_back(std::make_unique<LogEventSource>(
        "log", std::move(snap.history), std::move(snap.receiver),
        [](const trace::LogEntry& e) { return render_log_entry(e); },
        [](std::uint64_t m) { return render_log_lag(m); }));
    MergedEvents merged(std::move(sources));
    state.ResumeTiming();
    while (merged.poll_wire(slice)) {
      // The slice keeps growing across polls and is counted and emptied only once it holds 64 KiB
      // or more; whatever is left after the stream ends is counted after the loop.
      if (slice.size() < 64 * 1024) continue;
      bytes += slice.size();
      slice.clear();
    }
    bytes += slice.size();
    slice.clear();
  }
  // Items are log entries replayed, n per iteration.
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HistoryReplay)->Arg(10000);

}  // namespace
