#pragma once
// The two ProSim formats: the web page row with the battery-bus power, and
// the item lines of port 8091.
#include "cirrolux/common/cancellation.hpp"
#include "cirrolux/common/log.hpp"
#include "cirrolux/device/sim_data.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace cirrolux::sim_connector {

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

// Handles one received line: logs it and makes its change to the simulator
// data, only while `guard` is not cancelled.
void handle_prosim_line(std::string_view line, device::SimData& sim_data, const CancellationToken& guard,
                        const log::Logger& log);

// The sixth cells (true or false) of every row whose first cell is the
// battery-bus power item, in document order; `found` also counts matching
// rows without a sixth cell.
struct ProsimPageScan {
  bool found = false;
  std::vector<bool> values;
};
ProsimPageScan scan_prosim_page(std::string_view html_utf8);

// Decodes a response body to UTF-8 by the charset named in `content_type`
// (UTF-8 when none or unknown); malformed bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// Valid UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Removes leading and trailing Unicode white space from valid UTF-8.
std::string_view trim_unicode(std::string_view s);

}  // namespace cirrolux::sim_connector
