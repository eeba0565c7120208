// The remembered geometry and state of the program's windows, kept in ".window-state.json" in
// the application data folder under each window's key (window_state_label). Pure file and JSON
// work; the GTK side reads and applies it on the main thread.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace morvane::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// "message-…" labels (at least the 8 bytes "message-") share the key "message"; every other
// label is its own key.
std::string window_state_label(std::string_view label);

struct WindowGeometry {
  int x = 0, y = 0;            // honoured only where the display server gives positions (X11)
  int width = 0, height = 0;   // logical pixels
  bool has_position = false;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

using WindowStates = std::map<std::string, WindowGeometry, std::less<>>;

// The states in `file`; a missing or damaged file, or a damaged entry, reads as no state.
WindowStates load_window_states(const std::filesystem::path& file);

// Writes the states to a temporary file beside `file`, fsyncs it, renames it over `file` and
// fsyncs the folder. On failure `file` is left as it was and the reason is returned.
std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace morvane::shell
