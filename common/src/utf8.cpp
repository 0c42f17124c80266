#include "cirrolux/common/utf8.hpp"

#include <cstddef>

namespace cirrolux {

namespace {

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the broken part
  bool valid;
};

// The sequence that starts at `i`, a byte past ASCII. The lead byte fixes
// how many continuation bytes follow and, for the first of them, a narrower
// range that rules out overlong forms, surrogates and code points past
// U+10FFFF. A broken part ends before the first byte out of range, which
// starts what follows.
Sequence sequence_at(const unsigned char* p, std::size_t n, std::size_t i) {
  const unsigned char lead = p[i];
  std::size_t need = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
  }
  std::size_t length = 1;
  while (length <= need && i + length < n && p[i + length] >= lower && p[i + length] <= upper) {
    ++length;
    lower = 0x80;
    upper = 0xBF;
  }
  return Sequence{length, need > 0 && length == need + 1};
}

// Where the first broken part at or after `i` starts; `n` when none does.
std::size_t next_broken(const unsigned char* p, std::size_t n, std::size_t i) {
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const auto seq = sequence_at(p, n, i);
    if (!seq.valid) return i;
    i += seq.length;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return next_broken(reinterpret_cast<const unsigned char*>(s.data()), s.size(), 0) == s.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0;;) {
    const std::size_t broken = next_broken(p, n, i);
    out.append(bytes.data() + i, broken - i);
    if (broken == n) return out;
    out += "\xEF\xBF\xBD";
    i = broken + sequence_at(p, n, broken).length;
  }
}

}  // namespace cirrolux
