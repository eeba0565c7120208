#include "morvane/shell/schemes.hpp"

#include "morvane/config/assets.hpp"
#include "morvane/platform/view.hpp"
#include "morvane/shell/setup.hpp"

namespace morvane::shell {

platform::SchemeReply app_scheme_reply(const std::string& uri, const std::string& path) {
  if (!platform::is_app_uri(uri)) return platform::text_reply(404, "not found");
  config::AssetResponse asset = config::serve_asset(config::embedded_assets(), path);
  platform::SchemeReply reply{asset.status, std::move(asset.content_type), {}, std::move(asset.body)};
  if (asset.content_security_policy) reply.headers.emplace_back("Content-Security-Policy", *asset.content_security_policy);
  // The mail frames have an opaque origin of their own: their faces are cross-origin loads,
  // which need this to be let through. The faces are no secret.
  if (path.starts_with("/fonts/")) reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
  return reply;
}

}  // namespace morvane::shell
