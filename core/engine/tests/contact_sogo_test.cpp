// Contacts written through the engine's operations against a real SOGo on loopback, read back
// through a second ActiveSync device of the same user.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/eas/commands.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/engine/eas_sync.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/engine/sync_lookups.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "sogo_harness.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using eas::integration::SogoHarness;

// The second device: a new sync relationship on the collection, and every item in it.
std::vector<eas::SyncItem> read_all(boost::asio::io_context& io, const std::shared_ptr<eas::EasClient>& c,
                                    const std::string& collection) {
  eas::SyncRequest first;
  first.collection_id = collection;
  first.sync_key = "0";
  auto r0 = morvane::testing::run_on(io, eas::sync_collection(c, first));
  EXPECT_TRUE(r0) << r0.error().to_string();
  if (!r0) return {};
  std::string key = r0->sync_key;
  std::vector<eas::SyncItem> items;
  for (int round = 0; round < 50; ++round) {
    eas::SyncRequest next;
    next.collection_id = collection;
    next.sync_key = key;
    next.get_changes = true;
    next.window_size = 100;
    auto r = morvane::testing::run_on(io, eas::sync_collection(c, next));
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) break;
    if (!r->sync_key.empty()) key = r->sync_key;
    for (auto& item : r->adds) items.push_back(std::move(item));
    if (!r->more_available) break;
  }
  return items;
}

TEST(ContactsThroughSogo, CreatedChangedAndDeletedHereReadBackOnASecondDevice) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
  if (auto why = SogoHarness::unavailable()) GTEST_SKIP() << *why;
  const char* shared = std::getenv("MORVANE_SOGO_DIR");
  auto started = shared ? SogoHarness::attach(shared) : SogoHarness::start();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<SogoHarness> harness = std::move(*started);

  morvane::testing::TempDir tmp("morvane-contact-sogo");
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  std::int64_t account = 0;
  auto secrets = std::make_shared<MemorySecrets>();
  {
    auto db = store::AppDb::open(data);
    ASSERT_TRUE(db) << db.error().message;
    model::Account a;
    a.email = SogoHarness::address("alice");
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
  auto folder = store::folder_id_by_kind(*rt->store, model::FolderKind::Contacts);
  ASSERT_TRUE(folder && *folder);

  boost::asio::io_context io;
  eas::EasConfig dc;
  dc.url = harness->url();
  dc.user = "alice";
  dc.password = SogoHarness::password("alice");
  dc.device_id = "PIMREADER0001";
  dc.device_type = "MorvaneTest";
  dc.user_agent = "Morvane-test/1.0";
  dc.timeout = std::chrono::seconds(30);
  dc.extra_ca_pem = harness->ca_pem();
  auto reader = eas::EasClient::create(io.get_executor(), dc);
  ASSERT_TRUE(reader) << reader.error().to_string();
  auto folders = morvane::testing::run_on(io, eas::folder_sync(*reader, "0"));
  ASSERT_TRUE(folders) << folders.error().to_string();
  std::string collection;
  for (const auto& f : folders->adds) {
    if (f.folder_type == 9) collection = f.server_id;
  }
  ASSERT_FALSE(collection.empty());
  const auto find = [&](const std::string& server_id) -> std::optional<model::Contact> {
    for (const auto& item : read_all(io, *reader, collection)) {
      if (item.server_id == server_id) return eas::contact_from_eas(item.data).contact;
    }
    return std::nullopt;
  };

  model::Contact dana;
  dana.account_id = account;
  dana.folder_id = **folder;
  dana.display_name = "Dana Pim35";
  dana.first_name = "Dana";
  dana.last_name = "Pim35";
  dana.emails = {"dana.pim35@example.org"};
  dana.phones = {{"mobile", "+1 555 0135"}};
  auto made = on_lane(engine->contact_create(dana));
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->rev, 1u);
  auto ref = contact_server_ref(*rt->store, made->id);
  ASSERT_TRUE(ref && ref->server_id) << "the server's id is stored";
  const std::string server_id = *ref->server_id;
  auto seen = find(server_id);
  ASSERT_TRUE(seen) << "created here, on the second device";
  EXPECT_EQ(seen->last_name, "Pim35");
  EXPECT_EQ(seen->emails, dana.emails);

  model::Contact edit = *made;
  edit.notes = "changed on the first device";
  edit.company = "Widgets Ltd";
  edit.base_rev = made->rev;
  auto changed = on_lane(engine->contact_update(edit));
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_GT(changed->rev, made->rev);
  seen = find(server_id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->notes, "changed on the first device");
  EXPECT_EQ(seen->company, "Widgets Ltd");

  auto gone = on_lane(engine->contact_delete(account, made->id));
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(find(server_id)) << "deleted here, gone on the second device";
  engine->shutdown();
}

}  // namespace
}  // namespace morvane::engine
