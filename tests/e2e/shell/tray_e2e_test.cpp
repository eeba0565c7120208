// The notification-area icon on the session bus. A StatusNotifierWatcher stand-in
// (python3-dbusmock with status_notifier_watcher.py) records the items that register; the
// program's item is then read over the bus as a tray host reads it: its properties, the icon
// file its theme path names, and its menu.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_SNI_WATCHER_TEMPLATE[];
extern const char MORVANE_TRAY_IMAGE[];

namespace morvane::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

template <class F>
bool eventually(F ready, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

// A method call on the session bus: its reply, or null.
GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
               GVariant* args, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                nullptr);
  g_object_unref(bus);
  return reply;
}

// What the watcher holds: "{bus name}{object path}" per item.
std::vector<std::string> registered_items() {
  std::vector<std::string> out;
  GVariant* reply = call(kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"), "(v)");
  if (!reply) return out;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  GVariantIter it;
  g_variant_iter_init(&it, value);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&it, "&s", &item)) out.emplace_back(item);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

struct Item {
  std::string name, path;  // bus name and object path
  std::map<std::string, std::string> text;  // the string and object-path properties
};

std::optional<Item> read_item(const std::string& registered) {
  const auto slash = registered.find('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  Item item{registered.substr(0, slash), registered.substr(slash), {}};
  GVariant* reply = call(item.name, item.path, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", kItemInterface), "(a{sv})");
  if (!reply) return std::nullopt;
  GVariant* all = g_variant_get_child_value(reply, 0);
  GVariantIter it;
  g_variant_iter_init(&it, all);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
      item.text[key] = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  }
  g_variant_unref(all);
  g_variant_unref(reply);
  return item;
}

std::optional<pid_t> owner_pid(const std::string& name) {
  GVariant* reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// The entries of the item's menu below its root, or -1 when the menu cannot be read.
int menu_entries(const Item& item) {
  auto menu = item.text.find("Menu");
  if (menu == item.text.end()) return -1;
  GVariant* reply = call(item.name, menu->second, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return -1;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  const int n = static_cast<int>(g_variant_n_children(children));
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return n;
}

// Straight RGBA rows of an image file, as gdk-pixbuf decodes it, with its size.
struct Pixels {
  int width = 0, height = 0;
  std::vector<guchar> rgba;
  bool operator==(const Pixels&) const = default;
};

std::optional<Pixels> decode(const std::filesystem::path& file) {
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  if (!loaded) return std::nullopt;
  GdkPixbuf* p = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  Pixels out{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), {}};
  const guchar* data = gdk_pixbuf_read_pixels(p);
  for (int y = 0; y < out.height; ++y) {
    const guchar* row = data + static_cast<std::ptrdiff_t>(y) * gdk_pixbuf_get_rowstride(p);
    out.rgba.insert(out.rgba.end(), row, row + static_cast<std::ptrdiff_t>(out.width) * 4);
  }
  g_object_unref(p);
  return out;
}

class WatcherStandIn {
 public:
  WatcherStandIn(const std::vector<std::string>& env, const std::filesystem::path& log)
      : child_({"/usr/bin/python3", "-m", "dbusmock", "--template", MORVANE_SNI_WATCHER_TEMPLATE, "-l", log.string()},
               env) {}
  bool up(const std::vector<std::string>& env) {
    Child wait({"/usr/bin/gdbus", "wait", "--session", "--timeout", "60", kWatcherName}, env);
    return wait.wait_for(70s) == 0;
  }

 private:
  Child child_;
};

// The one item the program registered, once it has.
std::optional<Item> program_item() {
  std::vector<std::string> items;
  if (!eventually([&] { return !(items = registered_items()).empty(); }, 60s)) return std::nullopt;
  if (items.size() != 1) return std::nullopt;
  return read_item(items[0]);
}

TEST(NotificationAreaIcon, RegistersWithTheWatcherAsConfigured) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  morvane::testing::TempDir data("morvane-e2e-tray");
  const auto env = shell_environment(data.path());
  WatcherStandIn watcher(env, data.path() / "watcher.log");
  ASSERT_TRUE(watcher.up(env)) << "the watcher stand-in did not come up";

  ShellSession s(data.path());
  ASSERT_EQ(s.failure(), "");
  auto item = program_item();
  ASSERT_TRUE(item) << "no item registered with the watcher";
  const auto programs = shell_processes(data.path());
  const auto pid = owner_pid(item->name);
  ASSERT_TRUE(pid);
  EXPECT_NE(std::find(programs.begin(), programs.end(), *pid), programs.end()) << "the item is not the program's";

  EXPECT_EQ(item->text["Id"], "morvane");
  EXPECT_EQ(item->text["Status"], "Active");
  // The tooltip: the item's title, which hosts show in its place. Nothing beside the icon.
  EXPECT_EQ(item->text["Title"], "Morvane");
  EXPECT_EQ(item->text["XAyatanaLabel"], "");
  // No entries to choose from.
  EXPECT_EQ(menu_entries(*item), 0);

  // The icon as a host finds it: a theme below the program's own folder, not readable by others.
  const std::filesystem::path theme = item->text["IconThemePath"];
  ASSERT_FALSE(theme.empty());
  ASSERT_FALSE(item->text["IconName"].empty());
  EXPECT_TRUE(theme.string().starts_with(data.path().string() + "/")) << theme;
  struct stat st{};
  ASSERT_EQ(::stat(theme.c_str(), &st), 0) << theme;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto shown = decode(theme / "hicolor" / "32x32" / "apps" / (item->text["IconName"] + ".png"));
  const auto glyph = decode(MORVANE_TRAY_IMAGE);
  ASSERT_TRUE(shown) << "the icon file cannot be read";
  ASSERT_TRUE(glyph);
  EXPECT_EQ(shown->width, 32);
  EXPECT_EQ(shown->height, 32);
  EXPECT_TRUE(*shown == *glyph) << "the icon is not the glyph";
}

// With no watcher the program starts and answers as ever; a watcher that comes later (a tray
// host started after the program) gets the item.
TEST(NotificationAreaIcon, WithoutAWatcherTheProgramRunsAndRegistersWhenOneComes) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  morvane::testing::TempDir data("morvane-e2e-tray-late");
  const auto env = shell_environment(data.path());
  ShellSession s(data.path());
  ASSERT_EQ(s.failure(), "");
  ASSERT_TRUE(s.wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
  auto answer = s.invoke("e2e_focus");
  ASSERT_EQ(answer.size(), 2u) << answer;
  EXPECT_EQ(answer[0], "ok") << answer;

  WatcherStandIn watcher(env, data.path() / "watcher.log");
  ASSERT_TRUE(watcher.up(env)) << "the watcher stand-in did not come up";
  auto item = program_item();
  ASSERT_TRUE(item) << "no item registered with the late watcher";
  EXPECT_EQ(item->text["Id"], "morvane");
  auto again = s.invoke("e2e_focus");
  EXPECT_TRUE(again.size() == 2 && again[0] == "ok") << again;
}

}  // namespace
}  // namespace morvane::e2e
