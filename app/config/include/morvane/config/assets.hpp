// The embedded front-end: a read-only table of Brotli-compressed files generated when the
// program is built, and how the app scheme answers a request path from it. Read-only; safe to
// use from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::config {

class AssetTable;

// The table compiled into this program.
const AssetTable& embedded_assets();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // pages only
  std::string body;
};

// Answers one request path of morvane-app://localhost/ (fallbacks, policy header, types).
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace morvane::config
