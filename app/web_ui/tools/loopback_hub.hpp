#pragma once
// A real hub for tools and benchmarks: settings in a fresh folder of its own,
// discovery frames to a closed loopback port, the device listener on a
// loopback port of the system's choice, discovery off at start.
#include "cirrolux/app/app.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace cirrolux::tools {

// `config_dir` receives the settings folder (the caller removes it); null
// when it could not be made.
inline std::optional<app::App> make_loopback_hub(Executor ex, CancellationToken token, std::string prefix,
                                                 std::string& config_dir) {
  config_dir = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(config_dir.data())) return std::nullopt;
  setenv("XDG_CONFIG_HOME", config_dir.c_str(), 1);

  app::AppOptions opts;
  opts.discovery.udp_addr = asio::ip::make_address("127.0.0.1");
  opts.discovery.broadcast_addr = asio::ip::make_address("127.0.0.1");
  opts.discovery.port = 9;
  opts.listener.addr = asio::ip::make_address("127.0.0.1");
  opts.listener.tcp_port = 0;
  auto hub = app::App::create(std::move(ex), std::move(token), nullptr, std::move(opts));
  hub.settings.send_modify([](app::Settings& s) { s.discover_on_startup = false; });
  return hub;
}

}  // namespace cirrolux::tools
