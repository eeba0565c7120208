#include "morvane/shell/blob_protocol.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/commands/attachment_catalog.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;
using model::AppError;
using model::ErrorKind;

// ---------------------------------------------------------------------------------------------
// Pure functions

TEST(ParseRange, TableForAThousandByteFile) {
  struct Case {
    std::string value;
    std::optional<ByteRange> expected;
  };
  // Both ends count, so 500- in 1000 bytes is 500 to 999, and an end past the file is cut to 999.
  // A suffix counts from the end: -200 starts at 1000 - 200 = 800, and -5000 is cut to the whole
  // file. Of a list only the first range is used, and blanks are taken around it but not inside.
  // 18446744073709551615 is the largest 64-bit number and is still parsed; one more overflows and
  // refuses the header.
  const std::vector<Case> cases = {
      {"bytes=0-499", ByteRange{0, 499}},
      {"bytes=500-", ByteRange{500, 999}},
      {"bytes=-200", ByteRange{800, 999}},
      {"bytes=-5000", ByteRange{0, 999}},
      {"bytes=900-2000", ByteRange{900, 999}},
      {"bytes=0-1,5-9", ByteRange{0, 1}},
      {"bytes=  0-1", ByteRange{0, 1}},
      {"bytes=0-1  ", ByteRange{0, 1}},
      {"bytes=\t7-8\t,", ByteRange{7, 8}},
      {"bytes=+5-+6", ByteRange{5, 6}},
      {"bytes=0-18446744073709551615", ByteRange{0, 999}},
      {"bytes=999-999", ByteRange{999, 999}},
      {"bytes=1000-", std::nullopt},
      {"bytes=5-3", std::nullopt},
      {"bytes=-0", std::nullopt},
      {"bytes=-", std::nullopt},
      {"bytes=,0-5", std::nullopt},
      {"Bytes=0-1", std::nullopt},
      {" bytes=0-1", std::nullopt},
      {"bytes=0 - 1", std::nullopt},
      {"bytes=0 -1", std::nullopt},
      {"bytes=0- 1", std::nullopt},
      {"bytes=5", std::nullopt},
      {"bytes=", std::nullopt},
      {"bytes=+-5", std::nullopt},
      {"bytes=--5", std::nullopt},
      {"bytes=1-2-3", std::nullopt},
      {"bytes=0x1-2", std::nullopt},
      {"bytes=18446744073709551616-", std::nullopt},
      {"bytes=-18446744073709551616", std::nullopt},
      {"items=0-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_range(c.value, 1000), c.expected) << c.value;
}

// With no byte in the file there is no last position to cut a range to, so even a suffix is
// refused.
TEST(ParseRange, AnEmptyFileHasNoRange) {
  for (const char* v : {"bytes=0-", "bytes=-1", "bytes=0-0"}) EXPECT_EQ(parse_range(v, 0), std::nullopt) << v;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SniffImageType, LeadingBytesTable) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  using namespace std::string_literals;  // the cases hold NUL bytes
  // The s suffix keeps the full length of a literal; without it the RIFF cases would end at their
  // first NUL. RIFF alone proves nothing, as WAVE files begin with it too, and the third RIFF case
  // stops at 11 bytes, one short of the full WEBP mark. SVG text gets no type.
  const std::vector<Case> cases = {
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a....", "image/gif"},
      {"GIF", std::nullopt},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\x89PNF", std::nullopt},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"RIFF\x10\0\0\0WEB"s, std::nullopt},
      {"BM", "image/bmp"},
      {"B", std::nullopt},
      {"", std::nullopt},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_image_type(bytes_of(c.bytes)), c.type) << c.bytes;
}

TEST(MimeForPath, ExtensionTable) {
  struct Case {
    std::string path;
    std::string_view type;
  };
  // Only the last part of the path counts, in any case of letters, and a dot that begins or ends
  // the name gives no extension: .profile and trailing. are unknown, while ..png is a name of one
  // dot with the extension png. Bytes that are not ASCII must simply match nothing.
  const std::vector<Case> cases = {
      {"/data/blobs/3f9a0c", "application/octet-stream"},
      {"/home/u/.profile", "application/octet-stream"},
      {"/home/u/..", "application/octet-stream"},
      {"/home/u/a.d/noext", "application/octet-stream"},
      {"/tmp/PHOTO.JPG", "image/jpeg"},
      {"/tmp/x.jpeg", "image/jpeg"},
      {"/tmp/archive.tar.gz", "application/octet-stream"},
      {"/tmp/clip.webm", "video/webm"},
      {"/tmp/song.Mp3", "audio/mpeg"},
      {"/tmp/logo.svg", "image/svg+xml"},
      {"/tmp/trailing.", "application/octet-stream"},
      {"/tmp/..png", "image/png"},
      {"/tmp/bad.\xff\xfe", "application/octet-stream"},
      {"/tmp/bad.p\xc3\xa9ng", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.type) << c.path;
}

// ---------------------------------------------------------------------------------------------
// Responses against a scripted backend and files in a temporary folder

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 7 * i alone repeats every 256 bytes, so a read shifted by a multiple of 256 would compare
  // equal. The i / 251 term breaks that: byte 251 is (1757 + 1) & 0xFF = 222, not 221.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A sparse file of `size` zero bytes.
void sized_file(const fs::path& p, std::uint64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length without writing the data, so files over 64 MiB cost next to nothing. A failed
  // ASSERT leaves this helper alone; the test that called it goes on.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Compared as a list, so the order counts and an extra header fails the test.
const std::vector<std::string> kBlobHeaders = {"Content-Type", "Accept-Ranges", "Cache-Control",
                                               "X-Content-Type-Options", "Content-Security-Policy"};

std::vector<std::string> header_names(const SchemeResponse& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

// gtest builds a new fixture for each test, so scripts, catalog entries, hooks and files do not
// carry over.
struct Scheme : ::testing::Test {
  testing::TempDir dir{"morvane-blob"};
  std::shared_ptr<backend::testing::FakeBackend> fake = std::make_shared<backend::testing::FakeBackend>();
  std::shared_ptr<commands::AttachmentCatalog> catalog = std::make_shared<commands::AttachmentCatalog>();
  runtime::BlockingPool pool{"test-blob", 1};
  boost::asio::io_context io;
  BlobFileHooks hooks;

  // Every blob URL is answered with `path`.
  void blob_file(const fs::path& path) {
    fake->on_attachment_path = [path](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
      return path;
    };
  }

  SchemeResponse get(std::string uri, std::optional<std::string> range = std::nullopt) {
    // The services are put together afresh for each call, so hooks set between two calls take
    // effect. The last one, the limit on fetches, is left out here.
    BlobServices services{&pool, catalog, hooks, nullptr};
    SchemeRequestInfo info{std::move(uri), std::move(range)};
    return testing::run_on(io, blob_or_photo_response(fake, std::move(info), std::move(services)));
  }
};

TEST_F(Scheme, EmptyBlobIsServedWholeWithEveryBlobHeaderAndRefusesAnyRange) {
  write_file(dir.path() / "empty", "");
  blob_file(dir.path() / "empty");
  auto whole = get("morvane://localhost/blob/1/2/3");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "");
  EXPECT_EQ(header_names(whole), kBlobHeaders);
  EXPECT_EQ(whole.header("accept-ranges"), "bytes");
  EXPECT_EQ(whole.header("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(whole.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(whole.header("Content-Security-Policy"), MEDIA_CSP);
  // No range fits 0 bytes, so each gives 416, with a plain reply that has none of the blob headers
  // but the type.
  for (const char* range : {"bytes=0-", "bytes=-1", "bytes=0-0"}) {
    auto r = get("morvane://localhost/blob/1/2/3", range);
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.body, "bad range");
    EXPECT_EQ(header_names(r), std::vector<std::string>{"Content-Type"});
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
  }
}

TEST_F(Scheme, RangesAreServedAsPartialRepliesOfAtMostEightMebibytes) {
  const std::string content = pattern(10'000'000);
  write_file(dir.path() / "movie.mp4", content);
  blob_file(dir.path() / "movie.mp4");
  struct Case {
    std::string range;
    std::uint64_t first, last;
  };
  // 8 MiB is 8388608 bytes, so an open range from 0 ends at 8388607 and one from 1000000 at
  // 1000000 + 8388608 - 1 = 9388607. Shorter ranges are not touched, and Content-Range tells the
  // caller what it got.
  const std::vector<Case> cases = {
      {"bytes=0-", 0, 8388607},
      {"bytes=100-199", 100, 199},
      {"bytes=-10", 9999990, 9999999},
      {"bytes=1000000-99999999", 1000000, 9388607},
      {"bytes=9999999-", 9999999, 9999999},
  };
  for (const auto& c : cases) {
    auto r = get("http://morvane.localhost/blob/1/2/3", c.range);
    ASSERT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.header("Content-Range"),
              "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/10000000")
        << c.range;
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    ASSERT_EQ(r.body.size(), c.last - c.first + 1) << c.range;
    // Compared as a bool because EXPECT_EQ would print both strings on a mismatch, here up to 8
    // MiB each.
    EXPECT_TRUE(r.body == std::string_view(content).substr(c.first, c.last - c.first + 1)) << c.range;
  }
}

TEST_F(Scheme, WholeRepliesStopAtSixtyFourMebibytes) {
  sized_file(dir.path() / "limit", MAX_WHOLE_REPLY);
  blob_file(dir.path() / "limit");
  auto at_limit = get("morvane://localhost/blob/1/2/3");
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body.size(), MAX_WHOLE_REPLY);
  EXPECT_EQ(at_limit.header("Content-Range"), std::nullopt);

  sized_file(dir.path() / "over", MAX_WHOLE_REPLY + 1);
  blob_file(dir.path() / "over");
  auto over = get("morvane://localhost/blob/1/2/3");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "use a Range request");
  // A range still reaches every byte of it.
  auto tail = get("morvane://localhost/blob/1/2/3", "bytes=-1");
  EXPECT_EQ(tail.status, 206);
  // The file has 67108864 + 1 bytes, so its last one is at 67108864, just past what a whole reply
  // can reach.
  EXPECT_EQ(tail.header("Content-Range"), "bytes 67108864-67108864/67108865");
}

TEST_F(Scheme, RangeHeaderWithBytesOutsideVisibleAsciiCountsAsAbsent) {
  write_file(dir.path() / "a.bin", "0123456789");
  blob_file(dir.path() / "a.bin");
  // A header that is not valid text is ignored and the whole file comes with 200; it is not a bad
  // range, which would give 416. A tab, tried below, is let through.
  for (std::string bad : {std::string("bytes=0-1\x80"), std::string("bytes=0-1\x7f"), std::string("bytes=\n0-1")}) {
    auto r = get("morvane://localhost/blob/1/2/3", bad);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0123456789");
  }
  auto tab = get("morvane://localhost/blob/1/2/3", "bytes=\t2-3");
  EXPECT_EQ(tab.status, 206);
  EXPECT_EQ(tab.body, "23");
}

// A backend whose attachment fetches take turns on a lane as the engine's do: at most 32 at once,
// and one more is refused at once with "fetch lane is busy".
struct LaneBackend : backend::testing::FakeBackend {
  fs::path file;
  int in_flight = 0;
  int most = 0;
  backend::Op<fs::path> attachment_path(std::int64_t, std::int64_t, std::int64_t) override {
    // Refuses instead of waiting, so a caller that sends too many at once loses those images.
    if (in_flight == 32) co_return model::fail(ErrorKind::Server, "fetch lane is busy");
    most = std::max(most, ++in_flight);
    // The wait keeps the fetch in flight while others start. Without it each would finish before
    // the next began, and most would never pass 1.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
    co_await wait.async_wait(boost::asio::use_awaitable);
    --in_flight;
    co_return file;
  }
};

TEST_F(Scheme, EveryImageOfAMessageWithManyIsServedThoughTheFetchLaneHasLessRoom) {
  auto lane = std::make_shared<LaneBackend>();
  lane->file = dir.path() / "image.png";
  write_file(lane->file, "\x89PNG\r\n\x1a\n");
  // Unlike get(), this passes blob_fetches(), which holds back the requests beyond
  // MAX_BLOB_FETCHES.
  const BlobServices services{&pool, catalog, hooks, blob_fetches()};
  std::vector<int> statuses;
  for (int i = 0; i < 200; ++i) {
    SchemeRequestInfo info{"morvane://localhost/blob/1/2/" + std::to_string(i + 1), std::nullopt};
    // Nothing runs before io.run(), so all 200 requests are waiting when the first one starts. An
    // exception is recorded as -1 and so counts as a failure below.
    boost::asio::co_spawn(io, blob_or_photo_response(lane, std::move(info), services),
                          [&](std::exception_ptr e, SchemeResponse r) { statuses.push_back(e ? -1 : r.status); });
  }
  io.run();
  io.restart();
  ASSERT_EQ(statuses.size(), 200u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 200);
  EXPECT_LE(lane->most, static_cast<int>(MAX_BLOB_FETCHES));
}

TEST_F(Scheme, BackendFailuresMapToTheirStatuses) {
  struct Case {
    std::string uri;
    ErrorKind kind;
    int status;
  };
  // The same error can map differently by address: Invalid is 502 for a blob but 404 for a contact
  // or person, whose picture is then simply absent. Policy gives 413 and Network 502.
  const std::vector<Case> cases = {
      {"morvane://localhost/blob/1/2/3", ErrorKind::Notfound, 404},
      {"morvane://localhost/blob/1/2/3", ErrorKind::Invalid, 502},
      {"morvane://localhost/blob/1/2/3", ErrorKind::Network, 502},
      // Too large for a display to fetch, or no room in the account's cache: the user clicks.
      {"morvane://localhost/blob/1/2/3", ErrorKind::Policy, 413},
      {"morvane://localhost/contact/1/7", ErrorKind::Notfound, 404},
      {"morvane://localhost/contact/1/7", ErrorKind::Invalid, 404},
      {"morvane://localhost/person/ann%40example.org", ErrorKind::Invalid, 404},
      {"morvane://localhost/contact/1/7", ErrorKind::Server, 502},
      {"morvane://localhost/person/ann%40example.org", ErrorKind::Network, 502},
  };
  for (const auto& c : cases) {
    const AppError err = AppError::make(c.kind, "the reason");
    fake->on_attachment_path = [err](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
      return model::fail(err);
    };
    fake->on_contact_photo = [err](std::int64_t, std::int64_t) -> model::Result<fs::path> { return model::fail(err); };
    fake->on_gal_photo = [err](std::string) -> model::Result<fs::path> { return model::fail(err); };
    auto r = get(c.uri);
    EXPECT_EQ(r.status, c.status) << c.uri << " " << model::display_name(c.kind);
    EXPECT_EQ(r.body, "the reason");
    EXPECT_EQ(header_names(r), std::vector<std::string>{"Content-Type"});
  }
}

TEST_F(Scheme, DefaultPhotoOperationsAnswerNotFoundPhoto) {
  // With nothing scripted, the body photo shows that the address was recognised; an unknown one
  // would say not a blob url. The second host form and a query after the address are recognised as
  // well.
  for (const char* uri : {"morvane://localhost/contact/1/7", "morvane://localhost/person/ann%40example.org",
                          "http://morvane.localhost/person/Ann@Example.org?s=32"}) {
    auto r = get(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.body, "photo") << uri;
  }
}

TEST_F(Scheme, PhotosAreSniffedAndServedWholeWithoutRanges) {
  write_file(dir.path() / "bm", "BM");
  write_file(dir.path() / "gif", "GIF");
  sized_file(dir.path() / "huge", MAX_PHOTO_BYTES + 1);
  std::string requested;
  fake->on_contact_photo = [&](std::int64_t, std::int64_t id) -> model::Result<fs::path> {
    if (id == 1) return dir.path() / "bm";
    if (id == 2) return dir.path() / "gif";
    if (id == 3) return dir.path() / "huge";
    return dir.path() / "missing";
  };
  fake->on_gal_photo = [&](std::string email) -> model::Result<fs::path> {
    requested = email;
    return dir.path() / "bm";
  };

  // The range is ignored for a photo: the reply is 200 with both bytes and no Accept-Ranges, and
  // BM alone is enough to be taken as a bitmap.
  auto bmp = get("morvane://localhost/contact/5/1", "bytes=0-0");
  EXPECT_EQ(bmp.status, 200);
  EXPECT_EQ(bmp.body, "BM");
  EXPECT_EQ(header_names(bmp), (std::vector<std::string>{"Content-Type", "Cache-Control", "X-Content-Type-Options",
                                                         "Content-Security-Policy"}));
  EXPECT_EQ(bmp.header("Content-Type"), "image/bmp");

  auto gif = get("morvane://localhost/contact/5/2");
  EXPECT_EQ(gif.status, 415);
  EXPECT_EQ(gif.body, "not an image");
  auto huge = get("morvane://localhost/contact/5/3");
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, "photo too large");
  auto missing = get("morvane://localhost/contact/5/4");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "photo missing");

  auto person = get("morvane://localhost/person/Ann%40Example.ORG");
  EXPECT_EQ(person.status, 200);
  // The %40 is decoded and the address put in lower case before the backend sees it.
  EXPECT_EQ(requested, "ann@example.org");
}

TEST_F(Scheme, ExtensionlessBlobTakesTheMailsTypeOnlyWhenItIsAMediaType) {
  write_file(dir.path() / "9c1e", "\x89PNG....");
  blob_file(dir.path() / "9c1e");
  // The catalog says what the mail claims about an attachment. An image type is used, in lower
  // case; text/html is not, and the PNG mark in the very same bytes does not help, since blobs are
  // not sniffed.
  catalog->put(1, 2, 3, {"pic.png", "image/PNG"});
  catalog->put(1, 2, 4, {"page.html", "text/html"});
  EXPECT_EQ(get("morvane://localhost/blob/1/2/3").header("Content-Type"), "image/png");
  auto html = get("morvane://localhost/blob/1/2/4");
  EXPECT_EQ(html.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(html.header("Content-Security-Policy"), MEDIA_CSP);

  // Not in the catalog: the stored message says, and the catalog learns it.
  int gets = 0;
  fake->on_message_get = [&](std::int64_t, std::int64_t) -> model::Result<model::MessageContent> {
    ++gets;
    model::MessageContent m;
    model::MessageAttachment clip;
    clip.id = 5;
    clip.name = "clip";
    clip.mime = "video/webm";
    m.attachments.push_back(clip);
    return m;
  };
  EXPECT_EQ(get("morvane://localhost/blob/1/2/5").header("Content-Type"), "video/webm");
  EXPECT_EQ(get("morvane://localhost/blob/1/2/5").header("Content-Type"), "video/webm");
  EXPECT_EQ(gets, 1);
  EXPECT_EQ(catalog->find(1, 2, 5), (commands::AttachmentRecord{"clip", "video/webm"}));
  // A message without that attachment leaves the type alone.
  EXPECT_EQ(get("morvane://localhost/blob/1/2/6").header("Content-Type"), "application/octet-stream");

  // A draft's attachment (the draft id negated): the draft says, and no message is read.
  fake->on_draft_get = [&](std::int64_t account, std::int64_t draft) -> model::Result<model::Draft> {
    EXPECT_EQ(account, 1);
    if (draft != 42) return model::fail(model::AppError::not_found("draft"));
    model::Draft d;
    model::DraftAttachment pasted;
    pasted.id = 7;
    pasted.mime = "image/png";
    d.attachments.push_back(pasted);
    return d;
  };
  gets = 0;
  // -42 stands for draft 42. A missing draft (-43) or an attachment it does not have (8) only
  // loses the type: the file is still served.
  EXPECT_EQ(get("morvane://localhost/blob/1/-42/7").header("Content-Type"), "image/png");
  EXPECT_EQ(get("morvane://localhost/blob/1/-43/7").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(get("morvane://localhost/blob/1/-42/8").header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(gets, 0);

  // A recognised extension wins over the mail's type.
  write_file(dir.path() / "x.gif", "GIF89a");
  blob_file(dir.path() / "x.gif");
  EXPECT_EQ(get("morvane://localhost/blob/1/2/3").header("Content-Type"), "image/gif");
}

TEST_F(Scheme, FileFaultsGiveTheirReplies) {
  blob_file(dir.path() / "gone");
  auto missing = get("morvane://localhost/blob/1/2/3");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "blob missing");

  // Truncated after its size was read: the window cannot be read whole.
  blob_file(dir.path() / "shrinks");
  // Cuts the file from 4096 to 100 bytes after its size was taken. The whole read then lacks 3996
  // bytes, and the range 50-199 wants 150 of which 50 are left; neither may be sent short.
  hooks.before_read = [&] { fs::resize_file(dir.path() / "shrinks", 100); };
  for (std::optional<std::string> range : {std::optional<std::string>(), std::optional<std::string>("bytes=50-199")}) {
    write_file(dir.path() / "shrinks", pattern(4096));
    auto r = get("morvane://localhost/blob/1/2/3", range);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "read failed");
  }

  // A size that cannot be read is a failure, not an empty file.
  hooks.before_read = nullptr;
  hooks.file_size = [](int) -> std::optional<std::uint64_t> { return std::nullopt; };
  auto unsized = get("morvane://localhost/blob/1/2/3");
  EXPECT_EQ(unsized.status, 500);
  EXPECT_EQ(unsized.body, "read failed");
}

TEST_F(Scheme, AddressesOfNoKnownFormAreNotBlobUrls) {
  // The backend would hand out a real file for any attachment, so an address taken by mistake
  // would not end in the expected 404.
  blob_file("/etc/passwd");
  for (const char* uri : {"morvane://localhost/", "morvane://localhost/fonts/morvane-fonts.css",
                          "morvane://localhost/blob/../../etc/passwd", "morvane://localhost/blob/1/2/..%2f..%2fpasswd",
                          "morvane://localhost/blob/1/2", "morvane://localhost/blob/1/x/3",
                          "morvane://localhost/emoji/1F600.svg", "morvane://evil.example/blob/1/2/3",
                          "file:///etc/passwd"}) {
    auto r = get(uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_EQ(r.body, "not a blob url") << uri;
  }
  // The refusal comes from the address alone, before any backend operation is called.
  EXPECT_TRUE(fake->calls().empty());
}

}  // namespace
}  // namespace morvane::shell
