#include "html_clean.hpp"

#include <gumbo.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>

#include "morvane/sanitize/url.hpp"
#include "style_pass.hpp"
#include "text_util.hpp"

namespace morvane::sanitize::detail {
namespace {

const NameSet kVoid = {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                       "input", "keygen", "link", "meta", "param", "source", "track", "wbr"};
const NameSet kRawText = {"style", "script", "xmp", "iframe", "noembed", "noframes", "plaintext", "noscript"};
const NameSet kUrlAttributes = {"href", "src", "background", "cite", "action", "longdesc", "poster",
                                "formaction", "data", "icon", "manifest", "profile", "codebase", "classid"};

// Attributes that make an element load what they name (href: on elements other than links).
const NameSet kLoadingAttributes = {"src", "srcset", "poster", "background", "href", "data", "xlink:href",
                                    "lowsrc", "dynsrc", "codebase", "manifest", "icon"};

bool loads_resource(std::string_view element, std::string_view attribute) {
  if (attribute == "href" && (element == "a" || element == "area")) return false;
  return kLoadingAttributes.contains(attribute);
}

// Browsers nest elements no deeper than this either.
constexpr std::size_t kMaxNesting = 512;

// The parser's memory for one parse. Small blocks are cut from large chunks and kept on a free
// list of their size when the parser lets go of them; the tree goes all at once with the arena,
// without a walk over its nodes.
class ParseArena {
 public:
  ParseArena() = default;
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;
  ~ParseArena() {
    for (void* c : chunks_) std::free(c);
    for (void* b : large_) std::free(b);
  }

  void use_in(GumboOptions& options) {
    options.allocator = [](void* self, std::size_t n) { return static_cast<ParseArena*>(self)->get(n); };
    options.deallocator = [](void* self, void* p) {
      if (p) static_cast<ParseArena*>(self)->put(p);
    };
    options.userdata = this;
  }

 private:
  static constexpr std::size_t kGrain = 16, kClasses = 64, kChunk = 256 * 1024;
  struct alignas(16) Header {
    std::size_t size_class;  // 0: a large block, from malloc
    std::size_t index;       // of a large block in large_
  };

  void* get(std::size_t n) {
    std::size_t c = n == 0 ? 1 : (n + kGrain - 1) / kGrain;
    if (c > kClasses) {
      auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + n));
      if (!h) std::abort();
      *h = {0, large_.size()};
      large_.push_back(h);
      return h + 1;
    }
    if (void* f = free_[c - 1]) {
      free_[c - 1] = *static_cast<void**>(f);
      return f;
    }
    std::size_t need = sizeof(Header) + c * kGrain;
    if (left_ < need) {
      next_ = static_cast<char*>(std::malloc(kChunk));
      if (!next_) std::abort();
      chunks_.push_back(next_);
      left_ = kChunk;
    }
    auto* h = reinterpret_cast<Header*>(next_);
    next_ += need;
    left_ -= need;
    *h = {c, 0};
    return h + 1;
  }

  void put(void* p) {
    Header* h = static_cast<Header*>(p) - 1;
    if (h->size_class == 0) {
      large_[h->index] = nullptr;
      std::free(h);
      return;
    }
    *static_cast<void**>(p) = free_[h->size_class - 1];
    free_[h->size_class - 1] = p;
  }

  std::array<void*, kClasses> free_{};
  std::vector<void*> chunks_, large_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

std::string element_name(const GumboElement& e) {
  if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
  GumboStringPiece piece = e.original_tag;
  gumbo_tag_from_original_text(&piece);
  return ascii_lower(std::string_view(piece.data ? piece.data : "", piece.data ? piece.length : 0));
}

std::string_view node_text(const GumboNode* n) { return n->v.text.text ? n->v.text.text : ""; }

bool is_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

bool url_allowed(std::string_view value, const CleanerConfig& cfg) {
  std::size_t b = 0, e = value.size();
  while (b < e && static_cast<unsigned char>(value[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(value[e - 1]) <= 32) --e;
  auto scheme = split_scheme(strip_tab_newline(value.substr(b, e - b)));
  return scheme && cfg.url_schemes.contains(*scheme);  // no scheme: a relative URL, removed
}


// Follows the markup the cleaner writes and tells whether the HTML5 parser, reading it back,
// builds the same tree: every element where it was written, no element moved, closed early,
// left out or added, and no text changed. It knows the parser's rules only as far as cleaned
// markup reaches them; anything else counts as not reading back the same.
class ReadBack {
 public:
  bool same() const { return same_; }

  void start(std::string_view name, bool is_void) {
    if (!same_) return;
    Kind k = kind_of(name);
    Kind cur = open_.empty() ? Kind::other : open_.back().kind;
    if (cur == Kind::table || cur == Kind::section || cur == Kind::row || cur == Kind::colgroup) {
      bool fits = (cur == Kind::table && (k == Kind::caption || k == Kind::colgroup || k == Kind::section)) ||
                  (cur == Kind::section && k == Kind::row) || (cur == Kind::row && k == Kind::cell) ||
                  (cur == Kind::colgroup && k == Kind::col) || (cur != Kind::colgroup && k == Kind::style);
      if (!fits) return fail();
    } else {
      if (k == Kind::caption || k == Kind::colgroup || k == Kind::col || k == Kind::section || k == Kind::row ||
          k == Kind::cell)
        return fail();
      if (!is_phrasing(name) && open_in_scope(Kind::p, {Kind::table, Kind::cell, Kind::caption})) return fail();
      if (k == Kind::li && open_in_scope(Kind::li, {Kind::list, Kind::table, Kind::cell, Kind::caption}))
        return fail();
      if (k == Kind::dd && open_in_scope(Kind::dd, {Kind::list, Kind::table, Kind::cell, Kind::caption}))
        return fail();
      if (k == Kind::heading && cur == Kind::heading) return fail();
      if (k == Kind::a && open_in_scope(Kind::a, {Kind::cell, Kind::caption})) return fail();
      if (k == Kind::ruby_text && cur != Kind::ruby) return fail();
    }
    // The nesting cap, as it counts tags in the text read back.
    bool counted = false;
    if (k != Kind::style && nesting_counts(name)) {
      if (depth_ >= kMaxNesting) return fail();
      ++depth_;
      counted = true;
    }
    if (is_void) return;
    open_.push_back({k, counted});
  }

  void end() {
    if (!same_ || open_.empty()) return;
    // An end tag of a raw text element lowers the count that its start tag did not raise.
    if ((open_.back().counted || open_.back().kind == Kind::style) && depth_ > 0) --depth_;
    open_.pop_back();
  }

  void text(std::string_view t) {
    if (!same_) return;
    if (!reads_unchanged(t)) return fail();
    Kind cur = open_.empty() ? Kind::other : open_.back().kind;
    if ((cur == Kind::table || cur == Kind::section || cur == Kind::row || cur == Kind::colgroup) &&
        t.find_first_not_of(" \t\n\f") != std::string_view::npos)
      fail();
  }

  void attribute(std::string_view value) {
    if (!reads_unchanged(value)) fail();
  }

  void fail() { same_ = false; }

 private:
  enum class Kind { other, p, li, dd, a, heading, table, section, row, cell, caption, colgroup, col, style, ruby,
                    ruby_text, list };
  struct Open {
    Kind kind;
    bool counted;
  };

  static Kind kind_of(std::string_view n) {
    static const std::map<std::string_view, Kind, std::less<>> kinds = {
        {"p", Kind::p},         {"li", Kind::li},        {"dd", Kind::dd},         {"dt", Kind::dd},
        {"a", Kind::a},         {"h1", Kind::heading},   {"h2", Kind::heading},    {"h3", Kind::heading},
        {"h4", Kind::heading},  {"h5", Kind::heading},   {"h6", Kind::heading},    {"table", Kind::table},
        {"tbody", Kind::section}, {"thead", Kind::section}, {"tfoot", Kind::section}, {"tr", Kind::row},
        {"td", Kind::cell},     {"th", Kind::cell},      {"caption", Kind::caption}, {"colgroup", Kind::colgroup},
        {"col", Kind::col},     {"style", Kind::style},  {"ruby", Kind::ruby},     {"rt", Kind::ruby_text},
        {"rp", Kind::ruby_text}, {"ul", Kind::list},     {"ol", Kind::list},       {"dl", Kind::list}};
    auto it = kinds.find(n);
    return it == kinds.end() ? Kind::other : it->second;
  }

  // Elements that close no paragraph when they start.
  static bool is_phrasing(std::string_view n) {
    static const NameSet phrasing = {"a",   "abbr", "area", "b",    "bdi",   "bdo",    "big",   "br",   "cite",
                                     "code", "del", "dfn",  "em",   "font",  "i",      "img",   "ins",  "kbd",
                                     "map",  "mark", "picture", "q", "ruby", "s",      "samp",  "small", "source",
                                     "span", "strike", "strong", "sub", "sup", "time", "tt",    "u",    "var",
                                     "wbr",  "rp",  "rt",   "style"};
    return phrasing.contains(n);
  }

  // Whether an element of the kind is open above the nearest of the stops.
  bool open_in_scope(Kind k, std::initializer_list<Kind> stops) const {
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->kind == k) return true;
      for (Kind s : stops)
        if (it->kind == s) return false;
    }
    return false;
  }

  // Text the parser's input stream passes on as it is: no carriage return (which becomes a line
  // feed) and none of the characters it replaces (NUL, most controls, noncharacters).
  static bool reads_unchanged(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
      auto b = static_cast<unsigned char>(t[i]);
      if (b < 0x80) {
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\f') || b == 0x7F) return false;
        ++i;
        continue;
      }
      char32_t c = next_scalar(t, i);
      if ((c >= 0x80 && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
    }
    return true;
  }

  std::vector<Open> open_;
  std::size_t depth_ = 0;
  bool same_ = true;
};

class Serialiser {
 public:
  Serialiser(const CleanerConfig& cfg, std::string& out) : cfg_(cfg), out_(out) {}

  // Whether the written markup reads back as the tree it was written from.
  bool reads_back() const {
    if (!read_back_.same()) return false;
    for (std::size_t at : pre_starts_)
      if (at < out_.size() && out_[at] == '\n') return false;
    // A byte order mark opening the text would be taken for one.
    return !out_.starts_with("\xEF\xBB\xBF") && out_.find("<![CDATA[") == std::string::npos && is_valid_utf8(out_);
  }

  void run(const GumboNode* root) {
    struct Frame {
      const GumboNode* node;
      unsigned next = 0;
      std::string end_tag;  // written once the children are done
      bool raw = false;
      std::optional<std::string> first_text;  // replacement for the first child
      bool pre_start = false;  // nothing written yet inside a pre element
    };
    std::vector<Frame> stack;
    stack.push_back({root, 0, {}, false, std::nullopt, false});
    while (!stack.empty()) {
      Frame& f = stack.back();
      const GumboVector& children = f.node->type == GUMBO_NODE_DOCUMENT ? f.node->v.document.children
                                                                         : f.node->v.element.children;
      if (f.next >= children.length) {
        if (!f.end_tag.empty()) read_back_.end();
        out_ += f.end_tag;
        stack.pop_back();
        continue;
      }
      unsigned index = f.next++;
      const GumboNode* child = static_cast<const GumboNode*>(children.data[index]);
      if (is_text(child)) {
        // The parser drops one newline right after <pre>; keep a leading one through a re-parse.
        if (f.pre_start && !(index == 0 && f.first_text) && node_text(child).starts_with('\n')) out_ += '\n';
        f.pre_start = false;
        std::string_view text = index == 0 && f.first_text ? std::string_view(*f.first_text) : node_text(child);
        read_back_.text(text);
        if (f.raw && !(index == 0 && f.first_text))
          out_ += text;
        else
          append_escaped_text(out_, text);
        continue;
      }
      if (child->type != GUMBO_NODE_ELEMENT && child->type != GUMBO_NODE_TEMPLATE) continue;  // comments
      const GumboElement& el = child->v.element;
      if (el.tag_namespace != GUMBO_NAMESPACE_HTML) {  // svg, math and what they hold
        note_dropped_subtree(child);
        continue;
      }
      std::string name = element_name(el);
      if (name.empty() || cfg_.clean_content_tags.contains(name) || child->type == GUMBO_NODE_TEMPLATE) {
        note_dropped_subtree(child);
        continue;
      }
      f.pre_start = false;
      if (!cfg_.tags.contains(name)) {
        note_dropped_attributes(name, el, nullptr);
        stack.push_back({child, 0, {}, f.raw, std::nullopt, false});  // unwrapped: children stay in place
        continue;
      }
      std::vector<Attr> attrs = filter_attributes(name, el);
      std::optional<std::string> first_text;
      if (!cfg_.passthrough && cfg_.first_text_hook && el.children.length > 0 && is_text(static_cast<const GumboNode*>(el.children.data[0])))
        first_text = cfg_.first_text_hook(name, attrs, node_text(static_cast<const GumboNode*>(el.children.data[0])));
      bool is_void = kVoid.contains(name);
      read_back_.start(name, is_void);
      out_ += '<';
      out_ += name;
      for (const Attr& a : attrs) {
        read_back_.attribute(a.value);
        out_ += ' ';
        out_ += a.name;
        out_ += "=\"";
        append_escaped_attribute(out_, a.value);
        out_ += '"';
      }
      out_ += '>';
      if (name == "pre") pre_starts_.push_back(out_.size());
      if (is_void) continue;
      bool raw = kRawText.contains(name);
      stack.push_back({child, 0, "</" + name + ">", raw, std::move(first_text), name == "pre" || name == "listing"});
    }
  }

 private:
  static std::string attribute_name(const GumboAttribute& a) {
    std::string n = ascii_lower(a.name);
    return a.attr_namespace == GUMBO_ATTR_NAMESPACE_XLINK ? "xlink:" + n : n;
  }

  // Reports the loading attributes of an element whose attributes go unread; `kept` (when given)
  // tells the ones the lists keep, which are looked at on their own.
  void note_dropped_attributes(std::string_view name, const GumboElement& el,
                               const std::function<bool(const std::string&)>* kept) {
    if (!cfg_.on_dropped_reference) return;
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const GumboAttribute* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      std::string an = attribute_name(*a);
      if (!loads_resource(name, an) || (kept && (*kept)(an))) continue;
      cfg_.on_dropped_reference(a->value ? a->value : "");
    }
  }

  // Reports the loading attributes in a subtree that is dropped whole.
  void note_dropped_subtree(const GumboNode* root) {
    if (!cfg_.on_dropped_reference) return;
    std::vector<const GumboNode*> todo{root};
    while (!todo.empty()) {
      const GumboNode* n = todo.back();
      todo.pop_back();
      if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) continue;
      const GumboElement& el = n->v.element;
      note_dropped_attributes(element_name(el), el, nullptr);
      for (unsigned i = 0; i < el.children.length; ++i) todo.push_back(static_cast<const GumboNode*>(el.children.data[i]));
    }
  }

  std::vector<Attr> filter_attributes(const std::string& name, const GumboElement& el) {
    std::vector<Attr> attrs;
    if (cfg_.passthrough) {
      for (unsigned i = 0; i < el.attributes.length; ++i) {
        const GumboAttribute* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
        if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE) attrs.push_back({a->name, a->value ? a->value : ""});
      }
      return attrs;
    }
    auto per_tag = cfg_.tag_attributes.find(name);
    const std::function<bool(const std::string&)> listed = [&](const std::string& an) {
      return cfg_.generic_attributes.contains(an) ||
             (per_tag != cfg_.tag_attributes.end() && per_tag->second.contains(an));
    };
    note_dropped_attributes(name, el, &listed);
    for (unsigned i = 0; i < el.attributes.length; ++i) {
      const GumboAttribute* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
      if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
      std::string an = ascii_lower(a->name);
      if (!cfg_.generic_attributes.contains(an) &&
          (per_tag == cfg_.tag_attributes.end() || !per_tag->second.contains(an)))
        continue;
      std::string value = a->value ? a->value : "";
      if (kUrlAttributes.contains(an) && !url_allowed(value, cfg_)) continue;
      if (cfg_.attribute_filter) {
        FilterAnswer ans = cfg_.attribute_filter(name, an, value);
        if (ans.kind == FilterAnswer::remove) continue;
        if (ans.kind == FilterAnswer::replace) value = std::move(ans.value);
      }
      if (an == "id" && cfg_.id_prefix) value = *cfg_.id_prefix + value;
      attrs.push_back({std::move(an), std::move(value)});
    }
    if (name == "a" && cfg_.link_rel) set_attr(attrs, "rel", *cfg_.link_rel);
    auto forced = cfg_.set_tag_attribute_values.find(name);
    if (forced != cfg_.set_tag_attribute_values.end())
      for (const Attr& a : forced->second) set_attr(attrs, a.name, a.value);
    return attrs;
  }

  static void set_attr(std::vector<Attr>& attrs, const std::string& name, const std::string& value) {
    for (Attr& a : attrs)
      if (a.name == name) {
        a.value = value;
        return;
      }
    attrs.push_back({name, value});
  }

  const CleanerConfig& cfg_;
  std::string& out_;
  ReadBack read_back_;
  std::vector<std::size_t> pre_starts_;  // where the content of each pre element begins
};

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else
      out += c;
  }
}

void append_escaped_attribute(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else if (c == '\xC2' && i + 1 < value.size() && value[i + 1] == '\xA0') {
      out += "&nbsp;";
      ++i;
    } else
      out += c;
  }
}

std::string clean_html(std::string_view html, const CleanerConfig& config) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  // gumbo 0.10 aborts on some CDATA sections in foreign content inside tables. Outside foreign
  // content a CDATA section is a bogus comment already; inside it, it now is one too, and
  // foreign content is dropped whole, so nothing that can reach the output reads differently.
  std::string patched;
  if (html.find("<![CDATA[") != std::string_view::npos) {
    patched = html;
    replace_all(patched, "<![CDATA[", "<!-[CDATA[");
    html = patched;
  }
  if (auto capped = cap_nesting(html, kMaxNesting)) {
    patched = std::move(*capped);
    html = patched;
  }
  std::string out;
  out.reserve(html.size());
  {
    ParseArena arena;
    arena.use_in(options);
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output || !output->root) return out;
    Serialiser serialiser(config, out);
    serialiser.run(output->root);
    if (config.passthrough || (!config.always_parse_twice && serialiser.reads_back())) return out;
  }
  CleanerConfig again;
  again.tags = config.tags;
  again.passthrough = true;
  return clean_html(out, again);
}

}  // namespace morvane::sanitize::detail
