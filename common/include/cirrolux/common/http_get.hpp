#pragma once
// One HTTP/1.1 GET of a plain http:// resource, with a bounded body, a
// deadline over the whole exchange and a stop by a token. Beast stays in the
// one source file behind this header: it is slow to compile.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace cirrolux::http {

// Where a GET goes.
struct Target {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;
  std::string host_header;  // host[:port] as written
  std::string path;         // origin form: path and query
};

// An absolute http:// URL as a target; the error says what is wrong.
Result<Target, std::string> parse_url(std::string_view url);

struct Limits {
  std::size_t max_body;
  std::chrono::steady_clock::duration timeout;  // resolve, connect, request and reply
};

struct Response {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

struct GetError {
  bool cancelled = false;          // the token fired: nothing to report
  bool response_started = false;   // the head had arrived: the body broke off
  bool too_large = false;          // the body is larger than Limits::max_body
  boost::system::error_code code;  // as the socket or the HTTP parser gave it
  std::string reason;              // short form, e.g. "operation timed out"
};

// The status is not looked at: an error reply has a body too. Interim 1xx
// replies are skipped.
Task<Result<Response, GetError>> get(Target target, Limits limits, CancellationToken token);

}  // namespace cirrolux::http
