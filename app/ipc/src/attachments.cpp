#include "morvane/ipc/attachments.hpp"

#include <sys/xattr.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "morvane/model/json.hpp"
#include "morvane/model/utf8.hpp"

namespace morvane::ipc {

using model::append_utf8;
using model::is_unicode_space;

namespace {

// Decodes UTF-8, each maximal invalid subpart becoming U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t bad = 0;
    char32_t cp = 0;
    const std::size_t n = model::utf8_sequence(s, pos, bad, cp);
    out += n ? cp : char32_t{0xFFFD};
    pos += n ? n : bad;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t utf8_len(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_reserved_stem(std::u32string_view name) {
  std::string stem;
  for (char32_t c : name) {
    if (c == U'.') break;
    if (c >= 0x80 || stem.size() > 4) return false;
    stem += ascii_upper(static_cast<char>(c));
  }
  static constexpr std::string_view reserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                  "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  for (auto r : reserved)
    if (stem == r) return true;
  return false;
}

std::atomic<std::uint64_t> g_stage_counter{0};

constexpr std::size_t kMaxNameChars = 180;
constexpr std::size_t kMaxNameBytes = 255;  // NAME_MAX of the usual Linux file systems

// Characters that may trail an extension without changing what the desktop makes of the name:
// blanks, dots and their look-alikes, and invisible format characters (bidi controls, zero-width
// marks, the byte-order mark).
bool ignorable_at_end(char32_t c) {
  static constexpr char32_t kSingles[] = {0x00AD, 0x034F, 0x061C, 0x06D4, 0x0701, 0x0702,
                                          0x1362, 0x180E, 0x2024, 0x2E3C, 0x3002, 0xA4FF,
                                          0xFE52, 0xFEFF, 0xFF0E, 0xFF61};
  if (is_unicode_space(c) || c == U'.') return true;
  for (char32_t s : kSingles)
    if (c == s) return true;
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE0FFF);
}

}  // namespace

bool lowercase_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name such as "setup.exe. " or "setup.exe" with a no-break space still names the program.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t bad = 0;
    char32_t cp = 0;
    const std::size_t n = model::utf8_sequence(name, pos, bad, cp);
    pos += n ? n : bad;
    if (n == 0 || !ignorable_at_end(cp)) keep = pos;
  }
  name = name.substr(0, keep);
  if (name.empty() || name == "..") return false;
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || !is_valid_utf8(ext)) return false;
  std::string lower(ext);
  for (char& c : lower) c = ascii_lower(c);
  for (auto r : RISKY_EXTENSIONS)
    if (lower == r) return true;
  return false;
}

void write_zone_identifier(const std::filesystem::path& file, std::string_view origin_url) {
  (void)::setxattr(file.c_str(), "user.xdg.origin.url", origin_url.data(), origin_url.size(), 0);
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return model::utf8_lossy(bytes);
}

std::string sanitize_file_name(std::string_view name) {
  std::u32string s = decode_utf8(name);
  // 1. Control characters and the characters no file system here or elsewhere accepts.
  for (char32_t& c : s) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U'/' || c == U':' ||
        c == U'<' || c == U'>' || c == U'?' || c == U'\\' || c == U'|')
      c = U'_';
  }
  // 2. Blanks at both ends; 3. then dots at both ends.
  std::size_t b = 0, e = s.size();
  while (b < e && is_unicode_space(s[b])) ++b;
  while (e > b && is_unicode_space(s[e - 1])) --e;
  while (b < e && s[b] == U'.') ++b;
  while (e > b && s[e - 1] == U'.') --e;
  std::u32string t = s.substr(b, e - b);
  // 4, 5. Empty and reserved device names.
  if (t.empty() || is_reserved_stem(t)) t = U"attachment_" + t;
  // 6. At most 180 characters and 255 bytes. A cut name keeps its last extension (when that is
  // short enough to keep), so that cutting never makes an inner one, the jar of a.jar.txt, the
  // name's extension.
  std::size_t bytes = 0;
  for (char32_t c : t) bytes += utf8_len(c);
  if (t.size() > kMaxNameChars || bytes > kMaxNameBytes) {
    std::u32string ext;
    std::size_t ext_bytes = 0;
    const std::size_t dot = t.find_last_of(U'.');
    if (dot != std::u32string::npos && dot > 0) {
      for (std::size_t i = dot; i < t.size(); ++i) ext_bytes += utf8_len(t[i]);
      if (t.size() - dot < kMaxNameChars / 2 && ext_bytes < kMaxNameBytes / 2) {
        ext = t.substr(dot);
        t.resize(dot);
        bytes -= ext_bytes;
      } else {
        ext_bytes = 0;
      }
    }
    while (t.size() + ext.size() > kMaxNameChars || bytes + ext_bytes > kMaxNameBytes) {
      bytes -= utf8_len(t.back());
      t.pop_back();
    }
    t += ext;
  }
  return encode_utf8(t);
}

std::string unique_stage_name() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::uint64_t count = g_stage_counter.fetch_add(1, std::memory_order_relaxed);
  return std::to_string(ns < 0 ? 0 : ns) + "-" + std::to_string(count);
}

std::string LicenceEntry::serialize() const {
  model::json::Writer w;
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("licence");
  w.string(licence);
  w.key("text");
  if (text)
    w.string(*text);
  else
    w.null();
  w.end_object();
  return w.take();
}

}  // namespace morvane::ipc
