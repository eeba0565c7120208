// Content-addressed blob files: every file is named by the SHA-256 of its bytes and lies under
// two levels of hash-prefix folders in the store's blob folder. Writes go through a private
// temporary file in `tmp` that is renamed into place only once complete, so a failed or
// interrupted write never leaves a partial file under a blob name.
//
// Threading: write_blob and the path helpers run on the caller's thread without locks;
// touch_blob may be called from any thread; the jobs run on the writer thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "morvane/model/error.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/sqlite.hpp"

namespace morvane::store {

class Store;

struct BlobRef {
  std::string hash;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// A readable byte stream: fills the buffer and returns the number of bytes read, 0 at the end.
using ByteSource = std::function<std::expected<std::size_t, std::error_code>(std::span<std::uint8_t>)>;

// A source over bytes held in memory.
ByteSource bytes_source(std::span<const std::uint8_t> bytes);

inline constexpr std::size_t kTouchedBlobsCap = 100000;

// blobs/ab/cd/<hash> for a hash of at least 8 hexadecimal digits (case kept), else blobs/invalid.
std::filesystem::path blob_path(const BlobDirs& dirs, std::string_view hash);

// Streams `source` into a blob file. With `flush_to_disk` the file's data is synced before the
// rename, and the folders after it (new prefix folders too), so the blob survives a power loss
// once this returns; a blob already stored is synced with its folders the same way.
model::Result<BlobRef> write_blob(const BlobDirs& dirs, const ByteSource& source, bool flush_to_disk);

// Seams of write_blob for tests, process-wide: the name of each temporary file tried, and every
// file or folder about to be synced. Unset (the default) for normal use.
struct BlobTestHooks {
  std::function<std::string()> temp_name;
  std::function<void(const std::filesystem::path&)> synced;
};
void set_blob_test_hooks(std::optional<BlobTestHooks> hooks);

// True when the blob's path names a regular file.
bool blob_file_exists(const BlobDirs& dirs, std::string_view hash);
std::optional<std::filesystem::path> cached_blob_path(const Store& store, std::string_view hash);

// Registers a blob in the blobs table (inside a writer job): true when a new row was inserted,
// otherwise only its last_access moves to now.
DbResult<bool> upsert_blob_row(Connection& conn, std::string_view hash, std::uint64_t size);

// Records a read of the blob for the next flush; not recorded while the map is full.
void touch_blob(Store& store, std::string_view hash);
std::map<std::string, std::int64_t> take_touched_blobs(Store& store);
// Writes recorded reads into blobs.last_access, never moving it backwards.
model::Result<void> touch_blobs_job(Connection& conn, const std::map<std::string, std::int64_t>& touched);

// Milliseconds since the epoch; 0 for a clock before 1970.
std::int64_t now_ms();

}  // namespace morvane::store
