// Fuzzes the dashboard's form decoder: every body decodes into names and
// values of valid UTF-8, which, escaped again, decode to the same pairs; the
// two form readers take any body without crashing.
#include "cirrolux/common/utf8.hpp"
#include "cirrolux/web_ui/form.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void escape(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cirrolux;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto pairs = web_ui::parse_form(body);
  std::string again;
  for (const auto& [name, value] : pairs) {
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) std::abort();
    if (!again.empty()) again += '&';
    escape(again, name);
    again += '=';
    escape(again, value);
  }
  if (web_ui::parse_form(again) != pairs) std::abort();
  (void)web_ui::decode_simulator_form(body);
  (void)web_ui::decode_settings_form(body);
  return 0;
}
