// The ProSim page scrape, on Modest's HTML parser.
#include "cirrolux/sim_connector/prosim_protocol.hpp"

#include <myhtml/myhtml.h>
#include <myhtml/tree.h>

#include <fmt/core.h>

#include <malloc.h>

#include <algorithm>
#include <functional>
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

  // The tree builder's work grows with the nesting (scope checks walk the
  // open elements, and formatting elements closed by other tags are
  // reopened whole at the next text), so a hostile page costs far more than
  // its size. Fed in small pieces, the page is given up as soon as its open
  // elements, or the formatting elements the builder would reopen, pass
  // `max_depth`, or when a piece builds more nodes than it has bytes (only
  // reopening does that; markup needs at least two bytes a node). `give_up`
  // is asked between pieces. Returns why it stopped, or nothing once the
  // whole page is parsed.
  std::optional<std::string> parse(std::string_view html, std::size_t max_depth, const std::function<bool()>& give_up) {
    constexpr std::size_t kPiece = 1024;
    constexpr std::size_t kImplied = 64;  // html, head, body, table parts
    myhtml_callback_tree_node_insert_set(
        tree_, [](myhtml_tree_t*, myhtml_tree_node_t*, void* n) { ++*static_cast<std::size_t*>(n); }, &nodes_);
    myhtml_encoding_set(tree_, MyENCODING_UTF_8);
    // The tokenizer is set up by the first piece; ending a parse that had
    // none dereferences its missing state, so an empty page is one empty piece.
    for (std::size_t at = 0; at == 0 || at < html.size(); at += kPiece) {
      std::size_t piece = std::min(kPiece, html.size() - at);
      nodes_ = 0;
      // Modest finds the text of each token by walking its list of input
      // pieces from the first one on, which makes a large page quadratic in
      // its pieces. The walk goes back as well as forward: starting it at
      // the latest piece finds the same text in a step or two.
      if (tree_->incoming_buf) tree_->incoming_buf_first = tree_->incoming_buf;
      myhtml_parse_chunk_single(tree_, html.data() + at, piece);
      if (tree_->open_elements->length > max_depth || tree_->active_formatting->length > max_depth)
        return fmt::format("page nested deeper than {} levels", max_depth);
      if (nodes_ > piece + kImplied) return std::string("page builds more nodes than it has bytes");
      if (give_up && give_up()) return std::string("page parse abandoned");
    }
    myhtml_parse_chunk_end(tree_);
    return std::nullopt;
  }
  myhtml_tree_node_t* document() const { return myhtml_tree_get_document(tree_); }

 private:
  myhtml_t* html_ = nullptr;
  myhtml_tree_t* tree_ = nullptr;
  std::size_t nodes_ = 0;  // built during the current piece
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

Result<ProsimPageScan, std::string> scan_prosim_page(std::string_view html, std::size_t max_depth,
                                                     const std::function<bool()>& give_up) {
  HtmlDocument doc;
  if (auto stopped = doc.parse(html, max_depth, give_up)) return Err{std::move(*stopped)};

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

Result<ProsimPageScan, std::string> scan_prosim_body(std::string body, std::string_view content_type,
                                                     std::size_t max_depth, const std::function<bool()>& give_up) {
  // The tree of a page of many MiB takes hundreds of MB, and glibc keeps
  // what is freed: malloc_trim below hands back its free lists, but not the
  // top of a thread's arena, which glibc keeps up to its trim threshold and
  // raises that threshold with every large block freed (to 32 MiB after a
  // page this size). Held at its default, for the whole process, the top
  // goes back as the tree is freed.
  static const bool threshold_held = mallopt(M_TRIM_THRESHOLD, 128 * 1024) == 1;
  (void)threshold_held;
  auto scan = [&] {
    std::string text = decode_body(body, content_type);
    std::string().swap(body);  // the parse needs only the decoded copy
    return scan_prosim_page(text, max_depth, give_up);
  }();
  malloc_trim(0);
  return scan;
}

}  // namespace cirrolux::sim_connector
