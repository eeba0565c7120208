// Writes emoji packs (morvane/shell/emoji_pack_format.hpp): SVG files in, pack bytes out. Used
// by the morvane-emoji-pack tool and by the tests, which also assemble damaged packs from the
// lower-level pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::shell::tools {

struct PackFile {
  std::string key;    // "1f600", "1f44d_1f3fb"
  std::string bytes;  // the SVG
};

// One Brotli stream of `raw` at `quality` (0 to 11).
std::string brotli_compress(std::string_view raw, int quality = 9);

// The magic, the index length, `index_json` and `data`.
std::string pack_bytes(std::string_view index_json, std::string_view data);

// A pack of `files` in their order, a new block begun whenever the current one holds at least
// `block_bytes`; a file never spans two blocks.
std::string build_emoji_pack(const std::vector<PackFile>& files, std::size_t block_bytes, int quality = 9);

}  // namespace morvane::shell::tools
