/*
 * Supplies the compiled-in configuration and assembles the content security policy for pages. The
 * two records are built once, from literals and the settings header, and handed out by const
 * reference. The page policy is a constant text into which page_policy splices script hashes on
 * each call, leaving the constant untouched. Development-server builds add a second, fixed policy
 * that takes no hashes.
 */
#include "morvane/config/app_config.hpp"

#include "morvane_config_settings.hpp"

namespace morvane::config {

namespace {

// The app's origin is named beside 'self' for style sheets and faces: the mail frames have an
// opaque origin and run under this policy too, and there 'self' names nothing.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline' morvane-app://localhost; "
    "img-src 'self' data: blob: morvane: https: http:; font-src 'self' data: morvane-app://localhost; "
    "connect-src ipc:; frame-src 'self' about:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'";

#ifdef MORVANE_DEV_SERVER
constexpr std::string_view kDevServer = "http://localhost:5174/";
// Keep hashes out of this one: browsers ignore 'unsafe-inline' in script-src once a hash stands
// beside it. The port must match kDevServer.
constexpr std::string_view kDevPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline' http://localhost:5174; "
    "img-src 'self' data: blob: morvane: https: http:; font-src 'self' data: http://localhost:5174; "
    "connect-src ipc: ws://localhost:5174 http://localhost:5174; frame-src 'self' about:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";
#endif

}  // namespace

const AppConfig& app_config() {
  // Initialised on the first call, which the language makes thread-safe; the reference stays valid
  // until exit. Designated initialisers must follow the member order of AppConfig.
  static const AppConfig config{
      .product_name = "Morvane",
      .executable = "morvane",
      .identifier = settings::kIdentifier,
      .version = "0.1.2",
      .windows = {{.label = "main",
                   .page = "index.html",
                   .title = "Morvane",
                   .width = 1280,
                   .height = 800,
                   .min_width = 900,
                   .min_height = 560,
                   .centered = true}},
      .tray_icon = {.id = "morvane", .tooltip = "Morvane", .title = ""},
      .deep_link_schemes = {"mailto"},
      .updater = {.endpoint = settings::kUpdateEndpoint,
                  .pubkey = settings::kUpdatePubkey,
                  .require_signed_version = true},
  };
  return config;
}

const PackageDetails& package_details() {
  // The version is repeated from app_config(), so both change together.
  static const PackageDetails details{
      .name = "Morvane",
      .version = "0.1.2",
      .authors = settings::kAuthors,
      .description =
          "A desktop client for mail, calendar and contacts on iRedMail/SOGo ActiveSync servers.",
      .package_name = "morvane",
  };
  return details;
}

std::string_view content_security_policy() { return kPolicy; }

std::string page_policy(std::span<const std::string> script_hashes) {
  // The sources go behind the first source of script-src ('self'); no other directive changes.
  static constexpr std::string_view kAnchor = "script-src 'self'";
  std::string out(kPolicy);
  // Relies on kPolicy containing the anchor text literally; the search result is not tested, so
  // edit the two together.
  std::size_t at = out.find(kAnchor) + kAnchor.size();
  std::string sources;
  for (const std::string& h : script_hashes) {
    // The leading space separates each source from the one before: two hashes A and B give
    // "script-src 'self' A B;". With no hashes the policy comes back unchanged.
    sources += ' ';
    sources += h;
  }
  out.insert(at, sources);
  return out;
}

#ifdef MORVANE_DEV_SERVER
std::string_view development_server_url() { return kDevServer; }
std::string_view development_policy() { return kDevPolicy; }
#endif

}  // namespace morvane::config
