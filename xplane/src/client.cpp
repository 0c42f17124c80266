/*
 * Implements the X-Plane client's error texts, URL check and connection loop. BaseUrl::parse
 * splits the configured http URL into host, port and Host-header authority, and create refuses the
 * client when that fails. start spawns xplane_connection_loop under a child of the client's token.
 * The loop alternates a lookup phase, with one REST request per dataref, and a websocket session,
 * and between them it publishes the connected state and clears the simulator data. Every such
 * write is guarded by the token, so after stop cancels it the loop winds down and lands nothing.
 */
#include "cirrolux/xplane/client.hpp"

#include "cirrolux/common/address.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/log_text.hpp"
#include "cirrolux/xplane/datarefs.hpp"
#include "transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace cirrolux::xplane {

std::string XPlaneError::text() const {
  switch (kind) {
    case Kind::SendRequest:
      return fmt::format("could not send request ({})", detail);
    case Kind::DatarefCount:
      return "got back more than 1 dataref for the request";
    case Kind::Api:
      return fmt::format("XPLANE Api returned error message: {} ({})", error_message, error_code);
    case Kind::WebSocketConnect:
      return fmt::format("could not connect to websocket ({})", detail);
    case Kind::WebSocketSend:
      return fmt::format("failed to send websocket request ({})", detail);
    case Kind::WebSocketReceive:
      return fmt::format("failed to receive websocket message ({})", detail);
    case Kind::Serialize:
      return fmt::format("failed to serialize message ({})", detail);
    case Kind::BaseUrl:
      return fmt::format("invalid base url ({})", detail);
  }
  // Reached only for a kind outside the enumerators, which falls through the switch; the raw
  // detail is returned then.
  return detail;
}

Result<BaseUrl, XPlaneError> BaseUrl::parse(std::string_view text) {
  auto fail = [](std::string why) { return Err{XPlaneError::of(XPlaneError::Kind::BaseUrl, std::move(why))}; };
  auto colon = text.find("://");
  if (colon == std::string_view::npos) return fail("not an absolute URL");
  std::string scheme(text.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  // The websocket address is this one with the scheme "ws"; without TLS
  // only plain http serves.
  if (scheme != "http") return fail(fmt::format("unsupported scheme {}", scheme));
  std::string_view rest = text.substr(colon + 3);
  // The authority ends at the first path, query or fragment sign, or runs to the end of the text
  // when there is none.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail("credentials are not supported");

  auto hp = address::split_host_port(authority);
  if (!hp && hp.error() == address::SplitError::Unterminated) return fail("unterminated IPv6 address");
  if (!hp) return fail("invalid authority");
  if (hp->host.empty()) return fail("empty host");
  // "host:" means the default port, as no port does.
  std::string_view port = hp->port.value_or("");
  // A non-empty port must pass parse_port; an empty one becomes "80" below.
  if (!port.empty() && !address::parse_port(port, 5)) return fail("invalid port");
  BaseUrl url;
  url.host = std::string(hp->host);
  url.port = port.empty() ? "80" : std::string(port);
  // Kept exactly as written, brackets and any port included, because the Host header carries it
  // so.
  url.authority = std::string(authority);
  return url;
}

namespace {

// All 13 lookups, one after the other; the first failure ends the phase.
Task<Result<IdMap, XPlaneError>> lookup_datarefs(BaseUrl base, CancellationToken token, Timing timing) {
  IdMap ids;
  for (std::string_view name : dataref::kLookupOrder) {
    auto lookup = get_dataref(base, std::string(name), token, timing);
    auto id = co_await std::move(lookup);
    // The first failure ends the phase; the ids gathered so far are dropped with it.
    if (!id) co_return Err{std::move(id).error()};
    ids.insert_or_assign(*id, std::string(name));  // a repeated id keeps the later name
  }
  co_return ids;
}

Task<void> xplane_connection_loop(BaseUrl base, std::shared_ptr<sim_data::SimData> sim, WatchSender<bool> connected,
                                  CancellationToken token, Timing timing) {
  log::Logger log(kLogTarget);
  log.info("connecting to xplane");
  std::optional<IdMap> ids;
  for (;;) {
    // Checked at the top of each pass, so a stop that arrives between phases ends the loop before
    // any new request.
    if (token.is_cancelled()) break;
    if (!ids) {
      log.debug("requesting datarefs");
      auto lookup = lookup_datarefs(base, token, timing);
      auto found = co_await std::move(lookup);
      // A lookup cut short by a stop is dropped unread, so its error is not logged and false is
      // not published.
      if (token.is_cancelled()) break;  // stopped while looking up
      if (!found) {
        log.debug("could not connect to xplane ({}), retrying", log::peer_text(found.error().text()));
        // The lamp must not stay green once X-Plane is gone.
        connected.send_unless_cancelled(false, token);
        auto pause = sleep_or_cancelled(timing.lookup_retry, token);
        co_await std::move(pause);
        continue;
      }
      ids = std::move(found).value();
      // Sends true as soon as the ids are known; it is sent again just before each session opens.
      connected.send_unless_cancelled(true, token);
      log.debug("got datarefs");
      continue;
    }

    log.info("connected to xplane");
    connected.send_unless_cancelled(true, token);
    // The session runs under a child of the loop's token, and the loop awaits its end before it
    // publishes or clears anything.
    auto session = run_websocket_session(base, *ids, sim, token.child(), timing);
    auto ended = co_await std::move(session);
    if (ended) {
      log.info("xplane disconnected");
    } else {
      log.error("xplane disconnected ({})", ended.error().text());
    }
    connected.send_unless_cancelled(false, token);
    // Only a session that ended in error is followed by a pause; a clean end goes straight to the
    // reset and a new lookup. A pause cut short by a stop breaks out before the reset.
    if (!ended) {
      auto pause = sleep_or_cancelled(timing.session_retry, token);
      bool stopped = co_await std::move(pause);
      if (stopped) break;
    }
    // Guarded by the token, so after a stop this clearing is skipped and cannot overwrite the
    // model after the stopper's own clearing.
    sim->guarded(token).reset();
    ids.reset();  // looked up again after every session
  }
}

}  // namespace

Result<XPlaneClient, XPlaneError> XPlaneClient::create(Executor executor, std::string_view base_url,
                                                       std::shared_ptr<sim_data::SimData> sim_data,
                                                       WatchSender<bool> connected, Timing timing) {
  auto url = BaseUrl::parse(base_url);
  if (!url) return Err{std::move(url).error()};
  // The constructor is private, so create is the only way to get a client, and it always passes a
  // URL that parsed.
  return XPlaneClient(std::move(executor), std::move(url).value(), std::move(sim_data), std::move(connected), timing);
}

void XPlaneClient::start() {
  // The child is taken now: a later stop cancels it through token_, and the fresh token that stop
  // installs leaves later starts unaffected.
  spawn(executor_, "xplane_connection_loop",
        xplane_connection_loop(base_url_, sim_data_, connected_, token_.child(), timing_));
}

void XPlaneClient::stop() {
  token_.cancel();
  // The replacement token is live, so a later start spawns a loop that this stop does not reach.
  token_ = CancellationToken();
}

}  // namespace cirrolux::xplane
