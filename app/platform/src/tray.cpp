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
std::filesystem::path icon_file(const TrayOptions& o) {
  return o.icon_dir / "hicolor" / (std::to_string(o.width) + "x" + std::to_string(o.height)) / "apps" /
         (std::string(TrayIcon::kIconName) + ".png");
}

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
  auto written = write_file(icon_file(o), png, size);
  g_free(png);
  return written;
}

// While no watcher runs, the library shows a GtkStatusIcon in the item's place. Its own one,
// when the item has an icon theme path, looks for that path in the default theme's search path
// with a loop that reads past the end of the array; so the item is of a subclass whose fallback
// shows the icon's file itself.
constexpr const char* kIconFileKey = "morvane-icon-file";

struct MorvaneIndicator {
  AppIndicator parent;
};
struct MorvaneIndicatorClass {
  AppIndicatorClass parent_class;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* status_icon_fallback(AppIndicator* indicator) {
  const auto* file = static_cast<const char*>(g_object_get_data(G_OBJECT(indicator), kIconFileKey));
  GtkStatusIcon* icon = file ? gtk_status_icon_new_from_file(file) : gtk_status_icon_new();
  if (const gchar* title = app_indicator_get_title(indicator)) gtk_status_icon_set_tooltip_text(icon, title);
  gtk_status_icon_set_visible(icon, app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
  return icon;
}

void status_icon_unfallback(AppIndicator*, GtkStatusIcon* icon) {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

G_DEFINE_TYPE(MorvaneIndicator, morvane_indicator, APP_INDICATOR_TYPE)

void morvane_indicator_class_init(MorvaneIndicatorClass* klass) {
  auto* base = reinterpret_cast<AppIndicatorClass*>(klass);
  base->fallback = status_icon_fallback;
  base->unfallback = status_icon_unfallback;
}

void morvane_indicator_init(MorvaneIndicator*) {}

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(const TrayOptions& o) {
  if (auto written = write_icon(o); !written) return std::unexpected(written.error());
  // The properties app_indicator_new sets, with the fallback's file set before the item can
  // fall back.
  auto* indicator = static_cast<AppIndicator*>(g_object_new(morvane_indicator_get_type(), "id", o.id.c_str(),
                                                            "category", "ApplicationStatus", "icon-name", kIconName,
                                                            nullptr));
  g_object_set_data_full(G_OBJECT(indicator), kIconFileKey, g_strdup(icon_file(o).c_str()), g_free);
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
