/*
 * Parses stored settings text into Settings, giving the defaults when the text is absent or
 * unparsable.
 */
#include "morvane/model/account.hpp"

namespace morvane::model {

Settings settings_from_stored(std::optional<std::string_view> text) {
  if (!text) return Settings::defaults();
  auto s = json::from_text<Settings>(*text);
  return s ? std::move(*s) : Settings::defaults();
}

}  // namespace morvane::model
