/*
 * Feeds the shared sim data from a line-based TCP feed, as a coroutine on an executor.
 * prosim_connection_loop connects to the line port, retrying after connect_retry_pause, and runs
 * listener_task with a child token for each connection. The prosim_connected flag in the sim data
 * is raised for a session and lowered after it. A session fetches the web page to seed the Battery
 * slot, waits subscribe_delay, and writes each subscription line with subscribe_pause between
 * them. It then hands every received line to handle_prosim_line until the stream ends, and a
 * failed session is followed by error_pause.
 */
#include "cirrolux/sim_connector/prosim_connector.hpp"

#include "cirrolux/common/http_get.hpp"
#include "cirrolux/common/io.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/text.hpp"
#include "cirrolux/sim_connector/prosim_protocol.hpp"
#include "cirrolux/sim_connector/prosim_scan.hpp"

#include <fmt/core.h>
#include <boost/asio/write.hpp>

#include <cstring>

namespace cirrolux::sim_connector {

using asio::ip::tcp;
using sim_data::SimSlot;
using sim_data::SimValue;

namespace {

constexpr std::string_view kTarget = kProsimTarget;

using SessionResult = Status<ProsimError>;

// Builds a session's error result from a kind and its detail text.
SessionResult fail(ProsimError::Kind k, std::string detail) { return Err{ProsimError{k, std::move(detail)}}; }

// The initial battery-bus power from the web page. Returns false when a
// stop cut the fetch short.
Task<Result<bool, ProsimError>> fetch_initial_data(std::shared_ptr<sim_data::SimData> sd, CancellationToken token,
                                                   ProsimOptions opts, log::Logger log, ProsimLogLimits& limits) {
  // Words the error by phase: a sending error before the response started and a body-reading error
  // after it, both naming the page URL.
  auto failed = [&](const http::GetError& e) {
    return Err{ProsimError{
        ProsimError::Kind::InitialData,
        fmt::format("{} for url ({}): {}", e.response_started ? "error reading response body" : "error sending request",
                    opts.page_url, e.reason)}};
  };
  auto target = http::parse_url(opts.page_url);
  if (!target) {
    http::GetError bad_url;
    bad_url.reason = std::move(target).error();
    co_return failed(bad_url);
  }
  auto fetch = http::get(std::move(target).value(), {opts.max_page_bytes, opts.page_timeout}, token);
  auto got = co_await std::move(fetch);
  // A stop during the fetch yields false rather than an error, so the session ends quietly.
  if (!got && got.error().cancelled) co_return false;
  // An oversized body is not fatal; it falls through and is handled as an unscanned page below.
  if (!got && !got.error().too_large) co_return failed(got.error());

  // A page left unscanned counts as a page without the row: it is ProSim's
  // own page, and refusing the session for it would refuse every later one
  // too, leaving the subscriptions unsent.
  std::optional<std::string> not_scanned;
  ProsimPageScan scan;
  if (!got) {
    not_scanned = got.error().reason;
  } else {
    auto helper = scan_page_in_helper(std::move(got->body), std::move(got->content_type), opts.page_scan, token);
    auto scanned = co_await std::move(helper);
    // The token is checked again after the scan, so a stop during the scan ends the session
    // without writing the battery.
    if (token.is_cancelled()) co_return false;
    if (scanned)
      scan = std::move(scanned.value());
    else
      not_scanned = std::move(scanned.error());
  }
  if (not_scanned) log.warn("prosim page not scanned: {}", *not_scanned);
  log.debug("getting initial data");
  // Values are written in turn, so when there are several the last one decides the Battery slot.
  // An empty scan writes nothing.
  for (bool on : scan.values) {
    // admit limits how often this line is logged, and the count of lines it left out is appended
    // to the message.
    if (auto left_out = limits.initial_bus_power.admit())
      log.info("got initial B_ELEC_BUS_POWER_DC_BAT: {}{}", on, log::more_since_last(*left_out));
    sd->guarded(token).update(SimSlot::Battery, [on](SimValue& v) {
      v.valid = true;
      v.value = on ? 1.0f : 0.0f;
    });
  }
  if (!scan.found)
    log.debug("could not get initial bus power from prosim, this could cause an invalid state of the ISFD for Airbus");
  co_return true;
}

// Reads lines until the end of the stream, an error or a stop.
Task<SessionResult> read_lines(TcpSocket& sock, std::shared_ptr<sim_data::SimData> sd, CancellationToken token,
                               std::size_t max_line, log::Logger log, ProsimLogLimits& limits) {
  constexpr std::size_t kReadChunk = 8192;
  // When the scope has fired, or its run yields nothing, the session ends with Ok rather than an
  // error.
  CancelScope stop(token, sock);

  ProsimLineBuffer lines(max_line);
  std::string_view line;
  // Ok, or the error that ends the session; nothing while lines may follow.
  auto outcome = [&](ProsimLineBuffer::Next k) -> std::optional<SessionResult> {
    switch (k) {
      case ProsimLineBuffer::Next::TooLong:
        return fail(ProsimError::Kind::Read, fmt::format("line longer than {} bytes", max_line));
      case ProsimLineBuffer::Next::NotUtf8:
        return fail(ProsimError::Kind::Read, "stream did not contain valid UTF-8");
      case ProsimLineBuffer::Next::Line:
        handle_prosim_line(line, *sd, token, log, limits);
        return std::nullopt;
      case ProsimLineBuffer::Next::NeedMore:
        return std::nullopt;
    }
    return std::nullopt;
  };

  for (;;) {
    if (stop.fired()) co_return Ok{};
    auto k = lines.next(line);
    if (auto r = outcome(k)) co_return std::move(*r);
    // After a complete line the buffer is checked again before any new read, so every line that
    // arrived in a single read is handled.
    if (k == ProsimLineBuffer::Next::Line) continue;

    // Reads up to 8192 bytes straight into the buffer's free space, and commit then makes the n
    // received bytes available to next.
    auto room = lines.prepare(kReadChunk);
    auto read = stop.run(sock.async_read_some(asio::buffer(room.data(), room.size())));
    auto got = co_await std::move(read);
    if (!got) co_return Ok{};
    auto [ec, n] = *got;
    lines.commit(n);
    if (ec == asio::error::eof) {
      // A last line without its ending still counts.
      if (auto r = outcome(lines.finish(line))) co_return std::move(*r);
      co_return Ok{};
    }
    // Any other read error ends the session with a Read error, and the loop follows it with
    // error_pause.
    if (ec) co_return fail(ProsimError::Kind::Read, ec.message());
  }
}

// One session on one connection to the item port.
Task<SessionResult> listener_task(TcpSocket sock, CancellationToken token, std::shared_ptr<sim_data::SimData> sd,
                                  ProsimOptions opts, log::Logger log, ProsimLogLimits& limits) {
  // The fetch finishes before any subscription is written, so the Battery slot is seeded before
  // live lines can change it.
  auto fetch = fetch_initial_data(sd, token, opts, log, limits);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return Err{std::move(fetched).error()};
  if (!fetched.value()) co_return Ok{};  // stopped during the fetch

  auto delay = sleep_for(opts.subscribe_delay);
  co_await std::move(delay);
  log.trace("Subcribing to prosim messages...");
  log.trace("sending subscribe messages...");
  // A write error on any subscription ends the session before reading starts.
  for (std::string_view line : kProsimSubscriptions) {
    auto write = asio::async_write(sock, asio::buffer(line));
    auto [ec, n] = co_await std::move(write);
    if (ec) co_return fail(ProsimError::Kind::Subscribe, ec.message());
    auto pause = sleep_for(opts.subscribe_pause);
    co_await std::move(pause);
  }
  log.trace("...sent subscribe messages");

  auto reader = read_lines(sock, sd, token, opts.max_line_bytes, log, limits);
  auto r = co_await std::move(reader);
  // Close errors are ignored; the read outcome is what the session returns.
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return r;
}

Task<void> prosim_connection_loop(CancellationToken token, std::shared_ptr<sim_data::SimData> sd, ProsimOptions opts) {
  log::Logger log(kTarget);
  log.info("prosim interface started, trying to connect to prosim on port {}", opts.line_port);
  auto ex = co_await asio::this_coro::executor;

  boost::system::error_code aec;
  auto address = asio::ip::make_address(opts.line_host, aec);
  // A host that does not parse as an IP address falls back to the IPv4 loopback and is not
  // resolved.
  tcp::endpoint endpoint(aec ? asio::ip::address_v4::loopback() : address, opts.line_port);

  std::optional<TcpSocket> stream;
  ProsimLogLimits limits;
  for (;;) {
    if (token.is_cancelled()) co_return;  // a held stream closes with the frame
    if (stream) {
      // The socket moves into the session and stream is cleared, so each connection serves exactly
      // one session and the next turn connects anew.
      TcpSocket s = std::move(*stream);
      stream.reset();
      sd->guarded(token).set_prosim_connected(true);
      auto session = listener_task(std::move(s), token.child(), sd, opts, log.child_span("listener_task"), limits);
      SessionResult r = co_await std::move(session);
      // A session ending with Ok, including one ended by a stop, is logged as a disconnect and is
      // followed by a reconnect with no pause.
      if (r) {
        log.info("prosim disconnected");
      } else {
        log.error("error in prosim connection: ({})", r.error().text());
      }
      sd->guarded(token).set_prosim_connected(false);
      if (!r) {
        // Not at once: a ProSim that fails every session would be hammered.
        auto pause = sleep_or_cancelled(opts.error_pause, token);
        co_await std::move(pause);
      }
      continue;
    }
    TcpSocket s(ex);
    auto connect = until_cancelled(token, s, s.async_connect(endpoint));
    auto outcome = co_await std::move(connect);
    // until_cancelled yields nothing on a stop, and the loop then returns at its top check.
    if (!outcome) continue;
    auto [ec] = *outcome;
    if (!ec) {
      sd->guarded(token).set_prosim_connected(true);
      log.info("prosim connected");
      stream.emplace(std::move(s));
      continue;
    }
    // A failed connect also lowers the flag, so a true left by an earlier session does not remain.
    sd->guarded(token).set_prosim_connected(false);
    log.trace("connect to prosim failed ({}), retrying after {}", ec.message(),
              text::duration_text(opts.connect_retry_pause));
    auto pause = sleep_or_cancelled(opts.connect_retry_pause, token);
    co_await std::move(pause);
  }
}

}  // namespace

// Kinds without a case fall back to the bare detail text.
std::string ProsimError::text() const {
  switch (kind) {
    case Kind::Subscribe:
      return fmt::format("error while subscribing to prosim ({})", detail);
    case Kind::Read:
      return fmt::format("error while reading data from prosim ({})", detail);
    case Kind::InitialData:
      return fmt::format("could not get initial data ({})", detail);
  }
  return detail;
}

ProsimConnector::ProsimConnector(Executor executor, std::shared_ptr<sim_data::SimData> sim_data, Options options)
    : executor_(std::move(executor)), sim_data_(std::move(sim_data)), options_(std::move(options)) {}

void ProsimConnector::start() {
  // The loop receives a child of token_, and stop cancels token_ and drops task_.
  task_ = spawn(executor_, "prosim_connection_loop", prosim_connection_loop(token_.child(), sim_data_, options_));
}

void ProsimConnector::stop() {
  token_.cancel();
  // The fresh token lets a later start spawn a loop that is not already cancelled.
  token_ = CancellationToken();
  task_.reset();
}

}  // namespace cirrolux::sim_connector
