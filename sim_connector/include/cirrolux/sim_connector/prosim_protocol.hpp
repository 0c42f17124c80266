#pragma once
#include "cirrolux/common/utf8.hpp"
// The two ProSim formats: the web page row with the battery-bus power, and
// the item lines of port 8091.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/common/repeat_limiter.hpp"
#include "cirrolux/common/result.hpp"
#include "cirrolux/sim_data/sim_data.hpp"

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cirrolux::sim_connector {

inline constexpr std::string_view kProsimTarget = "vortan_sim_connector::prosim";

inline constexpr std::string_view kProsimSubscriptions[] = {
    "filter B_BATTERY_BUS\r\n",
    "filter B_IRS1_HEADING\r\n",
    "filter B_ELEC_BUS_POWER_DC_BAT\r\n",
};

struct ProsimLine {
  enum class Kind { Update, Status, Invalid };
  Kind kind;
  std::string_view name;  // Update: trimmed
  bool value = false;     // Update: the value is exactly "1"
};

// Classifies one received line (its line ending removed).
ProsimLine parse_prosim_line(std::string_view line);

// ProSim may repeat any line without a pause, and its page any row: each
// log line of the line reader, and the page's initial value, passes a
// limiter of its own (10, then one a second with the count of those left
// out). The link's task keeps one set for all its sessions, so that
// reconnecting does not start them afresh.
struct ProsimLogLimits {
  static constexpr std::size_t kFirst = 10;
  static constexpr std::chrono::seconds kInterval{1};
  log::RepeatLimiter invalid{kFirst, kInterval};
  log::RepeatLimiter status{kFirst, kInterval};
  log::RepeatLimiter unknown{kFirst, kInterval};
  log::RepeatLimiter bus_power{kFirst, kInterval};
  log::RepeatLimiter battery_bus{kFirst, kInterval};
  log::RepeatLimiter irs1_heading{kFirst, kInterval};
  log::RepeatLimiter initial_bus_power{kFirst, kInterval};
};

// Handles one received line: logs it, as far as `limits` let it, and makes
// its change to the simulator data, only while `guard` is not cancelled.
void handle_prosim_line(std::string_view line, sim_data::SimData& sim_data, const CancellationToken& guard,
                        const log::Logger& log, ProsimLogLimits& limits);

// Splits the bytes of the item port into lines: LF or CR LF ends a line;
// a line may hold at most `max_line` bytes and must be valid UTF-8.
class ProsimLineBuffer {
 public:
  enum class Next { Line, NeedMore, TooLong, NotUtf8 };

  explicit ProsimLineBuffer(std::size_t max_line) : max_line_(max_line) {}

  // Room for `n` more bytes; commit() what was read into it.
  std::span<char> prepare(std::size_t n);
  void commit(std::size_t n);

  // The next complete line, without its ending. The view stays valid until
  // the next call of prepare().
  Next next(std::string_view& line);
  // At the end of the stream: the last line, which has no ending.
  Next finish(std::string_view& line);

 private:
  Next check(std::string_view line) const;
  std::size_t max_line_;
  std::string buf_;        // its size is the room, not the data
  std::size_t end_ = 0;    // end of the data read
  std::size_t start_ = 0;  // first byte of the pending line
  std::size_t scan_ = 0;   // where the search for LF resumes
};

// The sixth cells (true or false) of every row whose first cell is the
// battery-bus power item, in document order; `found` also counts matching
// rows without a sixth cell.
struct ProsimPageScan {
  bool found = false;
  std::vector<bool> values;
  bool operator==(const ProsimPageScan&) const = default;
};

// Modest's table of tag names overruns its memory past 131,072 names of the
// page's own: a page that names more than this many is given up.
inline constexpr std::size_t kMaxPageTagNames = 4096;

// Parses `html_utf8` (HTML5 rules) and finds the rows. The error says why a
// page was given up. What the tree of a page may cost is bounded only by the
// process that runs this: the link runs it in the scan helper (prosim_scan.hpp),
// and only the helper, the tests and the fuzz target link it (prosim_page).
Result<ProsimPageScan, std::string> scan_prosim_page(std::string_view html_utf8,
                                                     std::size_t max_tag_names = kMaxPageTagNames);

// Decodes a response body to UTF-8 by the charset named in `content_type`
// (UTF-8 when none or unknown); malformed bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// Valid UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
using cirrolux::is_valid_utf8;

// Removes leading and trailing Unicode white space from valid UTF-8.
std::string_view trim_unicode(std::string_view s);

}  // namespace cirrolux::sim_connector
