// The emoji pack file, shared by its reader (EmojiPack) and the pack builder. All integers are
// little-endian:
//
//   offset 0   8 bytes  magic "MEMOJI2\n"
//   offset 8   4 bytes  N, the length of the JSON index (at most MAX_EMOJI_INDEX)
//   offset 12  N bytes  the index: {"blocks": [[offset, compressed length, raw length], ...],
//                                   "files": {"1f600": [block, offset, length], ...}}
//   12 + N     rest     the data area: one Brotli stream per block; block offsets count from here
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace morvane::shell {

inline constexpr std::string_view kEmojiPackMagic{"MEMOJI2\n", 8};
inline constexpr std::size_t kEmojiPackHeaderSize = 12;
// The largest index length accepted (this value included).
inline constexpr std::uint32_t MAX_EMOJI_INDEX = 16777216;
// The largest raw length a block that some file uses may declare.
inline constexpr std::uint64_t MAX_EMOJI_BLOCK = 8388608;
// Decoded blocks kept, most recently used first.
inline constexpr std::size_t EMOJI_CACHE_BLOCKS = 6;
// What the pack's path in the resource folder is.
inline constexpr std::string_view kEmojiPackPath = "emoji/noto-emoji.pack";

}  // namespace morvane::shell
