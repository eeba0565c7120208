#include "html_clean.hpp"

#include <gumbo.h>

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

// Browsers nest elements no deeper than this either.
constexpr std::size_t kMaxNesting = 512;

struct OutputDeleter {
  void operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }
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

class Serialiser {
 public:
  Serialiser(const CleanerConfig& cfg, std::string& out) : cfg_(cfg), out_(out) {}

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
        if (index == 0 && f.first_text)
          append_escaped_text(out_, *f.first_text);
        else if (f.raw)
          out_ += node_text(child);
        else
          append_escaped_text(out_, node_text(child));
        continue;
      }
      if (child->type != GUMBO_NODE_ELEMENT && child->type != GUMBO_NODE_TEMPLATE) continue;  // comments
      const GumboElement& el = child->v.element;
      if (el.tag_namespace != GUMBO_NAMESPACE_HTML) continue;  // svg, math and what they hold
      std::string name = element_name(el);
      if (name.empty() || cfg_.clean_content_tags.contains(name) || child->type == GUMBO_NODE_TEMPLATE) continue;
      f.pre_start = false;
      if (!cfg_.tags.contains(name)) {
        stack.push_back({child, 0, {}, f.raw, std::nullopt, false});  // unwrapped: children stay in place
        continue;
      }
      std::vector<Attr> attrs = filter_attributes(name, el);
      std::optional<std::string> first_text;
      if (!cfg_.passthrough && cfg_.first_text_hook && el.children.length > 0 && is_text(static_cast<const GumboNode*>(el.children.data[0])))
        first_text = cfg_.first_text_hook(name, attrs, node_text(static_cast<const GumboNode*>(el.children.data[0])));
      out_ += '<';
      out_ += name;
      for (const Attr& a : attrs) {
        out_ += ' ';
        out_ += a.name;
        out_ += "=\"";
        append_escaped_attribute(out_, a.value);
        out_ += '"';
      }
      out_ += '>';
      if (kVoid.contains(name)) continue;
      bool raw = kRawText.contains(name);
      stack.push_back({child, 0, "</" + name + ">", raw, std::move(first_text), name == "pre" || name == "listing"});
    }
  }

 private:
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
  std::unique_ptr<GumboOutput, OutputDeleter> output(gumbo_parse_with_options(&options, html.data(), html.size()));
  std::string out;
  out.reserve(html.size());
  if (!output || !output->root) return out;
  Serialiser(config, out).run(output->root);
  if (config.passthrough) return out;
  output.reset();
  CleanerConfig again;
  again.tags = config.tags;
  again.passthrough = true;
  return clean_html(out, again);
}

}  // namespace morvane::sanitize::detail
