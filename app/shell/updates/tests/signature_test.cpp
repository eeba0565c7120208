/*
 * Checks update signatures against real ones made by the minisign CLI. A test signs a file, then
 * passes the base64 key and signature through parse_public_key and parse_signature, and
 * verify_signature compares them with a digest of the bytes and with what the trusted comment says
 * the signature was made for. The bytes to verify are passed in memory, so a test can alter them
 * without touching the signed file. Further tests cover refused keys and the helpers that read a
 * comment field or a download's file name.
 */
#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"
#include "morvane/updates/minisign.hpp"
#include "peers.hpp"

namespace morvane::updates {
namespace {

using testing::KeyPair;

// This text and the next are compared whole, so a change of wording in the updater has to be made
// here too.
constexpr std::string_view kMismatch =
    "The update was signed for version 0.1.3 but the update endpoint announced version 0.1.4. The endpoint "
    "response may have been tampered with to force installing a different release.";
constexpr std::string_view kNoVersion =
    "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
    "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.";

// Hashes the whole input in one update; verify_signature takes this digest and not the bytes.
Digest digest_of(std::string_view bytes) {
  FileDigest d;
  d.update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return d.finish();
}

// Runs the steps in the order parse key, parse signature, verify, and returns the first error, so
// a malformed key or signature comes back the same way as a failed verification. Without an
// announced version signed_for stays empty, and the comment isn't asked to name one.
std::expected<void, std::string> check(const std::string& key_setting, const std::string& feed_sig,
                                       std::string_view file, std::optional<std::string_view> announced) {
  auto key = parse_public_key(key_setting);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(feed_sig);
  if (!sig) return std::unexpected(sig.error());
  std::optional<SignedFor> signed_for;
  if (announced) signed_for = SignedFor{.version = *announced};
  return verify_signature(*key, *sig, digest_of(file), signed_for);
}

class Signatures : public ::testing::Test {
 protected:
  morvane::testing::TempDir dir{"morvane-sig"};
  // dir is declared first because both key pairs are written into it. They are made anew for each
  // test.
  KeyPair ours = KeyPair::make(dir.path(), "ours");
  KeyPair theirs = KeyPair::make(dir.path(), "theirs");
  std::filesystem::path file = dir.path() / "bundle.tar.br";
  // The length 16 is given because the literal contains a NUL byte, at which the plain constructor
  // would stop: 13 characters of text and 3 binary bytes. With the 70000 that follow, the file has
  // 70016 bytes.
  std::string bytes = std::string("update bytes \x00\x01\x02", 16) + std::string(70000, 'z');

  void SetUp() override { testing::write_file(file, bytes); }
};

TEST_F(Signatures, SignedByTheCliVerifies) {
  // sign() leaves its .minisig file beside the signed file and returns the base64 form that the
  // feed would carry.
  const auto sig = ours.sign(file, "version:0.1.3");
  EXPECT_TRUE(check(ours.setting(), sig, bytes, "0.1.3"));
  // Among other fields of the trusted comment.
  const auto with_fields = ours.sign(file, "timestamp:1765800000\tfile:bundle.tar.br\tversion:0.1.3");
  EXPECT_TRUE(check(ours.setting(), with_fields, bytes, "0.1.3"));
  // The bare 42-byte key is accepted as well as the key file.
  auto key_line = testing::read_file(ours.pub);
  // Drops the first line, the untrusted comment, and the loop then strips the newline, which
  // leaves only the base64 key.
  key_line = key_line.substr(key_line.find('\n') + 1);
  while (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
  EXPECT_TRUE(check(key_line, sig, bytes, "0.1.3"));
  // The setting carries the whole key file, comment line included. (Its length varies: the CLI
  // writes the key id in the comment without leading zeros.)
  const std::string setting = ours.setting();
  // Decoding yields at most three bytes for four characters, so a buffer as long as the setting is
  // large enough; resize(n) then cuts it to the decoded length.
  std::string file_text(setting.size(), '\0');
  std::size_t n = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file_text.data()), file_text.size(), setting.data(),
                              setting.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file_text.resize(n);
  EXPECT_TRUE(file_text.starts_with("untrusted comment: minisign public key ")) << file_text;
  EXPECT_TRUE(file_text.ends_with(key_line + "\n")) << file_text;
}

TEST_F(Signatures, TheSignedVersionMustBeTheAnnouncedOne) {
  // The signature itself is valid here, so the error comes from comparing the signed version with
  // the announced one.
  EXPECT_EQ(check(ours.setting(), ours.sign(file, "version:0.1.3"), bytes, "0.1.4").error(), kMismatch);
  EXPECT_EQ(check(ours.setting(), ours.sign(file, "timestamp:1765800000"), bytes, "0.1.3").error(), kNoVersion);
  EXPECT_TRUE(check(ours.setting(), ours.sign(file, "timestamp:1765800000"), bytes, std::nullopt))
      << "without requireSignedVersion the comment need not name one";
}

TEST_F(Signatures, EveryTamperingIsRefusedWithOneText) {
  const auto good = ours.sign(file, "version:0.1.3");
  // Must be read now: the legacy signature made below is written to the same .minisig path and
  // replaces this one.
  auto sig_file = testing::read_file(file.string() + ".minisig");

  std::string changed_byte = bytes;
  // Byte 5000 lies in the long run of 'z', and flipping one bit keeps the length unchanged.
  changed_byte[5000] ^= 0x01;

  // The trusted comment changed (to another version) without a new global signature.
  std::string comment_changed = sig_file;
  // Both texts have 13 characters, so only the version digit differs. The matching case announces
  // 0.1.4, which makes the version agree and leaves the signature over the comment as the thing
  // that must fail.
  comment_changed.replace(comment_changed.find("version:0.1.3"), 13, "version:0.1.4");

  // The CLI's legacy form signs the file itself and not its hash. It is a genuine signature by our
  // key over the right bytes, yet it must be refused.
  const std::string legacy = ours.sign(file, "version:0.1.3", true);

  struct Case {
    const char* name;
    std::string key, sig, file;
    std::string announced;
  };
  // The first case also announces a version the comment doesn't name. It must still give the
  // bad-signature text, so the signature is judged before anything in the comment is.
  const Case cases[] = {
      {"another key", theirs.setting(), good, bytes, "0.1.4"},
      {"a changed byte", ours.setting(), good, changed_byte, "0.1.3"},
      {"a changed trusted comment", ours.setting(), testing::base64(comment_changed), bytes, "0.1.4"},
      {"a legacy signature", ours.setting(), legacy, bytes, "0.1.3"},
      {"a truncated file", ours.setting(), good, bytes.substr(0, bytes.size() - 1), "0.1.3"},
      {"not base64", ours.setting(), "!!" + good, bytes, "0.1.3"},
      {"the signature file itself, not its base64", ours.setting(), sig_file, bytes, "0.1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check(c.key, c.sig, c.file, c.announced);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kBadSignature);
  }

  // Same key bytes under another key id.
  auto key = parse_public_key(ours.setting());
  auto sig = parse_signature(good);
  ASSERT_TRUE(key && sig);
  // The untouched key passes first, so the failure below can come only from the flipped bit in its
  // id.
  ASSERT_TRUE(verify_signature(*key, *sig, digest_of(bytes), SignedFor{.version = "0.1.3"}));
  key->key_id[0] ^= 0x80;
  EXPECT_EQ(verify_signature(*key, *sig, digest_of(bytes), SignedFor{.version = "0.1.3"}).error(), kBadSignature);
}

// The key whose secret was once published is refused however it is given; a key that shares
// only its id or only its key bytes with it is refused too.
TEST(RevokedKeys, RefusedWhenTheUpdaterReadsItsKey) {
  struct Case {
    const char* name;
    std::string setting;
    bool refused;
  };
  const std::string line = "RWS2NDx0z/ckSUNCDvxLFLoKLHVm7ugXBcLcR5gYwd//8NKJX9H6XzVG";
  // The last entry is an ordinary key that must be accepted, which shows that parse_public_key
  // doesn't simply refuse all of them.
  const Case cases[] = {
      {"key line", line, true},
      {"key file",
       "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDkyNEY3Q0Y3NDNDMzRCNgpSV1MyTkR4MHovY2tTVU5DRHZ4TEZMb0tM"
       "SFZtN3VnWEJjTGNSNWdZd2QvLzhOS0pYOUg2WHpWRwo=",
       true},
      {"same key, another id", "RWS3NDx0z/ckSUNCDvxLFLoKLHVm7ugXBcLcR5gYwd//8NKJX9H6XzVG", true},
      {"same id, another key", "RWS2NDx0z/ckSUNCDvxLFLoKLHVn7ugXBcLcR5gYwd//8NKJX9H6XzVG", true},
      {"another key", "RWRwsMct6HS//Z0UcreKY7XybuIMt29MNLuYqhTKihXKQ9Qo2GsCjgzQ", false},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(c.setting);
    EXPECT_EQ(!key, c.refused) << c.name;
    if (!key) {
      // Looks only for the phrase, since the key id in the message differs between the cases; the
      // full text is checked once below.
      EXPECT_NE(key.error().find("is revoked"), std::string::npos) << c.name << ": " << key.error();
    }
  }
  EXPECT_EQ(parse_public_key(line).error(), "the update key 4924F7CF743C34B6 is revoked (its secret was published)");
}

// A signature names the artefact it was made for; one made with our key for another file or
// platform of the same release is refused. minisign's own default comment names the file.
TEST_F(Signatures, BoundToTheFileAndPlatformItWasMadeFor) {
  // All three fields are set, so the comment must name all three. The tests above set only the
  // version, and there a comment without a file or platform is enough.
  const SignedFor wanted{.version = "0.1.3", .file = "morvane-0.1.3-linux-x86_64.tar.br", .platform = "linux-x86_64"};
  struct Case {
    const char* name;
    std::string comment;
    std::string error;  // empty: accepted
  };
  // The first case mixes tabs and spaces between the fields, and the cases differ in field order,
  // so neither matters. In the last one "myfile:" must not count as "file:", although it ends with
  // the same letters.
  const Case cases[] = {
      {"all three, in minisign's form", "timestamp:1765800000\tfile:morvane-0.1.3-linux-x86_64.tar.br\thashed "
                                        "version:0.1.3 platform:linux-x86_64", ""},
      {"another platform's artefact", "version:0.1.3 platform:windows-x86_64 file:morvane-0.1.3-linux-x86_64.tar.br",
       "The update was signed for platform windows-x86_64 but this program's platform is linux-x86_64. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"another file of the release", "version:0.1.3 platform:linux-x86_64 file:morvane-0.1.3-debug.tar.br",
       "The update was signed for file morvane-0.1.3-debug.tar.br but the download is the file "
       "morvane-0.1.3-linux-x86_64.tar.br. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"no file named", "version:0.1.3 platform:linux-x86_64",
       "The update signature does not specify the file it was signed for, which `requireSignedVersion` requires. "
       "Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"no platform named", "version:0.1.3 file:morvane-0.1.3-linux-x86_64.tar.br",
       "The update signature does not specify the platform it was signed for, which `requireSignedVersion` "
       "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"a longer field name", "version:0.1.3 platform:linux-x86_64 myfile:morvane-0.1.3-linux-x86_64.tar.br",
       "The update signature does not specify the file it was signed for, which `requireSignedVersion` requires. "
       "Re-sign and re-publish this release, or disable `requireSignedVersion`."},
  };
  auto key = parse_public_key(ours.setting());
  ASSERT_TRUE(key);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file signed is bundle.tar.br in each case. Its name on disk plays no part: the comment
    // is compared with the name in wanted.
    auto sig = parse_signature(ours.sign(file, c.comment));
    ASSERT_TRUE(sig);
    auto r = verify_signature(*key, *sig, digest_of(bytes), wanted);
    // Turns success into an empty string, so one comparison covers accepted and refused cases.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(SignedFor, FieldsOfTheCommentAndTheDownloadsFileName) {
  // A field starts at the beginning of the comment or after a tab or space, and its value runs to
  // the next one. The name must match in full up to the colon, so "myversion:" and "versions:"
  // both give nothing.
  EXPECT_EQ(signed_field("version:0.1.3", "version"), "0.1.3");
  EXPECT_EQ(signed_field("timestamp:1\tversion:1.0.0-rc.1 file:x", "version"), "1.0.0-rc.1");
  EXPECT_EQ(signed_field("timestamp:1\tversion:1.0.0-rc.1 file:x", "file"), "x");
  EXPECT_EQ(signed_field("myversion:1.0.0", "version"), std::nullopt);
  EXPECT_EQ(signed_field("versions:1.0.0", "version"), std::nullopt);
  EXPECT_EQ(signed_field("", "version"), std::nullopt);
  // The query has to be cut off before the last slash is looked for: in
  // "morvane.tar.br?token=a/b#x" the last slash is inside the token and would give "b#x". The
  // slashes after "https:" don't count either, so a URL without a path gives an empty name and not
  // its host.
  const std::pair<const char*, const char*> names[] = {
      {"https://dl.example/r/0.1.3/morvane.tar.br", "morvane.tar.br"},
      {"https://dl.example/r/morvane.tar.br?token=a/b#x", "morvane.tar.br"},
      {"https://dl.example/r/", ""},
      {"https://dl.example", ""},
      {"https://dl.example?x=/y", ""},
  };
  for (const auto& [url, name] : names) EXPECT_EQ(download_file_name(url), name) << url;
}

}  // namespace
}  // namespace morvane::updates
