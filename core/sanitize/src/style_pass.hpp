// The style element pass: rewrites the text of every style element of a document through a CSS
// hook and the CSS sanitiser, leaving the rest of the text as it is. Not a sanitiser on its own:
// it runs on HTML that the allowlist cleaner has already produced.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/sanitize/url.hpp"

namespace morvane::sanitize::detail {

using CssHook = std::function<std::string(std::string_view)>;

std::string sanitize_html(std::string_view html, UrlContext& context, const CssHook& css_hook);

// The hook and the CSS sanitiser, run until the text no longer changes.
std::optional<std::string> settle_css(std::string_view css, UrlContext& context, const CssHook& hook);

// The markup without the start tags that would nest elements deeper than `limit` (their content
// joins the enclosing element, as in browsers); nothing when no tag nests that deep. The HTML5
// parser spends time in the square of the nesting depth, which hostile mail must not control.
std::optional<std::string> cap_nesting(std::string_view html, std::size_t limit);
// Whether the cap counts a start tag of the element (by its lower-case name) in the depth.
bool nesting_counts(std::string_view name);

// The stricter cleaner the pass falls back to when the document cannot be rewritten.
std::string fallback_clean(std::string_view html);

}  // namespace morvane::sanitize::detail
