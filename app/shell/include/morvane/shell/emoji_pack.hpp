// EmojiPack: the opened emoji pack (emoji_pack_format.hpp): its index, and a cache of the last
// six decoded blocks. The file is not kept open; each block miss opens, reads and decodes it.
// Safe from any thread: the cache's mutex is held only to search, reorder and insert, never
// while reading or decoding, so two misses on one block may both decode it (harmless).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane::shell {

struct EmojiBlock {
  std::uint64_t offset = 0;             // from the start of the data area
  std::uint64_t compressed_length = 0;  // of its Brotli stream
  std::uint64_t raw_length = 0;         // decoded
};

struct EmojiEntry {
  std::uint64_t block = 0;
  std::uint64_t offset = 0;  // inside the decoded block
  std::uint64_t length = 0;
};

struct EmojiIndex {
  std::vector<EmojiBlock> blocks;
  std::unordered_map<std::string, EmojiEntry> files;
};

struct EmojiPackError {
  enum class Kind { NotFound, InvalidData, Io };
  Kind kind = Kind::Io;
  std::string message;
};

class EmojiPack {
 public:
  // Reads the header and the index and checks every file entry; the pack's own format errors
  // are kind InvalidData with texts that begin with the path.
  static std::expected<EmojiPack, EmojiPackError> open(const std::filesystem::path& path);

  // The SVG bytes of `key`; none when the index has no such key.
  std::expected<std::optional<std::string>, EmojiPackError> get(std::string_view key) const;

  // How many blocks were decoded so far (cache misses).
  std::uint64_t block_decodes() const { return cache_->decodes.load(); }

  const EmojiIndex& index() const { return index_; }

 private:
  using Block = std::shared_ptr<const std::string>;
  struct Cache {
    std::mutex mtx;
    std::list<std::pair<std::uint64_t, Block>> blocks;  // most recently used first
    std::atomic<std::uint64_t> decodes{0};
  };

  EmojiPack(std::filesystem::path path, EmojiIndex index, std::uint64_t data_start);
  std::expected<std::string, EmojiPackError> decode_block(const EmojiBlock& block) const;

  std::filesystem::path path_;
  EmojiIndex index_;
  std::uint64_t data_start_ = 0;
  std::unique_ptr<Cache> cache_;  // behind a pointer so that the pack moves
};

}  // namespace morvane::shell
