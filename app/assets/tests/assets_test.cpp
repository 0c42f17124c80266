/*
 * Checks the embedded table against the files on disk under CIRROLUX_SOURCE_DIR, the lookup and
 * content-type rules, and AssetSource's prefix stripping, icon routing and listing. FakeIcons
 * plays the icon set and can be made to fail. The last test reads web/classes.txt and looks for
 * each class's escaped selector in the generated stylesheet.
 */
#include "cirrolux/assets/assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

using namespace cirrolux::assets;

namespace {

// Reads raw bytes. A missing file is flagged by the expectation but still returns an empty string,
// so the caller's comparison fails as well.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string as_string(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

TEST(Assets, TableHoldsTheShippedFilesInNameOrder) {
  const std::string root = CIRROLUX_SOURCE_DIR;
  // Listed in the table's sort order, which the index-by-index comparison below relies on.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"card.png", root + "/assets/card.png"},
      {"htmx-ext-sse.js", root + "/web/node_modules/htmx-ext-sse/dist/sse.min.js"},
      {"htmx.min.js", root + "/web/node_modules/htmx.org/dist/htmx.min.js"},
      {"icon.ico", root + "/assets/icon.ico"},
      {"icon.png", root + "/assets/icon.png"},
      {"icon.svg", root + "/assets/icon.svg"},
  };
  auto entries = Assets::entries();
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].first);
    EXPECT_EQ(as_string(entries[i].bytes), read_file(expected[i].second)) << expected[i].first;
  }
}

TEST(Assets, LookupIsExactAndRefusesFolders) {
  EXPECT_TRUE(Assets::get("card.png"));
  EXPECT_TRUE(Assets::get("htmx.min.js"));
  // Each misses for its own reason: wrong case, a folder part with either separator, a leading or
  // trailing separator, "..", empty, no extension, or a trailing blank.
  for (const char* p : {"CARD.PNG", "assets/card.png", "sub/icon.png", "/card.png", "card.png/", "..", "../card.png",
                        "..\\card.png", "assets\\card.png", "card.png\\", "", "card", "card.png "}) {
    EXPECT_FALSE(Assets::get(p)) << p;
  }
}

TEST(Assets, ResponseCarriesTheContentTypeByExtension) {
  struct Case {
    const char* path;
    unsigned status;
    const char* type;
  };
  // The last case shows that the HTTP path gets no prefix stripping, unlike AssetSource::load; its
  // slash alone makes it a 404.
  for (const auto& c : {Case{"icon.svg", 200, "image/svg+xml"}, Case{"htmx.min.js", 200, "text/javascript"},
                        Case{"htmx-ext-sse.js", 200, "text/javascript"}, Case{"icon.ico", 200, "image/x-icon"},
                        Case{"icon.png", 200, "image/png"}, Case{"card.png", 200, "image/png"},
                        Case{"missing.js", 404, "text/plain; charset=utf-8"},
                        Case{"assets/card.png", 404, "text/plain; charset=utf-8"}}) {
    auto r = asset_response(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    if (c.status == 404)
      EXPECT_EQ(r.body, "404 Not Found");
    else
      EXPECT_EQ(r.body, Assets::get(c.path)->text());
  }
}

TEST(Assets, MimeTypesByExtension) {
  EXPECT_EQ(mime_type_for("a.CSS"), "text/css");
  // Only the text after the last dot counts, so this gives gzip rather than a tar type.
  EXPECT_EQ(mime_type_for("a.tar.gz"), "application/gzip");
  EXPECT_EQ(mime_type_for("README"), "application/octet-stream");
  EXPECT_EQ(mime_type_for("x.unknown"), "application/octet-stream");
  // The dot is in the folder name, and the final segment has none.
  EXPECT_EQ(mime_type_for("dir.d/file"), "application/octet-stream");
}

// Records the last path it was asked to load and returns the bytes "ICON", or fails both calls
// while fail is set; list answers with the path prefixed by "icons/".
class FakeIcons : public IconSource {
 public:
  cirrolux::Result<std::optional<std::span<const std::byte>>, std::string> load(std::string_view path) override {
    last_load = std::string(path);
    if (fail) return cirrolux::Err(std::string("icons broken"));
    return std::optional(std::as_bytes(std::span(bytes)));
  }
  cirrolux::Result<std::vector<std::string>, std::string> list(std::string_view path) override {
    if (fail) return cirrolux::Err(std::string("icons broken"));
    return std::vector<std::string>{"icons/" + std::string(path)};
  }
  std::string last_load;
  bool fail = false;
  std::string bytes = "ICON";
};

TEST(AssetSource, LoadRemovesAssetsPrefixesBeforeLookingUp) {
  AssetSource src;
  auto logo = as_string(Assets::get("card.png")->bytes);
  for (const char* p : {"assets/card.png", "card.png", "assets/assets/card.png"}) {
    auto r = src.load(p);
    ASSERT_TRUE(r) << p;
    ASSERT_TRUE(r.value()) << p;
    EXPECT_EQ(as_string(*r.value()), logo);
  }
  // An empty path is a success carrying no bytes, not an error.
  auto empty = src.load("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty.value());

  // Each of a backslash, wrong case and ".." defeats the lookup after "assets/" is stripped, and
  // the message quotes the unstripped path.
  for (const char* p : {"assets\\card.png", "assets/CARD.png", "assets/../card.png"}) {
    auto r = src.load(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), std::string("could not find asset at path '") + p + "'");
  }
}

TEST(AssetSource, IconPathsGoToTheIconSetAlone) {
  auto icons = std::make_shared<FakeIcons>();
  AssetSource src(icons);
  auto r = src.load("icons/close.svg");
  ASSERT_TRUE(r);
  EXPECT_EQ(as_string(*r.value()), "ICON");
  EXPECT_EQ(icons->last_load, "icons/close.svg");
  // Even a name the table has is not looked up there.
  auto r2 = src.load("icon.svg");
  // "icon.svg" starts with "icon." and not "icons", so it is served from the table.
  ASSERT_TRUE(r2);
  EXPECT_EQ(as_string(*r2.value()), as_string(Assets::get("icon.svg")->bytes));

  icons->fail = true;
  // While the icon set fails, its error text is passed through unchanged.
  auto r3 = src.load("icons/x");
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), "icons broken");
}

TEST(AssetSource, ListGivesMatchingNamesThenTheIconSet) {
  auto icons = std::make_shared<FakeIcons>();
  AssetSource src(icons);
  auto r = src.list("icon");
  ASSERT_TRUE(r);
  // "icon" matches the three icon files in name order, and the fake's "icons/icon" follows them.
  EXPECT_EQ(r.value(), (std::vector<std::string>{"icon.ico", "icon.png", "icon.svg", "icons/icon"}));
  auto r2 = src.list("assets/");
  ASSERT_TRUE(r2);
  // No table name starts with "assets/", so only the fake's answer remains.
  EXPECT_EQ(r2.value(), (std::vector<std::string>{"icons/assets/"}));
  icons->fail = true;
  EXPECT_FALSE(src.list("icon"));
}

// The selector form of a class name: every character outside [A-Za-z0-9_-]
// escaped with a backslash, as the generator writes it.
std::string selector(const std::string& cls) {
  std::string out = ".";
  for (char c : cls) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) out += '\\';
    out += c;
  }
  return out;
}

TEST(Stylesheet, HasARuleForEveryListedClassAndTheThemeColour) {
  auto css = std::string(stylesheet());
  ASSERT_FALSE(css.empty());
  EXPECT_NE(css.back(), '\n');
  EXPECT_NE(css.find("--color-vortan-blue:#293eaf"), std::string::npos);
  std::istringstream classes(read_file(std::string(CIRROLUX_SOURCE_DIR) + "/web/classes.txt"));
  std::string cls;
  int n = 0;
  while (std::getline(classes, cls)) {
    // Blank lines, including a final one, are neither counted nor checked.
    if (cls.empty()) continue;
    ++n;
    // The select's class list names it, but the framework has no such utility.
    if (cls == "rounded-0") continue;
    EXPECT_NE(css.find(selector(cls)), std::string::npos) << cls;
  }
  // Counts every non-empty line, the skipped class too, so an empty or truncated class list cannot
  // pass.
  EXPECT_GT(n, 50);
}

}  // namespace
