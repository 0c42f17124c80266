#pragma once
// The ProSim page is scanned in a short-lived helper process, never in the
// program: a page of a few MiB can make an HTML tree of hundreds of MB, and
// one token can cost Modest far more than its size before anything could
// look. The helper sets hard limits on its own memory and processor time
// before it reads the page, the link kills it at a deadline, and what it
// answers is one line on its standard output.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/common/runtime.hpp"
#include "cirrolux/sim_connector/prosim_protocol.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cirrolux::sim_connector {

// Beside the program's own file.
inline constexpr std::string_view kProsimScanHelper = "cirrolux-prosim-scan";

// What one scan may cost. The memory is the helper's data: with the page
// that the link holds until the helper has it (16 MiB at the cap) and the
// helper's code, the program and the helper together stay within 320 MB of
// the program's memory before the page. ProSim's SDK table needs 276 MiB of
// it at 8 MiB.
struct ProsimScanLimits {
  std::size_t memory_bytes = 284 * 1024 * 1024;
  std::chrono::seconds cpu_time{4};
  // From the start of the helper to its answer; the link then kills it.
  std::chrono::milliseconds deadline{5000};
};

struct ProsimScanOptions {
  std::string helper;  // empty: kProsimScanHelper beside the program's own file
  ProsimScanLimits limits;
};

// Scans `body` in a helper. The error is why the page was not scanned, in
// words a user can act on. A stop of `token` kills the helper; the result
// is then an error the caller drops. The helper is reaped in every case.
Task<Result<ProsimPageScan, std::string>> scan_page_in_helper(std::string body, std::string content_type,
                                                             ProsimScanOptions options, CancellationToken token);

// The longest head line the helper reads, its line feed included. The link
// cuts a longer content type: a charset it may lose changes none of the
// texts the scan looks for, which are ASCII.
inline constexpr std::size_t kMaxProsimScanHead = 4096;

// The helper's side. Its input: the body's size in bytes, a blank, the
// content type, a line feed, then the body. Its answer, one line:
// "none", "found " and a 0 or 1 for each row's sixth cell, or
// "not-scanned " and why.
std::string prosim_scan_answer(const Result<ProsimPageScan, std::string>& scan);
// The answer read back; nothing when it is not one.
std::optional<Result<ProsimPageScan, std::string>> read_prosim_scan_answer(std::string_view answer);

}  // namespace cirrolux::sim_connector
