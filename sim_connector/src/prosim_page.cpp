// The ProSim page scrape, on Modest's HTML parser.
#include "cirrolux/sim_connector/prosim_protocol.hpp"

#include <mycore/utils/mchar_async.h>
#include <myhtml/myhtml.h>
#include <myhtml/tag.h>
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

// What Modest's tree holds for each node, token and attribute: the record
// and the index its allocator keeps beside it. Every token is kept, also
// one that makes no node (an end tag). Their text is counted apart.
constexpr std::size_t kNodeBytes = sizeof(myhtml_tree_node_t) + sizeof(std::size_t);
constexpr std::size_t kTokenBytes = sizeof(myhtml_token_node_t) + sizeof(std::size_t);
constexpr std::size_t kAttributeBytes = sizeof(myhtml_token_attr_t) + sizeof(std::size_t);

// The bytes of the chunks in which the tree keeps its text: names, values,
// and texts, whose merging copies them whole again each time (text after
// an ignored tag joins the text before it). While a page is parsed the
// chunks are only added to, in order, so each is counted once as it comes.
class TextBytes {
 public:
  std::size_t count(const mchar_async_t& m) {
    while (row_ + 1 < m.chunks_pos_length || (row_ + 1 == m.chunks_pos_length && at_ < m.chunks_length)) {
      bytes_ += m.chunks[row_][at_].size;
      if (++at_ == m.chunks_size) {
        ++row_;
        at_ = 0;
      }
    }
    return bytes_;
  }

 private:
  std::size_t row_ = 0, at_ = 0;
  std::size_t bytes_ = 0;
};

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

  // A page costs the tree builder far more than its size when it is built
  // to: the builder's work grows with the nesting (scope checks walk the
  // open elements, and formatting elements closed by other tags are
  // reopened whole at the next text), every token and attribute is kept,
  // and attributes merged into the html or body element are each checked
  // against all it holds. The page is fed in small pieces and given up
  // once it passes a bound of `bounds`, or when a piece builds more nodes
  // than it has bytes (only reopening does that; markup needs at least two
  // bytes a node). Tokens are checked before the builder takes them, so a
  // bound stops the building at once; a tag still being read is checked
  // between pieces, as is `give_up`. Returns why it stopped, or nothing
  // once the whole page is parsed.
  std::optional<std::string> parse(std::string_view html, const ProsimPageBounds& bounds,
                                   const std::function<bool()>& give_up) {
    constexpr std::size_t kPiece = 1024;
    constexpr std::size_t kImplied = 64;  // html, head, body, table parts
    bounds_ = bounds;
    myhtml_callback_before_token_done_set(tree_, &HtmlDocument::on_token, this);
    myhtml_callback_tree_node_insert_set(tree_, &HtmlDocument::on_node, this);
    myhtml_encoding_set(tree_, MyENCODING_UTF_8);
    // The tokenizer is set up by the first piece; ending a parse that had
    // none dereferences its missing state, so an empty page is one empty piece.
    for (std::size_t at = 0; at == 0 || at < html.size(); at += kPiece) {
      std::size_t piece = std::min(kPiece, html.size() - at);
      piece_nodes_ = 0;
      // Modest finds the text of each token by walking its list of input
      // pieces from the first one on, which makes a large page quadratic in
      // its pieces. The walk goes back as well as forward: starting it at
      // the latest piece finds the same text in a step or two.
      if (tree_->incoming_buf) tree_->incoming_buf_first = tree_->incoming_buf;
      myhtml_parse_chunk_single(tree_, html.data() + at, piece);
      check();
      if (tree_->current_token_node && attributes(tree_->current_token_node) > bounds_.max_attributes)
        stop_for_attributes();
      if (stopped_) return stopped_;
      if (piece_nodes_ > piece + kImplied) return std::string("page builds more nodes than it has bytes");
      if (give_up && give_up()) return std::string("page parse abandoned");
    }
    myhtml_parse_chunk_end(tree_);
    return stopped_;
  }
  myhtml_tree_node_t* document() const { return myhtml_tree_get_document(tree_); }

 private:
  // The attributes of a token, counted up to one past the bound: a tag
  // still being read may hold any number.
  std::size_t attributes(const myhtml_token_node_t* token) const {
    std::size_t n = 0;
    for (auto* a = token->attr_first; a && n <= bounds_.max_attributes; a = a->next) ++n;
    return n;
  }

  static void* on_token(myhtml_tree_t*, myhtml_token_node_t* token, void* self) {
    static_cast<HtmlDocument*>(self)->count_token(token);
    return self;
  }
  static void on_node(myhtml_tree_t*, myhtml_tree_node_t* node, void* self) {
    static_cast<HtmlDocument*>(self)->count_node(node);
  }

  void count_token(myhtml_token_node_t* token) {
    if (!stopped_) measure(token);
    // The builder marks each token it has taken; the tokenizer waits for
    // that mark before a CDATA section or a foreign element's text, and
    // with no builder it would wait on a thread that single mode lacks.
    if (stopped_) tree_->token_last_done = token;
  }

  void measure(const myhtml_token_node_t* token) {
    token_ = token;
    const std::size_t n = attributes(token);
    ++tokens_;
    attributes_ += n;
    if (n > bounds_.max_attributes) return stop_for_attributes();
    if ((token->tag_id == MyHTML_TAG_HTML || token->tag_id == MyHTML_TAG_BODY) &&
        !(token->type & MyHTML_TOKEN_TYPE_CLOSE)) {
      merged_ += n;
      if (merged_ > bounds_.max_merged_attributes)
        return stop(fmt::format("page gives the html and body elements more than {} attributes",
                                bounds_.max_merged_attributes));
    }
    check();
  }

  // A node made for another token than the one being built is a clone of
  // a formatting element, with a copy of its token and attributes.
  void count_node(const myhtml_tree_node_t* node) {
    ++piece_nodes_;
    ++nodes_;
    if (!node->token || node->token == token_) return;
    ++tokens_;
    for (auto* a = node->token->attr_first; a; a = a->next) ++attributes_;
  }

  void check() {
    if (tree_->open_elements->length > bounds_.max_depth || tree_->active_formatting->length > bounds_.max_depth)
      stop(fmt::format("page nested deeper than {} levels", bounds_.max_depth));
    // Modest's table of tag names overruns its memory past 131,072 names of
    // the page's own; each new name is added as the tokenizer reads it.
    else if (tree_->tags->tags_count - MyHTML_TAG_LAST_ENTRY > bounds_.max_tag_names)
      stop(fmt::format("page names more than {} tags of its own", bounds_.max_tag_names));
    else if (tree_bytes() > bounds_.max_tree_bytes)
      stop(fmt::format("page builds a tree larger than {} bytes", bounds_.max_tree_bytes));
  }

  std::size_t tree_bytes() {
    return nodes_ * kNodeBytes + tokens_ * kTokenBytes + attributes_ * kAttributeBytes + text_.count(*tree_->mchar);
  }

  void stop_for_attributes() {
    stop(fmt::format("page has a tag with more than {} attributes", bounds_.max_attributes));
  }

  // The first bound passed ends the building at once: the rest of the
  // piece is only split into tokens, which costs no more than its bytes.
  void stop(std::string why) {
    if (stopped_) return;
    stopped_ = std::move(why);
    myhtml_tree_parse_flags_set(tree_,
                                static_cast<myhtml_tree_parse_flags_t>(myhtml_tree_parse_flags(tree_) |
                                                                       MyHTML_TREE_PARSE_FLAGS_WITHOUT_PROCESS_TOKEN));
  }

  myhtml_t* html_ = nullptr;
  myhtml_tree_t* tree_ = nullptr;
  ProsimPageBounds bounds_;
  std::optional<std::string> stopped_;
  const myhtml_token_node_t* token_ = nullptr;  // the one being built
  std::size_t piece_nodes_ = 0;                 // built during the current piece
  std::size_t nodes_ = 0, tokens_ = 0, attributes_ = 0;
  std::size_t merged_ = 0;  // attributes given to html and body start tags
  TextBytes text_;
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

Result<ProsimPageScan, std::string> scan_prosim_page(std::string_view html, const ProsimPageBounds& bounds,
                                                     const std::function<bool()>& give_up) {
  HtmlDocument doc;
  if (auto stopped = doc.parse(html, bounds, give_up)) return Err{std::move(*stopped)};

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
                                                     const ProsimPageBounds& bounds,
                                                     const std::function<bool()>& give_up) {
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
    return scan_prosim_page(text, bounds, give_up);
  }();
  malloc_trim(0);
  return scan;
}

}  // namespace cirrolux::sim_connector
