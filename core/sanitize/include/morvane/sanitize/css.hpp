// The CSS sanitiser for the text of style elements and style attributes of a message. Pure apart
// from the context's counter; safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "morvane/sanitize/url.hpp"

namespace morvane::sanitize {

// The sanitised style text, or nothing when the text is refused as a whole.
std::optional<std::string> sanitize_css(std::string_view text, UrlContext& context);

}  // namespace morvane::sanitize
