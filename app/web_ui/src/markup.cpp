/*
 * Escapes &, <, > and " so that text can sit in HTML content or in a quoted attribute.
 */
#include "cirrolux/web_ui/markup.hpp"

namespace cirrolux::web_ui {

// Each run of plain characters is copied in one append before its replacement: "a<b" appends "a",
// then "&lt;", then "b" after the loop.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rep;
    switch (text[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        rep = "&lt;";
        break;
      case '>':
        rep = "&gt;";
        break;
      case '"':
        rep = "&quot;";
        break;
      default:
        continue;
    }
    out.append(text.substr(start, i - start));
    out.append(rep);
    start = i + 1;
  }
  out.append(text.substr(start));
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace cirrolux::web_ui
