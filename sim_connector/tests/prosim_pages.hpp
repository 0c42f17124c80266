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

// "<html a0><html a1>...", `bytes` long at most: each attribute is merged
// into the one html element, and looked for among all it holds first.
inline std::string merged_attributes_page(std::size_t bytes) {
  return numbered([](const std::string& i) { return "<html a" + i + ">"; }, bytes);
}

// "</t0></t1>...", `bytes` long at most: a tag name of the page's own in
// each end tag.
inline std::string own_tag_names_page(std::size_t bytes) {
  return numbered([](const std::string& i) { return "</t" + i + ">"; }, bytes);
}

// A page like ProSim's SDK page, which lists every data reference of the
// aircraft: rows of six cells, `bytes` long at most, with the battery-bus
// power row last and `sixth` in its sixth cell. Indented, as a server may
// write it, a line end and blanks stand before every row and cell: text
// that the table moves out in front of it, node by node.
enum class Layout { Compact, Indented };
inline std::string sdk_page(std::size_t bytes, std::string_view sixth = "True", Layout layout = Layout::Compact) {
  const bool indented = layout == Layout::Indented;
  const std::string tr = indented ? "\n  <tr>" : "<tr>", td = indented ? "\n    <td>" : "<td>";
  auto row = [&](std::string_view first, std::string_view last) {
    std::string r = tr + td + std::string(first) + "</td>";
    for (std::string_view cell : {"gate", "bool", "0", ""}) r += td + std::string(cell) + "</td>";
    return r + td + std::string(last) + "</td></tr>";
  };
  const std::string end = row("system.gates.B_ELEC_BUS_POWER_DC_BAT", sixth) + "</table></body></html>";
  std::string page =
      "<html><body><table>" + tr + "<th>name</th><th>kind</th><th>type</th><th>value</th><th>unit</th>"
      "<th>state</th></tr>";
  page.reserve(bytes);
  for (std::size_t i = 0;; ++i) {
    std::string r = row("system.gates.B_GATE_" + std::to_string(i), "False");
    if (page.size() + r.size() + end.size() > bytes) break;
    page += r;
  }
  return page + end;
}

}  // namespace cirrolux::sim_connector::test
