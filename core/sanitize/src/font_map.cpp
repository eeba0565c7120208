/*
 * Rewrites CSS font lists so that substitute fonts stand next to the families a message names.
 * FontMap::load takes a map file or falls back to the built-in JSON; parse reads it into
 * RawFontMap, and FontMapBuilder sorts that into the final FontMap. rewrite_css passes font-face
 * rules by and hands the rest to rewrite_declarations, which finds font and font-family
 * declarations and has their lists mapped by map_family_list. Family and keyword lookups expect
 * lower-case keys. The language from detect_document_language helps to decide which CJK fonts join
 * a list.
 */
#include "morvane/sanitize/font_map.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "morvane/model/json.hpp"
#include "regex.hpp"
#include "text_util.hpp"

namespace morvane::sanitize {

// Object of a map member: a key given twice keeps its last value.
template <class T>
struct KeyedMap {
  std::map<std::string, T, std::less<>> items;
};

// The members held as plain JSON values are checked entry by entry in FontMapBuilder, so a wrongly
// typed entry there is skipped; a wrongly typed placement or family fails the whole parse.
struct RawFontMap {
  KeyedMap<std::string> placement;
  KeyedMap<Family> families;
  KeyedMap<model::json::Value> generics;
  KeyedMap<model::json::Value> tail;
  KeyedMap<model::json::Value> cjk;
  KeyedMap<model::json::Value> base_style;
};

}  // namespace morvane::sanitize

namespace morvane::model {

template <>
struct Describe<sanitize::Family> {
  static constexpr std::string_view name = "Family";
  static constexpr auto fields =
      std::tuple{field("alias", &sanitize::Family::alias), field("base", &sanitize::Family::base),
                 field("generic", &sanitize::Family::generic, defaults_to_empty),
                 field("lang", &sanitize::Family::lang, defaults_to_empty)};
};

template <>
struct Describe<sanitize::RawFontMap> {
  static constexpr std::string_view name = "Raw";
  static constexpr auto fields = std::tuple{
      field("placement", &sanitize::RawFontMap::placement), field("families", &sanitize::RawFontMap::families),
      field("generics", &sanitize::RawFontMap::generics, defaults_to_empty),
      field("tail", &sanitize::RawFontMap::tail), field("cjk", &sanitize::RawFontMap::cjk),
      field("base_style", &sanitize::RawFontMap::base_style, defaults_to_empty)};
};

namespace json {
// Has two readers, one for streamed text and one for a parsed value. Both empty the target first
// and stop at the first bad member, so a failed read may leave earlier members in it.
template <class T>
struct Codec<sanitize::KeyedMap<T>> {
  static void write(Writer& w, const sanitize::KeyedMap<T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m.items) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
  static bool read(TextReader& r, sanitize::KeyedMap<T>& out) {
    out.items.clear();
    if (r.peek() != '{') return r.fail_unexpected("a map");
    if (!r.enter('{')) return false;
    // An empty object is handled before the loop, which expects a key straight away. Both ways out
    // that succeed call leave to match enter.
    if (r.peek() == '}') {
      r.advance();
      r.leave();
      return true;
    }
    std::string scratch;
    for (;;) {
      std::string_view key;
      if (!r.read_key(key, scratch)) return false;
      std::string k(key);
      if (!r.expect_colon()) return false;
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      out.items.insert_or_assign(std::move(k), std::move(value));
      bool more = false;
      if (!r.next_element('}', more)) return false;
      if (!more) break;
    }
    r.leave();
    return true;
  }
  static bool read(const Value& v, sanitize::KeyedMap<T>& out, std::string& err) {
    out.items.clear();
    if (!v.is_object()) {
      err = invalid_type(describe_value(v), "a map");
      return false;
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      T value{};
      if (!Codec<T>::read(it.value(), value, err)) return false;
      out.items.insert_or_assign(it.key(), std::move(value));
    }
    return true;
  }
};
}  // namespace json
}  // namespace morvane::model

namespace morvane::sanitize {

using detail::Regex;

// Used when no map file is given or usable; load aborts if this text does not parse. Family keys
// are lower-case because names are lower-cased before the lookup, a generics value is a family key
// and not a font name, and "@cjk" in a tail is replaced by one of the cjk lists.
const std::string_view BUILTIN_FONT_MAP = R"({
  "placement": {"linux": "before", "windows": "after", "macos": "after"},
  "families": {
    "calibri": {"alias": "Morvane Calibri", "base": "Carlito", "generic": "sans-serif"},
    "cambria": {"alias": "Morvane Cambria", "base": "Caladea", "generic": "serif"},
    "segoe ui": {"alias": "Morvane Segoe UI", "base": "Selawik", "generic": "sans-serif"},
    "arial": {"alias": "Morvane Arial", "base": "Liberation Sans", "generic": "sans-serif"},
    "helvetica": {"alias": "Morvane Arial", "base": "Liberation Sans", "generic": "sans-serif"},
    "times new roman": {"alias": "Morvane Times New Roman", "base": "Liberation Serif", "generic": "serif"},
    "courier new": {"alias": "Morvane Courier New", "base": "Liberation Mono", "generic": "monospace"},
    "consolas": {"alias": "Morvane Consolas", "base": "Liberation Mono", "generic": "monospace"},
    "tahoma": {"alias": "Morvane Tahoma", "base": "Selawik", "generic": "sans-serif"},
    "verdana": {"alias": "Morvane Verdana", "base": "DejaVu Sans", "generic": "sans-serif"}
  },
  "generics": {"sans-serif": "arial", "serif": "times new roman", "monospace": "consolas", "system-ui": "segoe ui"},
  "tail": {
    "linux": ["Noto Sans", "@cjk", "Morvane Emoji"],
    "windows": ["Segoe UI Emoji", "Morvane Emoji"],
    "macos": ["Apple Color Emoji", "Morvane Emoji"]
  },
  "cjk": {"default": ["Morvane CJK SC", "Morvane CJK JP", "Morvane CJK KR", "Morvane CJK TC"]},
  "base_style": {"body": "Calibri, sans-serif", "pre": "Consolas, monospace"}
}
)";

namespace {

constexpr std::array<std::string_view, 16> GENERIC_FAMILY_KEYWORDS = {
    "serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "ui-serif", "ui-sans-serif",
    "ui-monospace", "ui-rounded", "emoji", "math", "fangsong", "-apple-system", "-moz-fixed",
    "blinkmacsystemfont"};
constexpr std::array<std::string_view, 5> CSS_WIDE_KEYWORDS = {"inherit", "initial", "unset", "revert",
                                                               "revert-layer"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& t, std::string_view v) {
  for (auto e : t)
    if (e == v) return true;
  return false;
}

// Finds lang within an html or body tag, since the class before it cannot cross the end of the
// tag. Group 1 takes letters and hyphens alone, whether or not the value is quoted.
const Regex& lang_attr_re() {
  static const Regex re(R"((?i)<(?:html|body)\b[^>]*\blang\s*=\s*["']?([A-Za-z-]+))");
  return re;
}
const Regex& font_face_rule_re() {
  static const Regex re(R"((?i)@font-face\s*\{[^}]*\})");
  return re;
}
const Regex& important_suffix_re() {
  static const Regex re(R"((?i)\s*!\s*important\s*$)");
  return re;
}
// The lookbehind keeps out names that merely end in font, and font must be followed by the colon,
// white space aside, so font-size does not match. Quoted strings may hold semicolons or braces: in
// font-family:"A;B",serif; the value runs to the second semicolon.
const Regex& font_decl_re() {
  static const Regex re(
      R"((?i)(?P<prop>(?<![-\w])font-family|(?<![-\w])font)\s*:\s*(?P<val>[^;{}"']*(?:(?:"[^"]*"|'[^']*')[^;{}"']*)*?)(?P<imp>\s*!\s*important)?\s*(?=;|}|$))");
  return re;
}
// Group 1 runs through the size and an optional line height, group 2 is the family list: "italic
// 12px/1.5 Arial, serif" splits into "italic 12px/1.5" and "Arial, serif".
const Regex& font_shorthand_re() {
  static const Regex re(R"((?i)^(.*?(?:\d|\.)(?:[a-z%]+)?(?:\s*/\s*[^\s]+)?)\s+(.+)$)");
  return re;
}

struct FamilyItem {
  std::string name;
  bool quoted = false;
};
// is_generic decides the output form: a generic keyword is written bare, because in quotes CSS
// would take it for a font's name.
struct MappedFamily {
  std::string name;
  bool is_generic = false;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A CSS hexadecimal escape whose backslash is at s[i] (as the CSS sanitiser writes '<');
// leaves i on its last character.
void append_hex_escape(std::string_view s, std::size_t& i, std::string& out) {
  char32_t v = 0;
  int n = 0;
  // The limit of six digits also keeps v within 0xFFFFFF. One white-space character after the
  // digits belongs to the escape: "\3c b" gives 3*16+12 = 60, the less-than sign, followed
  // directly by b.
  while (i + 1 < s.size() && n < 6 && is_hex(s[i + 1])) {
    char h = detail::lower_char(s[++i]);
    v = v * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : h - 'a' + 10);
    ++n;
  }
  if (i + 1 < s.size() && detail::is_ascii_space(s[i + 1])) ++i;
  // Control characters, surrogates and values past the end of Unicode are replaced by U+FFFD, so
  // append_utf8 does not get them.
  if (detail::is_control(v) || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = 0xFFFD;
  detail::append_utf8(out, v);
}

// quote holds the open quotation mark, or zero outside quotes. Commas inside quotes do not split,
// so "Foo, Bar", Arial gives two items. Empty entries are dropped, and a quote left open runs to
// the end and still yields its item through the last finish.
std::vector<FamilyItem> parse_family_list(std::string_view s) {
  std::vector<FamilyItem> items;
  FamilyItem cur;
  auto finish = [&] {
    cur.name = detail::collapse_space(cur.name);
    if (!cur.name.empty()) items.push_back(std::move(cur));
    cur = FamilyItem{};
  };
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\') {
        if (i + 1 < s.size() && is_hex(s[i + 1])) {
          append_hex_escape(s, i, cur.name);
        } else if (i + 1 < s.size()) {
          cur.name += s[++i];
        } else {
          cur.name += c;
        }
      } else if (c == quote) {
        quote = 0;
      } else {
        cur.name += c;
      }
    } else if (c == '\\' && i + 1 < s.size() && is_hex(s[i + 1])) {
      append_hex_escape(s, i, cur.name);
    } else if (c == '"' || c == '\'') {
      quote = c;
      cur.quoted = true;
    } else if (c == ',') {
      finish();
    } else {
      cur.name += c;
    }
  }
  finish();
  return items;
}

// Gives a key into the cjk lists. "zh-TW" and "zh-HK" give zh-hant, a plain "zh" gives zh-hans,
// and another language is cut at its first hyphen, so "ja-JP" gives "ja".
std::optional<std::string> cjk_key_for(const std::optional<std::string>& lang) {
  if (!lang) return std::nullopt;
  std::string l = detail::ascii_lower(*lang);
  if (l.size() >= 2 && detail::starts_with(l, "zh")) {
    for (auto k : {"hant", "tw", "hk", "mo"})
      if (l.find(k) != std::string::npos) return "zh-hant";
    return "zh-hans";
  }
  return l.substr(0, l.find('-'));
}

// next_scalar's U+FFFD is taken as a sign of malformed bytes, unless the input really holds the
// three bytes that encode U+FFFD itself.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    char32_t c = detail::next_scalar(s, i);
    if (c == 0xFFFD && s.substr(start, i - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

}  // namespace

struct FontMapBuilder {
  static FontMap build(RawFontMap&& raw) {
    FontMap m;
    // Any word other than "before" counts as after.
    for (auto& [k, v] : raw.placement.items) m.placement_.emplace(k, v == "before");
    m.families_ = std::move(raw.families.items);
    for (auto& [k, v] : raw.generics.items)
      if (v.is_string()) m.generics_.emplace(k, v.get<std::string>());
    // Entries that are not arrays and elements that are not strings are passed over, so the rest
    // of the map stays usable.
    auto lists = [](KeyedMap<model::json::Value>& from, auto& to) {
      for (auto& [k, v] : from.items) {
        if (!v.is_array()) continue;
        std::vector<std::string> names;
        for (auto& e : v)
          if (e.is_string()) names.push_back(e.template get<std::string>());
        to.emplace(k, std::move(names));
      }
    };
    lists(raw.tail, m.tail_);
    lists(raw.cjk, m.cjk_);
    auto text = [&](const char* key, const char* fallback) {
      auto it = raw.base_style.items.find(key);
      return it != raw.base_style.items.end() && it->second.is_string() ? it->second.get<std::string>()
                                                                         : std::string(fallback);
    };
    m.body_ = text("body", "Calibri, sans-serif");
    m.pre_ = text("pre", "Consolas, monospace");
    return m;
  }
};

std::string_view platform_name(FontPlatform p) {
  switch (p) {
    case FontPlatform::linux: return "linux";
    case FontPlatform::windows: return "windows";
    case FontPlatform::macos: return "macos";
  }
  return "linux";
}

std::expected<FontMap, std::string> FontMap::parse(std::string_view json) {
  auto raw = model::json::from_text<RawFontMap>(json);
  if (!raw) return std::unexpected("fontmap.json: " + raw.error().to_string());
  return FontMapBuilder::build(std::move(*raw));
}

// A file that cannot be opened or read, invalid UTF-8 and a map that does not parse lead, without
// a message, to the built-in map. If that fails too there is nothing left to fall back on, and the
// process ends.
FontMap FontMap::load(const std::optional<std::filesystem::path>& path) {
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && valid_utf8(text)) {
        if (auto m = parse(text)) return std::move(*m);
      }
    }
  }
  auto builtin = parse(BUILTIN_FONT_MAP);
  if (!builtin) {
    std::fputs("built-in fontmap\n", stderr);
    std::abort();
  }
  return std::move(*builtin);
}

// A platform missing from the map counts as after.
bool FontMap::places_before(FontPlatform platform) const {
  auto it = placement_.find(platform_name(platform));
  return it != placement_.end() && it->second;
}

// The key must be in lower case. The pointer refers into this map, so it must not outlive it.
const Family* FontMap::family(std::string_view key) const {
  auto it = families_.find(key);
  return it == families_.end() ? nullptr : &it->second;
}

const std::string* FontMap::generic_target(std::string_view keyword) const {
  auto it = generics_.find(keyword);
  return it == generics_.end() ? nullptr : &it->second;
}

const std::vector<std::string>& FontMap::tail(FontPlatform platform) const {
  static const std::vector<std::string> none;
  auto it = tail_.find(platform_name(platform));
  return it == tail_.end() ? none : it->second;
}

const std::vector<std::string>* FontMap::cjk(std::string_view key) const {
  auto it = cjk_.find(key);
  return it == cjk_.end() ? nullptr : &it->second;
}

// Puts substitutes beside the known families and adds the platform's tail. With the built-in map
// on Linux and no language, "Calibri, sans-serif" becomes Morvane Calibri, Carlito, Calibri,
// Morvane Arial, Noto Sans, the four CJK fonts, Morvane Emoji, sans-serif. On Windows the
// substitutes follow Calibri, and the generic keyword gets none of its own.
std::string FontMap::map_family_list(std::string_view list, FontPlatform platform,
                                     const std::optional<std::string>& lang) const {
  std::string_view trimmed = detail::trim_space(list);
  // A CSS-wide keyword is valid only as the whole value, so adding fonts would spoil the
  // declaration. It is returned as it came, like an empty list.
  if (trimmed.empty() || contains(CSS_WIDE_KEYWORDS, detail::ascii_lower(detail::collapse_space(trimmed))))
    return std::string(list);
  std::vector<FamilyItem> items = parse_family_list(trimmed);
  bool before = places_before(platform);
  bool mapgen = before && !generics_.empty();

  std::vector<MappedFamily> out;
  std::optional<std::size_t> last;
  std::optional<std::string> family_lang;
  for (auto& item : items) {
    std::string key = detail::ascii_lower(item.name);
    if (!item.quoted && contains(GENERIC_FAMILY_KEYWORDS, key)) {
      if (mapgen) {
        if (const std::string* target = generic_target(key)) {
          if (const Family* f = family(*target)) {
            out.push_back({f->alias, false});
            last = out.size() - 1;
          }
        }
      }
      out.push_back({item.name, true});
      continue;
    }
    const Family* f = family(key);
    if (!f) {
      out.push_back({item.name, false});
      continue;
    }
    if (!family_lang && f->lang) family_lang = f->lang;
    std::vector<MappedFamily> subs{{f->alias, false}};
    if (f->base != f->alias) subs.push_back({f->base, false});
    if (before) {
      out.insert(out.end(), subs.begin(), subs.end());
      out.push_back({item.name, false});
    } else {
      out.push_back({item.name, false});
      out.insert(out.end(), subs.begin(), subs.end());
    }
    last = out.size() - 1;
  }

  // The document's language wins over the one that the first matched family with a language
  // suggests. A key without a list of its own falls back to the default list.
  std::optional<std::string> key = lang ? cjk_key_for(lang) : family_lang;
  std::vector<MappedFamily> expanded;
  for (const std::string& name : tail(platform)) {
    if (name != "@cjk") {
      expanded.push_back({name, false});
      continue;
    }
    const std::vector<std::string>* list_for = key ? cjk(*key) : nullptr;
    if (!list_for) list_for = cjk("default");
    if (list_for)
      for (const auto& n : *list_for) expanded.push_back({n, false});
  }
  // The tail goes in front of the first generic keyword behind the last mapped entry, or at the
  // end if there is none, as in "serif, Calibri", where the keyword comes too early.
  std::size_t at = out.size();
  for (std::size_t i = last ? *last + 1 : 0; i < out.size(); ++i) {
    if (out[i].is_generic) {
      at = i;
      break;
    }
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), expanded.begin(), expanded.end());

  // A quoted family named like a keyword is a different entry from the keyword itself.
  std::vector<std::pair<std::string, bool>> seen;
  std::string result;
  for (const auto& e : out) {
    // The comparison ignores case and extra space, and the first occurrence stays. With the
    // built-in map, "Helvetica, Arial" brings in Morvane Arial and Liberation Sans twice but
    // writes them once.
    std::pair<std::string, bool> id{detail::ascii_lower(detail::collapse_space(e.name)), e.is_generic};
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == id;
    if (dup) continue;
    seen.push_back(std::move(id));
    if (!result.empty()) result += ", ";
    if (e.is_generic) {
      result += e.name;
      continue;
    }
    result += '"';
    for (char c : e.name) {
      if (c == '\\' || c == '"') result += '\\';
      result += c;
    }
    result += '"';
  }
  return result;
}

// Keeps what precedes the families and maps the family part alone. A value with no numeric size,
// such as "caption", does not match and comes back unchanged.
std::string split_font_shorthand(const FontMap& map, std::string_view value, FontPlatform platform,
                                 const std::optional<std::string>& lang) {
  if (contains(CSS_WIDE_KEYWORDS, detail::ascii_lower(detail::collapse_space(value)))) return std::string(value);
  std::string_view trimmed = detail::trim_space(value);
  detail::Match m;
  if (font_shorthand_re().find(trimmed, 0, m) != detail::Search::found) return std::string(value);
  return std::string(m.group(trimmed, 1)) + " " + map.map_family_list(m.group(trimmed, 2), platform, lang);
}

std::string FontMap::rewrite_declarations(std::string_view decls, FontPlatform platform,
                                          const std::optional<std::string>& lang) const {
  const Regex& re = font_decl_re();
  static const std::size_t prop_g = re.group_number("prop");
  static const std::size_t val_g = re.group_number("val");
  static const std::size_t imp_g = re.group_number("imp");
  std::string out;
  out.reserve(decls.size() + 64);
  std::size_t copied = 0;
  bool any = false;
  bool complete = re.for_each(decls, [&](const detail::Match& m) {
    any = true;
    out.append(decls.substr(copied, m.groups[0].begin - copied));
    copied = m.groups[0].end;
    std::string_view prop = m.group(decls, prop_g);
    std::string_view val = m.group(decls, val_g);
    bool important = m.has(imp_g);
    detail::Match imp;
    // The value part of the expression is greedy and takes in the !important, which would
    // otherwise be read as part of the last family name. "Arial !important" is mapped as "Arial",
    // and the mark is written back behind the list.
    if (important_suffix_re().find(val, 0, imp) == detail::Search::found) {
      val = val.substr(0, imp.groups[0].begin);
      important = true;
    }
    std::string mapped = detail::ascii_lower(prop) == "font-family" ? map_family_list(val, platform, lang)
                                                                     : split_font_shorthand(*this, val, platform, lang);
    out.append(prop);
    out += ':';
    out += mapped;
    if (important) out += " !important";
  });
  // When the engine gives up part-way the text stays as it was: a half-rewritten
  // declaration list would be worse than an unmapped one.
  if (!any || !complete) return std::string(decls);
  out.append(decls.substr(copied));
  return out;
}

std::string FontMap::rewrite_css(std::string_view css, FontPlatform platform,
                                 const std::optional<std::string>& lang) const {
  std::string out;
  out.reserve(css.size() + 256);
  std::size_t copied = 0;
  // In a font-face rule, font-family names the font being declared and must be a single name, so a
  // mapped list would break the rule. These rules are copied unchanged, and the text between them
  // is rewritten.
  font_face_rule_re().for_each(css, [&](const detail::Match& m) {
    out += rewrite_declarations(css.substr(copied, m.groups[0].begin - copied), platform, lang);
    out.append(css.substr(m.groups[0].begin, m.groups[0].end - m.groups[0].begin));
    copied = m.groups[0].end;
  });
  out += rewrite_declarations(css.substr(copied), platform, lang);
  return out;
}

// The plain-text block of a text message (display.cpp) is a div of its own class: it takes the
// preformatted list, so columns and code in plain text keep their alignment.
std::string FontMap::base_style(FontPlatform platform, const std::optional<std::string>& lang) const {
  return "<style>body{font-family:" + map_family_list(body_, platform, lang) +
         "} pre,code,kbd,samp,tt,.morvane-plain{font-family:" + map_family_list(pre_, platform, lang) + "}</style>";
}

// A lang attribute in the document takes precedence; the charset is consulted only when there is
// none. The listed Chinese, Japanese and Korean charsets give a language, other charsets give
// nullopt.
std::optional<std::string> detect_document_language(std::string_view html, const std::optional<std::string>& charset) {
  std::optional<std::string> tag;
  detail::Match m;
  if (lang_attr_re().find(html, 0, m) == detail::Search::found) {
    tag = std::string(m.group(html, 1));
  } else if (charset) {
    std::string c = detail::ascii_lower(*charset);
    if (c == "gbk" || c == "gb2312" || c == "gb18030")
      tag = "zh-hans";
    else if (c == "big5")
      tag = "zh-hant";
    else if (c == "euc-jp" || c == "shift_jis" || c == "iso-2022-jp")
      tag = "ja";
    else if (c == "euc-kr" || c == "ks_c_5601-1987")
      tag = "ko";
  }
  if (tag) {
    std::string l = detail::ascii_lower(*tag);
    // An English tag gives nullopt even when the charset is an East Asian one. A matched family's
    // own language may then choose the CJK fonts, and the wrapped document gets no lang attribute.
    if (l.size() >= 2 && detail::starts_with(l, "en")) return std::nullopt;
  }
  return tag;
}

}  // namespace morvane::sanitize
