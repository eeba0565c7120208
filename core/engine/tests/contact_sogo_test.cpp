// Contacts written through the engine's operations against a real SOGo on loopback, read back
// through a second ActiveSync device of the same user.
#include <gtest/gtest.h>

#include "morvane/eas/contact.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "sogo_engine.hpp"
#include "sync_lookups.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using sogo::SogoHarness;

TEST(ContactsThroughSogo, CreatedChangedAndDeletedHereReadBackOnASecondDevice) {
  sogo::clear_proxy_environment();
  if (auto why = SogoHarness::unavailable()) GTEST_SKIP() << *why;
  auto started = sogo::open_harness();
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<SogoHarness> harness = std::move(*started);

  morvane::testing::TempDir tmp("morvane-contact-sogo");
  const fs::path data = tmp.path() / "data";
  auto secrets = std::make_shared<MemorySecrets>();
  auto id = sogo::add_account(*harness, data, "alice", "", secrets.get());
  ASSERT_TRUE(id) << id.error().message;
  const std::int64_t account = *id;
  auto running = sogo::start_and_bring_up(*harness, data, secrets, account);
  ASSERT_TRUE(running) << running.error().message;
  std::shared_ptr<Engine> engine = running->engine;
  auto rt = running->rt;
  const auto on_lane = [&](auto op) { return sogo::on_lane(*engine, std::move(op)); };
  auto folder = store::folder_id_by_kind(*rt->store, model::FolderKind::Contacts);
  ASSERT_TRUE(folder && *folder);

  boost::asio::io_context io;
  auto reader = sogo::second_device(io, *harness, "alice", "PIMREADER0001");
  ASSERT_TRUE(reader) << reader.error().to_string();
  const std::string collection = sogo::collection_of_type(io, *reader, 9);
  ASSERT_FALSE(collection.empty());
  const auto find = [&](const std::string& server_id) -> std::optional<model::Contact> {
    for (const auto& item : sogo::read_all(io, *reader, collection)) {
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
