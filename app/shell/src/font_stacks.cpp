/*
 * Builds a style sheet that drops uninstalled families from the page's font stacks.
 * parse_font_stacks reads the stacks and faces from JSON, kept_entries filters each stack through
 * entry_family and an `installed` test, and font_stacks_style writes overrides for the stacks that
 * changed. fontconfig_has_family is a lookup of the kind that test needs; passing the test in as a
 * function keeps the filtering independent of fontconfig.
 */
#include "morvane/shell/font_stacks.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <memory>

#include <nlohmann/json.hpp>

namespace morvane::shell {
namespace {

bool same_ascii_case_blind(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Fontconfig's comparison of family names: ASCII case and spaces ignored.
bool same_family(std::string_view a, std::string_view b) {
  // Works on copies because removing spaces changes lengths: "DejaVu Sans" and "dejavusans" both
  // become "dejavusans".
  auto squeeze = [](std::string_view s) {
    std::string out;
    for (char c : s)
      if (c != ' ') out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  return squeeze(a) == squeeze(b);
}

// CSS's generic families and the keywords WebKit reads in a font-family list.
constexpr std::array<std::string_view, 13> kKeywords = {
    "serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "emoji",
    "math",  "fangsong",   "ui-serif",  "ui-sans-serif", "ui-monospace", "ui-rounded"};

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// Whether a font of exactly `family` (fontconfig's comparison) is in `config`.
bool listed(FcConfig* config, const char* family) {
  Pattern pattern(FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr));
  if (!pattern) return false;
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(config, pattern.get(), objects);
  // The caller owns both the object set and the font set; the object set is no longer needed once
  // the list is made.
  FcObjectSetDestroy(objects);
  // A search without matches can give an empty set, so a non-null result alone proves nothing.
  const bool any = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  return any;
}

}  // namespace

std::optional<FontStacks> parse_font_stacks(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which fails is_object() below.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || !json.contains("stacks") || !json["stacks"].is_array() || !json.contains("faces") ||
      !json["faces"].is_array()) {
    return std::nullopt;
  }
  FontStacks out;
  for (const auto& stack : json["stacks"]) {
    // Each stack is a pair of property name and entry list, like ["--ui", ["Foo", "serif"]]. One
    // malformed element rejects the whole text, so callers never see a partial result.
    if (!stack.is_array() || stack.size() != 2 || !stack[0].is_string() || !stack[1].is_array()) return std::nullopt;
    std::vector<std::string> entries;
    for (const auto& e : stack[1]) {
      if (!e.is_string()) return std::nullopt;
      entries.push_back(e.get<std::string>());
    }
    out.stacks.emplace_back(stack[0].get<std::string>(), std::move(entries));
  }
  for (const auto& f : json["faces"]) {
    if (!f.is_string()) return std::nullopt;
    out.faces.push_back(f.get<std::string>());
  }
  return out;
}

// Gives the family name to look up, or nullopt for an entry that names no particular font and is
// to be kept unasked. Quoted text skips the keyword test, since "serif" in quotes is an ordinary
// family name in CSS.
std::optional<std::string> entry_family(std::string_view entry) {
  if (entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'') && entry.back() == entry.front()) {
    std::string name;
    for (std::size_t i = 1; i + 1 < entry.size(); ++i) {
      // Drops the backslash and takes the next character as it is. The bound keeps the closing
      // quote out of the name when a backslash stands just before it.
      if (entry[i] == '\\' && i + 2 < entry.size()) ++i;
      name += entry[i];
    }
    return name;
  }
  if (entry.empty() || entry.starts_with("-webkit-")) return std::nullopt;
  for (std::string_view k : kKeywords)
    if (same_ascii_case_blind(entry, k)) return std::nullopt;
  return std::string(entry);
}

bool fontconfig_has_family(void* config_ptr, const std::string& family) {
  auto* config = static_cast<FcConfig*>(config_ptr);
  if (listed(config, family.c_str())) return true;
  // A family the configuration binds strongly to this name, and that is there.
  Pattern pattern(FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family.c_str(), nullptr));
  // Substitution applies the configuration's match rules, which may add other families to the
  // pattern's list.
  if (!pattern || !FcConfigSubstitute(config, pattern.get(), FcMatchPattern)) return false;
  FcValue value;
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) == FcResultMatch; ++i) {
    // Weakly bound families are mere fallbacks and do not count as this font being present.
    if (binding != FcValueBindingStrong || value.type != FcTypeString) continue;
    const auto* alias = reinterpret_cast<const char*>(value.u.s);
    // The pattern still holds the requested name itself, already found missing above. `alias`
    // belongs to the pattern and is valid only while that lives.
    if (!same_family(alias, family) && listed(config, alias)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> kept_entries(const std::vector<std::string>& entries, const std::vector<std::string>& faces,
                                      const std::function<bool(const std::string&)>& installed) {
  std::vector<std::string> kept;
  for (const auto& entry : entries) {
    auto family = entry_family(entry);
    const bool own = family && std::ranges::any_of(faces, [&](const std::string& f) {
                       return same_ascii_case_blind(f, *family);
                     });
    // Order is preserved, and `installed` is asked only about names that are neither generic nor
    // among `faces`.
    if (!family || own || installed(*family)) kept.push_back(entry);
  }
  return kept;
}

std::string font_stacks_style(const FontStacks& stacks, const std::function<bool(const std::string&)>& installed) {
  std::string declarations;
  for (const auto& [property, entries] : stacks.stacks) {
    auto kept = kept_entries(entries, stacks.faces, installed);
    // An unchanged stack needs no override, and one with nothing left would give an empty
    // declaration, so both keep the page's own value.
    if (kept.size() == entries.size() || kept.empty()) continue;
    declarations += property + ":";
    // For "--ui" with Foo, Bar, serif and Foo missing, this yields "--ui: Bar, serif !important;".
    for (std::size_t i = 0; i < kept.size(); ++i) declarations += (i ? ", " : " ") + kept[i];
    declarations += " !important;";
  }
  return declarations.empty() ? std::string() : ":root{" + declarations + "}";
}

}  // namespace morvane::shell
