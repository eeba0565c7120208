// The file side of the import and export operations: reading an import file, keeping an
// import's source under a random preview id, the private folders of both, and writing export
// files so that no half-written or foreign file is ever left at a name the user relies on.
//
// Threading: every function blocks on the file system; call them from a blocking-pool thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "morvane/model/error.hpp"

namespace morvane::engine {

inline constexpr std::size_t kMaxImportBytes = std::size_t{64} << 20;

// The text of a regular file of at most kMaxImportBytes, as UTF-8. The file's kind and size are
// judged on the opened descriptor (opened without blocking, so a FIFO cannot hold the call).
// {Io, the system's text} when it cannot be opened; {Io, "not a regular file"};
// {Io, "the file is larger than 64 MiB"}; {Io, "stream did not contain valid UTF-8"}.
model::Result<std::string> read_import_text(const std::filesystem::path& path);

// 32 lower-case hexadecimal digits from 128 random bits (getrandom).
model::Result<std::string> new_preview_id();
// Exactly 32 characters of [0-9a-f]: the only ids an import looks up.
bool is_preview_id(std::string_view id);

// The folder, made with mode 0700 when missing (its parents as needed) and set to 0700 when
// present; {Io, …} when it is not a folder (a symbolic link included).
model::Result<void> ensure_private_folder(const std::filesystem::path& folder);

// Creates `path` (never an existing name, never through a symbolic link) with mode 0600 and
// writes the text, synced.
model::Result<void> write_new_file(const std::filesystem::path& path, std::string_view text);
// Replaces `path` with the text through a new file beside it and a rename, so the destination
// holds either its old content or all of the new. Mode 0666 less the umask.
model::Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace morvane::engine
