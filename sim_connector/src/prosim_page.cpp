// The ProSim page scrape, on Modest's HTML parser.
#include "cirrolux/sim_connector/prosim_protocol.hpp"

#include <myhtml/myhtml.h>
#include <myhtml/tag.h>
#include <myhtml/tree.h>

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace cirrolux::sim_connector {

namespace {

constexpr std::string_view kBusPowerItem = "system.gates.B_ELEC_BUS_POWER_DC_BAT";

// One parsed document, single-threaded parse mode.
class HtmlDocument {
 public:
  HtmlDocument() {
    html_ = myhtml_create();
    if (!html_ || myhtml_init(html_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK)
      throw std::runtime_error("cannot set up the HTML parser");
    tree_ = myhtml_tree_create();
    if (!tree_ || myhtml_tree_init(tree_, html_) != MyHTML_STATUS_OK)
      throw std::runtime_error("cannot set up the HTML tree");
  }
  ~HtmlDocument() {
    if (tree_) myhtml_tree_destroy(tree_);
    if (html_) myhtml_destroy(html_);
  }
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;

  // What the page costs is bounded by the process that scans it. The one
  // bound here guards Modest's table of tag names, which overruns its
  // memory past 131,072 names of the page's own: the page is fed in small
  // pieces, so that one piece adds a few hundred names at most, and given
  // up after the piece that passes `max_tag_names`. Returns why it stopped,
  // or nothing once the whole page is parsed.
  std::optional<std::string> parse(std::string_view html, std::size_t max_tag_names) {
    constexpr std::size_t kPiece = 1024;
    myhtml_encoding_set(tree_, MyENCODING_UTF_8);
    // The tokenizer is set up by the first piece; ending a parse that had
    // none dereferences its missing state, so an empty page is one empty piece.
    for (std::size_t at = 0; at == 0 || at < html.size(); at += kPiece) {
      // Modest finds the text of each token by walking its list of input
      // pieces from the first one on, which makes a large page quadratic in
      // its pieces. The walk goes back as well as forward: starting it at
      // the latest piece finds the same text in a step or two.
      if (tree_->incoming_buf) tree_->incoming_buf_first = tree_->incoming_buf;
      myhtml_parse_chunk_single(tree_, html.data() + at, std::min(kPiece, html.size() - at));
      if (tree_->tags->tags_count - MyHTML_TAG_LAST_ENTRY > max_tag_names)
        return fmt::format("page names more than {} tags of its own", max_tag_names);
    }
    myhtml_parse_chunk_end(tree_);
    return std::nullopt;
  }
  myhtml_tree_node_t* document() const { return myhtml_tree_get_document(tree_); }

 private:
  myhtml_t* html_ = nullptr;
  myhtml_tree_t* tree_ = nullptr;
};

bool is_element(myhtml_tree_node_t* node) {
  auto tag = myhtml_node_tag_id(node);
  return tag != MyHTML_TAG__TEXT && tag != MyHTML_TAG__COMMENT && tag != MyHTML_TAG__DOCTYPE;
}

// Preorder successor of `node` within the subtree of `root`.
myhtml_tree_node_t* next_in(myhtml_tree_node_t* node, myhtml_tree_node_t* root) {
  if (auto* c = myhtml_node_child(node)) return c;
  for (; node != root; node = myhtml_node_parent(node))
    if (auto* n = myhtml_node_next(node)) return n;
  return nullptr;
}

// Whether `node` is the n-th element child of its parent (CSS nth-child).
// Counts back only as far as needed: a row of many cells stays linear.
bool is_nth_child(myhtml_tree_node_t* node, std::size_t n) {
  std::size_t before = 0;
  for (auto* p = myhtml_node_prev(node); p; p = myhtml_node_prev(p))
    if (is_element(p) && ++before == n) return false;
  return before + 1 == n;
}

// The first element under `row`, in document order, that matches
// td:nth-child(n).
myhtml_tree_node_t* find_cell(myhtml_tree_node_t* row, std::size_t n) {
  for (auto* node = myhtml_node_child(row); node; node = next_in(node, row))
    if (myhtml_node_tag_id(node) == MyHTML_TAG_TD && is_nth_child(node, n)) return node;
  return nullptr;
}

// The cell's inner HTML when it holds text alone. Any other child would
// serialise with a '<', which neither text looked for contains; the text
// looked for has nothing that serialising would escape either.
std::optional<std::string> cell_text(myhtml_tree_node_t* cell) {
  std::string out;
  for (auto* c = myhtml_node_child(cell); c; c = myhtml_node_next(c)) {
    if (myhtml_node_tag_id(c) != MyHTML_TAG__TEXT) return std::nullopt;
    std::size_t n = 0;
    const char* text = myhtml_node_text(c, &n);
    out.append(text ? text : "", text ? n : 0);
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Result<ProsimPageScan, std::string> scan_prosim_page(std::string_view html, std::size_t max_tag_names) {
  HtmlDocument doc;
  if (auto stopped = doc.parse(html, max_tag_names)) return Err{std::move(*stopped)};

  ProsimPageScan scan;
  auto* root = doc.document();
  for (auto* row = root; row; row = next_in(row, root)) {
    if (myhtml_node_tag_id(row) != MyHTML_TAG_TR) continue;
    auto* first = find_cell(row, 1);
    if (!first || cell_text(first) != kBusPowerItem) continue;
    scan.found = true;
    auto* sixth = find_cell(row, 6);
    if (!sixth) continue;
    auto text = cell_text(sixth);
    scan.values.push_back(text && lower(std::move(*text)) == "true");
  }
  return scan;
}

}  // namespace cirrolux::sim_connector
