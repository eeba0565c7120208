// Attachment opening and compose staging utilities: the risky-extension check, the origin mark of
// an opened attachment, the decoding and sanitising of an uploaded file's name, unique staging
// names, and the rows of the licence list. Every function is safe to call from any thread; only
// unique_stage_name keeps state (one atomic counter).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/model/utf8.hpp"

namespace morvane::ipc {

// Lower-case extensions (without the dot) that are opened only after the user confirmed.
// clang-format off
inline constexpr std::array<std::string_view, 87> RISKY_EXTENSIONS = {
    "exe", "com", "scr", "pif", "bat", "cmd", "msi", "msix", "msixbundle", "appx", "appxbundle",
    "msp", "mst", "cpl", "dll", "ocx", "sys", "ps1", "psm1", "psd1", "ps1xml", "vbs", "vbe", "js",
    "jse", "wsf", "wsh", "wsc", "hta", "lnk", "url", "scf", "reg", "inf", "chm", "hlp", "jar",
    "jnlp", "application", "appref-ms", "gadget", "msc", "settingcontent-ms", "library-ms",
    "search-ms", "searchconnector-ms", "iso", "img", "vhd", "vhdx", "xll", "xlam", "ppam", "docm",
    "xlsm", "pptm", "dotm", "one", "app", "command", "tool", "pkg", "mpkg", "dmg", "terminal",
    "workflow", "action", "scpt", "applescript", "sh", "bash", "zsh", "csh", "ksh", "run", "bin",
    "desktop", "appimage", "deb", "rpm", "snap", "flatpakref", "py", "pyw", "pl", "rb", "php",
};
// clang-format on

// True when the extension of the path's final component, with trailing blanks, dots (and their
// look-alikes) and invisible format characters removed and ASCII letters lower-cased, is one of
// RISKY_EXTENSIONS.
bool lowercase_extension(std::string_view path);

// Records where an opened attachment came from in the "user.xdg.origin.url" extended attribute.
// Failures (a file system without user attributes, a missing file) are ignored.
void write_zone_identifier(const std::filesystem::path& file, std::string_view origin_url);

// Decodes %XX escapes (no '+' to blank); invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// A single safe file name component, never empty, at most 180 characters and 255 bytes; a name
// that is cut keeps its last extension.
std::string sanitize_file_name(std::string_view name);

// "{nanoseconds since 1970}-{count}", distinct for every call in the process.
std::string unique_stage_name();

using model::is_valid_utf8;
using model::utf8_lossy;

// One row of the licence list.
struct LicenceEntry {
  std::string name;
  std::string licence;
  std::optional<std::string> text;
  friend bool operator==(const LicenceEntry&, const LicenceEntry&) = default;

  std::string serialize() const;
};

}  // namespace morvane::ipc
