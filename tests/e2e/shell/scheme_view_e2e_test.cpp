// The morvane:// scheme's WebKit side in a real web view of this process: a page at the
// scheme's own origin reads ranges with fetch as a media element would, and sees the reply's
// status, headers and bytes as WebKit hands them over. (The app page's policy lets it reach the
// scheme through images only; the program's own page is covered in scheme_e2e_test.cpp.)
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "emoji_pack_builder.hpp"
#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/platform/context.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/shell/blob_protocol.hpp"
#include "morvane/shell/emoji_pack_format.hpp"
#include "morvane/shell/emoji_protocol.hpp"
#include "morvane/shell/schemes.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serves the morvane scheme from a fixture directory and a fake backend, and loads a blank page
// that fetches from it. SetUp fills the files and the environment, registers the scheme handler
// and waits for the page. Each fetch then runs a script in the page and spins this thread's main
// loop until the reply comes back as JSON. The ready_ flag decides whether the handler gets a
// backend, so one test can see the scheme both before and after start-up.
class SchemeView : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    static const bool gtk = gtk_init_check(nullptr, nullptr);
    if (!gtk) GTEST_SKIP() << "no display";

    fs::create_directories(dir_.path() / "res" / "emoji");
    std::ofstream(dir_.path() / "res" / shell::kEmojiPackPath, std::ios::binary)
        << shell::tools::build_emoji_pack({{"1f600", "<svg xmlns='http://www.w3.org/2000/svg'/>"}}, 1 << 20);
    // With a 64-bit size_t, offset 1 gives 2654435761 >> 16 = 40503, and 40503 % 26 = 21, the
    // letter 'v'.
    content_.resize(3'000'000);
    // Letters in no short period, so that a misplaced piece shows in the digest.
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>('a' + ((i * 2654435761u) >> 16) % 26);
    std::ofstream(dir_.path() / "movie.mp4", std::ios::binary) << content_;
    // Only the last id counts: 3, as in blob/1/2/3, gives the movie, and other ids are not found.
    fake_->on_attachment_path = [this](std::int64_t, std::int64_t, std::int64_t id) -> model::Result<fs::path> {
      if (id == 3) return dir_.path() / "movie.mp4";
      return model::fail(model::AppError::not_found("attachment"));
    };

    env_.executor = rt_.executor();
    env_.blocking = &rt_.blocking();
    env_.resource_dir = dir_.path() / "res";
    // The flag is read when the function is called, so setting ready_ later changes the answer
    // without rebuilding env_.
    env_.backend = [this]() -> std::shared_ptr<backend::Backend> {
      return ready_ ? std::shared_ptr<backend::Backend>(fake_) : nullptr;
    };
    env_.catalog = [] { return std::shared_ptr<commands::AttachmentCatalog>(); };
    env_.emoji = &slot_;
    context_.emplace(platform::ContextOptions{dir_.path() / "web-data", dir_.path() / "web-cache", false});
    context_->register_scheme("morvane",
                              [this](platform::SchemeRequest r) { shell::serve_morvane_scheme(std::move(r), env_); });
    window_ = gtk_offscreen_window_new();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_->raw()));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);

    // The handler is connected before the load starts, so the finish cannot be missed. It writes
    // to a local, so it is disconnected before the assertion, which may return early.
    bool loaded = false;
    gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                   if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                                 }),
                                 &loaded);
    // The base URI gives the page the scheme's origin, so its fetches are same-origin and the
    // script may read every reply header it asks for.
    webkit_web_view_load_html(view_, "<!DOCTYPE html><title>t</title>", "morvane://localhost/");
    spin([&] { return loaded; });
    g_signal_handler_disconnect(view_, id);
    ASSERT_TRUE(loaded);
  }

  // GoogleTest runs this even when SetUp skipped, hence the null check. Destroying the window
  // takes the view with it; the predicate that stays false makes the loop run for the full 200 ms.
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    // Let the view's last replies run before the context goes.
    spin([] { return false; }, std::chrono::milliseconds(200));
  }

  // WebKit delivers its callbacks through the main context, so waiting means iterating it. The
  // iteration does not block, which keeps the deadline checked when no event comes. A timeout is
  // not reported: callers test their own condition afterwards.
  template <class F>
  void spin(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  }

  // fetch(url, {Range: range}) in the page: {status, headers, length, text (first 64 bytes),
  // digest (FNV-1a of the whole body, as fnv1a below)}.
  json fetch(const std::string& url, const std::string& range = "") {
    // WebKit runs this text as the body of an async function, so await and return work at its top
    // level. An empty range is falsy and sends no Range header. A missing reply header becomes
    // JSON null. The >>> 0 turns the signed result of Math.imul into the unsigned value that fnv1a
    // yields.
    const char* body = R"(
      const headers = range ? {Range: range} : {};
      const r = await fetch(url, {headers});
      const bytes = new Uint8Array(await r.arrayBuffer());
      const h = {};
      for (const name of ['content-type', 'content-range', 'accept-ranges', 'cache-control',
                          'x-content-type-options', 'content-security-policy'])
        h[name] = r.headers.get(name);
      let digest = 0x811c9dc5;
      for (const b of bytes) digest = Math.imul(digest ^ b, 0x01000193) >>> 0;
      return JSON.stringify({status: r.status, headers: h, length: bytes.length, digest,
                             text: new TextDecoder().decode(bytes.slice(0, 64))});)";
    // The dictionary's keys become the script's variables url and range, so no quoting into the
    // script text is needed.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "url", g_variant_new_string(url.c_str()));
    g_variant_builder_add(&args, "{sv}", "range", g_variant_new_string(range.c_str()));
    struct Result {
      bool done = false;
      std::string text;
    } result;
    webkit_web_view_call_async_javascript_function(
        view_, body, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer p) {
          auto* out = static_cast<Result*>(p);
          GError* error = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
          if (v) {
            char* s = jsc_value_to_string(v);
            out->text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            // A rejected promise, such as a failed fetch, ends up here. The object has no status,
            // so the test's status check fails and prints the message.
            out->text = json({{"error", error ? error->message : "?"}}).dump();
            if (error) g_error_free(error);
          }
          out->done = true;
        },
        &result);
    spin([&] { return result.done; });
    EXPECT_TRUE(result.done) << url;
    // With exceptions off, text that is not JSON gives a discarded value instead of throwing.
    return json::parse(result.text, nullptr, false);
  }

  // The unsigned char keeps bytes from 0x80 up from being sign-extended, and the product wraps
  // modulo 2^32 as in the script. Empty input gives 0x811c9dc5, and "a" gives 0xe40c292c.
  static std::uint32_t fnv1a(std::string_view bytes) {
    std::uint32_t h = 0x811c9dc5;
    for (unsigned char b : bytes) h = (h ^ b) * 0x01000193;
    return h;
  }

  // Members are destroyed in reverse order, so the directory outlives everything that uses its
  // files.
  testing::TempDir dir_{"morvane-view"};
  std::string content_;
  runtime::Runtime rt_{"e2e-scheme", 1, 1};
  std::shared_ptr<backend::testing::FakeBackend> fake_ = std::make_shared<backend::testing::FakeBackend>();
  bool ready_ = false;
  shell::EmojiPackSlot slot_;
  shell::SchemeEnv env_;
  // Optional because it is built only after GTK has been initialised. Declared after env_, slot_
  // and rt_, it is destroyed before the state its scheme handler uses.
  std::optional<platform::WebContext> context_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(SchemeView, RangesHeadersAndStartingAsThePageSeesThem) {
  // Set-up has not published the backend: blobs wait, emoji do not.
  auto starting = fetch("morvane://localhost/blob/1/2/3");
  EXPECT_EQ(starting["status"], 503) << starting;
  EXPECT_EQ(starting["text"], "starting");
  auto emoji = fetch("morvane://localhost/emoji/1f600.svg?v=1");
  EXPECT_EQ(emoji["status"], 200) << emoji;
  EXPECT_EQ(emoji["headers"]["content-type"], "image/svg+xml");

  // Each fetch above has already finished or timed out, so the replies checked so far belong to
  // the state without a backend.
  ready_ = true;
  auto first = fetch("morvane://localhost/blob/1/2/3", "bytes=0-");
  ASSERT_EQ(first["status"], 206) << first;
  EXPECT_EQ(first["headers"]["content-range"], "bytes 0-2999999/3000000");
  EXPECT_EQ(first["length"], 3000000);
  // Every byte in its place, however the body was handed over.
  EXPECT_EQ(first["digest"], fnv1a(content_));
  EXPECT_EQ(first["headers"]["content-type"], "video/mp4");
  EXPECT_EQ(first["headers"]["accept-ranges"], "bytes");
  EXPECT_EQ(first["headers"]["x-content-type-options"], "nosniff");
  EXPECT_EQ(first["headers"]["content-security-policy"], std::string(shell::MEDIA_CSP));

  // Both ends are inclusive: 1063 - 1000 + 1 = 64 bytes, exactly what the script returns as text.
  auto window = fetch("morvane://localhost/blob/1/2/3", "bytes=1000-1063");
  ASSERT_EQ(window["status"], 206) << window;
  EXPECT_EQ(window["headers"]["content-range"], "bytes 1000-1063/3000000");
  EXPECT_EQ(window["text"], content_.substr(1000, 64));

  auto bad = fetch("morvane://localhost/blob/1/2/3", "bytes=5-3");
  EXPECT_EQ(bad["status"], 416) << bad;
  EXPECT_EQ(bad["text"], "bad range");
  // The script reports an absent header as null, so this checks that the error reply carries no
  // such policy.
  EXPECT_EQ(bad["headers"]["content-security-policy"], nullptr);

  auto photo = fetch("morvane://localhost/contact/1/2");
  EXPECT_EQ(photo["status"], 404) << photo;
  EXPECT_EQ(photo["text"], "photo");
}

}  // namespace
}  // namespace morvane::e2e
