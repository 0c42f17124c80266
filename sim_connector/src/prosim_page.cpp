// The ProSim page scrape, on Modest's HTML parser and CSS selector finder.
#include "cirrolux/sim_connector/prosim_protocol.hpp"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>

#include <cstring>
#include <stdexcept>

namespace cirrolux::sim_connector {

namespace {

constexpr std::string_view kBusPowerItem = "system.gates.B_ELEC_BUS_POWER_DC_BAT";

// One parsed document, single-threaded parse mode.
class HtmlDocument {
 public:
  explicit HtmlDocument(std::string_view html) {
    html_ = myhtml_create();
    if (!html_ || myhtml_init(html_, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK)
      throw std::runtime_error("cannot set up the HTML parser");
    tree_ = myhtml_tree_create();
    if (!tree_ || myhtml_tree_init(tree_, html_) != MyHTML_STATUS_OK)
      throw std::runtime_error("cannot set up the HTML tree");
    myhtml_parse(tree_, MyENCODING_UTF_8, html.data(), html.size());
  }
  ~HtmlDocument() {
    if (tree_) myhtml_tree_destroy(tree_);
    if (html_) myhtml_destroy(html_);
  }
  HtmlDocument(const HtmlDocument&) = delete;
  HtmlDocument& operator=(const HtmlDocument&) = delete;
  myhtml_tree_node_t* document() const { return myhtml_tree_get_document(tree_); }

 private:
  myhtml_t* html_ = nullptr;
  myhtml_tree_t* tree_ = nullptr;
};

class CssParser {
 public:
  CssParser() {
    css_ = mycss_create();
    if (!css_ || mycss_init(css_) != MyCSS_STATUS_OK) throw std::runtime_error("cannot set up the CSS parser");
    entry_ = mycss_entry_create();
    if (!entry_ || mycss_entry_init(css_, entry_) != MyCSS_STATUS_OK)
      throw std::runtime_error("cannot set up the CSS parser entry");
  }
  ~CssParser() {
    if (entry_) mycss_entry_destroy(entry_, true);
    if (css_) mycss_destroy(css_, true);
  }
  CssParser(const CssParser&) = delete;
  CssParser& operator=(const CssParser&) = delete;
  mycss_selectors_t* selectors() const { return mycss_entry_selectors(entry_); }

 private:
  mycss_t* css_ = nullptr;
  mycss_entry_t* entry_ = nullptr;
};

// Only constant selectors of our own reach the parser.
class Selector {
 public:
  template <std::size_t N>
  Selector(const CssParser& p, const char (&text)[N]) : sel_(p.selectors()) {
    mystatus_t st = 0;
    list_ = mycss_selectors_parse(sel_, MyENCODING_UTF_8, text, N - 1, &st);
    if (!list_ || st != MyCSS_STATUS_OK || (list_->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD))
      throw std::logic_error(std::string("bad CSS selector ") + text);
  }
  ~Selector() {
    if (list_) mycss_selectors_list_destroy(sel_, list_, true);
  }
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;
  mycss_selectors_list_t* get() const { return list_; }

 private:
  mycss_selectors_t* sel_;
  mycss_selectors_list_t* list_ = nullptr;
};

class Finder {
 public:
  Finder() : f_(modest_finder_create_simple()) {
    if (!f_) throw std::runtime_error("cannot set up the CSS finder");
  }
  ~Finder() { modest_finder_destroy(f_, true); }
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  class Collection {
   public:
    explicit Collection(myhtml_collection_t* c) : c_(c) {}
    ~Collection() {
      if (c_) myhtml_collection_destroy(c_);
    }
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;
    std::size_t size() const { return c_ ? c_->length : 0; }
    myhtml_tree_node_t* operator[](std::size_t i) const { return c_->list[i]; }

   private:
    myhtml_collection_t* c_;
  };

  Collection find(myhtml_tree_node_t* scope, const Selector& s) const {
    myhtml_collection_t* c = nullptr;
    modest_finder_by_selectors_list(f_, scope, s.get(), &c);
    return Collection(c);
  }

 private:
  modest_finder_t* f_;
};

class RawString {
 public:
  RawString() { std::memset(&s_, 0, sizeof s_); }
  ~RawString() { mycore_string_raw_destroy(&s_, false); }
  RawString(const RawString&) = delete;
  RawString& operator=(const RawString&) = delete;
  mycore_string_raw_t* get() { return &s_; }
  std::string_view view() const { return s_.data ? std::string_view(s_.data, s_.length) : std::string_view(); }

 private:
  mycore_string_raw_t s_;
};

// The element's content serialised as HTML, without its own tags.
std::string inner_html(myhtml_tree_node_t* node) {
  std::string out;
  for (auto* c = myhtml_node_child(node); c; c = myhtml_node_next(c)) {
    RawString s;
    myhtml_serialization_tree_buffer(c, s.get());
    out.append(s.view());
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

ProsimPageScan scan_prosim_page(std::string_view html) {
  HtmlDocument doc(html);
  CssParser css;
  Selector rows(css, "tr");
  Selector first_cell(css, "td:nth-child(1)");
  Selector sixth_cell(css, "td:nth-child(6)");
  Finder finder;

  ProsimPageScan scan;
  auto trs = finder.find(doc.document(), rows);
  for (std::size_t i = 0; i < trs.size(); ++i) {
    auto firsts = finder.find(trs[i], first_cell);
    if (firsts.size() == 0 || inner_html(firsts[0]) != kBusPowerItem) continue;
    scan.found = true;
    auto sixths = finder.find(trs[i], sixth_cell);
    if (sixths.size() == 0) continue;
    scan.values.push_back(lower(inner_html(sixths[0])) == "true");
  }
  return scan;
}

}  // namespace cirrolux::sim_connector
