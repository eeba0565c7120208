// The program's fixed configuration: identity, the main window, the page policies, the
// notification-area icon, deep links and the updater's deployment settings. Compiled in; never read from a file at run time.
// Safe to read from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::config {

struct WindowConfig {
  std::string label;   // "main"
  std::string page;    // "index.html"
  std::string title;   // "Morvane"
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;
  bool centered = false;
};

// The icon in the desktop's notification area. It has no menu.
struct TrayIconConfig {
  std::string id;       // "morvane"
  std::string tooltip;  // "Morvane"
  std::string title;    // text beside the icon; empty: none
};

// Pixels as straight-alpha RGBA, 8 bits per channel, rows from the top.
struct RgbaImage {
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
};

struct UpdaterConfig {
  std::string endpoint;    // empty: no endpoint configured
  std::string pubkey;      // minisign public key (base64); empty: updates are off
  bool require_signed_version = true;
};

struct AppConfig {
  std::string product_name;   // "Morvane"
  std::string executable;     // "morvane"
  std::string identifier;     // reverse-domain application id (deployment setting)
  std::string version;        // "0.1.2"
  std::vector<WindowConfig> windows;
  TrayIconConfig tray_icon;
  std::vector<std::string> deep_link_schemes;  // {"mailto"}
  UpdaterConfig updater;
};

struct PackageDetails {
  std::string name;          // "Morvane"
  std::string version;       // "0.1.2"
  std::string authors;       // deployment setting; may be empty
  std::string description;   // one line
  std::string package_name;  // "morvane"
};

const AppConfig& app_config();
const PackageDetails& package_details();

// The notification-area glyph (white, 32 × 32), decoded from
// assets/brand/tray/morvane-tray-white-32.png when the program is built.
const RgbaImage& tray_icon_image();

// The policy of the pages as configured, before any hash is added.
std::string_view content_security_policy();

// The page policy with the script hashes ('sha256-…' sources) placed behind 'self' in
// script-src; style-src is left exactly as configured.
std::string page_policy(std::span<const std::string> script_hashes);

// Builds configured with -DMORVANE_DEV_SERVER=ON load the pages from the front-end's
// development server under a looser policy (inline scripts, the server's web socket). Release
// and default builds carry neither.
#ifdef MORVANE_DEV_SERVER
inline constexpr bool kDevelopmentServerBuild = true;
std::string_view development_server_url();   // "http://localhost:5174/"
std::string_view development_policy();
#else
inline constexpr bool kDevelopmentServerBuild = false;
#endif

}  // namespace morvane::config
