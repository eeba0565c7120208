// compose_stage_bytes against a temporary staging folder: where chunks land, the header rules,
// the size limit, the names staged files get, how uploads are told apart, that nothing outside
// the upload's own folder is ever written, and how staging is tidied.
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "harness.hpp"

namespace morvane::commands::testing {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

std::string invalid(std::string_view m) { return R"(err {"kind":"invalid","message":")" + std::string(m) + R"("})"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Stage : ::testing::Test, Harness {
  // The reply, shown; a success is the JSON string of the staged path.
  std::string put(std::string_view bytes, Headers headers, std::string window = "compose-1") {
    auto r = start_body(std::move(window), "compose_stage_bytes", ipc::Body{ipc::Bytes(bytes.begin(), bytes.end())},
                        std::move(headers));
    run();
    return *r ? show(**r) : "unanswered";
  }
  // The staged path of a successful reply.
  static fs::path path_of(const std::string& shown) {
    EXPECT_EQ(shown.substr(0, 3), "ok ") << shown;
    if (shown.substr(0, 3) != "ok ") return {};
    return ipc::Value::parse(shown.substr(3)).get<std::string>();
  }
  std::vector<fs::path> staged_folders() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(state->staging_dir)) out.push_back(e.path());
    return out;
  }
};

TEST_F(Stage, ChunksAppendAtTheFilesLengthAndANewStartMakesANewFolder) {
  const Headers name = {{"x-name", "r%C3%A9sum%C3%A9.pdf"}};
  auto with = [&](std::string offset) {
    Headers h = name;
    h.emplace_back("X-Offset", std::move(offset));
    return h;
  };
  const fs::path first = path_of(put("hello", with("0")));
  EXPECT_EQ(first.filename(), "r\xC3\xA9sum\xC3\xA9.pdf");
  EXPECT_EQ(first.parent_path().parent_path(), state->staging_dir);
  EXPECT_EQ(slurp(first), "hello");
  EXPECT_EQ(path_of(put(" world", with("5"))), first);
  EXPECT_EQ(slurp(first), "hello world");

  EXPECT_EQ(put("xx", with("4")), invalid("chunk at 4 but the staged file has 11 bytes"));
  EXPECT_EQ(put("xx", with("12")), invalid("chunk at 12 but the staged file has 11 bytes"));
  EXPECT_EQ(slurp(first), "hello world");

  const fs::path second = path_of(put("again", with("0")));
  EXPECT_NE(second.parent_path(), first.parent_path());
  EXPECT_EQ(path_of(put("!", with("5"))), second);
  EXPECT_EQ(slurp(second), "again!");
  EXPECT_EQ(slurp(first), "hello world");
  EXPECT_EQ(staged_folders().size(), 2u);

  struct stat st {};
  ASSERT_EQ(::stat(state->staging_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(second.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(Stage, ChunksInFlightTogetherAreAppendedInOffsetOrder) {
  // After "00" at 0, chunks handed over together, before any is taken: (offset, bytes) in the
  // order they came, each one's answer, and the file after them.
  struct Chunk {
    const char* offset;
    const char* bytes;
    const char* refusal;  // empty: staged
  };
  struct Case {
    std::vector<Chunk> chunks;
    std::string file;
  };
  const Case cases[] = {
      {{{"2", "22", ""}, {"4", "44", ""}, {"6", "66", ""}}, "00224466"},
      {{{"6", "66", ""}, {"4", "44", ""}, {"2", "22", ""}}, "00224466"},
      {{{"4", "44", ""}, {"6", "66", ""}, {"2", "22", ""}}, "00224466"},
      // A gap nobody fills and a chunk sent twice still fail as alone, and leave the file whole.
      {{{"6", "66", "chunk at 6 but the staged file has 4 bytes"}, {"2", "22", ""}}, "0022"},
      {{{"2", "22", ""}, {"2", "xx", "chunk at 2 but the staged file has 4 bytes"}, {"4", "44", ""}}, "002244"},
  };
  for (const auto& c : cases) {
    std::string order;
    for (const auto& k : c.chunks) order += std::string(k.offset) + " ";
    SCOPED_TRACE(order);
    auto headers = [](std::string offset) {
      return Headers{{"x-name", "big.bin"}, {"x-offset", std::move(offset)}, {"x-upload-id", "u"}};
    };
    const fs::path p = path_of(put("00", headers("0")));
    std::vector<std::shared_ptr<std::optional<ipc::Reply>>> replies;
    for (const auto& k : c.chunks) {
      std::string_view b = k.bytes;
      replies.push_back(start_body("compose-1", "compose_stage_bytes", ipc::Body{ipc::Bytes(b.begin(), b.end())},
                                   headers(k.offset)));
    }
    run();
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      ASSERT_TRUE(*replies[i]) << c.chunks[i].offset;
      const std::string refusal = c.chunks[i].refusal;
      if (refusal.empty()) {
        EXPECT_EQ(path_of(show(**replies[i])), p) << c.chunks[i].offset;
      } else {
        EXPECT_EQ(show(**replies[i]), invalid(refusal)) << c.chunks[i].offset;
      }
    }
    EXPECT_EQ(slurp(p), c.file);
  }
  EXPECT_TRUE(state->stage_queues.empty());
}

TEST_F(Stage, HeadersOffsetsAndTheSizeLimit) {
  const std::string none = invalid("no upload in progress for this file");
  const std::string missing = invalid("missing x-offset");
  const std::string large = invalid("attachment is larger than 4 GB");
  struct Case {
    std::optional<std::string> offset;
    std::size_t bytes;
    std::string answer;
  };
  const Case cases[] = {
      {"+7", 1, none},  // read as 7: a continuation, of nothing
      {"007", 1, none},
      {"-0", 1, missing},
      {"0x10", 1, missing},
      {"1e3", 1, missing},
      {"+", 1, missing},
      {"", 1, missing},
      {" 7", 1, missing},
      {"18446744073709551616", 0, missing},
      {std::nullopt, 1, missing},
      {std::string("7\x80"), 1, missing},
      {"4294967296", 0, none},  // ends exactly at the limit
      {"4294967295", 1, none},
      {"4294967295", 2, large},
      {"18446744073709551615", 0, large},
      {"18446744073709551615", 1, large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.value_or("(none)") + " +" + std::to_string(c.bytes));
    Headers h = {{"x-name", "a.txt"}};
    if (c.offset) h.emplace_back("x-offset", *c.offset);
    EXPECT_EQ(put(std::string(c.bytes, 'x'), h), c.answer);
  }
  // A JSON body is refused though both headers are fine.
  auto r = start_body("compose-1", "compose_stage_bytes", ipc::Body{ipc::Value::parse(R"({"x":1})")},
                      {{"x-name", "a.txt"}, {"x-offset", "0"}});
  run();
  EXPECT_EQ(show(**r), invalid("compose_stage_bytes expects a raw body"));
  EXPECT_FALSE(fs::exists(state->staging_dir));  // nothing refused touched the disk
}

TEST_F(Stage, NamesAreMadeIntoOneSafeComponent) {
  const std::string cjk100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xE6\x96\x87";  // 文
    return s;
  }();
  std::string cjk100_encoded;
  for (unsigned char ch : cjk100) {
    cjk100_encoded += '%';
    cjk100_encoded += "0123456789ABCDEF"[ch >> 4];
    cjk100_encoded += "0123456789ABCDEF"[ch & 15];
  }
  struct Case {
    std::optional<std::string> header;
    std::string staged;
  };
  const Case cases[] = {
      {std::nullopt, "pasted"},
      {"", "pasted"},
      {"r\xC3\xA9sum\xC3\xA9.pdf", "pasted"},  // a raw byte above 0x7E: the header counts as absent
      {"a%2Fb%3Ftxt", "a_b_txt"},
      {"..%2F..%2Fetc%2Fpasswd", "_.._etc_passwd"},
      {"con.txt", "attachment_con.txt"},
      {"LPT1", "attachment_LPT1"},
      {"...", "attachment_"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%e9.txt", "\xEF\xBF\xBD.txt"},
      {std::string(200, 'n'), std::string(180, 'n')},
      {cjk100_encoded, std::string(cjk100, 0, 255)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)").substr(0, 40));
    Headers h = {{"x-offset", "0"}};
    if (c.header) h.emplace_back("X-NAME", *c.header);
    const fs::path p = path_of(put("x", h));
    EXPECT_EQ(p.filename().native(), c.staged);
    EXPECT_EQ(p.parent_path().parent_path(), state->staging_dir);
    EXPECT_EQ(slurp(p), "x");
  }
}

TEST_F(Stage, UploadsAreKeptApartByWindowAndByUploadId) {
  // One name from two windows: two uploads; neither can continue the other's.
  const fs::path a = path_of(put("aaaa", {{"x-name", "n.txt"}, {"x-offset", "0"}}, "compose-1"));
  const fs::path b = path_of(put("bb", {{"x-name", "n.txt"}, {"x-offset", "0"}}, "compose-2"));
  EXPECT_NE(a, b);
  EXPECT_EQ(put("c", {{"x-name", "n.txt"}, {"x-offset", "2"}}, "compose-1"),
            invalid("chunk at 2 but the staged file has 4 bytes"));
  EXPECT_EQ(put("c", {{"x-name", "n.txt"}, {"x-offset", "2"}}, "compose-3"), invalid("no upload in progress for this file"));
  EXPECT_EQ(path_of(put("c", {{"x-name", "n.txt"}, {"x-offset", "2"}}, "compose-2")), b);
  EXPECT_EQ(slurp(a), "aaaa");
  EXPECT_EQ(slurp(b), "bbc");

  // Two uploads of one name from one window, interleaved, each under its own id.
  auto chunk = [&](const char* id, const char* offset, std::string_view bytes) {
    return path_of(put(bytes, {{"x-name", "same.bin"}, {"x-offset", offset}, {"X-Upload-Id", id}}));
  };
  const fs::path p1 = chunk("u1", "0", "111");
  const fs::path p2 = chunk("u2", "0", "22");
  EXPECT_EQ(chunk("u1", "3", "111"), p1);
  EXPECT_EQ(chunk("u2", "2", "22"), p2);
  EXPECT_EQ(slurp(p1), "111111");
  EXPECT_EQ(slurp(p2), "2222");
  // Without an id the name is the key: the later start takes the name over.
  EXPECT_EQ(put("1", {{"x-name", "same.bin"}, {"x-offset", "3"}}), invalid("no upload in progress for this file"));
}

TEST_F(Stage, APlantedLinkIsNeverFollowed) {
  const fs::path outside = dir.path() / "outside.txt";
  std::ofstream(outside) << "keep";
  const fs::path p = path_of(put("12345", {{"x-name", "f.txt"}, {"x-offset", "0"}}));
  fs::remove(p);
  fs::create_symlink(outside, p);
  const std::string r = put("6", {{"x-name", "f.txt"}, {"x-offset", "5"}});
  EXPECT_EQ(r.substr(0, 15), R"(err {"kind":"io)") << r;
  EXPECT_EQ(slurp(outside), "keep");
  // Nor does a FIFO in the file's place hold the call.
  fs::remove(p);
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  EXPECT_EQ(put("6", {{"x-name", "f.txt"}, {"x-offset", "5"}}).substr(0, 3), "err");
}

TEST_F(Stage, StagedPathsBecomeTheWindowsToAttach) {
  const fs::path p = path_of(put("data", {{"x-name", "a.pdf"}, {"x-offset", "0"}}));
  const std::string body = R"({"account_id":1,"draft_id":2,"source":{"path":)" + ipc::json_string(p.native()) + "}}";
  EXPECT_EQ(call("draft_attach", body, "compose-1").substr(0, 3), "ok ");
  EXPECT_EQ(call("draft_attach", body, "compose-2"),
            R"(err {"kind":"policy","message":"the path was not chosen in this window"})");
  // A closed window's uploads can no longer be continued.
  forget_uploads(*state, "compose-1");
  EXPECT_EQ(put("more", {{"x-name", "a.pdf"}, {"x-offset", "4"}}), invalid("no upload in progress for this file"));
}

TEST_F(Stage, StartClearsEarlierRunsWithoutFollowingLinks) {
  const fs::path kept = dir.path() / "kept";
  fs::create_directories(kept);
  std::ofstream(kept / "file") << "k";
  path_of(put("x", {{"x-name", "a"}, {"x-offset", "0"}}));
  fs::create_directory_symlink(kept, state->staging_dir / "link");
  EXPECT_EQ(clear_staging(state->staging_dir), 2u);
  EXPECT_TRUE(fs::is_empty(state->staging_dir));
  EXPECT_EQ(slurp(kept / "file"), "k");
  // A link in place of the staging folder is left alone.
  const fs::path linked = dir.path() / "linked-staging";
  fs::create_directory_symlink(kept, linked);
  EXPECT_EQ(clear_staging(linked), 0u);
  EXPECT_TRUE(fs::exists(kept / "file"));
}

}  // namespace
}  // namespace morvane::commands::testing
