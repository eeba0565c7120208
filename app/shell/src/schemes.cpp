#include "morvane/shell/schemes.hpp"

#include "morvane/config/assets.hpp"
#include "morvane/platform/view.hpp"
#include "morvane/shell/setup.hpp"

#ifdef MORVANE_PLACEHOLDER_DIR
#include <fstream>
#include <sstream>

#include <glib.h>
#endif

namespace morvane::shell {

#ifdef MORVANE_PLACEHOLDER_DIR
namespace {
// Debug builds only, until the asset table is built in: the placeholder page from the source tree.
std::optional<platform::SchemeReply> placeholder_from_disk(std::string path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (path.find("..") != std::string::npos) return std::nullopt;
  auto read = [](const std::string& p) -> std::optional<std::string> {
    std::ifstream in(std::string(MORVANE_PLACEHOLDER_DIR) + p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
  };
  auto body = read(path);
  if (!body) return std::nullopt;
  platform::SchemeReply r;
  r.body = *body;
  if (path.ends_with(".js")) {
    r.content_type = "text/javascript";
  } else if (path.ends_with(".css")) {
    r.content_type = "text/css";
  } else {
    r.content_type = "text/html";
    auto js = read("/main.js").value_or("");
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(js.data()), static_cast<gssize>(js.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    r.headers.emplace_back("Content-Security-Policy",
                           std::string("default-src 'self'; script-src 'self' 'sha256-") + b64 +
                               "'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: morvane: https: http:; "
                               "font-src 'self' data:; connect-src ipc:; frame-src 'self' about:; object-src 'none'; "
                               "base-uri 'none'; form-action 'none'");
    g_free(b64);
  }
  return r;
}
}  // namespace
#endif

platform::SchemeReply app_scheme_reply(const std::string& uri, const std::string& path) {
  if (!platform::is_app_uri(uri)) return platform::text_reply(404, "not found");
  config::AssetResponse asset = config::serve_asset(config::embedded_assets(), path);
#ifdef MORVANE_PLACEHOLDER_DIR
  if (asset.status == 500) {
    if (auto r = placeholder_from_disk(path)) return *r;
  }
#endif
  platform::SchemeReply reply{asset.status, std::move(asset.content_type), {}, std::move(asset.body)};
  if (asset.content_security_policy) reply.headers.emplace_back("Content-Security-Policy", *asset.content_security_policy);
  return reply;
}

platform::SchemeReply blob_scheme_reply(const std::string&) {
  if (!shared_backend()) return platform::text_reply(503, "starting");
  return platform::text_reply(404, "not a blob url");
}

}  // namespace morvane::shell
