// The program's icon in the desktop's notification area, as a StatusNotifierItem (through
// libayatana-appindicator, which falls back to a GTK status icon while no watcher runs and
// registers the item when one appears). Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

struct _AppIndicator;

namespace morvane::platform {

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::string title;  // text shown beside the icon; empty: none
  // Straight-alpha RGBA pixels of the icon, rows from the top.
  int width = 0, height = 0;
  std::span<const std::uint8_t> rgba;
  // A folder of the program's own (0700): the icon is given to the desktop as an icon theme
  // below it, since the item names icons rather than carrying pixels.
  std::filesystem::path icon_dir;
};

class TrayIcon {
 public:
  // The icon name the item announces.
  static constexpr const char* kIconName = "morvane-tray";

  // Writes the icon below options.icon_dir and shows the item. Fails when the icon cannot be
  // written.
  static std::expected<std::unique_ptr<TrayIcon>, std::string> create(const TrayOptions& options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

 private:
  explicit TrayIcon(_AppIndicator* indicator) : indicator_(indicator) {}
  _AppIndicator* indicator_;
};

}  // namespace morvane::platform
