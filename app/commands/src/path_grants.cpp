/*
 * Keeps, for each window, the paths it may read, save to or use as a folder, and decides whether a
 * path given as text falls under them. Files are held and looked up as a canonical parent plus the
 * last name as given, folders in fully canonical form, so a plain set lookup settles a match. A
 * check looks at the file system before it takes the mutex, and answers with the resolved path or
 * none.
 */
#include "morvane/commands/path_grants.hpp"

#include <sys/stat.h>

#include "morvane/ipc/attachments.hpp"

namespace morvane::commands {

namespace fs = std::filesystem;

namespace {

// The form a grant is stored in: the parent folder canonical, the final component as given.
std::optional<fs::path> grant_form(const fs::path& p) {
  if (!p.is_absolute()) return std::nullopt;
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  fs::path parent = fs::canonical(p.parent_path(), ec);
  // A parent that cannot be resolved still gives a grant, in tidied text: /a/x/../new/f is kept as
  // /a/new/f. It matches once the parent's canonical path reads the same.
  if (ec) parent = p.parent_path().lexically_normal();
  return parent / name;
}

enum class Kind { Missing, Regular, Link, Other };

Kind kind_of(const fs::path& p) {
  struct stat st {};
  // lstat looks at the name itself, not at a link's target. Any failure counts as Missing, which
  // stops a read but lets a save go on to create the file.
  if (::lstat(p.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

// The named path with its parent canonicalised, or none for a path no grant can cover.
std::optional<fs::path> query_form(std::string_view text) {
  // An embedded NUL would end the path early in system calls, so the path examined would differ
  // from the one compared.
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  fs::path p{std::string(text)};
  fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  fs::path parent = fs::canonical(p.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / name;
}

bool safe_component(const fs::path& name) {
  const std::string& s = name.native();
  return !s.empty() && s != "." && s != ".." && ipc::sanitize_file_name(s) == s;
}

}  // namespace

void PathGrants::grant_read(const std::string& window, const fs::path& file) {
  auto g = grant_form(file);
  if (!g) return;
  std::lock_guard lock(mtx_);
  windows_[window].read.insert(std::move(*g));
}

void PathGrants::grant_save(const std::string& window, const fs::path& file) {
  auto g = grant_form(file);
  if (!g) return;
  std::lock_guard lock(mtx_);
  windows_[window].save.insert(std::move(*g));
}

void PathGrants::grant_folder(const std::string& window, const fs::path& folder) {
  if (!folder.is_absolute()) return;
  std::error_code ec;
  fs::path c = fs::canonical(folder, ec);
  if (ec) return;
  std::lock_guard lock(mtx_);
  windows_[window].folders.insert(std::move(c));
}

void PathGrants::forget_window(const std::string& window) {
  std::lock_guard lock(mtx_);
  windows_.erase(window);
}

std::optional<fs::path> PathGrants::check(const std::string& window, std::string_view path,
                                          Use use) const {
  auto full = query_form(path);
  if (!full) return std::nullopt;
  Kind k = kind_of(*full);
  // Only the parent was resolved, so a link in last place could still lead to a target outside the
  // grant.
  if (k == Kind::Link || k == Kind::Other) return std::nullopt;
  if (use == Use::Read && k != Kind::Regular) return std::nullopt;

  std::lock_guard lock(mtx_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return std::nullopt;
  const Window& w = it->second;
  switch (use) {
    case Use::Read:
      if (w.read.contains(*full)) return full;
      break;
    case Use::SaveFile:
      if (w.save.contains(*full)) return full;
      break;
    case Use::Save:
      if (w.save.contains(*full)) return full;
      // A folder grant reaches direct children only: /d covers /d/a.txt but not /d/s/a.txt, whose
      // parent is /d/s.
      if (w.folders.contains(full->parent_path()) && safe_component(full->filename())) return full;
      break;
  }
  return std::nullopt;
}

std::optional<fs::path> PathGrants::check_folder(const std::string& window,
                                                 std::string_view path) const {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  // Trailing slashes go first, because lstat follows a link written with one; /d// becomes /d, and
  // a lone / stays.
  std::string text(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (kind_of(text) == Kind::Link) return std::nullopt;
  std::error_code ec;
  fs::path c = fs::canonical(text, ec);
  if (ec || !fs::is_directory(c, ec)) return std::nullopt;
  std::lock_guard lock(mtx_);
  auto it = windows_.find(window);
  if (it == windows_.end() || !it->second.folders.contains(c)) return std::nullopt;
  return c;
}

std::vector<fs::path> PathGrants::readable(const std::string& window) const {
  std::lock_guard lock(mtx_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return {};
  return {it->second.read.begin(), it->second.read.end()};
}

}  // namespace morvane::commands
