/*
 * Builds the display document from the HTML body or, failing that, the plain text; fonts and cids
 * are borrowed, so the caller must keep both alive until the job returns.
 */
#include "mail/display_jobs.hpp"

namespace morvane::engine {

std::optional<sanitize::DisplayDocument> display_body_job(std::optional<std::string> html,
                                                          std::optional<std::string> text,
                                                          const sanitize::FontPair& fonts,
                                                          const sanitize::ContentIdMap& cids, bool allow_remote) {
  // Tests presence, not content: an empty HTML string still wins over the text.
  if (html) {
    sanitize::DisplayOptions options;
    options.allow_remote = allow_remote;
    options.cid_resolver = [&cids](std::string_view id) -> std::optional<std::string> {
      std::string key(id);
      // Keys in cids must be lower case to match: "Logo@X" is looked up as "logo@x".
      for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      auto it = cids.find(key);
      if (it == cids.end()) return std::nullopt;
      return it->second;
    };
    return sanitize::sanitize_message_html(fonts, *html, options);
  }
  if (text) return sanitize::DisplayDocument{sanitize::plain_text_to_html(fonts, *text), false};
  return std::nullopt;
}

}  // namespace morvane::engine
