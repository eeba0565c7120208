// The emoji answers of the morvane:// scheme: "/emoji/{key}.svg" served from the emoji pack in
// the resource folder. Safe from any thread; the pack is loaded once, by the first request
// that needs it (the others wait), and never reloaded.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "morvane/shell/blob_protocol.hpp"
#include "morvane/shell/emoji_pack.hpp"

namespace morvane::shell {

inline constexpr std::string_view EMOJI_CSP = "default-src 'none'; style-src 'unsafe-inline'";

// The key of an emoji path ("/emoji/1f44d_1f3fb.svg" gives "1f44d_1f3fb"), or none. The path
// holds no query.
std::optional<std::string_view> parse_emoji_path(std::string_view path);

// 200 with the SVG, 404 "no such emoji", 500 with the pack's error, 503 "no emoji pack".
SchemeResponse emoji_response(const EmojiPack* pack, std::string_view key);
inline SchemeResponse emoji_response(const std::optional<EmojiPack>& pack, std::string_view key) {
  return emoji_response(pack ? &*pack : nullptr, key);
}

// The pack at `emoji/noto-emoji.pack` under the resource folder. A missing pack is silent; one
// that cannot be used writes one line "morvane: emoji pack: ..." to standard error.
std::optional<EmojiPack> load_emoji_pack(const std::optional<std::filesystem::path>& resource_dir);

// A once-only slot holding the loaded pack (or none).
class EmojiPackSlot {
 public:
  const std::optional<EmojiPack>& get(const std::optional<std::filesystem::path>& resource_dir);

 private:
  std::once_flag once_;
  std::optional<EmojiPack> pack_;
};

// The process's slot.
EmojiPackSlot& emoji_pack();

}  // namespace morvane::shell
