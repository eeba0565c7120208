// Placeholder until the configuration and the asset table are built.
#include "morvane/config/app_config.hpp"
#include "morvane/config/assets.hpp"

namespace morvane::config {

class AssetTable {};

// The local static is built on the first call, so the returned reference stays valid until the
// program ends.
const AppConfig& app_config() {
  static const AppConfig c{"Morvane", "morvane", "", "0.1.2",
                           {{"main", "index.html", "Morvane", 1280, 800, 900, 560, true}},
                           {"mailto"}, {}};
  return c;
}

std::string page_policy(std::span<const std::string>) { return {}; }

const AssetTable& embedded_assets() {
  static const AssetTable t;
  return t;
}

AssetResponse serve_asset(const AssetTable&, std::string_view path) {
  // front() on an empty view is undefined, so the emptiness test comes first. One slash goes:
  // "/a/b" is reported as "a/b".
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return {500, "text/plain", std::nullopt, "asset not found: " + std::string(path)};
}

}  // namespace morvane::config
