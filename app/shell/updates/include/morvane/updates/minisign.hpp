// Minisign signatures of update files, checked with libsodium: the public key of the build's
// settings, the signature text of the feed, the file's BLAKE2b-512 digest computed as its bytes
// arrive. Only the prehashed form ("ED") is accepted. Pure values; a FileDigest belongs to one
// thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morvane::updates {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The base64 of the 42 key bytes ("Ed", key id, Ed25519 key), or the base64 of a whole
// minisign public key file (its comment line and that key line). A revoked key is refused.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64);

// Why the key may not be trusted (its id or its key bytes are those of a key whose secret was
// published), or none.
std::optional<std::string> revoked_key(const PublicKey& key);

struct Signature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" (prehashed) or the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The feed's signature text: base64 of a minisign signature file.
std::expected<Signature, std::string> parse_signature(std::string_view feed_text);

using Digest = std::array<std::uint8_t, 64>;

// BLAKE2b-512 over the bytes fed in order.
class FileDigest {
 public:
  FileDigest();
  void update(std::span<const std::uint8_t> bytes);
  Digest finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};
};

inline constexpr std::string_view kBadSignature = "the update's signature did not verify";

// What a signature must have been made for: its trusted comment names the version
// ("version:{v}"), the file's name ("file:{name}", as minisign's own default comment does) and the
// platform ("platform:{key}"), among tab- or space-separated fields. An empty field is not checked.
struct SignedFor {
  std::string_view version{};
  std::string_view file{};
  std::string_view platform{};
};

// Checks the signature of a file of that digest and, with `signed_for`, that its trusted comment
// names what it was made for. The error is the refusal's text.
std::expected<void, std::string> verify_signature(const PublicKey& key, const Signature& sig,
                                                  const Digest& file_digest,
                                                  std::optional<SignedFor> signed_for);

// The value of the field `name` ("version" for "version:0.1.3") of a trusted comment, if any.
std::optional<std::string> signed_field(std::string_view trusted_comment, std::string_view name);

// The file name a download address ends in (its last path segment, without query or fragment).
std::string download_file_name(std::string_view url);

}  // namespace morvane::updates
