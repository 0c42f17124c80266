#pragma once
// The files compiled into the program: the logo card, the program icon in
// three formats and the two dashboard scripts, looked up by bare name; and
// the dashboard's generated stylesheet.
#include "cirrolux/common/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cirrolux::assets {

struct Asset {
  std::string_view name;
  // Borrowed from the table, which lives as long as the process.
  std::span<const std::byte> bytes;
  std::string_view text() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
};

class Assets {
 public:
  // Every entry, in name order.
  static std::span<const Asset> entries();
  // The entry whose name equals `path` exactly, backslashes read as slashes.
  // Names have no folder part, so a path with a slash (or "..") finds nothing.
  static std::optional<Asset> get(std::string_view path);
};

// The content type for a file name, by its extension; "application/octet-stream"
// when there is none or it is unknown.
std::string_view mime_type_for(std::string_view name);

// The HTTP answer to GET /assets/{file}.
struct AssetResponse {
  unsigned status;  // 200 or 404
  std::string_view content_type;
  std::string_view body;
};
AssetResponse asset_response(std::string_view path);

// The dashboard's stylesheet, generated at build time for the classes the
// pages use; inlined in every page.
std::string_view stylesheet();

// Answers for paths that start with "icons", which the window's component
// library serves from its own set.
class IconSource {
 public:
  virtual ~IconSource() = default;
  virtual Result<std::optional<std::span<const std::byte>>, std::string> load(std::string_view path) = 0;
  virtual Result<std::vector<std::string>, std::string> list(std::string_view path) = 0;
};

// The table as the window toolkit's asset source.
class AssetSource {
 public:
  explicit AssetSource(std::shared_ptr<IconSource> icons = nullptr) : icons_(std::move(icons)) {}

  // The bytes of a file ("assets/" prefixes removed), nothing for an empty
  // path, or the error "could not find asset at path '{}'".
  Result<std::optional<std::span<const std::byte>>, std::string> load(std::string_view path) const;
  // The names that start with `path`, then the icon set's list.
  Result<std::vector<std::string>, std::string> list(std::string_view path) const;

 private:
  std::shared_ptr<IconSource> icons_;
};

}  // namespace cirrolux::assets
