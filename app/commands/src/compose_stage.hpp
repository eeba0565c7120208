// The compose upload command and the two header rules it is built on (exposed for tests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.hpp"

namespace morvane::commands {

// The value of the header named so (matched without case), or none when it is absent or holds
// a byte other than a tab or visible ASCII.
std::optional<std::string> stage_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                        std::string_view name);
// An optional "+" then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_stage_offset(std::string_view v);

boost::asio::awaitable<void> run_compose_stage(detail::Call c);

}  // namespace morvane::commands
