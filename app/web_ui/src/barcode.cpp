/*
 * Draws the footer barcode as SVG: zint encodes the text in Code 128 code set B, then the first
 * row of the symbol's bit matrix becomes one white one-unit rect per dark module over a
 * transparent rect that covers the whole drawing.
 */
#include "cirrolux/web_ui/pages.hpp"

#include <fmt/core.h>
#include <zint.h>

#include <memory>

namespace cirrolux::web_ui {

std::string barcode_svg(std::string_view text) {
  // The deleter frees the symbol on every return path, the early empty ones included.
  std::unique_ptr<zint_symbol, decltype(&ZBarcode_Delete)> sym(ZBarcode_Create(), &ZBarcode_Delete);
  if (!sym) return {};
  sym->symbology = BARCODE_CODE128B;
  int rc =
      ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Return codes below ZINT_ERROR are warnings and still draw.
  if (rc >= ZINT_ERROR || sym->rows < 1) return {};

  // The drawing is ours (its bytes reach the browser): the symbol's one row,
  // module width 1, bar height 10, no quiet zone.
  const int width = sym->width;
  constexpr int height = 10;
  std::string out;
  out.reserve(64 + static_cast<std::size_t>(width) * 48);
  fmt::format_to(std::back_inserter(out),
                 "<svg version=\"1.1\" viewBox=\"0 0 {0} {1}\"><rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{1}\" "
                 "fill=\"#000000\" fill-opacity=\"0.00\" />",
                 width, height);
  for (int x = 0; x < width; ++x) {
    // Module x is read as bit x & 7 of byte x >> 3 in row 0; for example, x = 10 reads bit 2 of
    // byte 1.
    bool dark = (sym->encoded_data[0][x >> 3] >> (x & 7)) & 1;
    if (dark)
      fmt::format_to(std::back_inserter(out), "<rect x=\"{}\" y=\"0\" width=\"1\" height=\"{}\" fill=\"#ffffff\"/>", x,
                     height);
  }
  out += "</svg>";
  return out;
}

}  // namespace cirrolux::web_ui
