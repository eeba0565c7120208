// The display pipeline: a message body in, a complete display document out, with its content
// policy, font style sheet and base font style. Every call is self-contained and may run on
// any thread; the FontMap is only read.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/sanitize/font_map.hpp"
#include "morvane/sanitize/url.hpp"

namespace morvane::sanitize {

// The loaded map and the platform it steers substitution for.
struct FontPair {
  const FontMap& map;
  FontPlatform platform = FontPlatform::linux;
};

struct DisplayOptions {
  // Looks up an inline part by its content id as written (brackets removed); answers its local URL.
  std::function<std::optional<std::string>(std::string_view)> cid_resolver;
  std::optional<std::string> charset;
  bool allow_remote = false;
};

struct DisplayDocument {
  std::string html;
  bool remote_blocked = false;
};

DisplayDocument sanitize_message_html(const FontPair& fonts, std::string_view html, const DisplayOptions& options);

std::string plain_text_to_html(const FontPair& fonts, std::string_view text);

std::string wrap_display_document(const FontMap& map, FontPlatform platform, std::string_view body,
                                  const std::optional<std::string>& language, bool allow_remote);

// Lower-cased content id to the local URL of an inline part.
using ContentIdMap = std::map<std::string, std::string, std::less<>>;

// What the cleaner's attribute filter needs of one message.
struct DisplayFilterContext {
  const ContentIdMap& cids;
  UrlContext& urls;
  const FontMap& fonts;
  std::optional<std::string> language;
  FontPlatform platform;
};

// The filter's answer for one attribute: unchanged, a new value, or removed.
struct AttributeAnswer {
  enum Kind { keep, replace, remove } kind = keep;
  std::string value;
};

AttributeAnswer display_attribute_filter(const DisplayFilterContext& context, std::string_view element,
                                         std::string_view attribute, std::string_view value);

std::optional<std::string> filter_url_attribute(std::string_view value, std::string_view element,
                                                const ContentIdMap& cids, UrlContext& urls);

std::optional<std::string> resolve_cid_url(const ContentIdMap& cids, std::string_view id);

std::string font_css_hook(const FontMap& map, FontPlatform platform, const std::optional<std::string>& language,
                          std::string_view css);

// The Unicode character a code of the Symbol or Wingdings font stands for (font in lower case).
std::optional<char32_t> symbol_font_char(std::string_view font, char32_t code);

}  // namespace morvane::sanitize
