/*
 * Replaces the CSS inside the style elements of an HTML text with the settled output of the hook
 * and the CSS sanitiser. sanitize_html is the entry: rewrite_style_elements goes from one '<' to
 * the next, copies other markup byte for byte and hands each style text to settle_css; when it
 * gives up, fallback_clean takes the same input instead. cap_nesting is a separate scan that
 * removes only start tags. Both scans share tag_end and find_end_tag, and their position must land
 * on the first byte not yet read, or text would be taken for tags.
 */
#include "style_pass.hpp"

#include <optional>

#include "html_clean.hpp"
#include "morvane/sanitize/css.hpp"
#include "text_util.hpp"

namespace morvane::sanitize::detail {
namespace {

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The position of the '>' closing the tag whose name ends at pos, attribute values honoured;
// npos when the input ends first.
std::size_t tag_end(std::string_view s, std::size_t pos) {
  // Each round takes one separator or one attribute. With title="x>y" in a tag, the quoted value
  // is jumped over whole, so the '>' inside it does not end the tag.
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '>') return pos;
    if (is_tag_space(c) || c == '/') {
      ++pos;
      continue;
    }
    // attribute name (a leading '=' belongs to the name)
    ++pos;
    while (pos < s.size() && !is_tag_space(s[pos]) && s[pos] != '/' && s[pos] != '>' && s[pos] != '=') ++pos;
    while (pos < s.size() && is_tag_space(s[pos])) ++pos;
    // Without '=' the attribute has no value; the byte at pos starts the next attribute or closes
    // the tag, so it is left for the next round.
    if (pos >= s.size() || s[pos] != '=') continue;
    ++pos;
    while (pos < s.size() && is_tag_space(s[pos])) ++pos;
    if (pos >= s.size()) return std::string_view::npos;
    // A quoted value ends only at the same quote character. An unquoted one ends at a blank or '>'
    // but not at '/', so href=a/b holds one value.
    if (s[pos] == '"' || s[pos] == '\'') {
      std::size_t close = s.find(s[pos], pos + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      pos = close + 1;
    } else {
      while (pos < s.size() && !is_tag_space(s[pos]) && s[pos] != '>') ++pos;
    }
  }
  return std::string_view::npos;
}

// Start of the end tag "</name" (any letter case, then a blank, '/' or '>') at or after pos.
std::size_t find_end_tag(std::string_view s, std::size_t pos, std::string_view name) {
  for (;;) {
    std::size_t lt = s.find("</", pos);
    if (lt == std::string_view::npos) return lt;
    // Index of the byte after the name. It must exist and be a separator, so neither "</styles"
    // nor a "</style" at the very end of the input matches.
    std::size_t after = lt + 2 + name.size();
    if (starts_with_nocase(s.substr(lt + 2), name) && after < s.size() &&
        (is_tag_space(s[after]) || s[after] == '/' || s[after] == '>'))
      return lt;
    pos = lt + 2;
  }
}

}  // namespace

std::optional<std::string> settle_css(std::string_view css, UrlContext& ctx, const CssHook& hook) {
  // The hook reads the sanitiser's output differently from its input when the sanitiser had to
  // rewrite (an emptied string, an escaped '<'); run both until the text stays as it is.
  std::string input = hook ? hook(css) : std::string(css);
  std::optional<std::string> out = sanitize_css(input, ctx);
  for (int round = 0; out && *out != input; ++round) {
    // One sanitiser call came before the loop and rounds 0 to 2 add one each, so round 3 means
    // four outputs in a row differed from their inputs.
    if (round == 3) return std::nullopt;
    input = hook ? hook(*out) : *out;
    // The hook left the sanitiser's output alone, so that output is the result. Without a hook
    // this holds as soon as it is reached, and the sanitiser runs just once.
    if (input == *out) break;
    out = sanitize_css(input, ctx);
  }
  return out;
}

namespace {

// The text of these elements is copied as it stands, so a style tag written inside a textarea is
// not taken for an element. style is absent because it has its own branch.
const NameSet kSkippedText = {"script", "xmp", "iframe", "noembed", "noframes", "noscript", "textarea", "title"};
// plaintext cannot be closed by an end tag, and inside svg or math a browser parses the text of a
// style element as markup, so a search for its end tag could stop at a different place.
const NameSet kRefused = {"plaintext", "svg", "math"};

// Rewrites the style elements in place; nothing when the markup cannot be followed safely
// (input ending inside a tag, comment or raw text element, or foreign content).
std::optional<std::string> rewrite_style_elements(std::string_view s, UrlContext& ctx, const CssHook& hook) {
  std::string out;
  out.reserve(s.size() + 64);
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(s.substr(pos));
      break;
    }
    out.append(s.substr(pos, lt - pos));
    std::string_view rest = s.substr(lt);
    std::size_t end;  // one past the markup at lt
    if (rest.starts_with("<!--")) {
      // HTML ends a comment at once when '>' or "->" follows its opening. A search for "-->" from
      // lt + 4 would run past that and swallow live markup.
      if (rest.substr(4).starts_with(">"))
        end = lt + 5;
      else if (rest.substr(4).starts_with("->"))
        end = lt + 6;
      else {
        std::size_t close = s.find("-->", lt + 4);
        std::size_t bang = s.find("--!>", lt + 4);
        if (close == std::string_view::npos && bang == std::string_view::npos) return std::nullopt;
        // npos is the largest value, so a missing terminator loses the comparison; when both are
        // found, the earlier one wins.
        end = bang < close ? bang + 4 : close + 3;
      }
    } else if (rest.starts_with("<!") || rest.starts_with("<?") ||
               (rest.starts_with("</") && rest.size() > 2 && !is_ascii_alpha(rest[2]) && rest[2] != '>')) {
      // This kind of markup ends at the first '>', inside quotes or not, so tag_end is not used.
      std::size_t close = s.find('>', lt + 2);
      if (close == std::string_view::npos) return std::nullopt;
      end = close + 1;
    } else if (rest.starts_with("</") && rest.size() > 2 && is_ascii_alpha(rest[2])) {
      std::size_t name_end = lt + 2;
      while (name_end < s.size() && !is_tag_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') ++name_end;
      std::size_t close = tag_end(s, name_end);
      if (close == std::string_view::npos) return std::nullopt;
      end = close + 1;
    } else if (rest.size() > 1 && is_ascii_alpha(rest[1])) {
      std::size_t name_end = lt + 1;
      while (name_end < s.size() && !is_tag_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') ++name_end;
      std::string name = ascii_lower(s.substr(lt + 1, name_end - lt - 1));
      if (kRefused.contains(name)) return std::nullopt;
      std::size_t close = tag_end(s, name_end);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(s.substr(lt, close + 1 - lt));
      pos = close + 1;
      if (name == "style") {
        std::size_t text_end = find_end_tag(s, pos, "style");
        if (text_end == std::string_view::npos) return std::nullopt;
        // When settle_css gives nothing, the element stays with empty text and the rest of the
        // document is still rewritten.
        if (auto clean = settle_css(s.substr(pos, text_end - pos), ctx, hook)) out += *clean;
        // pos stops on the end tag, which the next round copies through the end tag branch.
        pos = text_end;
      } else if (kSkippedText.contains(name)) {
        std::size_t text_end = find_end_tag(s, pos, name);
        if (text_end == std::string_view::npos) return std::nullopt;
        out.append(s.substr(pos, text_end - pos));
        pos = text_end;
      }
      continue;
    } else {
      // A '<' that opens no markup, as in "a < b", is text. Only this one byte is consumed, so a
      // '<' right behind it is still examined.
      out += '<';
      pos = lt + 1;
      continue;
    }
    out.append(s.substr(lt, end - lt));
    pos = end;
  }
  return out;
}

// Elements that take no end tag or may leave it out. If they counted, a flat run of a hundred br
// tags would reach depth 100 with nothing to bring it down.
const NameSet kNoDepth = {"p", "li", "dt", "dd", "tr", "td", "th", "option", "optgroup", "rb", "rt", "rp", "rtc",
                          "tbody", "thead", "tfoot", "colgroup", "caption", "head", "body", "html",
                          "area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img",
                          "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "image"};
// The names in kSkippedText plus style, since cap_nesting passes over CSS as well.
const NameSet kRawToEnd = {"script", "style", "xmp", "iframe", "noembed", "noframes", "noscript", "textarea", "title"};

CleanerConfig make_fallback_config() {
  CleanerConfig c;
  c.tags = {"a", "abbr", "acronym", "address", "b", "bdi", "bdo", "big", "blockquote", "br", "caption", "center",
            "cite", "code", "col", "colgroup", "dd", "del", "dfn", "div", "dl", "dt", "em", "figcaption", "figure",
            "font", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "i", "img", "ins", "kbd", "li", "mark", "ol", "p",
            "pre", "q", "rp", "rt", "ruby", "s", "samp", "small", "span", "strike", "strong", "sub", "sup",
            "table", "tbody", "td", "tfoot", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr"};
  // No name stands both here and in tags above; style is listed only here.
  c.clean_content_tags = {"script", "noscript", "title", "template", "textarea", "xmp", "iframe", "noembed",
                          "noframes", "object", "applet", "svg", "math", "select", "option", "head",
                          "plaintext", "frameset", "frame", "audio", "video", "style"};
  c.generic_attributes = {"title", "lang", "dir", "align", "valign", "class", "id", "width", "height",
                          "bgcolor", "color", "border"};
  c.tag_attributes = {
      {"a", {"href"}},
      {"img", {"src", "alt", "hspace", "vspace"}},
      {"table", {"cellpadding", "cellspacing", "summary", "frame", "rules", "background"}},
      {"td", {"colspan", "rowspan", "nowrap", "background", "abbr", "scope", "headers"}},
      {"th", {"colspan", "rowspan", "nowrap", "background", "abbr", "scope", "headers"}},
      {"tr", {"background"}},
      {"font", {"face", "size"}},
      {"col", {"span"}},
      {"colgroup", {"span"}},
      {"ol", {"start", "type", "reversed"}},
      {"ul", {"type"}},
      {"li", {"value", "type"}},
      {"hr", {"noshade", "size"}},
      {"time", {"datetime"}},
      {"bdo", {"dir"}},
  };
  c.url_schemes = {"http", "https", "mailto", "tel", "data", "cid", "asset", "blob", "morvane"};
  c.link_rel = "noopener noreferrer";
  return c;
}

}  // namespace

// Must agree with cap_nesting, which passes over raw text elements before its depth check: true
// for div, false for p and for script.
bool nesting_counts(std::string_view name) { return !kNoDepth.contains(name) && !kRawToEnd.contains(name); }

// With limit 2, the start tags of b, i and u in a row take depth to 1, then 2, and the third is
// dropped while its text stays.
std::optional<std::string> cap_nesting(std::string_view s, std::size_t limit) {
  std::string out;
  bool changed = false;
  std::size_t depth = 0, copied = 0, pos = 0;
  // Cuts [from, to) by copying what lies between the previous cut and from. copied marks where the
  // input not yet dealt with begins, so cuts must come in rising order.
  auto drop = [&](std::size_t from, std::size_t to) {
    if (!changed) out.reserve(s.size());
    changed = true;
    out.append(s.substr(copied, from - copied));
    copied = to;
  };
  while (pos < s.size()) {
    std::size_t lt = s.find('<', pos);
    // Leaving the loop, here or at unfinished markup, loses nothing: the rest is appended after
    // the loop if a cut was made.
    if (lt == std::string_view::npos) break;
    std::string_view rest = s.substr(lt);
    if (rest.starts_with("<!--")) {
      std::size_t close = s.find("-->", lt + 4);
      std::size_t bang = s.find("--!>", lt + 4);
      if (close == std::string_view::npos && bang == std::string_view::npos) break;
      pos = bang < close ? bang + 4 : close + 3;
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?")) {
      std::size_t close = s.find('>', lt + 2);
      if (close == std::string_view::npos) break;
      pos = close + 1;
      continue;
    }
    bool end_tag = rest.starts_with("</");
    std::size_t name_start = lt + (end_tag ? 2 : 1);
    if (name_start >= s.size() || !is_ascii_alpha(s[name_start])) {
      pos = lt + 1;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < s.size() && !is_tag_space(s[name_end]) && s[name_end] != '/' && s[name_end] != '>') ++name_end;
    std::size_t close = tag_end(s, name_end);
    if (close == std::string_view::npos) break;
    std::string name = ascii_lower(s.substr(name_start, name_end - name_start));
    pos = close + 1;
    if (end_tag) {
      // depth is unsigned; below zero it would wrap to a huge value and later counted start tags
      // would be dropped.
      if (!kNoDepth.contains(name) && depth > 0) --depth;
      continue;
    }
    if (name == "plaintext") break;
    if (kRawToEnd.contains(name)) {
      std::size_t text_end = find_end_tag(s, pos, name);
      if (text_end == std::string_view::npos) break;
      pos = text_end;
      continue;
    }
    if (kNoDepth.contains(name)) continue;
    // pos is already past the '>', so the cut takes the whole tag with its attributes, and depth
    // is not raised for it.
    if (depth >= limit)
      drop(lt, pos);
    else
      ++depth;
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

std::string fallback_clean(std::string_view html) { return clean_html(html, make_fallback_config()); }

std::string sanitize_html(std::string_view html, UrlContext& context, const CssHook& css_hook) {
  if (html.find("<style") == std::string_view::npos) return std::string(html);
  if (auto out = rewrite_style_elements(html, context, css_hook)) return std::move(*out);
  // Starts again from html, so nothing of a rewrite given up half way reaches the result.
  return fallback_clean(html);
}

}  // namespace morvane::sanitize::detail
