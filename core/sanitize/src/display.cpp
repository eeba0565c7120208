/*
 * Turns a message, HTML or plain text, into a complete document for display. sanitize_message_html
 * detects the language and resolves the embedded-content references first, then runs the cleaner
 * with callbacks made for this message, maps fonts in the CSS of its output and wraps the result.
 * The passes share one UrlContext, which gathers the count of refused remote references, so that
 * count is read last. plain_text_to_html escapes and links its text and ends in the same wrapper,
 * which adds the content policy and base font styles.
 */
#include "morvane/sanitize/display.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "html_clean.hpp"
#include "morvane/sanitize/css.hpp"
#include "regex.hpp"
#include "style_pass.hpp"
#include "text_util.hpp"

namespace morvane::sanitize {
namespace {

using detail::Regex;

const Regex& symbol_font_decl_re() {
  static const Regex re(
      R"re((?i)font-family:\s*(?:&quot;|")?(?:symbol|wingdings)(?:&quot;|")?\s*;?|face="(?:symbol|wingdings)")re");
  return re;
}
// The two ways a tag names the Symbol or Wingdings font: in its style, or as its face.
const Regex& symbol_style_re() {
  static const Regex re(R"re((?i)font-family:\s*(?:&quot;|")?(symbol|wingdings)\b)re");
  return re;
}
const Regex& symbol_face_re() {
  static const Regex re(R"((?i)^(symbol|wingdings)\b)");
  return re;
}
// The last class keeps sentence punctuation from ending a URL, so a closing full stop or bracket
// stays outside the link. Quotes are refused throughout, which plain_text_to_html relies on.
const Regex& link_re() {
  static const Regex re(R"(\b(https?://[^\s<>"']+[^\s<>"'.,;:!?)\]]))");
  return re;
}

// Pairs a character code in the font with the Unicode character written in its place.
// symbol_font_char tests a code range before it searches, so an entry outside that range is not
// found unless the range is widened too.
constexpr std::array<std::pair<std::uint8_t, char32_t>, 23> SYMBOL_FONT_TABLE = {{
    {45, 0x2212}, {163, 0x2264}, {165, 0x221E}, {167, 0x2663}, {168, 0x2666}, {169, 0x2665},
    {170, 0x2660}, {172, 0x2190}, {173, 0x2191}, {174, 0x2192}, {175, 0x2193}, {176, 0x00B0},
    {179, 0x2265}, {180, 0x00D7}, {183, 0x2022}, {184, 0x00F7}, {185, 0x2260}, {187, 0x2248},
    {214, 0x221A}, {215, 0x22C5}, {220, 0x21D0}, {222, 0x21D2}, {224, 0x25CA},
}};
constexpr std::array<std::pair<std::uint8_t, char32_t>, 21> WINGDINGS_FONT_TABLE = {{
    {74, 0x263A}, {75, 0x1F610}, {76, 0x2639}, {108, 0x25CF}, {110, 0x25A0}, {111, 0x2610},
    {113, 0x2751}, {117, 0x25C6}, {118, 0x2756}, {119, 0x2B25}, {159, 0x2022}, {161, 0x25CB},
    {167, 0x25AA}, {216, 0x27A2}, {224, 0x2192}, {232, 0x2794}, {240, 0x21E8}, {251, 0x2717},
    {252, 0x2713}, {253, 0x2612}, {254, 0x2611},
}};

const detail::NameSet kDisplayTags = {
    "a", "abbr", "address", "article", "aside", "b", "bdi", "bdo", "big", "blockquote", "br", "caption",
    "center", "cite", "code", "col", "colgroup", "dd", "del", "details", "dfn", "div", "dl", "dt", "em",
    "figcaption", "figure", "font", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr",
    "i", "img", "ins", "kbd", "li", "main", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "ruby", "s",
    "samp", "section", "small", "span", "strike", "strong", "style", "sub", "summary", "sup", "table",
    "tbody", "td", "tfoot", "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr", "picture", "source",
    "map", "area"};

// Built on the first call and shared afterwards; sanitize_message_html takes a copy, because the
// callbacks it adds refer to one message's local state.
const detail::CleanerConfig& display_config() {
  static const detail::CleanerConfig c = [] {
    detail::CleanerConfig c;
    c.tags = kDisplayTags;
    c.clean_content_tags = {"script", "noscript", "template", "iframe", "object", "embed", "title", "head",
                            "textarea", "select", "option", "button", "form", "svg", "math"};
    c.generic_attributes = {"style", "class", "id", "lang", "dir", "title", "align", "valign", "bgcolor",
                            "width", "height", "border", "color", "background", "role", "aria-label",
                            "aria-hidden"};
    c.tag_attributes = {
        {"a", {"href", "name"}},
        {"img", {"src", "alt", "srcset", "usemap", "hspace", "vspace"}},
        {"source", {"srcset", "type", "media"}},
        {"font", {"face", "size"}},
        {"td", {"colspan", "rowspan", "nowrap", "abbr", "headers", "scope"}},
        {"th", {"colspan", "rowspan", "nowrap", "abbr", "headers", "scope"}},
        {"table", {"cellpadding", "cellspacing", "frame", "rules", "summary"}},
        {"col", {"span"}},
        {"colgroup", {"span"}},
        {"ol", {"start", "type", "reversed"}},
        {"li", {"value", "type"}},
        {"area", {"href", "alt", "shape", "coords"}},
        {"map", {"name"}},
        {"time", {"datetime"}},
    };
    // Wider than what an attribute may finally keep: display_attribute_filter narrows href on
    // links to http, https, mailto and tel, and filter_url_attribute refuses data URLs with
    // content outside img.
    c.url_schemes = {"http", "https", "mailto", "tel", "morvane", "data", "cid"};
    c.link_rel = "noopener noreferrer";
    c.id_prefix = "m-";
    c.set_tag_attribute_values = {{"a", {{"target", "_blank"}}}};
    return c;
  }();
  return c;
}

bool is_srcset_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Accepts digits with at most one dot before w or x, such as "640w" or "1.5x", but not "1.2.3x" or
// a sign. The length test comes first, so back() is not called on an empty view.
bool valid_descriptor(std::string_view d) {
  if (d.size() < 2 || d.size() > 13) return false;  // one to twelve characters, then w or x
  char unit = d.back();
  if (unit != 'w' && unit != 'x') return false;
  std::string_view num = d.substr(0, d.size() - 1);
  int dots = 0;
  for (char c : num) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots <= 1;
}

// Groups the tokens into candidates of one URL and its descriptors, then filters and writes them
// afresh. "a.png 1x, b.png 2x" gives the tokens "a.png", "1x,", "b.png" and "2x", and so two
// candidates. One bad descriptor or refused URL fails the whole attribute.
std::optional<std::string> filter_srcset(std::string_view value, std::string_view element, const ContentIdMap& cids,
                                         UrlContext& urls) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < value.size();) {
    while (i < value.size() && is_srcset_space(value[i])) ++i;
    std::size_t start = i;
    while (i < value.size() && !is_srcset_space(value[i])) ++i;
    if (i > start) tokens.push_back(value.substr(start, i - start));
  }
  struct Candidate {
    std::string_view url;
    std::string descriptors;
  };
  std::vector<Candidate> candidates;
  for (std::size_t t = 0; t < tokens.size();) {
    std::string_view url = tokens[t++];
    while (!url.empty() && url.front() == ',') url.remove_prefix(1);
    // A token made of commas alone names no URL. Past this point the view starts with another
    // character, so trimming commas from its end cannot empty it.
    if (url.empty()) continue;
    Candidate c{url, {}};
    if (url.back() == ',') {
      while (!c.url.empty() && c.url.back() == ',') c.url.remove_suffix(1);
    } else {
      while (t < tokens.size()) {
        std::string_view d = tokens[t++];
        // Stored tokens have at least one character, so back() is valid. A lone comma ends the
        // candidate and adds no descriptor.
        bool last = d.back() == ',';
        if (last) d.remove_suffix(1);
        if (!d.empty()) {
          if (!c.descriptors.empty()) c.descriptors += ' ';
          c.descriptors += d;
        }
        if (last) break;
      }
    }
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return std::nullopt;
  std::string out;
  for (const Candidate& c : candidates) {
    std::string_view ds = c.descriptors;
    for (std::size_t i = 0; i < ds.size();) {
      std::size_t end = ds.find(' ', i);
      if (end == std::string_view::npos) end = ds.size();
      if (!valid_descriptor(ds.substr(i, end - i))) return std::nullopt;
      i = end + 1;
    }
    // The same rule as for src, element included, so a data URL in the srcset of a source element
    // is refused.
    auto url = filter_url_attribute(c.url, element, cids, urls);
    if (!url) return std::nullopt;
    if (!out.empty()) out += ", ";
    out += *url;
    if (!c.descriptors.empty()) out += " " + c.descriptors;
  }
  return out;
}

// copied marks the end of the last match, so the text behind it is kept too; without a match the
// whole input comes back.
std::string remove_matches(const Regex& re, std::string_view s) {
  std::string out;
  std::size_t copied = 0;
  re.for_each(s, [&](const detail::Match& m) {
    out.append(s.substr(copied, m.groups[0].begin - copied));
    copied = m.groups[0].end;
  });
  out.append(s.substr(copied));
  return out;
}

// Converts the run of a span or font element set in Symbol or Wingdings, on the tree: the font
// declaration leaves the element and the run becomes the characters the font draws.
std::optional<std::string> symbol_run_hook(std::string_view element, std::vector<detail::Attr>& attrs,
                                           std::string_view text) {
  if (element != "span" && element != "font") return std::nullopt;
  std::optional<std::string> font;
  for (const auto& a : attrs) {
    detail::Match m;
    if (a.name == "style" && symbol_style_re().find(a.value, 0, m) == detail::Search::found)
      font = detail::ascii_lower(m.group(a.value, 1));
    else if (a.name == "face" && symbol_face_re().find(a.value, 0, m) == detail::Search::found)
      font = detail::ascii_lower(m.group(a.value, 1));
    if (font) break;
  }
  if (!font) return std::nullopt;
  // Length is measured on the escaped text in characters, as UTF-8 continuation bytes are not
  // counted. A run that is empty or longer than eight there is not converted.
  std::string written;
  detail::append_escaped_text(written, text);
  std::size_t chars = 0;
  for (unsigned char c : written) chars += (c & 0xC0) != 0x80;
  if (chars < 1 || chars > 8) return std::nullopt;

  // The whole run is mapped before attrs is touched, so one character without an entry returns
  // nullopt with the attributes as they were. Removing the font first could leave codes without
  // the font that draws them.
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = detail::next_scalar(text, i);
    if (detail::is_unicode_space(c)) {
      mapped.append(text.substr(start, i - start));
      continue;
    }
    auto u = symbol_font_char(*font, c);
    if (!u) return std::nullopt;
    detail::append_utf8(mapped, *u);
  }
  std::vector<detail::Attr> kept;
  for (auto& a : attrs) {
    if (a.name == "style") {
      a.value = remove_matches(symbol_font_decl_re(), a.value);
      if (a.value.empty()) continue;
    } else if (a.name == "face" && (detail::ascii_lower(a.value) == "symbol" || detail::ascii_lower(a.value) == "wingdings")) {
      continue;
    }
    kept.push_back(std::move(a));
  }
  attrs = std::move(kept);
  return mapped;
}

// Used both when the cid map is filled and when a cid URL is read, so an id gives the same key
// with or without its angle brackets.
void strip_brackets(std::string_view& id) {
  while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
}

}  // namespace

// The font name must already be in lower case. Wingdings 252 becomes U+2713, while Symbol 46 lies
// in the range but has no entry and gives nullopt.
std::optional<char32_t> symbol_font_char(std::string_view font, char32_t code) {
  auto lookup = [&](const auto& table) -> std::optional<char32_t> {
    for (const auto& [c, u] : table)
      if (c == code) return u;
    return std::nullopt;
  };
  if (font == "wingdings" && code >= 74 && code <= 254) return lookup(WINGDINGS_FONT_TABLE);
  if (font == "symbol" && code >= 45 && code <= 224) return lookup(SYMBOL_FONT_TABLE);
  return std::nullopt;
}

std::optional<std::string> resolve_cid_url(const ContentIdMap& cids, std::string_view id) {
  auto it = cids.find(detail::ascii_lower(id));
  if (it == cids.end()) return std::nullopt;
  return it->second;
}

// Replaces a cid reference by what the map holds, refuses data URLs outside img and leaves the
// rest to sanitize_url. A bare "cid:" or "data:" fails the length tests and goes to sanitize_url
// as well. nullopt means the reference is refused.
std::optional<std::string> filter_url_attribute(std::string_view value, std::string_view element,
                                                const ContentIdMap& cids, UrlContext& urls) {
  std::string_view v = detail::trim_space(value);
  if (v.size() > 4 && detail::starts_with_nocase(v, "cid:")) {
    std::string_view id = v.substr(4);
    strip_brackets(id);
    // The map holds what the caller's resolver answered; only a local answer may load.
    auto url = resolve_cid_url(cids, id);
    if (url && !is_local_url(*url)) return std::nullopt;
    return url;
  }
  if (v.size() > 5 && detail::starts_with_nocase(v, "data:") && element != "img") return std::nullopt;
  return sanitize_url(urls, v);
}

std::string font_css_hook(const FontMap& map, FontPlatform platform, const std::optional<std::string>& language,
                          std::string_view css) {
  return map.rewrite_css(css, platform, language);
}

// Chooses the rule by attribute name, and for href and face by element too. Filters that return
// nullopt lead to remove, those that return a value to replace.
AttributeAnswer display_attribute_filter(const DisplayFilterContext& ctx, std::string_view element,
                                         std::string_view attribute, std::string_view value) {
  auto from = [](std::optional<std::string> v) {
    return v ? AttributeAnswer{AttributeAnswer::replace, std::move(*v)} : AttributeAnswer{AttributeAnswer::remove, {}};
  };
  if (attribute == "src" || attribute == "background")
    return from(filter_url_attribute(value, element, ctx.cids, ctx.urls));
  if (attribute == "style") {
    return from(detail::settle_css(value, ctx.urls, [&](std::string_view css) {
      return ctx.fonts.rewrite_declarations(css, ctx.platform, ctx.language);
    }));
  }
  if (attribute == "srcset") return from(filter_srcset(value, element, ctx.cids, ctx.urls));
  if (attribute == "href" && (element == "a" || element == "area")) {
    std::string v = detail::ascii_lower(detail::trim_space(value));
    for (auto p : {"http://", "https://", "mailto:", "tel:"})
      if (detail::starts_with(v, p)) return {};
    return {AttributeAnswer::remove, {}};
  }
  if (attribute == "face" && element == "font") {
    std::string_view v = detail::trim_space(value);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    std::string key = detail::ascii_lower(v);
    // A mapped list would begin with a quotation mark, while symbol_face_re expects the font name
    // at the very start, so these two faces stay unmapped. The quotes are stripped for this test
    // alone; map_family_list gets the original value, because quoting tells a family from a
    // generic keyword.
    if (key == "symbol" || key == "wingdings") return {};
    return {AttributeAnswer::replace, ctx.fonts.map_family_list(value, ctx.platform, ctx.language)};
  }
  return {};
}

// The body is inserted as it stands, so the caller must have filtered or escaped it. allow_remote
// adds the https and http sources to the policy for images, styles, fonts and media.
std::string wrap_display_document(const FontMap& map, FontPlatform platform, std::string_view body,
                                  const std::optional<std::string>& language, bool allow_remote) {
  constexpr std::string_view own = "morvane:";
  std::string remote = allow_remote ? " https: http:" : "";
  std::string policy = "default-src 'none'; img-src " + std::string(own) + " data:" + remote +
                       "; style-src 'unsafe-inline' " + std::string(own) + remote + "; font-src " +
                       std::string(own) + " data:" + remote + "; media-src " + std::string(own) + remote +
                       "; form-action 'none'; base-uri 'none'";
  std::string lang;
  if (language) {
    lang = " lang=\"";
    // A quotation mark in the language would end the attribute early, so it is left out.
    for (char c : *language)
      if (c != '"') lang += c;
    lang += '"';
  }
  std::string out;
  out.reserve(body.size() + 1024);
  // The policy stands ahead of the stylesheet link and the base style because a policy in a meta
  // element governs only what follows it.
  out += "<!DOCTYPE html><html" + lang + "><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"" +
         policy + "\"><meta name=\"referrer\" content=\"no-referrer\"><link rel=\"stylesheet\" href=\"morvane://localhost/fonts/morvane-fonts.css\">" +
         map.base_style(platform, language) + "</head><body>";
  out += body;
  out += "</body></html>";
  return out;
}

DisplayDocument sanitize_message_html(const FontPair& fonts, std::string_view html, const DisplayOptions& options) {
  // Read from the raw message: html and body are not in kDisplayTags, so their lang attribute
  // cannot be relied on after cleaning.
  std::optional<std::string> language = detect_document_language(html, options.charset);

  // Filled up front, so the filters need just a lookup. The resolver sees the id without brackets
  // but in its original case; the key is lower-cased, as resolve_cid_url expects. Without a
  // resolver the map stays empty.
  ContentIdMap cids;
  if (options.cid_resolver) {
    for (std::string_view id : detail::content_id_references(html)) {
      strip_brackets(id);
      if (auto url = options.cid_resolver(id)) cids.insert_or_assign(detail::ascii_lower(id), std::move(*url));
    }
  }

  UrlContext urls;
  // This callback and those below hold local objects by reference, so cids, urls, filter and
  // styles must live until both passes have run.
  urls.resolve_cid = [&cids](std::string_view id) { return resolve_cid_url(cids, id); };
  urls.allow_remote = options.allow_remote;
  DisplayFilterContext filter{cids, urls, fonts.map, language, fonts.platform};

  detail::CleanerConfig config = display_config();
  // Mail repeats the same style attribute on element after element: each distinct one is
  // settled once, and the remote references it refused are counted again on every repeat.
  struct Settled {
    AttributeAnswer answer;
    unsigned blocked = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Settled, Hash, std::equal_to<>> styles;
  config.attribute_filter = [&filter, &styles](std::string_view el, std::string_view attr, std::string_view value) {
    auto to_filter = [](AttributeAnswer a) {
      // The cast goes by number, so the kinds of the two enums must keep matching values.
      return detail::FilterAnswer{static_cast<detail::FilterAnswer::Kind>(a.kind), std::move(a.value)};
    };
    if (attr != "style") return to_filter(display_attribute_filter(filter, el, attr, value));
    // The value alone is the key, which holds because the style rule does not look at the element.
    auto it = styles.find(value);
    if (it == styles.end()) {
      unsigned before = filter.urls.blocked_remote.load();
      AttributeAnswer a = display_attribute_filter(filter, el, attr, value);
      // The difference is what this style refused. With two refused references and three elements
      // using the style, the count rises by two each time, to six.
      it = styles.emplace(std::string(value), Settled{std::move(a), filter.urls.blocked_remote.load() - before}).first;
    } else {
      filter.urls.blocked_remote += it->second.blocked;
    }
    return to_filter(it->second.answer);
  };
  config.first_text_hook = symbol_run_hook;
  config.on_dropped_reference = [&urls](std::string_view value) { count_removed_reference(urls, value); };
  std::string cleaned = detail::clean_html(html, config);

  std::string body = detail::sanitize_html(cleaned, urls, [&](std::string_view css) {
    return font_css_hook(fonts.map, fonts.platform, language, css);
  });

  DisplayDocument doc;
  doc.html = wrap_display_document(fonts.map, fonts.platform, body, language, options.allow_remote);
  doc.remote_blocked = urls.blocked_remote.load() > 0;
  return doc;
}

std::string plain_text_to_html(const FontPair& fonts, std::string_view text) {
  std::string escaped(text);
  // The ampersand goes first, otherwise the ampersands written by the next two replacements would
  // be escaped again.
  detail::replace_all(escaped, "&", "&amp;");
  detail::replace_all(escaped, "<", "&lt;");
  detail::replace_all(escaped, ">", "&gt;");
  std::string linked;
  linked.reserve(escaped.size() + 64);
  std::size_t copied = 0;
  std::string_view e = escaped;
  // Links are looked for in the escaped text, so the URL goes into the attribute and the link text
  // as it is. Double quotes were not escaped, but link_re stops at them.
  link_re().for_each(e, [&](const detail::Match& m) {
    linked.append(e.substr(copied, m.groups[0].begin - copied));
    std::string_view url = m.group(e, 1);
    linked += "<a href=\"";
    linked += url;
    linked += "\" target=\"_blank\" rel=\"noopener noreferrer\">";
    linked += url;
    linked += "</a>";
    copied = m.groups[0].end;
  });
  linked.append(e.substr(copied));
  std::string body = "<div class=\"morvane-plain\" style=\"white-space:pre-wrap;overflow-wrap:anywhere\">" + linked + "</div>";
  return wrap_display_document(fonts.map, fonts.platform, body, std::nullopt, false);
}

}  // namespace morvane::sanitize
