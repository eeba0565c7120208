// Changing and searching mail over ActiveSync against a real SOGo on loopback: a move made on
// one device is what a second device of the same user then synchronises, a server search finds
// a message the store does not hold yet and stores it, and a directory photo lookup reaches the
// server's global address list.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "morvane/backend/search_stream.hpp"
#include "morvane/store/message_content.hpp"

#include "activesync/eas_sync.hpp"
#include "eas_engine_fixture.hpp"
#include "sogo_engine.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using sogo::SogoHarness;

// One device of a harness user: its own data folder, so its own device id and server state.
struct Device {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<AccountRuntime> rt;
  std::int64_t account = 0;
  store::Store& st() { return *rt->store; }
};

// Tests get their devices from device(), which keeps them in devices_ until TearDown. Two devices
// made for one user have separate folders, keys and stores, so whatever the second one shows must
// have come through the server.
class SogoChanges : public sogo::SogoSuite<testing::EasEngineTest> {
 protected:
  // Engines are shut down before their Device objects go, and both before the suite's own
  // TearDown. A device whose bring-up failed has no engine and is passed over.
  void TearDown() override {
    for (auto& d : devices_) {
      if (d->engine) d->engine->shutdown();
    }
    devices_.clear();
    SogoSuite::TearDown();
  }

  // A started engine for `user` with its folders brought up from the server.
  Device& device(const std::string& user) {
    auto d = std::make_unique<Device>();
    // The number is the count of devices so far plus one: the first call works in "device1", the
    // second in "device2", so neither opens the other's store.
    const fs::path where = dir.path() / fmt::format("device{}", devices_.size() + 1);
    auto keys = std::make_shared<MemorySecrets>();
    auto id = sogo::add_account(*harness, where, user, "", keys.get());
    // Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. After a failure engine and rt may be null, so callers check HasFailure() before they
    // use the device.
    EXPECT_TRUE(id) << id.error().message;
    d->account = id.value_or(0);
    auto running = sogo::start_and_bring_up(*harness, where, keys, d->account);
    EXPECT_TRUE(running) << running.error().message;
    if (running) {
      d->engine = running->engine;
      d->rt = running->rt;
    }
    devices_.push_back(std::move(d));
    return *devices_.back();
  }

  // Runs one engine operation for this device and blocks the test until its result is there; the
  // limit bounds the wait, two minutes unless the caller gives another.
  template <class T>
  T on(Device& d, asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return sogo::on_lane_within(*d.engine, *d.rt, std::move(op), limit);
  }

  // Finds a folder by its exact name and passes over rows that have no server id. Returns 0 after
  // recording a failure, so callers assert on the id before they use it.
  std::int64_t folder_named(Device& d, std::string_view name) {
    auto rows = store::folder_rows(d.st());
    EXPECT_TRUE(rows) << rows.error().message;
    for (const auto& r : rows.value_or(std::vector<store::FolderRow>{})) {
      if (r.name == name && r.server_id) return r.id;
    }
    ADD_FAILURE() << "no folder " << name;
    return 0;
  }

  // The stored message of `folder` with this subject, after the folder's synchronisation.
  std::optional<std::int64_t> synced_message(Device& d, std::int64_t folder, const std::string& subject) {
    // A failed synchronisation is recorded but does not stop the lookup, so a result of none can
    // be trusted as "not in the folder" just when no failure was recorded.
    auto synced = on(d, sync_folder(d.engine, d.rt, folder));
    EXPECT_TRUE(synced) << synced.error().message;
    return stored_message(d, folder, subject);
  }
  // Looks in the local store alone and asks the server nothing. The first message with the subject
  // wins, so subjects have to be unique; a message whose summary cannot be read is skipped.
  std::optional<std::int64_t> stored_message(Device& d, std::int64_t folder, const std::string& subject) {
    auto ids = store::message_ids_after(d.st(), folder, std::nullopt, 100'000);
    EXPECT_TRUE(ids) << ids.error().message;
    for (const auto m : ids.value_or(std::vector<std::int64_t>{})) {
      auto summary = store::message_summary(d.st(), m);
      if (summary && summary->subject == subject) return m;
    }
    return std::nullopt;
  }

  // Hands the message to the server over LMTP, past the engines under test. The ASSERT leaves just
  // this function, so each test checks HasFatalFailure() after the call.
  void deliver(const std::string& user, const std::string& subject, const std::string& body) {
    const std::string message = "From: Carol <carol@example.org>\r\nTo: " + SogoHarness::address(user) +
                                "\r\nSubject: " + subject +
                                "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject +
                                "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                body + "\r\n";
    ASSERT_EQ(sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address(user), message).substr(0, 3), "250");
  }

  // The process id and a clock remainder keep messages left on the server by earlier runs from
  // matching. With process 4321 and a clock count ending in 000000042, "Moved" becomes
  // "Moved4321x42".
  static std::string unique(std::string_view what) {
    return fmt::format("{}{}x{}", what, ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count() % 1'000'000'000);
  }

  // Held by pointer so that a Device& stays valid when the vector grows: the move test still holds
  // the first device while it adds the second.
  std::vector<std::unique_ptr<Device>> devices_;
};

TEST_F(SogoChanges, AMoveBetweenMailFoldersIsSeenByASecondDevice) {
  const std::string subject = unique("Moved");
  deliver("bench", subject, "To be filed.");
  if (HasFatalFailure()) return;
  Device& first = device("bench");
  if (HasFailure()) return;
  auto found = store::folder_id_by_kind(first.st(), model::FolderKind::Inbox);
  ASSERT_TRUE(found && *found);
  const auto first_inbox = **found;
  const auto first_junk = folder_named(first, "Junk");
  ASSERT_TRUE(first_junk);
  // messages_move names messages by their local row id, so the message has to be in the first
  // device's store before it can be moved.
  auto id = synced_message(first, first_inbox, subject);
  ASSERT_TRUE(id) << "the delivered message was not synchronised";

  auto moved = on(first, first.engine->messages_move({first.account, {*id}, first_junk}));
  ASSERT_TRUE(moved) << moved.error().message;
  // Looked up without another synchronisation: the move itself must have changed the first
  // device's rows.
  EXPECT_FALSE(stored_message(first, first_inbox, subject));
  EXPECT_TRUE(stored_message(first, first_junk, subject));

  // Created after the move, so this device has never held the message in its inbox and learns of
  // it from the server's present state.
  Device& second = device("bench");
  if (HasFailure()) return;
  auto second_inbox = store::folder_id_by_kind(second.st(), model::FolderKind::Inbox);
  ASSERT_TRUE(second_inbox && *second_inbox);
  const auto second_junk = folder_named(second, "Junk");
  ASSERT_TRUE(second_junk);
  EXPECT_TRUE(synced_message(second, second_junk, subject)) << "the second device does not see the moved message";
  EXPECT_FALSE(synced_message(second, **second_inbox, subject)) << "the message is still in the second device's inbox";
}

TEST_F(SogoChanges, AServerSearchFindsAMessageNotYetStoredAndStoresIt) {
  const std::string word = unique("zebrafinch");
  const std::string subject = "Sighting " + word;
  deliver("bench", subject, "A " + word + " was seen on the feeder.");
  if (HasFatalFailure()) return;
  Device& d = device("bench");
  if (HasFailure()) return;
  auto inbox = store::folder_id_by_kind(d.st(), model::FolderKind::Inbox);
  ASSERT_TRUE(inbox && *inbox);
  // The search below proves something only if the message is still unknown here; after a
  // synchronisation of the inbox a local hit could hide a server search that does nothing.
  ASSERT_FALSE(stored_message(d, **inbox, subject));

  model::SearchQuery q;
  q.request_id = 11;
  q.text = word;
  q.account_id = d.account;
  q.server = true;
  q.limit = 20;
  // The closure and the query it captures by reference must outlive the coroutine. Both do, as the
  // temporary closure lives until the full expression ends, after on() has returned.
  auto stream = on(d, [&]() -> asio::awaitable<std::optional<backend::SearchStream>> {
    auto r = co_await d.engine->search(q);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }());
  ASSERT_TRUE(stream);
  std::vector<model::MessageSummary> from_server;
  bool done = false;
  // Ends at the batch marked done, or when the stream closes without one, which the check after
  // the loop reports.
  while (!done) {
    auto b = on(d, stream->batches.recv());
    if (!b) break;
    if (b->source == model::SearchSource::Server) from_server.insert(from_server.end(), b->items.begin(), b->items.end());
    done = b->done;
  }
  EXPECT_TRUE(done) << "no final batch";
  ASSERT_EQ(from_server.size(), 1u);
  EXPECT_EQ(from_server[0].subject, subject);
  const auto stored = stored_message(d, **inbox, subject);
  ASSERT_TRUE(stored) << "the hit was not stored in the inbox";
  // The summary handed to the caller must name the stored row itself, so that the hit can be
  // opened by its id.
  EXPECT_EQ(*stored, from_server[0].id);
}

TEST_F(SogoChanges, ADirectoryPhotoLookupReachesTheGlobalAddressList) {
  Device& d = device("bench");
  if (HasFailure()) return;
  // Another user of the account's own domain, asked in another spelling.
  auto photo = on(d, d.engine->gal_photo("  Alice@Example.TEST "));
  auto cached = store::kv_get(d.st(), "galphoto:alice@example.test");
  ASSERT_TRUE(cached) << cached.error().message;
  // A failed lookup caches nothing: an entry proves the server answered the Search.
  ASSERT_TRUE(*cached) << "nothing cached: the lookup failed";
  if (photo) {
    EXPECT_GT(fs::file_size(*photo), 0u);
    // The "none:" prefix marks a remembered miss, so an entry for a photo that was found must not
    // begin with it.
    EXPECT_FALSE(cached->value().starts_with("none:"));
  } else {
    // This directory holds no pictures: the miss is remembered.
    EXPECT_EQ(photo.error().kind, model::ErrorKind::Notfound) << photo.error().message;
    EXPECT_EQ(photo.error().message, "photo");
    EXPECT_TRUE(cached->value().starts_with("none:")) << **cached;
  }
}

}  // namespace
}  // namespace morvane::engine
