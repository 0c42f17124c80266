#pragma once
// A real hub for tools and benchmarks: settings in a fresh folder of its own,
// discovery frames to a closed loopback port, the device listener on a
// loopback port of the system's choice, discovery off at start.
#include "cirrolux/app/app.hpp"
#include "cirrolux/web_ui/web_ui.hpp"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace cirrolux::tools {

// `config_dir` receives the settings folder (the caller removes it); null
// when it could not be made.
// With `on_device_listening`, the hub's device listener is started and told
// its bound address.
using DeviceListening = std::function<void(const boost::asio::ip::tcp::endpoint&)>;
inline std::optional<app::App> make_loopback_hub(Executor ex, CancellationToken token, std::string prefix,
                                                 std::string& config_dir, DeviceListening on_device_listening = {}) {
  config_dir = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(config_dir.data())) return std::nullopt;
  setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);

  app::AppOptions opts;
  opts.discovery.udp_addr = asio::ip::make_address("127.0.0.1");
  opts.discovery.broadcast_addr = asio::ip::make_address("127.0.0.1");
  opts.discovery.port = 9;
  opts.listener.addr = asio::ip::make_address("127.0.0.1");
  opts.listener.tcp_port = 0;
  const bool listen = static_cast<bool>(on_device_listening);
  opts.listener.on_listening = std::move(on_device_listening);
  auto hub = app::App::create(std::move(ex), std::move(token), nullptr, std::move(opts));
  hub.settings.send_modify([](app::Settings& s) { s.discover_on_startup = false; });
  if (listen) hub.device_listener->start();
  return hub;
}

// The dashboard of such a hub on a loopback port of the system's choice,
// until `token` is cancelled: its port, or none when it did not start.
inline std::optional<int> serve_loopback_dashboard(Executor ex, trace::AppTracer tracer, CancellationToken token,
                                                   std::string prefix, std::string& config_dir,
                                                   DeviceListening on_device_listening = {}) {
  auto hub = make_loopback_hub(ex, token.child(), std::move(prefix), config_dir, std::move(on_device_listening));
  if (!hub) return std::nullopt;
  auto port = std::make_shared<std::promise<int>>();
  auto bound = port->get_future();
  web_ui::ServerOptions opts;
  opts.on_listening = [port](const std::string& addr) { port->set_value(std::stoi(addr.substr(addr.rfind(':') + 1))); };
  auto task = [](trace::AppTracer t, app::App a, CancellationToken tok, web_ui::ServerOptions o) -> Task<void> {
    auto serve = web_ui::serve_web_ui(std::move(t), std::move(a), std::move(tok), "127.0.0.1:0", std::move(o));
    auto r = co_await std::move(serve);
    if (!r) std::fprintf(stderr, "%s\n", r.error().c_str());
  };
  spawn(ex, "web_server", task(std::move(tracer), std::move(*hub), token.child(), std::move(opts)));
  if (bound.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
  return bound.get();
}

// A blocking client socket connected to 127.0.0.1:`port`, or -1.
inline int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace cirrolux::tools
