#include "cirrolux/common/log_text.hpp"

namespace cirrolux::log {

std::string peer_text(std::string_view text) {
  if (text.size() <= kPeerTextLimit) return std::string(text);
  std::size_t n = kPeerTextLimit;
  // Back over the continuation bytes of the character that crosses the
  // limit; text that is not UTF-8 is cut after at most three steps.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80; ++k) --n;
  std::string out(text.substr(0, n));
  out += "…";
  return out;
}

}  // namespace cirrolux::log
