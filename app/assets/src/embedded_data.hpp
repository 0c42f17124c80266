#pragma once
// The table that the build writes (see embed.cmake).
#include <cstddef>
#include <string_view>

namespace cirrolux::assets::detail {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile files[];
extern const std::size_t file_count;
extern const std::string_view stylesheet;

}  // namespace cirrolux::assets::detail
