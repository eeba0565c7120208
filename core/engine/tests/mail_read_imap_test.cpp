// Message opening and attachment downloads over an account's IMAP channel, against a private
// dovecot or Cyrus IMAP (MORVANE_IMAP_SERVER) on loopback: the commands a first and a second
// opening cost (as dovecot's raw log of the sessions shows them; Cyrus keeps none, so there
// only the outcomes are checked), a 10 MiB base64
// attachment streamed into the blob cache with its progress events, and a download cancelled
// halfway.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <future>
#include <random>
#include <span>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/engine/engine.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "base64_lines.hpp"
#include "dovecot_harness.hpp"
#include "imap_channel/imap_fetch.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_servers.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using imap::testing::DovecotServer;
using imap::testing::ServerKind;
using testing::base64_lines;

constexpr const char* kUser = "ann";
constexpr const char* kPassword = "pass word";
constexpr std::size_t kAttachmentBytes = std::size_t{10} << 20;

std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ImapReading : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = imap::testing::server_unavailable_reason(kind); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    imap::testing::ServerOptions options;
    if (kind == ServerKind::Dovecot) options.dovecot_config = DovecotServer::rawlog_config(rawlog.path() / "log");
    server = imap::testing::start_server(kind, {{kUser, kPassword}}, &why, options);
    ASSERT_TRUE(server) << why;
    content = random_bytes(kAttachmentBytes);
    server->add_message(kUser, 1,
                        "From: Bob <bob@example.org>\r\nTo: ann@example.com\r\nSubject: Report\r\n"
                        "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <r1@example.org>\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
                        "--OUTER\r\nContent-Type: multipart/alternative; boundary=\"INNER\"\r\n\r\n"
                        "--INNER\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n"
                        "--INNER\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The <b>report</b> is attached.</p>\r\n"
                        "--INNER--\r\n"
                        "--OUTER\r\nContent-Type: application/octet-stream; name=\"report.bin\"\r\n"
                        "Content-Disposition: attachment; filename=\"report.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                            base64_lines(content) + "--OUTER--\r\n");

    data = dir.path() / "data";
    {
      auto db = store::AppDb::open(data);
      ASSERT_TRUE(db) << db.error().message;
      model::Account a;
      a.email = "ann@example.com";
      a.server_url = "https://127.0.0.1:1/Microsoft-Server-ActiveSync";
      model::ImapSettings imap;
      imap.enabled = true;
      imap.host = "127.0.0.1";
      imap.port = server->port();
      imap.username = kUser;
      a.imap = imap;
      auto id = (*db)->add_account(a, std::nullopt);
      ASSERT_TRUE(id) << id.error().message;
      account = *id;
    }
    auto secrets = std::make_shared<MemorySecrets>();
    ASSERT_TRUE(secrets->set(account, kPassword));
    EngineConfig c;
    c.data_dir = data;
    c.secrets = secrets;
    c.extra_ca = server->ca().cert_pem;
    c.start_tasks = false;
    auto e = Engine::start(std::move(c));
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    rt = engine->runtime(account).value();
    ASSERT_TRUE(rt->imap);

    // The inbox as the IMAP sync leaves it: handed over, the message row with its UID and the
    // attachment reference of its third part.
    store::Store& st = *rt->store;
    auto ids = store::write_upsert_folders(st, {{"1", "Inbox", "0", 2, model::FolderKind::Inbox}});
    ASSERT_TRUE(ids) << ids.error().message;
    inbox = ids->at(0);
    store::SyncState state;
    state.sync_key = "imap";
    state.cursor = "imap:0:0:0:0";
    ASSERT_TRUE(store::write_save_sync_state(st, inbox, state));
    store::MessageUpsert m;
    m.server_id = "1";
    m.from = {"Bob", "bob@example.org"};
    m.subject = "Report";
    m.has_attachments = true;
    store::AttachmentUpsert att;
    att.name = "report.bin";
    att.mime = "application/octet-stream";
    att.file_reference = "imap:2:base64";
    att.size = static_cast<std::int64_t>(kAttachmentBytes);
    m.attachments = {att};
    std::vector<store::MessageUpsert> one{m};
    auto saved = store::save_messages(st, inbox, one, false, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().message;
    message = saved->at(0);
    attachment = store::message_detail(st, message).value().attachments.at(0).id;
  }
  void TearDown() override {
    if (engine) engine->shutdown();
    rt.reset();
    engine.reset();
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto f = asio::co_spawn(engine->lanes().executor(lane::search), std::move(op), asio::use_future);
    if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) ADD_FAILURE() << "operation hung";
    return f.get();
  }

  // The Operations session connected with INBOX selected, so what follows costs only its own
  // commands.
  void warm_session() {
    run([this]() -> asio::awaitable<void> {
      auto g = co_await open_session(*rt->imap, SessionKind::Operations);
      EXPECT_TRUE(g) << g.error().message;
      if (!g) co_return;
      auto s = co_await select_for_folder(*rt->imap, g->client(), inbox, "INBOX");
      EXPECT_TRUE(s) << s.error().message;
    }());
  }
  // Every command dovecot received so far, in order (none on Cyrus, which logs none).
  std::vector<std::string> received() { return DovecotServer::rawlog_commands(rawlog.path() / "log"); }
  std::string listing(std::span<const std::string> commands) {
    std::string out;
    for (const auto& c : commands) out += c + "\n";
    return out;
  }
  std::size_t tmp_files() {
    const fs::path tmp = rt->store->dir() / "tmp";
    std::error_code ec;
    if (!fs::exists(tmp, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()));
  }

  morvane::testing::TempDir dir{"morvane-imap-read"};
  // Apart from `dir`: dovecot's mail user writes here.
  morvane::testing::TempDir rawlog{"morvane-imap-read-rawlog"};
  const ServerKind kind = imap::testing::server_kind_from_env();
  std::unique_ptr<imap::testing::TestImapServer> server;
  std::string content;
  fs::path data;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
  std::int64_t account = 0, inbox = 0, message = 0, attachment = 0;
};

TEST_F(ImapReading, AFirstOpeningFetchesTheBodyOnceAndTheSecondCostsNothing) {
  warm_session();
  const std::size_t before = received().size();
  auto m = run(engine->message_get(account, message));
  ASSERT_TRUE(m) << m.error().message;
  ASSERT_TRUE(m->html);
  EXPECT_NE(m->html->find("<b>report</b>"), std::string::npos);
  EXPECT_EQ(m->text, "The report is attached.");
  ASSERT_EQ(m->attachments.size(), 1u);
  // One BODYSTRUCTURE and at most the two text parts; the 10 MiB attachment is not read.
  const auto all = received();
  ASSERT_GE(all.size(), before);
  const std::span<const std::string> first(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  std::size_t structures = 0, parts = 0;
  for (const auto& c : first) {
    if (c == "UID FETCH 1 (UID BODYSTRUCTURE)") {
      ++structures;
    } else if (c == "UID FETCH 1 (UID BODY.PEEK[1.1])" || c == "UID FETCH 1 (UID BODY.PEEK[1.2])") {
      ++parts;
    } else {
      ADD_FAILURE() << "unexpected command " << c;
    }
  }
  if (kind == ServerKind::Dovecot) {
    EXPECT_EQ(structures, 1u) << listing(first);
    EXPECT_GE(parts, 1u) << listing(first);
    EXPECT_LE(parts, 2u) << listing(first);
  }

  auto again = run(engine->message_get(account, message));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->html, m->html);
  const auto later = received();
  EXPECT_EQ(later.size(), all.size()) << "the second opening reached the server:\n"
                                      << listing(std::span<const std::string>(later).subspan(all.size()));
}

// The session kept INBOX selected while a new message arrived, as after a delivery between two
// openings: the server shows it a UID it has not announced only after a NOOP.
TEST_F(ImapReading, MailDeliveredWhileTheMailboxStaysSelectedOpens) {
  warm_session();
  server->add_message(kUser, 2,
                      "From: Carol <carol@example.org>\r\nTo: ann@example.com\r\nSubject: Late\r\n"
                      "Date: Thu, 17 Dec 2026 08:00:00 +0000\r\nMessage-ID: <late@example.org>\r\n"
                      "Content-Type: text/plain; charset=utf-8\r\n\r\nArrived after the select.\r\n");
  store::MessageUpsert m;
  m.server_id = "2";
  m.subject = "Late";
  std::vector<store::MessageUpsert> one{m};
  auto saved = store::save_messages(*rt->store, inbox, one, false, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message;
  auto got = run(engine->message_get(account, saved->at(0)));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(got->text);
  EXPECT_NE(got->text->find("Arrived after the select."), std::string::npos);
}

TEST_F(ImapReading, ALargeAttachmentIsStreamedIntoTheBlobCache) {
  auto events = engine->subscribe();
  auto p = run(engine->attachment_path(account, message, attachment));
  ASSERT_TRUE(p) << p.error().message;
  const std::string got = file_bytes(*p);
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content) << "the cached blob differs from the original";
  std::size_t progress = 0;
  std::uint64_t last = 0;
  for (;;) {
    auto ev = events.try_recv();
    if (!ev) {
      if (ev.error().kind == runtime::RecvError::Lagged) continue;
      break;
    }
    if (const auto* fp = std::get_if<backend::FetchProgress>(&*ev)) {
      EXPECT_EQ(fp->request_id, static_cast<std::uint64_t>(attachment));
      EXPECT_EQ(fp->total, 0u);
      EXPECT_GE(fp->done, last);
      last = fp->done;
      ++progress;
    }
  }
  EXPECT_GE(progress, 2u);
  EXPECT_EQ(tmp_files(), 0u);
  EXPECT_TRUE(store::message_detail(*rt->store, message).value().attachments.at(0).cached_path);

  // Cached: answered without the server.
  const std::size_t sent = received().size();
  auto again = run(engine->attachment_path(account, message, attachment));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(received().size(), sent);
}

// A message of kImages inline PNG parts with content ids (sections 2 to kImages + 1, UID 2)
// and an attachment after them (section kImages + 2), on the server and in the store with no
// part cached.
class ImapInlineImages : public ImapReading {
 protected:
  static constexpr int kImages = 12;

  void SetUp() override {
    ImapReading::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string mime = "From: Bob <bob@example.org>\r\nTo: ann@example.com\r\nSubject: Pictures\r\n"
                       "Date: Mon, 1 Jan 2024 11:00:00 +0000\r\nMessage-ID: <p2@example.org>\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/related; boundary=\"REL\"\r\n\r\n"
                       "--REL\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Pictures <img src=\"cid:i0@x\"></p>\r\n";
    store::MessageUpsert m;
    m.server_id = "2";
    m.subject = "Pictures";
    for (int i = 0; i < kImages; ++i) {
      images.push_back(random_bytes(2000 + 997 * i).substr(static_cast<std::size_t>(i)));
      mime += fmt::format("--REL\r\nContent-Type: image/png\r\nContent-ID: <i{}@x>\r\n"
                          "Content-Transfer-Encoding: base64\r\nContent-Disposition: inline\r\n\r\n", i) +
              base64_lines(images.back());
      store::AttachmentUpsert a;
      a.name = fmt::format("i{}.png", i);
      a.mime = "image/png";
      a.content_id = fmt::format("i{}@x", i);
      a.inline_ = true;
      a.file_reference = fmt::format("imap:{}:base64", i + 2);
      a.size = static_cast<std::int64_t>(images.back().size());
      m.attachments.push_back(a);
    }
    mime += "--REL\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"a.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + base64_lines(random_bytes(5000)) + "--REL--\r\n";
    store::AttachmentUpsert other;
    other.name = "a.bin";
    other.mime = "application/octet-stream";
    other.file_reference = fmt::format("imap:{}:base64", kImages + 2);
    other.size = 5000;
    m.attachments.push_back(other);
    server->add_message(kUser, 2, mime);
    std::vector<store::MessageUpsert> one{m};
    auto saved = store::save_messages(*rt->store, inbox, one, false, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().message;
    pictures = saved->at(0);
    rows = store::message_detail(*rt->store, pictures).value().attachments;
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kImages + 1));
  }

  // Every image asked for at once, as a page does; each must come with its own bytes.
  std::vector<fs::path> all_at_once() {
    std::vector<std::future<model::Result<fs::path>>> asked;
    for (int i = 0; i < kImages; ++i)
      asked.push_back(asio::co_spawn(engine->lanes().executor(lane::search),
                                     engine->attachment_display_path(account, pictures, rows[i].id), asio::use_future));
    std::vector<fs::path> paths;
    for (int i = 0; i < kImages; ++i) {
      if (asked[i].wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "image " << i << " hung";
        return paths;
      }
      auto p = asked[i].get();
      EXPECT_TRUE(p) << i << ": " << p.error().message;
      if (!p) return paths;
      EXPECT_TRUE(file_bytes(*p) == images[i]) << "image " << i << " differs";
      paths.push_back(*p);
    }
    return paths;
  }

  // The one command that brought the images (dovecot only): all kImages inline sections and
  // not the attachment's.
  void expect_one_images_fetch(std::span<const std::string> sent) {
    const auto names_an_image = [](const std::string& c) {
      for (int i = 0; i < kImages; ++i)
        if (c.find(fmt::format("BODY.PEEK[{}]", i + 2)) != std::string::npos) return true;
      return false;
    };
    std::vector<std::string> fetches;
    for (const auto& c : sent)
      if (c.starts_with("UID FETCH 2 ") && names_an_image(c)) fetches.push_back(c);
    ASSERT_EQ(fetches.size(), 1u) << listing(sent);
    const std::string& f = fetches[0];
    EXPECT_EQ(f.find(fmt::format("BODY.PEEK[{}]", kImages + 2)), std::string::npos) << f;
    for (int i = 0; i < kImages; ++i)
      EXPECT_NE(f.find(fmt::format("BODY.PEEK[{}]", i + 2)), std::string::npos) << i << ": " << f;
  }

  std::vector<std::string> images;
  std::int64_t pictures = 0;
  std::vector<store::AttachmentRow> rows;
};

// A page showing a message with many inline images asks for all of them at once: they come in
// one command, each into the cache with its own bytes, and the attachment beside them is not
// read. Shown again, they cost the server nothing.
TEST_F(ImapInlineImages, AskedForTogetherTheyComeInOneCommand) {
  warm_session();
  const std::size_t before = received().size();
  const auto first = all_at_once();
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(tmp_files(), 0u);
  const auto after = received();
  const std::span<const std::string> sent(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
  if (kind == ServerKind::Dovecot) {
    // The first asked leads; the rest come in the order the message lists them.
    ASSERT_EQ(sent.size(), 1u) << listing(sent);
    expect_one_images_fetch(sent);
  }
  EXPECT_FALSE(store::message_detail(*rt->store, pictures).value().attachments.at(kImages).cached_path);

  const auto again = all_at_once();
  EXPECT_EQ(again, first);
  EXPECT_EQ(received().size(), after.size());
}

// Opening the message starts the download of its inline images by itself: the images are
// cached with no request for them made, in one command after the body's, and the page's
// requests that follow are answered without the server.
TEST_F(ImapInlineImages, OpeningTheMessageStartsTheirDownload) {
  warm_session();
  const std::size_t before = received().size();
  auto opened = run(engine->message_get(account, pictures));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(opened->html);
  EXPECT_NE(opened->html->find("Pictures"), std::string::npos);

  const auto cached = [&] {
    const auto now = store::message_detail(*rt->store, pictures).value().attachments;
    for (int i = 0; i < kImages; ++i)
      if (!now.at(static_cast<std::size_t>(i)).cached_path) return false;
    return true;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cached() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(cached()) << "the inline images were not downloaded after the opening";
  EXPECT_FALSE(store::message_detail(*rt->store, pictures).value().attachments.at(kImages).cached_path);
  const auto after = received();
  if (kind == ServerKind::Dovecot) {
    const std::span<const std::string> sent(after.begin() + static_cast<std::ptrdiff_t>(before), after.end());
    expect_one_images_fetch(sent);
  }

  const auto shown = all_at_once();
  ASSERT_EQ(shown.size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(received().size(), after.size()) << "the page's requests reached the server:\n"
                                             << listing(std::span<const std::string>(received()).subspan(after.size()));
  EXPECT_EQ(tmp_files(), 0u);
}

TEST_F(ImapReading, ADownloadCancelledHalfwayLeavesNoFileAndTheNextOneWorks) {
  warm_session();
  auto events = engine->subscribe();
  asio::cancellation_signal cancel;
  auto ex = engine->lanes().executor(lane::search);
  auto f = asio::co_spawn(ex, engine->attachment_path(account, message, attachment),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Cancelled once the first piece of the part has arrived.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool started = false;
  while (!started && std::chrono::steady_clock::now() < until) {
    auto ev = events.try_recv();
    if (ev && std::holds_alternative<backend::FetchProgress>(*ev)) {
      started = true;
    } else if (!ev) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE(started);
  asio::post(ex, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.get();
  if (r) GTEST_SKIP() << "the download finished before the cancel arrived";
  EXPECT_EQ(r.error().kind, model::ErrorKind::Cancelled);
  for (int i = 0; i < 100 && tmp_files() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(tmp_files(), 0u);
  EXPECT_FALSE(store::message_detail(*rt->store, message).value().attachments.at(0).cached_path);

  // The abandoned exchange cost the session; the next download connects anew and succeeds.
  auto p = run(engine->attachment_path(account, message, attachment));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(fs::file_size(*p), content.size());
}

}  // namespace
}  // namespace morvane::engine

