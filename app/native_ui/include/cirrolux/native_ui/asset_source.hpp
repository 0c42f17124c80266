#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace cirrolux::native_ui {

// Where the window finds its images: the bytes of a named embedded file
// ("assets/card.png"), borrowed for the life of the program, or nothing.
using AssetSource = std::function<std::optional<std::span<const std::byte>>(std::string_view path)>;

}  // namespace cirrolux::native_ui
