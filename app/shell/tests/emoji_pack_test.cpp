/*
 * Exercises the path from an emoji request to its SVG: parsing the key from the URL path, opening
 * a pack file, decoding a Brotli block, and building the HTTP-style response. The pack tests write
 * real files into a temporary folder, some from the builder and some from hand-made index JSON, so
 * that single faults can be planted. Opening checks the header and index, while damage inside a
 * block shows only when a file in it is asked for. The last tests cover the slot that keeps a
 * loaded pack, including its use while the process exits.
 */
#include "morvane/shell/emoji_pack.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "emoji_pack_builder.hpp"
#include "morvane/shell/emoji_pack_format.hpp"
#include "morvane/shell/emoji_protocol.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;
using tools::brotli_compress;
using tools::pack_bytes;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParseEmojiPath, Table) {
  // Both keys use only groups of valid length, so size alone decides. The first is 6 + 23 * 5 + 7
  // = 128 bytes, the second 4 + 20 * 6 + 5 = 129; "/emoji/" and ".svg" add 11 to each.
  const std::string longest = "123456" + repeat("_1234", 23) + "_123456";  // 128 bytes, path 139
  const std::string too_long = "1234" + repeat("_12345", 20) + "_1234";   // 129 bytes, path 140
  ASSERT_EQ(longest.size(), 128u);
  ASSERT_EQ(too_long.size(), 129u);
  struct Case {
    std::string path;
    std::optional<std::string> key;
  };
  // A key is groups of four to six lowercase hex digits joined by single underscores. Three digits
  // (1f6), seven (1f6000f), an uppercase letter or a stray underscore each refuse the whole path,
  // and so does a query string after the suffix.
  const std::vector<Case> cases = {
      {"/emoji/1f600.svg", "1f600"},
      {"/emoji/1f44d_1f3fb.svg", "1f44d_1f3fb"},
      {"/emoji/0023_20e3.svg", "0023_20e3"},
      {"/emoji/10ffff.svg", "10ffff"},
      {"/emoji/" + longest + ".svg", longest},
      {"/emoji/" + too_long + ".svg", std::nullopt},
      {"/emoji/1F600.svg", std::nullopt},
      {"/emoji/1f6.svg", std::nullopt},
      {"/emoji/1f6000f.svg", std::nullopt},
      {"/emoji/1f600_.svg", std::nullopt},
      {"/emoji/_1f600.svg", std::nullopt},
      {"/emoji/1f600__1f3fb.svg", std::nullopt},
      {"/emoji/1f600.png", std::nullopt},
      {"/emoji/1f600.svg?v=3", std::nullopt},
      {"/emoji/.svg", std::nullopt},
      {"/emoji/../1f600.svg", std::nullopt},
      {"/emoji/1f600/../../x.svg", std::nullopt},
      {"/Emoji/1f600.svg", std::nullopt},
      {"emoji/1f600.svg", std::nullopt},
      {"/emoji/1f60g.svg", std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = parse_emoji_path(c.path);
    EXPECT_EQ(key ? std::optional<std::string>(std::string(*key)) : std::nullopt, c.key) << c.path;
  }
}

// Each test gets its own temporary folder, so packs written under the same default name do not
// meet across tests.
struct Pack : ::testing::Test {
  testing::TempDir dir{"morvane-emoji"};

  // The stream closes on return, so the bytes are on disk before a caller opens the path. Writing
  // the same name again replaces the old pack.
  fs::path write(std::string_view bytes, std::string name = "test.pack") {
    fs::path p = dir.path() / name;
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  // The error text of opening a pack of these bytes ("" when it opens).
  std::string open_error(std::string_view bytes) {
    auto p = write(bytes);
    auto pack = EmojiPack::open(p);
    if (pack) return "";
    EXPECT_EQ(pack.error().kind, EmojiPackError::Kind::InvalidData);
    return pack.error().message;
  }

  // Error texts begin with the pack's path. This matches only packs written under the default
  // name, as open_error does.
  std::string prefix() const { return (dir.path() / "test.pack").string() + ": "; }
};

TEST_F(Pack, BuiltPackServesEveryFileAndNothingElse) {
  // Three files come out as two blocks at this block size, so two of them share a block and must
  // be told apart by offset and length.
  const std::vector<tools::PackFile> files = {
      {"1f600", "<svg id='grin'/>"}, {"1f44d_1f3fb", "<svg id='thumbs'/>"}, {"2764", std::string(3000, 'h')}};
  auto pack = EmojiPack::open(write(tools::build_emoji_pack(files, 20)));
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->index().blocks.size(), 2u);
  for (const auto& f : files) {
    auto svg = pack->get(f.key);
    // The result has two layers: the outer one fails when a block cannot be read, the inner one is
    // empty when the key is not in the index. An absent key is therefore no error, and becomes 404
    // rather than 500.
    ASSERT_TRUE(svg && *svg) << f.key;
    EXPECT_EQ(**svg, f.bytes);
  }
  for (const char* absent : {"1f601", "1F600", "1f600 "}) {
    auto svg = pack->get(absent);
    ASSERT_TRUE(svg);
    EXPECT_FALSE(*svg) << absent;
  }
  auto ok = emoji_response(&*pack, "1f600");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "<svg id='grin'/>");
  EXPECT_EQ(ok.headers, (std::vector<std::pair<std::string, std::string>>{
                            {"Content-Type", "image/svg+xml"},
                            {"Cache-Control", "public, max-age=31536000, immutable"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}}));
  auto missing = emoji_response(&*pack, "1f601");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "no such emoji");
  auto none = emoji_response(nullptr, "1f600");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "no emoji pack");
}

TEST_F(Pack, IndexLengthLimitIsInclusive) {
  const std::string index = R"({"blocks":[],"files":{}})";
  // JSON allows trailing spaces, so the padding changes the length and nothing else; one more
  // space crosses the limit.
  std::string at_limit = index + std::string(MAX_EMOJI_INDEX - index.size(), ' ');
  EXPECT_EQ(open_error(pack_bytes(at_limit, "")), "");
  EXPECT_EQ(open_error(pack_bytes(at_limit + " ", "")), prefix() + "index too large");
}

TEST_F(Pack, HeaderAndIndexFaultsAreRefusedWithTheirTexts) {
  const std::string z = brotli_compress("0123456789");
  // A block is its offset in the data, its compressed length and its raw length, here 10 bytes.
  const std::string blocks = "[[0," + std::to_string(z.size()) + ",10]]";
  // A file entry is a block number, an offset into the raw block and a length. [0,5,5] ends at 10
  // and fits; [0,5,6] ends at 11 and does not.
  auto with_files = [&](std::string files) {
    return pack_bytes(R"({"blocks":)" + blocks + R"(,"files":{)" + files + "}}", z);
  };
  const std::string not_pack = prefix() + "not an emoji pack (or another pack version)";
  const std::string outside = prefix() + "index entry outside its block";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // "" opens
  };
  std::string other_version = with_files("");
  // Byte 6 is the version digit in the eight-byte magic "MEMOJI2\n", so only the version differs
  // from a pack that opens.
  other_version[6] = '1';
  // In the wrapping entry, 18446744073709551615 + 2 is 1 in 64-bit arithmetic, so a plain sum
  // compared with 10 would let it through.
  const std::vector<Case> cases = {
      {"entry ending at its block end", with_files(R"("1f600":[0,5,5])"), ""},
      {"entry one byte past its block", with_files(R"("1f600":[0,5,6])"), outside},
      {"offset plus length wraps", with_files(R"("1f600":[0,18446744073709551615,2])"), outside},
      {"block number past the list", with_files(R"("1f600":[1,0,1])"), outside},
      {"other pack version", other_version, not_pack},
      {"short header", std::string("MEMOJI2\n\x01", 9), not_pack},
      {"index longer than the file", pack_bytes(R"({"blocks":[],"files":{}})", "").substr(0, 20),
       prefix() + "index: unexpected end of file"},
      {"two numbers", with_files(R"("1f600":[0,5])"), prefix() + "index: "},
      {"four numbers", with_files(R"("1f600":[0,5,1,1])"), prefix() + "index: "},
      {"negative number", with_files(R"("1f600":[0,-1,1])"), prefix() + "index: "},
      {"fractional number", with_files(R"("1f600":[0,1.5,1])"), prefix() + "index: "},
      {"missing files", pack_bytes(R"({"blocks":[]})", ""), prefix() + "index: missing field `files`"},
      {"trailing text after the index", pack_bytes(R"({"blocks":[],"files":{}} x)", ""), prefix() + "index: "},
  };
  for (const auto& c : cases) {
    std::string err = open_error(c.bytes);
    // Fixed messages are compared whole. For the other index errors only the start is compared,
    // leaving the parser free to word the detail after it.
    if (c.error.empty() || c.error == not_pack || c.error == outside) {
      EXPECT_EQ(err, c.error) << c.name;
    } else {
      EXPECT_TRUE(err.starts_with(c.error)) << c.name << ": " << err;
    }
  }
  // The array form of the index record reads too.
  EXPECT_EQ(open_error(pack_bytes("[" + blocks + R"(,{"1f600":[0,0,10]}])", z)), "");
}

TEST_F(Pack, BlockRawLengthLimitHoldsForUsedBlocksOnly) {
  // The file entry covers just byte 0 to 1, which fits any of these blocks, so a refusal can come
  // only from the raw length. The data "x" is no block of that size, yet the pack opens, because
  // opening does not decode.
  auto index = [](std::uint64_t raw, bool used) {
    return R"({"blocks":[[0,1,)" + std::to_string(raw) + R"(]],"files":{)" + (used ? R"("1f600":[0,0,1])" : "") + "}}";
  };
  EXPECT_EQ(open_error(pack_bytes(index(MAX_EMOJI_BLOCK, true), "x")), "");
  EXPECT_EQ(open_error(pack_bytes(index(MAX_EMOJI_BLOCK + 1, true), "x")), prefix() + "index entry outside its block");
  EXPECT_EQ(open_error(pack_bytes(index(MAX_EMOJI_BLOCK + 1, false), "x")), "");
}

TEST_F(Pack, DamagedBlocksAnswerFiveHundredWithTheirError) {
  const std::string raw = "0123456789";
  const std::string z = brotli_compress(raw);
  struct Case {
    std::string name;
    std::string block_json;
    std::string data;
    std::string error_prefix;
  };
  const std::string clen = std::to_string(z.size());
  // The file entry used below needs 8 raw bytes, which fits even the smallest declared length, so
  // every pack opens and the fault surfaces in the request. In the wrapping case 5 +
  // 18446744073709551615 comes to 4, which would look like a range inside the file.
  const std::vector<Case> cases = {
      {"stream longer than declared", "[0," + clen + ",8]", z, "emoji pack: short block"},
      {"stream shorter than declared", "[0," + clen + ",12]", z, "emoji pack: short block"},
      {"compressed length past the file", "[0,1000000000,10]", z, "emoji pack: short block"},
      {"compressed length wraps", "[5,18446744073709551615,10]", z, "emoji pack: short block"},
      {"stream cut short", "[0," + std::to_string(z.size() - 2) + ",10]", z, "emoji pack: short block"},
      {"not a brotli stream", "[0,16,10]", std::string(16, '\xff'), "emoji pack: "},
  };
  for (const auto& c : cases) {
    auto p = write(pack_bytes(R"({"blocks":[)" + c.block_json + R"(],"files":{"1f600":[0,0,8]}})", c.data));
    auto pack = EmojiPack::open(p);
    ASSERT_TRUE(pack) << c.name << ": " << pack.error().message;
    auto r = emoji_response(&*pack, "1f600");
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_TRUE(r.body.starts_with(c.error_prefix)) << c.name << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
  }
  // The good stream itself decodes.
  auto pack = EmojiPack::open(write(pack_bytes(R"({"blocks":[[0,)" + clen + R"(,10]],"files":{"1f600":[0,2,8]}})", z)));
  ASSERT_TRUE(pack);
  // The entry skips two of the ten raw bytes and takes the remaining eight.
  EXPECT_EQ(emoji_response(&*pack, "1f600").body, "23456789");
}

TEST_F(Pack, SixBlocksAreCachedMostRecentlyUsedFirst) {
  std::vector<tools::PackFile> files;
  for (int i = 0; i < 7; ++i) files.push_back({"1f60" + std::to_string(i), "<svg n='" + std::to_string(i) + "'/>"});
  // A block size of 1 puts each file in a block of its own, so the decode count below tells cache
  // hits from misses.
  auto pack = EmojiPack::open(write(tools::build_emoji_pack(files, 1)));
  ASSERT_TRUE(pack);
  ASSERT_EQ(pack->index().blocks.size(), 7u);
  for (const auto& f : files) ASSERT_EQ(**pack->get(f.key), f.bytes);
  EXPECT_EQ(pack->block_decodes(), 7u);
  // The first block was dropped by the seventh; the seventh is still held.
  EXPECT_EQ(**pack->get("1f600"), files[0].bytes);
  EXPECT_EQ(pack->block_decodes(), 8u);
  EXPECT_EQ(**pack->get("1f606"), files[6].bytes);
  EXPECT_EQ(**pack->get("1f600"), files[0].bytes);
  // The count stays at 8 because neither read decoded again: whichever block made room for 1f600,
  // it was not the seventh.
  EXPECT_EQ(pack->block_decodes(), 8u);
}

TEST_F(Pack, CachedBlocksServeWithoutTheFile) {
  // Both files fit in one block at this size, so reading 1f600 decodes the bytes that 1f601 is
  // later cut from.
  auto p = write(tools::build_emoji_pack({{"1f600", "<svg/>"}, {"1f601", "<svg a/>"}}, 1 << 20));
  auto pack = EmojiPack::open(p);
  ASSERT_TRUE(pack);
  ASSERT_EQ(**pack->get("1f600"), "<svg/>");
  fs::remove(p);
  EXPECT_EQ(**pack->get("1f601"), "<svg a/>");
}

TEST_F(Pack, LoadingReportsAnUnusablePackOnceAndAMissingOneNever) {
  // Missing: silence.
  ::testing::internal::CaptureStderr();
  // The folder exists but holds no pack; the second call has no resource folder at all. Both give
  // nothing and print nothing.
  EXPECT_FALSE(load_emoji_pack(dir.path()));
  EXPECT_FALSE(load_emoji_pack(std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  fs::create_directories(dir.path() / "emoji");
  const fs::path pack_path = dir.path() / kEmojiPackPath;
  {
    // The inner scope closes the stream, so the whole file is written before the slot tries to
    // open it.
    std::ofstream out(pack_path, std::ios::binary);
    out << "MEMOJI1\n" << std::string(8, '\0');
  }
  EmojiPackSlot slot;
  ::testing::internal::CaptureStderr();
  // Three requests through one slot must print a single line: the slot reports the failure once,
  // and each request still gets its 503.
  for (int i = 0; i < 3; ++i) {
    auto r = emoji_response(slot.get(dir.path()), "1f600");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "no emoji pack");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "morvane: emoji pack: " + pack_path.string() + ": not an emoji pack (or another pack version)\n");

  // A good pack in the resource folder is found there.
  {
    std::ofstream out(pack_path, std::ios::binary | std::ios::trunc);
    out << tools::build_emoji_pack({{"1f600", "<svg/>"}}, 1 << 20);
  }
  // Loads directly rather than through the slot above, so the result does not depend on what that
  // slot kept from the bad pack.
  auto loaded = load_emoji_pack(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(emoji_response(loaded, "1f600").status, 200);
}

// The blocking pool's threads go on serving emoji while the process's statics are torn down at
// exit, so the process's slot must outlive them.
std::filesystem::path g_resources;

TEST_F(Pack, TheProcessSlotStillServesWhileTheProcessEnds) {
  fs::create_directories(dir.path() / "emoji");
  {
    std::ofstream out(dir.path() / kEmojiPackPath, std::ios::binary);
    out << tools::build_emoji_pack({{"1f600", "<svg/>"}}, 1 << 20);
  }
  // The exit handler must be a plain function pointer and can capture nothing, so the folder
  // reaches it through a global. That global is built before main, hence destroyed only after the
  // handler has run. The threadsafe style runs this test again in the child, which sets the path
  // for itself.
  g_resources = dir.path();
  // A fresh process, so that the slot is made in it after the handler below is registered.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code tells where it went wrong: 4 when the pack does not serve even before exit, 3
  // when it no longer serves inside the handler, 1 when the handler never ends the process. On
  // success the handler's _Exit(0) replaces the 1 passed to exit.
  EXPECT_EXIT(
      {
        // Runs after the destructors of the statics made after this call, as a pool thread
        // still at work would.
        std::atexit(+[] { std::_Exit(emoji_response(emoji_pack().get(g_resources), "1f600").status == 200 ? 0 : 3); });
        if (emoji_response(emoji_pack().get(g_resources), "1f600").status != 200) std::_Exit(4);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvane::shell
