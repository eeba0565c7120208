// Attachment fetch through ItemOperations against scripted servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "morvane/eas/fetch.hpp"
#include "morvane/runtime/cancellable.hpp"
#include "scripted_server.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::eas {
namespace {

namespace fs = std::filesystem;
using testing::EasLoopback;
using testing::Response;
using testing::ScriptedServer;

// PlainAnswers reaches into this tree by position, so the order matters: the root holds its
// status, then the response; the fetch holds its status, then the properties. Without a part the
// properties stay empty.
Element fetch_answer(std::optional<std::string> part, const char* fetch_status = "1",
                     const char* root_status = "1") {
  Element props(20, 0x0B);
  if (part) props.push(Element::leaf(20, 0x11, *part));
  return Element(20, 0x05)
      .with_text(20, 0x0D, root_status)
      .with(Element(20, 0x0E).with(
          Element(20, 0x06).with_text(20, 0x0D, fetch_status).with(std::move(props))));
}

// Writes the low byte first whatever the host's byte order: 258 becomes the bytes 2, 1, 0, 0.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A multipart body; `lengths` may announce other lengths than the parts hold.
Response multipart(std::vector<std::string> parts, std::vector<std::uint32_t> lengths = {}) {
  // No lengths means that the real sizes are used. With no parts either, the list stays empty and
  // the body is just a 4-byte count of 0.
  if (lengths.empty()) {
    for (const auto& p : parts) lengths.push_back(static_cast<std::uint32_t>(p.size()));
  }
  std::string body;
  put32(body, static_cast<std::uint32_t>(lengths.size()));
  // Offsets count from the start of the body, past the 4-byte count and 8 bytes for each part. Two
  // parts of 30 and 100 bytes get the offsets 20 and 50.
  std::uint32_t offset = 4 + 8 * static_cast<std::uint32_t>(lengths.size());
  for (std::uint32_t len : lengths) {
    put32(body, offset);
    put32(body, len);
    offset += len;
  }
  for (const auto& p : parts) body += p;
  return {200, {{"Content-Type", "application/vnd.ms-sync.multipart"}}, body};
}

// The pattern repeats after 97 bytes, which shares no factor with a power of two, so dropping or
// repeating a block of such a size shifts the bytes after it and shows up in a comparison.
std::string content(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 97);
  return s;
}

class AttachmentFetch : public EasLoopback {
 protected:
  struct Outcome {
    EasResult<std::uint64_t> result;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  };
  // Plays one exchange with a single scripted answer and also checks the request, so every test
  // that calls it verifies the header, target and document sent. The progress callback writes into
  // o by reference, which works because o stays alive while run drives the fetch.
  Outcome fetch(Response answer, const fs::path& target) {
    ScriptedServer server({std::move(answer)});
    Outcome o{0, {}};
    o.result = run(fetch_attachment(client(server.url()), "5:1:0", target,
                                    [&](std::uint64_t d, std::uint64_t t) { o.progress.push_back({d, t}); }));
    const auto reqs = server.requests();
    EXPECT_EQ(reqs.at(0).headers.at("ms-asacceptmultipart"), "T");
    EXPECT_TRUE(reqs[0].target.starts_with("/Microsoft-Server-ActiveSync?Cmd=ItemOperations&"));
    // Fetch { Store "Mailbox", FileReference }, no Options.
    EXPECT_EQ(testing::decoded(reqs[0]),
              Element(20, 0x05).with(Element(20, 0x06)
                                         .with_text(20, 0x07, "Mailbox")
                                         .with_text(17, 0x11, "5:1:0")));
    return o;
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Only the target (when present) remains in its directory: no partial files.
  std::size_t files_in(const fs::path& d) {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  }
  // Has to be declared before dir_, since members are initialised in that order and dir_ takes its
  // path from here.
  morvane::testing::TempDir tmp_{"morvane-fetch"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(AttachmentFetch, MultipartContentPartWithProgress) {
  const std::string data = content(9u << 20, 'a');
  // The test does not create sub, so the fetch has to make the parent directory.
  const fs::path target = dir_ / "sub" / "a.bin";
  auto o = fetch(multipart({testing::wire(fetch_answer("1")), data}), target);
  ASSERT_TRUE(o.result) << o.result.error().to_string();
  EXPECT_EQ(*o.result, data.size());
  EXPECT_EQ(read(target), data);
  // 9 MiB give three events: the first once 4 MiB are in, the last at the full size. The range up
  // to 5 MiB leaves room for the size of the read that crosses the mark.
  ASSERT_EQ(o.progress.size(), 3u);
  EXPECT_GE(o.progress[0].first, 4u << 20);
  EXPECT_LT(o.progress[0].first, 5u << 20);
  EXPECT_EQ(o.progress[0].second, data.size());
  EXPECT_EQ(o.progress.back(), std::pair(std::uint64_t{data.size()}, std::uint64_t{data.size()}));
  EXPECT_EQ(files_in(dir_), 1u);
}

TEST_F(AttachmentFetch, PartSelection) {
  const std::string one = content(100, 'a'), two = content(50, 'k');
  struct Case {
    const char* name;
    Response answer;
    std::string expected;  // or the error text
    bool ok;
  };
  std::vector<std::string> parts_1024 = {testing::wire(fetch_answer(std::nullopt)), one};
  // Part 0 and part 1 are followed by 1022 empty ones, which makes 1024, the highest count
  // accepted; the row with 1025 sends only the header.
  parts_1024.resize(1024);
  std::string big_part0 = testing::wire(fetch_answer("1"));
  big_part0.resize(1u << 20, '\0');  // bytes after the root are ignored
  std::string too_big = big_part0 + '\0';
  const std::string p0 = testing::wire(fetch_answer("1"));
  // Parts are numbered from 0 and part 0 is the status document, so with one and two behind it a
  // request for part 3 finds nothing. Status 142 gives the provisioning error in place of the
  // generic text.
  const std::vector<Case> cases = {
      {"no Part element takes part 1", multipart({testing::wire(fetch_answer(std::nullopt)), one}), one, true},
      {"part 2 after skipping part 1", multipart({testing::wire(fetch_answer("2")), one, two}), two, true},
      {"part 3 of 3", multipart({testing::wire(fetch_answer("3")), one, two}),
       "protocol: multipart part 3 missing", false},
      {"1024 parts", multipart(parts_1024), one, true},
      {"0 parts", multipart({}, {}), "protocol: multipart response with 0 parts", false},
      {"1025 parts", multipart({}, std::vector<std::uint32_t>(1025, 0)),
       "protocol: multipart response with 1025 parts", false},
      {"part 0 at 1 MiB", multipart({big_part0, one}), one, true},
      {"part 0 one byte more", multipart({too_big, one}), "protocol: multipart status part too large",
       false},
      // The body ends 10 bytes before the announced 100.
      {"truncated", multipart({p0, content(90, 'a')}, {static_cast<std::uint32_t>(p0.size()), 100}),
       "network: attachment truncated: got 90 of 100 bytes", false},
      {"root status 2", multipart({testing::wire(fetch_answer("1", "1", "2")), one}),
       "ItemOperations failed with status 2", false},
      {"fetch status 142", multipart({testing::wire(fetch_answer("1", "142")), one}),
       "the server requires provisioning", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir_ / "t.bin";
    auto o = fetch(c.answer, target);
    if (c.ok) {
      ASSERT_TRUE(o.result) << o.result.error().to_string();
      EXPECT_EQ(read(target), c.expected);
      // The next row reuses the same path, and the count of 0 below holds for success and failure
      // alike only when the finished file is gone.
      fs::remove(target);
    } else {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error().to_string(), c.expected);
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_EQ(files_in(dir_), 0u);
  }
}

TEST_F(AttachmentFetch, PlainAnswers) {
  const std::string raw = "\x01\x02 binary\r\n";
  const auto plain = [](Node data) {
    Element answer = fetch_answer(std::nullopt);
    Element* fetch = answer.children[1].element()->children[0].element();
    fetch->children[1].element()->push(Element(20, 0x0C).with(std::move(data)));
    return Response{200, {{"Content-Type", "application/vnd.ms-sync.wbxml"}}, testing::wire(answer)};
  };
  const fs::path target = dir_ / "p.bin";
  // The line break inside the base64 text is skipped, and progress counts the 11 decoded bytes,
  // not the 18 characters received.
  auto b64 = fetch(plain(Node("aGVsbG8g\r\nd29ybGQ=")), target);
  ASSERT_TRUE(b64.result) << b64.result.error().to_string();
  EXPECT_EQ(read(target), "hello world");
  EXPECT_EQ(b64.progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{11, 11}}));
  auto opaque = fetch(plain(Node::opaque(Bytes(raw.begin(), raw.end()))), target);
  ASSERT_TRUE(opaque.result);
  EXPECT_EQ(read(target), raw);
  auto no_data = fetch({200, {}, testing::wire(fetch_answer(std::nullopt))}, target);
  ASSERT_FALSE(no_data.result);
  EXPECT_EQ(no_data.result.error().to_string(), "protocol: Fetch has no Data");
  // The earlier file stays as it was after a failed fetch.
  EXPECT_EQ(read(target), raw);
  EXPECT_EQ(files_in(dir_), 1u);
}

TEST_F(AttachmentFetch, CancellingMidTransferRemovesThePartialFile) {
  // 6 of 8 MiB arrive, then the server stalls; the job is cancelled at the 4 MiB progress event.
  const std::string data = content(8u << 20, 'c');
  Response answer = multipart({testing::wire(fetch_answer("1")), data});
  // The data is the last part, so holding back 2 MiB of the body leaves 6 MiB of it: enough to
  // reach the 4 MiB event, too little to finish.
  answer.stall_after = answer.body.size() - (2u << 20);
  ScriptedServer server({answer});
  const fs::path target = dir_ / "c.bin";
  // The temporary stream closes at the end of this statement, so the old content is written out
  // before the fetch starts.
  std::ofstream(target, std::ios::binary) << "old";

  runtime::CancellationToken token;
  std::size_t files_at_cancel = 0;
  // The coroutine reads its captures through the lambda object, so job has to stay a named local
  // that outlives the run; calling a temporary lambda would leave them dangling.
  auto job = [&]() -> boost::asio::awaitable<model::Result<std::uint64_t>> {
    // A named progress: GCC 12 destroys a temporary argument built inside co_await twice.
    FetchProgress progress = [&](std::uint64_t, std::uint64_t) {
      files_at_cancel = files_in(dir_);
      token.cancel();
    };
    auto r = co_await fetch_attachment(client(server.url()), "5:1:0", target, std::move(progress));
    if (!r) co_return std::unexpected(from_eas(r.error()));
    co_return *r;
  };
  // Runs until the abandoned fetch has unwound too.
  auto result = run(runtime::with_cancellation(token, job()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, model::ErrorKind::Cancelled);
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_EQ(files_at_cancel, 2u);  // the target and the partial file
  // The arriving data went to a second file, so the target keeps its old content when the transfer
  // does not complete.
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(files_in(dir_), 1u);
}

}  // namespace
}  // namespace morvane::eas
