/*
 * Serves the files embedded at build time: a name-sorted table of views on the generated bytes,
 * built once, an exact-name lookup that refuses any path holding a slash or backslash, and a
 * content type picked by extension. AssetSource puts the table behind the window toolkit's
 * interface. It strips leading "assets/" prefixes and sends paths that start with "icons" to the
 * optional icon set.
 */
#include "cirrolux/assets/assets.hpp"

#include "embedded_data.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace cirrolux::assets {

namespace {

// Wraps each generated record without copying its bytes, then sorts by name, so "htmx-ext-sse.js"
// comes before "htmx.min.js" because '-' is below '.'.
std::vector<Asset> build_table() {
  std::vector<Asset> out;
  out.reserve(detail::file_count);
  for (std::size_t i = 0; i < detail::file_count; ++i) {
    const auto& f = detail::files[i];
    out.push_back(Asset{f.name, std::as_bytes(std::span(f.data, f.size))});
  }
  std::sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) { return a.name < b.name; });
  return out;
}

const std::vector<Asset>& table() {
  // Initialised once, on first use, even when several threads call it first at the same time.
  static const std::vector<Asset> t = build_table();
  return t;
}

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

// The types of the usual web files; the first type where a format has several.
constexpr std::array<MimeEntry, 24> kMime{{
    {"css", "text/css"},          {"gif", "image/gif"},         {"htm", "text/html"},       {"html", "text/html"},
    {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},       {"jpg", "image/jpeg"},      {"js", "text/javascript"},
    {"json", "application/json"}, {"map", "application/json"},  {"mjs", "text/javascript"}, {"otf", "font/otf"},
    {"pdf", "application/pdf"},   {"png", "image/png"},         {"svg", "image/svg+xml"},   {"ttf", "font/ttf"},
    {"txt", "text/plain"},        {"wasm", "application/wasm"}, {"webp", "image/webp"},     {"woff", "font/woff"},
    {"woff2", "font/woff2"},      {"xml", "text/xml"},          {"zip", "application/zip"}, {"gz", "application/gzip"},
}};

}  // namespace

std::span<const Asset> Assets::entries() { return table(); }

std::optional<Asset> Assets::get(std::string_view path) {
  // A backslash is a folder separator to some callers: as a slash it can only
  // miss, since no name has a folder.
  if (path.find('\\') != std::string_view::npos || path.find('/') != std::string_view::npos) return std::nullopt;
  // A linear, case-sensitive exact match, so "CARD.PNG" misses.
  for (const auto& a : table())
    if (a.name == path) return a;
  return std::nullopt;
}

std::string_view mime_type_for(std::string_view name) {
  // Only the last path segment counts, so "dir.d/file" has no extension; the last dot wins, so
  // "a.tar.gz" gives "gz".
  auto slash = name.find_last_of("/\\");
  auto last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(last.substr(dot + 1));
  // Lowercased so that "a.CSS" finds "css".
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : kMime)
    if (e.ext == ext) return e.type;
  return "application/octet-stream";
}

AssetResponse asset_response(std::string_view path) {
  auto a = Assets::get(path);
  if (!a) return {404, "text/plain; charset=utf-8", "404 Not Found"};
  return {200, mime_type_for(a->name), a->text()};
}

std::string_view stylesheet() { return detail::stylesheet; }

Result<std::optional<std::span<const std::byte>>, std::string> AssetSource::load(std::string_view path) const {
  using R = Result<std::optional<std::span<const std::byte>>, std::string>;
  if (path.empty()) return R(std::nullopt);
  // Any path whose first five characters are "icons" goes to the icon set alone; without an icon
  // set it yields no bytes rather than an error.
  if (path.substr(0, 5) == "icons") {
    if (!icons_) return R(std::nullopt);
    return icons_->load(path);
  }
  // Every leading "assets/" is removed, so "assets/assets/card.png" finds "card.png"; the error
  // still quotes the path as it was given.
  auto rest = path;
  constexpr std::string_view prefix = "assets/";
  while (rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
  if (auto a = Assets::get(rest)) return R(std::optional(a->bytes));
  return Err(fmt::format("could not find asset at path '{}'", path));
}

Result<std::vector<std::string>, std::string> AssetSource::list(std::string_view path) const {
  std::vector<std::string> theirs;
  if (icons_) {
    auto r = icons_->list(path);
    // The icon set is asked first, and its failure fails the whole list before the table is
    // scanned.
    if (!r) return Err(std::move(r).error());
    theirs = std::move(r).value();
  }
  std::vector<std::string> out;
  for (const auto& a : table())
    if (a.name.substr(0, path.size()) == path) out.emplace_back(a.name);
  out.insert(out.end(), std::make_move_iterator(theirs.begin()), std::make_move_iterator(theirs.end()));
  return out;
}

}  // namespace cirrolux::assets
