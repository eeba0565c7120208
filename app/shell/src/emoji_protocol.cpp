/*
 * Answers requests for emoji pictures. A request path is first checked and cut down to a key,
 * which is then looked up in the pack and answered with an SVG or an error status. The pack sits
 * in one shared slot that is filled on first use.
 */
#include "morvane/shell/emoji_protocol.hpp"

#include <cstdio>

#include "morvane/shell/emoji_pack_format.hpp"

namespace morvane::shell {

std::optional<std::string_view> parse_emoji_path(std::string_view path) {
  // Prefix and suffix take 11 characters, so 12 to 139 leaves a key of 1 to 128 and the
  // subtraction below cannot wrap.
  constexpr std::string_view kPrefix = "/emoji/", kSuffix = ".svg";
  if (path.size() < 12 || path.size() > 139 || !path.starts_with(kPrefix) || !path.ends_with(kSuffix))
    return std::nullopt;
  std::string_view key = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // Length of the current run of hex digits, which must be 4 to 6: "1f468_200d" passes, "1F468"
  // and "1f468__200d" do not.
  std::size_t group = 0;
  for (char c : key) {
    if (c == '_') {
      if (group < 4) return std::nullopt;
      group = 0;
      continue;
    }
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (++group > 6) return std::nullopt;
  }
  if (group < 4) return std::nullopt;
  // Still a view into `path`, so it must not outlive the caller's string.
  return key;
}

SchemeResponse emoji_response(const EmojiPack* pack, std::string_view key) {
  if (!pack) return text_response(503, "no emoji pack");
  auto svg = pack->get(key);
  if (!svg) return text_response(500, svg.error().message);
  if (!*svg) return text_response(404, "no such emoji");
  SchemeResponse out;
  out.headers = {{"Content-Type", "image/svg+xml"},
                 {"Cache-Control", "public, max-age=31536000, immutable"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Content-Security-Policy", std::string(EMOJI_CSP)}};
  out.body = std::move(**svg);
  return out;
}

std::optional<EmojiPack> load_emoji_pack(const std::optional<std::filesystem::path>& resource_dir) {
  if (!resource_dir) return std::nullopt;
  auto pack = EmojiPack::open(*resource_dir / kEmojiPackPath);
  if (pack) return std::move(*pack);
  // A pack that is simply absent stays silent; other failures are logged, and both give nullopt.
  if (pack.error().kind != EmojiPackError::Kind::NotFound) {
    std::fprintf(stderr, "morvane: emoji pack: %s\n", pack.error().message.c_str());
    std::fflush(stderr);
  }
  return std::nullopt;
}

const std::optional<EmojiPack>& EmojiPackSlot::get(const std::optional<std::filesystem::path>& resource_dir) {
  // The first caller's directory decides: later arguments are ignored, and a nullopt result is
  // kept too.
  std::call_once(once_, [&] { pack_ = load_emoji_pack(resource_dir); });
  return pack_;
}

EmojiPackSlot& emoji_pack() {
  // Never destroyed: the blocking pool's threads may still be serving emoji while the statics
  // are torn down at exit.
  static EmojiPackSlot* const slot = new EmojiPackSlot;
  return *slot;
}

}  // namespace morvane::shell
