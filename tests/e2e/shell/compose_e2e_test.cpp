// Compose, calendar, contact and print commands through the real program on the demo backend:
// a file sent from the page in chunks, one at a time or several at once, is staged byte for byte
// and may then be attached while a made-up path may not; the calendar and contacts answer; a print goes to the calling window's
// page only.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"
#include "session.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The text of a PDF, as pdftotext reads it.
std::string pdf_text(const fs::path& pdf) {
  // The final "-" sends the text to standard output, where popen can read it, and -q keeps
  // pdftotext's own messages out of the way.
  std::string cmd = "pdftotext -q '" + pdf.string() + "' -";
  std::string out;
  // If the command cannot be started the result is empty, so a search for a marker that must be
  // present fails.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Each test runs a program of its own, with a folder for print files inside the test's data
// folder, so prints and uploads of one test are not seen by another.
class Compose : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    // The session is given its environment explicitly here, because the print folder has to be
    // added to the usual variables before the program starts.
    auto env = shell_environment(data_.path());
    env.push_back("MORVANE_E2E_PRINT_DIR=" + prints().string());
    fs::create_directories(prints());
    session_.emplace(data_.path(), kShellBinary, std::vector<std::string>{"--automation"}, env);
    ASSERT_EQ(session_->failure(), "");
    ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 30s));
    main_handle_ = s().get("/window").value.get<std::string>();
  }

  fs::path prints() const { return data_.path() / "prints"; }
  ShellSession& s() { return *session_; }

  json invoke(const std::string& cmd, const json& args = json::object()) {
    auto r = s().execute_async(
        "morvaneBridge.invoke(arguments[0], arguments[1]).then((v) => done(['ok', v]), (e) => done(['err', e]));",
        json::array({cmd, args}));
    // A command the program refuses still passes this check, since both promise outcomes call
    // done; it fails when the script call itself does.
    EXPECT_TRUE(r.ok()) << cmd << ": " << r.error();
    return r.value;
  }
  // After a refusal the returned value is the error object, so callers that go on to use a field
  // check for it first where it matters.
  json ok(const std::string& cmd, const json& args = json::object()) {
    auto r = invoke(cmd, args);
    EXPECT_EQ(r[0], "ok") << cmd << " " << r;
    return r[1];
  }

  // Finds a window by the label its bridge reports, since handles say nothing about which window
  // they belong to. On success the session stays on that window; on failure it stays on whichever
  // one was selected last.
  bool switch_to(const std::string& label) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      for (const auto& h : s().get("/window/handles").value) {
        // A window may close between the listing and the switch, so a failed switch moves on to
        // the next handle.
        if (!s().post("/window", {{"handle", h}}).ok()) continue;
        // A window whose page has not yet set up the bridge gives null, which matches no label and
        // is looked at again in a later round.
        auto r = s().execute("return window.morvaneBridge ? morvaneBridge.label : null;");
        if (r.ok() && r.value == label && s().wait_until("document.readyState === 'complete'", 10s)) return true;
      }
      // A window just asked for may not be listed yet, so the search is repeated up to 100 times
      // with this pause.
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Makes the current page show only `mark`, once the page's own scripts have settled.
  bool show_only(const std::string& mark) {
    // The page's own start must be over first, or it writes over the marker.
    if (!s().wait_until("document.getElementById('root') !== null && document.getElementById('root').childElementCount > 0", 30s))
      return false;
    // The marker is written, left for 200 ms and read back. If the page has drawn over it in the
    // meantime, the next round writes it again, for up to 50 rounds.
    for (int i = 0; i < 50; ++i) {
      s().execute("document.body.innerHTML = '<p>' + arguments[0] + '</p>'; return true;", json::array({mark}));
      std::this_thread::sleep_for(200ms);
      auto r = s().execute("return document.body.innerText.trim();");
      if (r.ok() && r.value == mark) return true;
    }
    return false;
  }

  // Waits for the print file to be written whole (its size stops changing).
  bool wait_for_pdf(const fs::path& pdf) {
    // With an error code, file_size reports a file that does not exist yet without throwing, and
    // the loop simply waits on.
    std::error_code ec;
    std::uintmax_t last = 0;
    for (int i = 0; i < 200; ++i) {
      auto size = fs::file_size(pdf, ec);
      // A steady size alone could be a pause in the writing, so the PDF end marker is required
      // too. As last starts at 0, at least two looks are needed: sizes of 4096, 9000 and 9000 are
      // accepted at the third.
      if (!ec && size > 0 && size == last && slurp(pdf).ends_with("%%EOF\n")) return true;
      if (!ec) last = size;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Must stay above session_: members are destroyed in reverse order, so the session ends before
  // its folder is removed.
  testing::TempDir data_{"morvane-e2e"};
  std::optional<ShellSession> session_;
  std::string main_handle_;
};

// The byte at `i` of the file the page sends.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>((i * 31 + 7) & 0xFF); }

TEST_F(Compose, AFileSentInChunksIsStagedWholeAndOnlyItMayBeAttached) {
  constexpr std::size_t kChunk = 1 << 20;
  // Each chunk waits for the answer to the one before, at offsets 0, 1048576 and 2097152. The byte
  // formula must match pattern(): byte 0 is 7, byte 1 is 38, and byte 9 wraps from 286 to 30. The
  // path kept is the one answered for the last chunk.
  auto r = s().execute_async(R"(
    const [n, size] = arguments;
    (async () => {
      let path = null;
      for (let k = 0; k < n; k++) {
        const a = new Uint8Array(size);
        for (let i = 0; i < size; i++) a[i] = ((k * size + i) * 31 + 7) & 255;
        path = await morvaneBridge.invoke('compose_stage_bytes', a,
          {headers: {'x-name': 'big%20file.bin', 'x-offset': String(k * size), 'x-upload-id': 'e2e-1'}});
      }
      return path;
    })().then((v) => done(['ok', v]), (e) => done(['err', e]));)",
                              json::array({3, kChunk}));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value[0], "ok") << r.value;
  const fs::path staged = r.value[1].get<std::string>();
  // The name travels percent-encoded in the header, so big%20file.bin must come out with a real
  // space.
  EXPECT_EQ(staged.filename(), "big file.bin");
  const std::string bytes = slurp(staged);
  ASSERT_EQ(bytes.size(), 3 * kChunk);
  // Wrong bytes are counted and checked once, because a check per byte could print over three
  // million failures.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<std::uint8_t>(bytes[i]) != pattern(i)) ++wrong;
  EXPECT_EQ(wrong, 0u);

  // Lists are written with json::array so that nested braces cannot be taken for an object; the
  // single recipient thus stays an array of one.
  json draft = {{"account_id", 1}, {"to", json::array({{{"name", nullptr}, {"email", "a@example.org"}}})},
                {"cc", json::array()}, {"bcc", json::array()}, {"subject", "staged"}, {"mode", "new"}};
  auto saved = ok("draft_save", {{"draft", draft}});
  // An error object from ok() has no id, so the test stops here and does not attach to a draft
  // that was never saved.
  ASSERT_TRUE(saved.contains("id")) << saved;
  auto attached = ok("draft_attach", {{"account_id", 1}, {"draft_id", saved["id"]}, {"source", {{"path", staged.string()}}}});
  EXPECT_EQ(attached["name"], "big file.bin");
  EXPECT_EQ(attached["size"], 3 * kChunk);
  const fs::path made_up = data_.path() / "secret.txt";
  // The file really exists, so the refusal below cannot be put down to a missing file. Draft and
  // account are the same as in the accepted call, and only the path differs.
  std::ofstream(made_up) << "not for mail";
  auto refused =
      invoke("draft_attach", {{"account_id", 1}, {"draft_id", saved["id"]}, {"source", {{"path", made_up.string()}}}});
  EXPECT_EQ(refused, json::array({"err", {{"kind", "policy"}, {"message", "the path was not chosen in this window"}}}));
}

TEST_F(Compose, ChunksSentSeveralAtATimeAreStagedInOrder) {
  // After the first, every chunk is sent before any answer comes back, as fast as the page can.
  constexpr std::size_t kChunk = 1 << 20;
  constexpr int kChunks = 6;
  // All bodies are built before the first send, so no computing falls between the requests. The
  // first chunk is awaited alone, then five go out together; slice(1) restarts the index at 0,
  // hence send(k + 1).
  auto r = s().execute_async(R"(
    const [n, size] = arguments;
    const chunk = (k) => {
      const a = new Uint8Array(size);
      for (let i = 0; i < size; i++) a[i] = ((k * size + i) * 31 + 7) & 255;
      return a;
    };
    const bodies = Array.from({length: n}, (_, k) => chunk(k));
    const send = (k) => morvaneBridge.invoke('compose_stage_bytes', bodies[k],
      {headers: {'x-name': 'several.bin', 'x-offset': String(k * size), 'x-upload-id': 'e2e-2'}});
    (async () => {
      const first = await send(0);
      const rest = await Promise.all(bodies.slice(1).map((_, k) => send(k + 1)));
      return [first, ...rest];
    })().then((v) => done(['ok', v]), (e) => done(['err', e]));)",
                              json::array({kChunks, kChunk}));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r.value[0], "ok") << r.value;
  ASSERT_EQ(r.value[1].size(), std::size_t(kChunks));
  // Every chunk carries the same upload id, so every answer must name the same staged file.
  for (const auto& path : r.value[1]) EXPECT_EQ(path, r.value[1][0]);
  const std::string bytes = slurp(r.value[1][0].get<std::string>());
  // Six chunks of 1 MiB make 6291456 bytes. The size is checked before the contents, as the loop
  // below only visits bytes that are there.
  ASSERT_EQ(bytes.size(), kChunks * kChunk);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (static_cast<std::uint8_t>(bytes[i]) != pattern(i)) ++wrong;
  EXPECT_EQ(wrong, 0u);
}

TEST_F(Compose, TheCalendarAndTheContactsAnswer) {
  constexpr std::int64_t kStart = 1782864000000;  // the demo calendar's first day
  // Fourteen days of 86400000 ms each, which puts the end at 1784073600000.
  constexpr std::int64_t kEnd = kStart + 14 * 86400000LL;
  auto events = ok("calendar_range", {{"req", {{"start", kStart}, {"end", kEnd}}}});
  ASSERT_TRUE(events.is_array());
  // Without at least one event the loop below would check nothing.
  EXPECT_FALSE(events.empty());
  for (const auto& e : events) {
    // These two checks together mean overlap: an event may begin before the range or run past its
    // end, but it must share some time with it.
    EXPECT_LT(e["start"].get<std::int64_t>(), kEnd) << e;
    EXPECT_GT(e["end"].get<std::int64_t>(), kStart) << e;
  }
  EXPECT_EQ(invoke("calendar_range", {{"req", {{"start", kEnd}, {"end", kStart}}}}),
            json::array({"err", {{"kind", "invalid"}, {"message", "end must be after start"}}}));

  auto page = ok("contacts_page", {{"req", {{"account_id", 1}, {"offset", 0}, {"limit", 1}}}});
  ASSERT_FALSE(page["items"].empty()) << page;
  // An existing contact serves as the template, so the new one has all the fields the program
  // itself returns. The id is reset because the copy must not carry that of the original.
  json c = page["items"][0];
  c["display_name"] = "Zyxwv Staged-Contact";
  c["id"] = 0;
  auto created = ok("contact_create", {{"c", c}});
  auto found = ok("contacts_page", {{"req", {{"account_id", 1}, {"query", "Zyxwv"}, {"offset", 0}, {"limit", 10}}}});
  // The made-up name is meant to match nothing else, so the search must give exactly the contact
  // just created.
  ASSERT_EQ(found["items"].size(), 1u) << found;
  EXPECT_EQ(found["items"][0]["id"], created["id"]);
  EXPECT_EQ(found["items"][0]["display_name"], "Zyxwv Staged-Contact");
}

// The answer comes once the pages have gone: a page may take its print document away then.
TEST_F(Compose, APrintAnswersOnceItsPagesHaveGoneAndPrintsTheCallingWindowsPageOnly) {
  ASSERT_TRUE(show_only("MAINPAGEMARK"));
  EXPECT_EQ(invoke("app_print"), json::array({"ok", nullptr}));
  // The file name joins the window's label and a number. The first print expects 0 and the later
  // one from the other window expects 1, so a print added between them would change the second
  // name.
  const fs::path main_pdf = prints() / "main-0.pdf";
  // Checked straight after the answer and without waiting, because the answer must not come before
  // the print file exists. Only the rest of the writing is waited for.
  EXPECT_TRUE(fs::exists(main_pdf));
  ASSERT_TRUE(wait_for_pdf(main_pdf));
  const std::string main_text = pdf_text(main_pdf);
  EXPECT_NE(main_text.find("MAINPAGEMARK"), std::string::npos) << main_text;

  // The label is used three times: to create the window, to find it with switch_to, and as the
  // start of its print file's name.
  json options = {{"label", "message-1-2"}, {"url", "message.html#account=1&id=2"}, {"title", "m"},
                  {"width", 640}, {"height", 480}};
  ASSERT_EQ(invoke("plugin:webview|create_webview_window", {{"options", options}}), json::array({"ok", nullptr}));
  // Creating a window does not move the session to it. Without this switch the marker and the
  // print would still go to the main page.
  ASSERT_TRUE(switch_to("message-1-2"));
  ASSERT_TRUE(show_only("MESSAGEPAGEMARK"));
  EXPECT_EQ(invoke("app_print"), json::array({"ok", nullptr}));
  const fs::path message_pdf = prints() / "message-1-2-1.pdf";
  EXPECT_TRUE(fs::exists(message_pdf));
  ASSERT_TRUE(wait_for_pdf(message_pdf));
  const std::string text = pdf_text(message_pdf);
  EXPECT_NE(text.find("MESSAGEPAGEMARK"), std::string::npos) << text;
  // The main window still shows its own marker at this point, so finding it here would mean that
  // the wrong page was printed.
  EXPECT_EQ(text.find("MAINPAGEMARK"), std::string::npos) << text;
}

}  // namespace
}  // namespace morvane::e2e
