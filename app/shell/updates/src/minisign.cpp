/*
 * Parses minisign public keys and signatures and checks a download's digest against them with
 * libsodium. Both arrive as base64, which is decoded, split into lines where needed and cut into
 * fixed-size fields; a revoked key is refused during parsing. FileDigest hashes the download piece
 * by piece with BLAKE2b. verify_signature checks that digest first, then the second signature over
 * the trusted comment, and only then compares the comment's fields with what the caller expects.
 */
#include "morvane/updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace morvane::updates {

namespace {

// FileDigest casts its own `state_` storage to this type, so a libsodium whose state is larger
// than the limit has to stop the build.
static_assert(sizeof(crypto_generichash_state) <= 384);

// The local static runs sodium_init once, even when threads race to it. It returns 1 if the
// library was initialised already, so only a negative result is a failure.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Decodes standard padded base64, skipping blanks and line ends. The whole text must be consumed,
// so trailing junk gives nullopt, while empty text is valid and gives no bytes.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // libsodium must not be handed the null buffer of an empty vector.
  if (text.empty()) return std::vector<std::uint8_t>{};
  // Decoded data is shorter than its base64 text, so this is room enough; `len` trims it
  // afterwards.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The lines are views and need `text` to stay alive. A final newline adds no empty line:
// "a\r\nb\n" gives `a` and `b`. Blank lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the size test is what keeps both
// copies in range.
std::optional<PublicKey> key_from_bytes(const std::vector<std::uint8_t>& b) {
  if (b.size() != 42 || b[0] != 'E' || b[1] != 'd') return std::nullopt;
  PublicKey k;
  std::memcpy(k.key_id.data(), b.data() + 2, 8);
  std::memcpy(k.key.data(), b.data() + 10, 32);
  return k;
}

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

#ifndef MORVANE_REVOKED_UPDATE_KEYS
#error "MORVANE_REVOKED_UPDATE_KEYS is set by the build (cmake/MorvaneUpdateKeys.cmake)"
#endif
// "<key id hex>:<key hex>,...", the bytes in file order.
constexpr std::string_view kRevoked = MORVANE_REVOKED_UPDATE_KEYS;

// Compares digit by digit without decoding: the byte 0xA3 must be written `a3`. Upper-case digits
// do not match, so the list has to be in lower case.
template <std::size_t N>
bool hex_is(std::string_view hex, const std::array<std::uint8_t, N>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (hex.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i)
    if (hex[2 * i] != kDigits[bytes[i] >> 4] || hex[2 * i + 1] != kDigits[bytes[i] & 15]) return false;
  return true;
}

// Goes from the last byte to the first, since minisign shows the id as a little-endian number: 01
// 02 03 04 05 06 07 08 reads 0807060504030201.
std::string shown_id(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kDigits[*it >> 4];
    out += kDigits[*it & 15];
  }
  return out;
}

}  // namespace

std::optional<std::string> revoked_key(const PublicKey& key) {
  for (std::string_view list = kRevoked; !list.empty();) {
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    // The list moves on before the entry is examined, so the `continue` below cannot meet the same
    // entry again.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    auto colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    // Either half is enough, so a revoked key is still caught under a different id.
    if (hex_is(entry.substr(0, colon), key.key_id) || hex_is(entry.substr(colon + 1), key.key))
      return "the update key " + shown_id(key.key_id) + " is revoked (its secret was published)";
  }
  return std::nullopt;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64) {
  auto bytes = from_base64(base64);
  if (!bytes) return std::unexpected("the update key is not base64");
  // The bare key is tried first; the bytes are read as text only if that fails.
  std::optional<PublicKey> key = key_from_bytes(*bytes);
  // A whole key file: "untrusted comment: ..." and the key line.
  std::string_view file(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  for (auto line : key ? std::vector<std::string_view>{} : lines_of(file)) {
    if (line.empty() || line.starts_with("untrusted comment:")) continue;
    if (auto b = from_base64(line)) key = key_from_bytes(*b);
    // Only the first line that is neither empty nor a comment is tried; a key further down is not
    // looked for.
    break;
  }
  if (!key) return std::unexpected("the update key is not a minisign Ed25519 public key");
  if (auto revoked = revoked_key(*key)) return std::unexpected(std::move(*revoked));
  return *key;
}

// Removes the outer base64 from a four-line signature file: untrusted comment, signature, trusted
// comment, global signature. Each malformed shape gives the same error text, and nothing is
// verified yet.
std::expected<Signature, std::string> parse_signature(std::string_view feed_text) {
  const std::string bad(kBadSignature);
  auto outer = from_base64(feed_text);
  if (!outer) return std::unexpected(bad);
  std::string_view file(reinterpret_cast<const char*>(outer->data()), outer->size());
  auto lines = lines_of(file);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(bad);
  }
  auto sig = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // 74 is 2 bytes of algorithm, 8 of key id and 64 of signature. The copies below rely on both
  // sizes.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::unexpected(bad);
  Signature s;
  std::memcpy(s.algorithm.data(), sig->data(), 2);
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // The prefix is cut off because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

FileDigest::FileDigest() {
  sodium_ready();
  // No key is used. BLAKE2b mixes the output length into its start state, so finish() must ask for
  // the same 64 bytes.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, 64);
}

void FileDigest::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()), bytes.data(),
                            bytes.size());
}

// To be called once, after the last update, because finalising uses up the state.
Digest FileDigest::finish() {
  Digest d{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), d.data(), d.size());
  return d;
}

// Fields are separated by tabs or spaces and the first match wins: in `version:1.5.0 file:a.bin`,
// `file` gives `a.bin`.
std::optional<std::string> signed_field(std::string_view comment, std::string_view name) {
  while (!comment.empty()) {
    auto sep = comment.find_first_of("\t ");
    auto field = comment.substr(0, sep);
    // The size test keeps the index in range, and the colon test keeps `file` from matching
    // `filename:x`.
    if (field.size() > name.size() && field.starts_with(name) && field[name.size()] == ':') {
      return std::string(field.substr(name.size() + 1));
    }
    if (sep == std::string_view::npos) break;
    comment.remove_prefix(sep + 1);
  }
  return std::nullopt;
}

std::string download_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto path = url.find('/');
    url = path == std::string_view::npos ? std::string_view{} : url.substr(path);
  }
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, which takes the whole text.
  return std::string(url.substr(url.rfind('/') + 1));
}

namespace {

// The trusted comment must name `wanted` as its field `name`.
std::expected<void, std::string> signed_as(std::string_view comment, std::string_view name, std::string_view wanted,
                                           std::string_view announced_by) {
  if (wanted.empty()) return {};
  auto got = signed_field(comment, name);
  if (!got) {
    return std::unexpected("The update signature does not specify the " + std::string(name) +
                           " it was signed for, which `requireSignedVersion` requires. Re-sign and re-publish "
                           "this release, or disable `requireSignedVersion`.");
  }
  // This compares plain text, so `1.5.0` and `1.5.0+7` are different versions here.
  if (*got != wanted) {
    return std::unexpected("The update was signed for " + std::string(name) + " " + *got + " but " +
                           std::string(announced_by) + " " + std::string(wanted) +
                           ". The endpoint response may have been tampered with to force installing a different "
                           "release.");
  }
  return {};
}

}  // namespace

std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& sig,
                                                  const Digest& digest,
                                                  std::optional<SignedFor> signed_for) {
  const std::string bad(kBadSignature);
  if (!sodium_ready()) return std::unexpected(bad);
  // The legacy form signs the whole file rather than its digest; it is not accepted.
  if (sig.algorithm[0] != 'E' || sig.algorithm[1] != 'D') return std::unexpected(bad);
  // The id only tells which key was meant; the proof is the signature check that follows.
  if (sodium_memcmp(sig.key_id.data(), key.key_id.data(), key.key_id.size()) != 0) return std::unexpected(bad);
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data()) != 0) {
    return std::unexpected(bad);
  }
  // The global signature covers the 64 signature bytes followed by the comment. That binds the two
  // together, so a comment taken from another release does not verify.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected(bad);
  }
  if (!signed_for) return {};
  // Another release, another platform's artefact or another file of the same release, each
  // signed with our key, is still not this download.
  const auto& c = sig.trusted_comment;
  if (auto ok = signed_as(c, "version", signed_for->version, "the update endpoint announced version"); !ok) return ok;
  if (auto ok = signed_as(c, "platform", signed_for->platform, "this program's platform is"); !ok) return ok;
  return signed_as(c, "file", signed_for->file, "the download is the file");
}

}  // namespace morvane::updates
