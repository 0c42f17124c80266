#pragma once
#include <string>
#include <string_view>

namespace cirrolux {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// `bytes` as UTF-8 with each maximal subpart of an ill-formed sequence
// replaced by one U+FFFD, as browsers decode forms and pages. A leading
// byte-order mark is kept.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace cirrolux
