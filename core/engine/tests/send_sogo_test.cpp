// Sending through a real SOGo on loopback: a queued draft with an HTML body, an inline image and
// a 5 MiB attachment goes out through the outbox pass and reaches the To and the Bcc recipient
// with the attachment's bytes intact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/engine/eas_sync.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/outbox.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "sogo_harness.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using eas::integration::SogoHarness;

std::optional<std::string> wait_for_file_with(const std::vector<fs::path>& folders, const std::string& needle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& folder : folders) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos) return text;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// Python's reading of a delivered message: per leaf part, type|filename|SHA-256.
std::string parts_of(const fs::path& dir, const std::string& eml) {
  const fs::path p = dir / "delivered.eml";
  std::ofstream(p, std::ios::binary) << eml;
  const std::string cmd =
      "/usr/bin/python3 -c \"import email,sys,hashlib,email.policy\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
      "for part in m.walk():\n"
      "  if part.is_multipart(): continue\n"
      "  d=part.get_payload(decode=True) or b''\n"
      "  print(part.get_content_type()+'|'+str(part.get_filename())+'|'+hashlib.sha256(d).hexdigest())\n"
      "\" " + p.string();
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return {};
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  return out;
}

std::string sha256_of(const fs::path& file) {
  std::string out;
  FILE* f = ::popen(("sha256sum " + file.string()).c_str(), "r");
  char buf[128];
  if (f && std::fgets(buf, sizeof buf, f)) out = std::string(buf).substr(0, 64);
  if (f) ::pclose(f);
  return out;
}

TEST(SendThroughSogo, AQueuedDraftReachesItsRecipientsWithTheSameBytes) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  if (auto why = SogoHarness::unavailable()) GTEST_SKIP() << *why;
  const char* shared = std::getenv("MORVANE_SOGO_DIR");
  auto started = shared ? SogoHarness::attach(shared) : SogoHarness::start();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<SogoHarness> harness = std::move(*started);

  morvane::testing::TempDir tmp("morvane-send-sogo");
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  std::int64_t account = 0;
  auto secrets = std::make_shared<MemorySecrets>();
  {
    auto db = store::AppDb::open(data);
    ASSERT_TRUE(db) << db.error().message;
    model::Account a;
    a.email = SogoHarness::address("alice");
    a.display_name = "Alice Tester";
    a.server_url = harness->url();
    auto id = (*db)->add_account(a, std::string("alice"));
    ASSERT_TRUE(id) << id.error().message;
    account = *id;
    ASSERT_TRUE(secrets->set(account, SogoHarness::password("alice")));
  }
  EngineConfig c;
  c.data_dir = data;
  c.app_version = "0.1.2";
  c.git_commit = "test";
  c.secrets = secrets;
  c.extra_ca = harness->ca_pem();
  c.start_tasks = false;
  auto e = Engine::start(std::move(c));
  ASSERT_TRUE(e) << e.error().message;
  std::shared_ptr<Engine> engine = *e;
  auto rt = *engine->runtime(account);
  const auto on_lane = [&](auto op) {
    return boost::asio::co_spawn(engine->lanes().executor(lane::background), std::move(op), boost::asio::use_future)
        .get();
  };
  auto up = on_lane(eas_bring_up(engine, rt));
  ASSERT_TRUE(up) << up.error().message;

  const fs::path big = tmp.path() / "report.bin";
  const fs::path img = tmp.path() / "logo.png";
  {
    std::mt19937 rng(11);
    std::ofstream b(big, std::ios::binary);
    for (std::size_t i = 0; i < (5u << 20); ++i) b.put(static_cast<char>(rng()));
    std::ofstream p(img, std::ios::binary);
    for (int i = 0; i < 3000; ++i) p.put(static_cast<char>(rng()));
  }
  const std::string subject = "Outbox check 7c2a";
  model::Draft d;
  d.account_id = account;
  d.to = {model::Addr::make("Bob Tester", SogoHarness::address("bob"))};
  d.bcc = {model::Addr::make("", SogoHarness::address("bench"))};
  d.subject = subject;
  d.text = "See the figures.";
  auto q = store::queue_draft(*rt->store, d);
  ASSERT_TRUE(q) << q.error().message;
  auto logo = store::add_draft_attachment(*rt->store, q->draft_id, img, "image/png", true, "logo1@morvane");
  auto report = store::add_draft_attachment(*rt->store, q->draft_id, big, "application/octet-stream", false,
                                            std::nullopt);
  ASSERT_TRUE(logo && report);
  d.id = q->draft_id;
  d.html = "<p>See <b>the figures</b>.</p><img src=\"cid:logo1@morvane\">";
  ASSERT_TRUE(store::queue_draft(*rt->store, d));

  OutboxDeps deps;
  deps.now_ms = [] { return engine::now_ms(); };
  deps.send = send_outbox_item;
  OutboxMemory memory;
  on_lane(outbox_pass(engine, rt, deps, memory));
  auto left = store::outbox_list(*rt->store);
  ASSERT_TRUE(left);
  ASSERT_TRUE(left->empty()) << (left->front().error ? *left->front().error : "still queued");

  const std::string needle = "Subject: " + subject;
  ASSERT_TRUE(wait_for_file_with({harness->smtp_spool()}, needle)) << "the mail never reached the SMTP sink";
  const fs::path bob = harness->maildir("bob");
  auto at_bob = wait_for_file_with({bob / "new", bob / "cur"}, needle);
  ASSERT_TRUE(at_bob) << "bob never got it";
  const std::string parts = parts_of(tmp.path(), *at_bob);
  EXPECT_NE(parts.find("application/octet-stream|report.bin|" + sha256_of(big)), std::string::npos) << parts;
  EXPECT_NE(parts.find("image/png|logo.png|" + sha256_of(img)), std::string::npos) << parts;
  EXPECT_NE(parts.find("text/html|"), std::string::npos) << parts;
  const fs::path hidden = harness->maildir("bench");
  EXPECT_TRUE(wait_for_file_with({hidden / "new", hidden / "cur"}, needle)) << "the Bcc recipient never got it";
  // Recorded, not asserted: whether the server strips Bcc from the copy the To recipient gets.
  std::printf("the To recipient's copy %s\n",
              at_bob->find("\nBcc:") != std::string::npos ? "keeps the Bcc header" : "has no Bcc header");
  EXPECT_TRUE(fs::is_empty(data / "spool"));
  engine->shutdown();
}

}  // namespace
}  // namespace morvane::engine
