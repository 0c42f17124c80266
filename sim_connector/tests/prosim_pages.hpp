#pragma once
// Pages for the ProSim tests and benchmarks.
#include <cstddef>
#include <string>
#include <string_view>

namespace cirrolux::sim_connector::test {

// `s`, `n` times over.
inline std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// `make(i)` for i from 0 on ("0", "1", ...), joined while they fit in `bytes`.
template <class F>
std::string numbered(F make, std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0;; ++i) {
    std::string part = make(std::to_string(i));
    if (out.size() + part.size() > bytes) return out;
    out += part;
  }
}

// A page like ProSim's SDK page, which lists every data reference of the
// aircraft: rows of six cells, `bytes` long at most, with the battery-bus
// power row last and `sixth` in its sixth cell.
inline std::string sdk_page(std::size_t bytes, std::string_view sixth = "True") {
  std::string last =
      "<tr><td>system.gates.B_ELEC_BUS_POWER_DC_BAT</td><td>gate</td><td>bool</td><td>0</td><td></td><td>";
  last += sixth;
  last += "</td></tr></table></body></html>";
  std::string page =
      "<html><body><table><tr><th>name</th><th>kind</th><th>type</th><th>value</th><th>unit</th>"
      "<th>state</th></tr>";
  page.reserve(bytes);
  for (std::size_t i = 0;; ++i) {
    std::string row = "<tr><td>system.gates.B_GATE_" + std::to_string(i) +
                      "</td><td>gate</td><td>bool</td><td>0</td><td></td><td>False</td></tr>";
    if (page.size() + row.size() + last.size() > bytes) break;
    page += row;
  }
  return page + last;
}

}  // namespace cirrolux::sim_connector::test
