#pragma once
// The X-Plane client: looks the followed datarefs up over the web API's REST
// side, subscribes to them over its websocket and writes every update into
// the simulator data; starts over after every failure or disconnect.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/common/watch.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace cirrolux::xplane {

// Log target of the whole library.
inline constexpr std::string_view kLogTarget = "vortan_xplane_simple";

struct XPlaneError {
  enum class Kind : std::uint8_t {
    SendRequest,
    DatarefCount,
    Api,
    WebSocketConnect,
    WebSocketSend,
    WebSocketReceive,
    Serialize,
    BaseUrl,  // the base URL given at creation cannot be used
  };

  Kind kind;
  std::string detail;         // the lower layer's error text
  std::string error_code;     // Api only
  std::string error_message;  // Api only

  static XPlaneError send_request(std::string detail) { return {Kind::SendRequest, std::move(detail), {}, {}}; }
  static XPlaneError dataref_count() { return {Kind::DatarefCount, {}, {}, {}}; }
  static XPlaneError api(std::string code, std::string message) {
    return {Kind::Api, {}, std::move(code), std::move(message)};
  }
  static XPlaneError of(Kind k, std::string detail) { return {k, std::move(detail), {}, {}}; }

  // The text form, as logged.
  std::string text() const;
};

// Pauses and bounds of the connection loop; tests shorten them.
struct Timing {
  std::chrono::milliseconds lookup_retry{5000};      // after a failed lookup phase
  std::chrono::milliseconds session_retry{1000};     // after a session that ended with an error
  std::chrono::milliseconds request_timeout{10000};  // one REST lookup, or opening the websocket
  std::chrono::milliseconds close_wait{1000};        // for X-Plane's end after its close frame
  std::size_t max_body_bytes = 1 << 20;              // a REST reply body
  std::size_t max_message_bytes = 1 << 20;           // one websocket message
};

// An absolute http URL split into what the requests need.
struct BaseUrl {
  std::string host;  // as written, brackets of an IPv6 literal removed
  std::string port;
  std::string authority;  // host[:port] as the Host header carries it

  static Result<BaseUrl, XPlaneError> parse(std::string_view text);
};

class XPlaneClient {
 public:
  static Result<XPlaneClient, XPlaneError> create(Executor executor, std::string_view base_url,
                                                  std::shared_ptr<sim_data::SimData> sim_data,
                                                  WatchSender<bool> connected, Timing timing = {});

  XPlaneClient(XPlaneClient&&) noexcept = default;
  XPlaneClient& operator=(XPlaneClient&&) noexcept = default;
  XPlaneClient(const XPlaneClient&) = delete;
  XPlaneClient& operator=(const XPlaneClient&) = delete;

  // Spawns the connection loop under a child of the current token. No guard:
  // a second start runs a second loop.
  void start();
  // Cancels the token and puts a fresh one in its place; does not wait. From
  // here on the stopped loop changes nothing in the simulator data and
  // publishes nothing. Dropping a client does not stop it.
  void stop();

 private:
  XPlaneClient(Executor ex, BaseUrl url, std::shared_ptr<sim_data::SimData> sim, WatchSender<bool> connected,
               Timing timing)
      : executor_(std::move(ex)),
        base_url_(std::move(url)),
        sim_data_(std::move(sim)),
        connected_(std::move(connected)),
        timing_(timing) {}

  Executor executor_;
  BaseUrl base_url_;
  std::shared_ptr<sim_data::SimData> sim_data_;
  WatchSender<bool> connected_;
  Timing timing_;
  CancellationToken token_;
};

}  // namespace cirrolux::xplane
