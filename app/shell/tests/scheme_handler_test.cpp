/*
 * Sends requests for the app's own URL scheme through the handler and checks status, body and
 * content type, with a fake backend and a small emoji pack written to a temporary directory. The
 * fixture fills an environment that points back into itself, and a test changes the published
 * backend or the resource directory before it makes a request. Replies may arrive on another
 * thread, so they are collected under a lock and waited for. The last test leaves the handler
 * aside and checks that sanitized mail keeps no address of this scheme that the message wrote
 * itself.
 */
#include "morvane/shell/scheme_handler.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "emoji_pack_builder.hpp"
#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/sanitize/display.hpp"
#include "morvane/shell/emoji_pack_format.hpp"
#include "morvane/shell/emoji_protocol.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

// The replies one call got, and on which thread the first came.
struct Replies {
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<SchemeResponse> got;

  std::function<void(SchemeResponse)> responder() {
    // The callback keeps a bare pointer to this object, so the object has to outlive the call it
    // answers.
    return [this](SchemeResponse r) {
      std::lock_guard lock(mtx);
      got.push_back(std::move(r));
      cv.notify_all();
    };
  }
  SchemeResponse wait() {
    std::unique_lock lock(mtx);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !got.empty(); }));
    // After a timeout the list is empty and front() would be undefined, so a default response is
    // returned and the test goes on to fail on its values.
    return got.empty() ? SchemeResponse{} : got.front();
  }
};

struct Handler : ::testing::Test {
  testing::TempDir resources{"morvane-res"};
  runtime::Runtime rt{"test-scheme", 1, 1};
  std::shared_ptr<backend::testing::FakeBackend> fake = std::make_shared<backend::testing::FakeBackend>();
  std::shared_ptr<backend::Backend> published;  // null: set-up has not run yet
  EmojiPackSlot slot;
  SchemeEnv env;

  Handler() {
    fs::create_directories(resources.path() / "emoji");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a request can read it.
    std::ofstream(resources.path() / kEmojiPackPath, std::ios::binary)
        << tools::build_emoji_pack({{"1f600", "<svg id='grin'/>"}}, 1 << 20);
    env.executor = rt.executor();
    env.blocking = &rt.blocking();
    env.resource_dir = resources.path();
    // The member is read at each call, not copied now, so a test can publish the backend after the
    // fixture is built.
    env.backend = [this] { return published; };
    env.catalog = [] { return std::shared_ptr<commands::AttachmentCatalog>(); };
    env.emoji = &slot;
  }

  // One request, and every reply it got (checked to be exactly one).
  SchemeResponse request(std::string uri, std::optional<std::string> range = std::nullopt) {
    Replies replies;
    SchemeCall call;
    call.uri = uri;
    auto rest = std::string_view(uri).substr(uri.find("://") + 3);
    call.path = std::string(rest.substr(std::min(rest.find('/'), rest.size())));
    call.range = std::move(range);
    call.respond = replies.responder();
    handle_scheme_request(std::move(call), env);
    SchemeResponse r = replies.wait();
    // The first reply has already come; this pause gives a wrong second one time to arrive before
    // the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(replies.mtx);
    EXPECT_EQ(replies.got.size(), 1u) << uri;
    return r;
  }
};

TEST_F(Handler, BeforeSetUpOnlyEmojiAreServed) {
  Replies replies;
  SchemeCall call{"morvane://localhost/blob/1/2/3", "/blob/1/2/3", std::nullopt, replies.responder()};
  handle_scheme_request(std::move(call), env);
  // Answered on the calling thread, before the handler returned.
  {
    std::lock_guard lock(replies.mtx);
    // There is no wait here on purpose: the reply has to be in the list as soon as the handler
    // returns.
    ASSERT_EQ(replies.got.size(), 1u);
    EXPECT_EQ(replies.got[0].status, 503);
    EXPECT_EQ(replies.got[0].body, "starting");
  }
  EXPECT_EQ(request("morvane://localhost/contact/1/2").body, "starting");
  // The pack needs no backend, so this succeeds while `published` is still null, and the version
  // query does not get in the way of finding the emoji.
  auto emoji = request("morvane://localhost/emoji/1f600.svg?v=7");
  EXPECT_EQ(emoji.status, 200);
  EXPECT_EQ(emoji.body, "<svg id='grin'/>");
  EXPECT_EQ(emoji.header("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(Handler, RequestTableOnceTheBackendIsReady) {
  published = fake;
  testing::TempDir blobs{"morvane-blobs"};
  std::ofstream(blobs.path() / "notes.txt", std::ios::binary) << "abcdefghij";
  fake->on_attachment_path = [&](std::int64_t a, std::int64_t m, std::int64_t id) -> model::Result<fs::path> {
    // Only this one triple of ids has a file. For any other, the error's message becomes the body
    // of the 404.
    if (a == 1 && m == 2 && id == 3) return blobs.path() / "notes.txt";
    return model::fail(model::AppError::not_found("attachment not found"));
  };
  fake->on_message_get = [](std::int64_t, std::int64_t) -> model::Result<model::MessageContent> {
    return model::fail(model::AppError::not_found("message"));
  };
  struct Case {
    std::string uri;
    std::optional<std::string> range;
    int status;
    std::string body;
    std::string content_type;
  };
  // The file has ten bytes, at offsets 0 to 9. "bytes=2-4" includes both ends and gives "cde",
  // "bytes=-3" means the last three, and "bytes=10-" starts just past the end, hence 416. A
  // well-formed emoji key that the pack lacks gets "no such emoji", while a capital letter or
  // another extension is refused as a URL of the wrong shape.
  const std::vector<Case> cases = {
      {"morvane://localhost/blob/1/2/3", std::nullopt, 200, "abcdefghij", "application/octet-stream"},
      {"morvane://localhost/blob/1/2/3?t=1", "bytes=2-4", 206, "cde", "application/octet-stream"},
      {"http://morvane.localhost/blob/1/2/3", "bytes=-3", 206, "hij", "application/octet-stream"},
      {"morvane://localhost/blob/1/2/3", "bytes=10-", 416, "bad range", "text/plain"},
      {"morvane://localhost/blob/1/2/9", std::nullopt, 404, "attachment not found", "text/plain"},
      {"morvane://localhost/contact/1/2", std::nullopt, 404, "photo", "text/plain"},
      {"morvane://localhost/emoji/1f600.svg", std::nullopt, 200, "<svg id='grin'/>", "image/svg+xml"},
      {"morvane://localhost/emoji/1f601.svg", std::nullopt, 404, "no such emoji", "text/plain"},
      {"morvane://localhost/emoji/1F600.svg", std::nullopt, 404, "not a blob url", "text/plain"},
      {"morvane://localhost/emoji/1f600.png", std::nullopt, 404, "not a blob url", "text/plain"},
      {"morvane://localhost/emoji/../../../etc/passwd.svg", std::nullopt, 404, "not a blob url", "text/plain"},
      {"morvane://localhost/blob/1/2/../../../etc/passwd", std::nullopt, 404, "not a blob url", "text/plain"},
      {"morvane://localhost/fonts/morvane-fonts.css", std::nullopt, 404, "not a blob url", "text/plain"},
      {"morvane://localhost/", std::nullopt, 404, "not a blob url", "text/plain"},
  };
  for (const auto& c : cases) {
    auto r = request(c.uri, c.range);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
    EXPECT_EQ(r.header("Content-Type"), c.content_type) << c.uri;
  }
}

TEST_F(Handler, WithoutAPackEveryEmojiRequestIsUnavailable) {
  testing::TempDir empty{"morvane-nores"};
  // The directory is swapped before the first request, so the slot has not loaded the fixture's
  // pack yet. Two different keys then show that a second request gets the same answer as the
  // first.
  env.resource_dir = empty.path();
  for (const char* key : {"1f600", "1f44d_1f3fb"}) {
    auto r = request(std::string("morvane://localhost/emoji/") + key + ".svg");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "no emoji pack");
  }
}

// Mail cannot name the scheme itself: the display document keeps no morvane: address that the
// message wrote, so a message cannot pull another message's attachment; its own inline parts
// still come through the cid rewrite.
TEST(MailAndTheScheme, AMessageCannotAddressAnotherMessagesBlob) {
  static const sanitize::FontMap fonts = sanitize::FontMap::load(std::nullopt);
  const std::string html =
      "<p>hi<img src=\"morvane://localhost/blob/1/99/7\"><a href=\"morvane://localhost/blob/1/99/8\">x</a>"
      "<video src=\"http://morvane.localhost/blob/1/99/9\"></video><img src=\"cid:logo@x\"></p>";
  sanitize::DisplayOptions options;
  // The resolver knows a single cid and maps it to message 5, so a blob address of message 99 in
  // the output could only have come from the mail's own text.
  options.cid_resolver = [](std::string_view id) -> std::optional<std::string> {
    if (id == "logo@x") return model::blob_url(1, 5, 2);
    return std::nullopt;
  };
  const std::string doc =
      sanitize::sanitize_message_html(sanitize::FontPair{fonts, sanitize::FontPlatform::linux}, html, options).html;
  // The search covers the body alone. If the document had no body tag, substr would throw and the
  // test would fail.
  const std::string body = doc.substr(doc.find("<body"));
  for (const char* foreign : {"/blob/1/99/7", "/blob/1/99/8", "/blob/1/99/9"})
    EXPECT_EQ(body.find(foreign), std::string::npos) << foreign << " in " << body;
  // The text and the resolved inline image must still be there, so an empty document cannot pass
  // for a clean one.
  EXPECT_NE(body.find("hi"), std::string::npos);
  EXPECT_NE(body.find("morvane://localhost/blob/1/5/2"), std::string::npos) << body;
}

}  // namespace
}  // namespace morvane::shell
