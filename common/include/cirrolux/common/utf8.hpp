#pragma once
#include <string_view>

namespace cirrolux {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace cirrolux
