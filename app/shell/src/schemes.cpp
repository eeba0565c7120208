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
  return reply;
}

}  // namespace morvane::shell
