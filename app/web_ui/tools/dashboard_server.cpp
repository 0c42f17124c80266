// The dashboard with the real hub and connectors, the device link aimed at
// loopback, for the browser test and the load figures: prints
// "listening PORT" and serves until its standard input closes.
#include "cirrolux/common/log_dispatch.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/web_ui/web_ui.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>

using namespace cirrolux;
using namespace std::chrono_literals;

int main() {
  Runtime rt(2);
  app::AppTracer tracer;
  log::set_global(std::make_shared<log::Dispatcher>(log::Filter::from_env(),
                                                    std::vector<std::shared_ptr<log::Layer>>{tracer.layer()}));
  // Settings of its own, in a fresh folder that goes away at the end.
  std::string config = (std::filesystem::temp_directory_path() / "cirrolux-dashboard-XXXXXX").string();
  if (!mkdtemp(config.data())) return 1;
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  app::AppOptions opts;
  // Discovery frames go to a closed loopback port; devices would connect on
  // a loopback port of the system's choice.
  opts.discovery.udp_addr = asio::ip::make_address("127.0.0.1");
  opts.discovery.broadcast_addr = asio::ip::make_address("127.0.0.1");
  opts.discovery.port = 9;
  opts.listener.addr = asio::ip::make_address("127.0.0.1");
  opts.listener.tcp_port = 0;
  CancellationToken shutdown;
  auto hub = app::App::create(rt.executor(), shutdown.child(), nullptr, std::move(opts));
  hub.settings.send_modify([](app::Settings& s) { s.discover_on_startup = false; });

  std::promise<void> done;
  web::ServerOptions sopts;
  sopts.on_listening = [](const std::string& addr) {
    std::printf("listening %s\n", addr.substr(addr.rfind(':') + 1).c_str());
    std::fflush(stdout);
  };
  auto task = [](app::AppTracer t, app::App a, CancellationToken tok, web::ServerOptions o,
                 std::promise<void>* d) -> Task<void> {
    auto serve = web::serve_web_ui(std::move(t), std::move(a), std::move(tok), "127.0.0.1:0", std::move(o));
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
