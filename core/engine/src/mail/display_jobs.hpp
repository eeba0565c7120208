// The CPU-pool job that turns an opened message's body into its display document. Pure: it
// owns its inputs and reads only the shared font map, so it may run on any thread.
#pragma once

#include <optional>
#include <string>

#include "morvane/sanitize/display.hpp"

namespace morvane::engine {

// The HTML body through the sanitiser (text unused) when there is one, else the plain text
// turned into HTML (nothing blocked), else none. `cids` maps lower-cased content ids to URLs;
// the lookup lower-cases the asked id (ASCII letters only).
std::optional<sanitize::DisplayDocument> display_body_job(std::optional<std::string> html,
                                                          std::optional<std::string> text,
                                                          const sanitize::FontPair& fonts,
                                                          const sanitize::ContentIdMap& cids, bool allow_remote);

}  // namespace morvane::engine
