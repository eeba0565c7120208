// Server discovery for account adding: the candidate endpoints of a typed server address, the
// reading of an Autodiscover reply and the choice of a protocol version. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/eas/error.hpp"

namespace morvane::eas {

// The endpoint URLs to probe, in order, or Protocol "“{}” is not a server name or address".
EasResult<std::vector<std::string>> endpoint_candidates(std::string_view address);

// The Url of the first Server block that mentions MobileSync, or none.
std::optional<std::string> parse_autodiscover_reply(std::string_view body);

// "16.1", else "14.1", else "14.0" when the advertised list holds it exactly; else none.
std::optional<std::string> choose_protocol_version(std::span<const std::string> versions);

}  // namespace morvane::eas
