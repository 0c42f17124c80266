// Fuzzes the strict readers of settings.json and last_sim.json: no input
// may crash them, and whatever settings they accept are written and read
// back unchanged.
#include "cirrolux/app/flight_sim.hpp"
#include "cirrolux/app/settings.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto s = cirrolux::app::parse_settings_json(text)) {
    auto again = cirrolux::app::parse_settings_json(cirrolux::app::serialize_settings(*s));
    if (!again.ok() || !(*again == *s)) std::abort();
  }
  if (auto sim = cirrolux::app::parse_optional_flight_sim_json(text); sim.ok() && *sim) {
    auto again = cirrolux::app::parse_optional_flight_sim_json(cirrolux::app::flight_sim_json(**sim));
    if (!again.ok() || *again != *sim) std::abort();
  }
  return 0;
}
