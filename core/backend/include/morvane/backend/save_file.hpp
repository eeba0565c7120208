// Writing a file the user asked for: complete or not at all, and, into a folder the user chose,
// never over a file already there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "morvane/model/error.hpp"

namespace morvane::backend {

enum class SaveMode {
  Replace,  // the path came from a save dialog, which asked before naming an existing file
  NewName,  // a name in a chosen folder: a clash gets "name (2).ext", then (3)...
};

// "name (n).ext": the number goes before the last extension; a dotfile or a name without one
// takes it at the end.
std::string numbered_name(const std::string& name, int n);

// Fills a new file beside `dest` through `fill` (given its descriptor), flushes it and puts it
// in place as `mode` says; answers the path written. A failed fill or flush leaves nothing
// behind, and a symlink at `dest` is never followed.
model::Result<std::filesystem::path> save_file(const std::filesystem::path& dest, SaveMode mode,
                                               const std::function<model::Result<void>(int fd)>& fill);

// `save_file` with the content of the file at `from`.
model::Result<std::filesystem::path> save_copy(const std::filesystem::path& from,
                                               const std::filesystem::path& dest, SaveMode mode);

}  // namespace morvane::backend
