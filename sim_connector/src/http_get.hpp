#pragma once
// A small HTTP/1.1 client for one GET of a plain http:// URL: enough for
// ProSim's web page. Bounding the wait is the caller's (a race with a timer
// and the token cancels the operation).
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"

#include <string>

namespace cirrolux::sim_connector::detail {

struct HttpResponse {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Errors carry their text form, which names the URL. `headers_received`
// (owned by the caller, who awaits the end) tells a caller that gave up
// which phase it cut short.
Task<Result<HttpResponse, std::string>> http_get(std::string url, std::size_t max_body, bool* headers_received);

}  // namespace cirrolux::sim_connector::detail
