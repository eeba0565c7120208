#include "morvane/platform/tray.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace morvane::platform {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(dir.string()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text(dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(dir.string() + ": not a folder of ours");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(dir.string()));
  return {};
}

// The PNG goes in under a fresh name and is renamed over the old one, so a reader never sees half
// a file and a link planted in the folder is never followed.
std::expected<void, std::string> write_file(const std::filesystem::path& path, const gchar* data, gsize size) {
  const auto part = path.string() + ".part";
  ::unlink(part.c_str());
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_text(part));
  for (gsize done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto why = errno_text(part);
      ::close(fd);
      ::unlink(part.c_str());
      return std::unexpected(why);
    }
    done += static_cast<gsize>(n);
  }
  if (::close(fd) != 0 || ::rename(part.c_str(), path.c_str()) != 0) {
    auto why = errno_text(path.string());
    ::unlink(part.c_str());
    return std::unexpected(why);
  }
  return {};
}

// {dir}/hicolor/{w}x{h}/apps/{name}.png: found by hosts that read the folder as a theme root and
// by GTK's own lookup alike.
std::expected<void, std::string> write_icon(const TrayOptions& o) {
  if (o.width <= 0 || o.height <= 0 || o.rgba.size() != static_cast<std::size_t>(o.width) * o.height * 4) {
    return std::unexpected("the icon's pixels do not match its size");
  }
  auto dir = o.icon_dir;
  const std::string parts[] = {"", "hicolor", std::to_string(o.width) + "x" + std::to_string(o.height), "apps"};
  for (const std::string& part : parts) {
    if (!part.empty()) dir /= part;
    if (auto made = make_private_dir(dir); !made) return made;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(o.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, o.width, o.height,
                                               o.width * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    std::string why = error ? error->message : "PNG encoding failed";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  auto written = write_file(dir / (std::string(TrayIcon::kIconName) + ".png"), png, size);
  g_free(png);
  return written;
}

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(const TrayOptions& o) {
  if (auto written = write_icon(o); !written) return std::unexpected(written.error());
  AppIndicator* indicator = app_indicator_new(o.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(indicator, o.icon_dir.c_str());
  // The item carries no tooltip of its own; hosts show its title in that place.
  app_indicator_set_title(indicator, o.tooltip.c_str());
  app_indicator_set_label(indicator, o.title.c_str(), nullptr);
  // The icon has no menu, but the item is only registered with a watcher once it has one: an
  // empty menu stands in, with nothing to choose.
  app_indicator_set_menu(indicator, GTK_MENU(gtk_menu_new()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::unique_ptr<TrayIcon>(new TrayIcon(indicator));
}

TrayIcon::~TrayIcon() { g_object_unref(indicator_); }

}  // namespace morvane::platform
