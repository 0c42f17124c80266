// The dashboard with the real hub and connectors, the device link aimed at
// loopback, for the browser test and the load figures: prints
// "listening PORT" and serves until its standard input closes.
// Usage: dashboard_server [worker threads, default 2]
#include "cirrolux/common/log_dispatch.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/web_ui/web_ui.hpp"
#include "loopback_hub.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>

using namespace cirrolux;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  Runtime rt(threads > 0 ? static_cast<unsigned>(threads) : 2u);
  trace::AppTracer tracer;
  log::set_global(std::make_shared<log::Dispatcher>(log::Filter::from_env(),
                                                    std::vector<std::shared_ptr<log::Layer>>{tracer.layer()}));
  // Settings of its own, in a fresh folder that goes away at the end.
  std::string config;
  CancellationToken shutdown;
  auto made = tools::make_loopback_hub(rt.executor(), shutdown.child(), "cirrolux-dashboard", config);
  if (!made) return 1;
  auto hub = std::move(*made);

  std::promise<void> done;
  web_ui::ServerOptions sopts;
  sopts.on_listening = [](const std::string& addr) {
    std::printf("listening %s\n", addr.substr(addr.rfind(':') + 1).c_str());
    std::fflush(stdout);
  };
  auto task = [](trace::AppTracer t, app::App a, CancellationToken tok, web_ui::ServerOptions o,
                 std::promise<void>* d) -> Task<void> {
    auto serve = web_ui::serve_web_ui(std::move(t), std::move(a), std::move(tok), "127.0.0.1:0", std::move(o));
    auto r = co_await std::move(serve);
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
    d->set_value();
  };
  spawn(rt.executor(), "web_server", task(tracer, hub, shutdown.child(), std::move(sopts), &done));

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  shutdown.cancel();
  done.get_future().wait_for(2s);
  rt.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(config, ec);
  return 0;
}
