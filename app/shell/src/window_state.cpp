/*
 * Keeps the size, position and flags of the windows between runs as one JSON object keyed by
 * label. Loading never reports an error: a missing or malformed file gives no entries, and a bad
 * entry is left out alone. Saving writes and syncs a temporary file and then renames it over the
 * target, so a failure on the way leaves the old file whole.
 */
#include "morvane/shell/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace morvane::shell {

// Message windows share one entry: message-1-2 gives message, while compose-7 stays as it is.
std::string window_state_label(std::string_view label) {
  constexpr std::string_view prefix = "message-";
  if (label.size() >= prefix.size() && label.substr(0, prefix.size()) == prefix) return "message";
  return std::string(label);
}

namespace {

bool read_geometry(const nlohmann::json& j, WindowGeometry& g) {
  if (!j.is_object()) return false;
  auto int_field = [&](const char* k, int& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_integer()) return false;
    auto v = it->get<long long>();
    // Keeps the cast to int from overflowing.
    if (v < -1000000 || v > 1000000) return false;
    out = static_cast<int>(v);
    return true;
  };
  auto bool_field = [&](const char* k, bool& out) {
    auto it = j.find(k);
    // An absent flag keeps the default; one of the wrong type refuses the whole entry.
    if (it == j.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!int_field("width", g.width) || !int_field("height", g.height) || g.width <= 0 || g.height <= 0) return false;
  g.has_position = int_field("x", g.x) && int_field("y", g.y);
  // x may have been stored before y turned out bad, so both are reset.
  if (!g.has_position) g.x = g.y = 0;
  return bool_field("maximized", g.maximized) && bool_field("visible", g.visible) &&
         bool_field("decorated", g.decorated) && bool_field("fullscreen", g.fullscreen);
}

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

WindowStates load_window_states(const std::filesystem::path& file) {
  WindowStates out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream buf;
  buf << in.rdbuf();
  // With exceptions off, broken text gives a discarded value, which is not an object.
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [key, value] : j.items()) {
    WindowGeometry g;
    if (read_geometry(value, g)) out.emplace(key, g);
  }
  return out;
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file, const WindowStates& states) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, g] : states) {
    nlohmann::json e{{"width", g.width},         {"height", g.height},     {"maximized", g.maximized},
                     {"visible", g.visible},     {"decorated", g.decorated}, {"fullscreen", g.fullscreen}};
    if (g.has_position) {
      e["x"] = g.x;
      e["y"] = g.y;
    }
    j[key] = std::move(e);
  }
  const std::string text = j.dump(2) + "\n";
  const std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  // In the target's own folder, since rename() cannot cross file systems.
  std::string tmpl = (dir / (file.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(errno_text("creating the window state file"));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Taken before close() and unlink(), which may change errno.
      auto err = errno_text("writing the window state file");
      ::close(fd);
      ::unlink(tmpl.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    auto err = errno_text("writing the window state file");
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    auto err = errno_text("replacing the window state file");
    ::unlink(tmpl.c_str());
    return std::unexpected(err);
  }
  // Syncing the folder makes the rename itself last through a power cut; the new file is already
  // in place, so failure here is ignored.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace morvane::shell
