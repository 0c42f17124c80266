#pragma once
// The dashboard's three pages, each one complete document built on every
// request, and the page shell they share.
#include "cirrolux/app/settings.hpp"

#include <string>
#include <string_view>

namespace cirrolux::web_ui {

inline constexpr std::string_view kVersion = "2.0.5";
inline constexpr std::string_view kBarcodeText = "03-001205";

// The whole document: head with the inlined stylesheet and the htmx scripts,
// header, `body` (markup, inserted unchanged) and the footer with version and
// barcode. `title` and `subtitle` are escaped.
std::string render_layout(std::string_view title, std::string_view subtitle, std::string_view body);
// Appends the head's style part: a line feed, then the style element.
void render_stylesheet(std::string_view stylesheet, std::string& page);

// The footer's Code 128 drawing of `text` (code set B), white bars on a
// transparent background, one rect per dark module. Empty if the text
// cannot be encoded.
std::string barcode_svg(std::string_view text);

std::string index_page();
std::string log_page();
std::string settings_page(const app::Settings& settings);

}  // namespace cirrolux::web_ui
