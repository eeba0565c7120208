// The interface's font stacks less the families this machine cannot give. The front-end's stacks
// (its `--font-*` custom properties) name system families of other platforms first ("Segoe UI",
// -apple-system, ...); WebKit asks fontconfig for each of them, for each face it needs, during
// the page's first style and layout. The shell finds out once, off the page's path, which of
// them fontconfig has, and starts its pages with a user style sheet that gives the stacks without
// the others: the same fonts are chosen, without the failed look-ups. The style sheets keep the
// lists as written, for every other platform.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::shell {

// The front-end's dist/font-stacks.json: each stack is a custom property with its entries as
// CSS writes them ("\"Segoe UI\"", "BlinkMacSystemFont", "sans-serif"); `faces` are the families
// the front-end brings @font-face rules for.
struct FontStacks {
  std::vector<std::pair<std::string, std::vector<std::string>>> stacks;
  std::vector<std::string> faces;
};

// The stacks of that file; nothing when it is not of that form.
std::optional<FontStacks> parse_font_stacks(std::string_view json);

// The family an entry of a font-family list names: a quoted string's text, or an unquoted name's
// words; nothing for a generic family or a keyword of WebKit's (sans-serif, system-ui,
// -webkit-body, ...), which is never looked up as a font's name. WebKitGTK looks -apple-system
// up as a name like any other.
std::optional<std::string> entry_family(std::string_view entry);

// Whether fontconfig would give a font for `family` by its name: a font of that family, or one
// of a family the configuration binds to it strongly (as metric-compatible aliases are: Arial to
// Liberation Sans). Fontconfig's own comparison: ASCII case and spaces ignored. `config` is an
// FcConfig*, null for the current configuration.
bool fontconfig_has_family(void* config, const std::string& family);

// The entries kept in order: keywords, the front-end's own faces and the families `installed`
// has.
std::vector<std::string> kept_entries(const std::vector<std::string>& entries, const std::vector<std::string>& faces,
                                      const std::function<bool(const std::string&)>& installed);

// The user style sheet that gives each stack that loses an entry in its shorter form, as
// important declarations on :root (a user style sheet's important declaration wins over the
// page's own); "" when every entry is kept.
std::string font_stacks_style(const FontStacks& stacks, const std::function<bool(const std::string&)>& installed);

}  // namespace morvane::shell
