#include "morvane/commands/opener.hpp"

#include <gio/gio.h>

#include <string>

#include "morvane/commands/executable_types.hpp"
#include "morvane/ipc/attachments.hpp"

namespace morvane::commands {

namespace {

class GioOpener : public Opener {
 public:
  std::optional<OpenFailure> open(const std::filesystem::path& file) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &err);
    if (!uri) return take(err);
    gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
    g_free(uri);
    if (!ok) return take(err);
    return std::nullopt;
  }
  std::optional<OpenFailure> open_uri(const std::string& uri) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return take(err);
    return std::nullopt;
  }

 private:
  static OpenFailure take(GError* err) {
    OpenFailure f{err ? err->message : "unknown error", err ? err->code : 0};
    // The desktop's texts may end in a line break; the answer puts its own ending after.
    while (!f.message.empty() && (f.message.back() == '\n' || f.message.back() == ' '))
      f.message.pop_back();
    if (err) g_error_free(err);
    return f;
  }
};

bool guessed_executable(const char* name, std::string_view data) {
  gboolean uncertain = FALSE;
  const auto* bytes = reinterpret_cast<const guchar*>(data.data());
  gchar* type = g_content_type_guess(name, data.empty() ? nullptr : bytes, data.size(), &uncertain);
  bool hit = type && is_executable_content_type(type);
  g_free(type);
  return hit;
}

}  // namespace

std::shared_ptr<Opener> make_gio_opener() { return std::make_shared<GioOpener>(); }

bool is_executable_content_type(std::string_view content_type) {
  std::string ct(content_type);
  for (auto t : kExecutableContentTypes) {
    std::string super(t);
    if (g_content_type_is_a(ct.c_str(), super.c_str())) return true;
  }
  return false;
}

bool is_executable_attachment(std::string_view name, std::string_view head) {
  if (ipc::lowercase_extension(name)) return true;
  std::string n(name);
  // GIO trusts a name's single match without looking at the bytes, so the name and the bytes
  // are judged apart as well as together: an ELF file called notes.txt is still a program.
  if (!n.empty() && guessed_executable(n.c_str(), {})) return true;
  if (!head.empty() && guessed_executable(nullptr, head)) return true;
  return guessed_executable(n.empty() ? nullptr : n.c_str(), head);
}

}  // namespace morvane::commands
