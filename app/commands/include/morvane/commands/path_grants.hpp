// PathGrants: the paths each window may name in a command, for this run only. A page can only
// name paths it was handed: files from its open dialogs and drops (read), the file from a save
// dialog (write), folders from a folder dialog (write of direct children, and the folder itself
// as a folder), and paths the core gave the window (staged uploads, attachment and export
// answers: read). A window's grants go when it closes.
//
// Grants are stored with their parent folder canonicalised. A query canonicalises the parent
// of the named path, refuses a relative path, a final component that is "." or "..", and one
// that is a symbolic link, and accepts a folder's child only when its name is one safe
// component (what sanitize_file_name leaves unchanged). Pure (no GTK); safe from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::commands {

class PathGrants {
 public:
  // What a command wants to do with a path.
  enum class Use {
    Read,      // read a file: a read grant
    SaveFile,  // write a file: a save-dialog grant
    Save,      // write a file: a save-dialog grant, or a safe child of a granted folder
  };

  PathGrants() = default;
  PathGrants(const PathGrants&) = delete;
  PathGrants& operator=(const PathGrants&) = delete;

  void grant_read(const std::string& window, const std::filesystem::path& file);
  void grant_save(const std::string& window, const std::filesystem::path& file);
  void grant_folder(const std::string& window, const std::filesystem::path& folder);
  // The window closed: every grant it had goes.
  void forget_window(const std::string& window);

  // The path to use (parent canonical, final component as named) when the window may use
  // `path` so; none otherwise.
  std::optional<std::filesystem::path> check(const std::string& window, std::string_view path,
                                             Use use) const;
  // The canonical folder when `path` names a folder granted to the window; none otherwise.
  std::optional<std::filesystem::path> check_folder(const std::string& window,
                                                    std::string_view path) const;

  // The files the window may read (the shell's drag-out offers only these).
  std::vector<std::filesystem::path> readable(const std::string& window) const;

 private:
  struct Window {
    std::set<std::filesystem::path> read;
    std::set<std::filesystem::path> save;
    std::set<std::filesystem::path> folders;
  };
  mutable std::mutex mtx_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace morvane::commands
