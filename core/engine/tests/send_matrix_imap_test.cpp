// The send matrix with Sent carried by the account's IMAP channel, against a private dovecot or
// Cyrus IMAP (MORVANE_IMAP_SERVER): what the ActiveSync fake takes is filed in the IMAP server's
// Sent mailbox, and the outbox must find it there, whatever the local copy of Sent holds.
#include <gtest/gtest.h>

#include "morvane/store/folders.hpp"

#include "imap_servers.hpp"
#include "send_matrix.hpp"

namespace morvane::engine {
namespace {

using imap::testing::ServerKind;

constexpr const char* kUser = "ann";

class ImapSentMatrix : public testing::SendMatrix {
 protected:
  void SetUp() override {
    testing::SendMatrix::SetUp();
    if (auto why = imap::testing::server_unavailable_reason(kind_); !why.empty()) GTEST_SKIP() << why;
    std::string why;
    // The fixture's account password is the IMAP password too.
    server_ = imap::testing::start_server(kind_, {{kUser, "s3cret"}}, &why);
    ASSERT_TRUE(server_) << why;
    imap_settings = server_->channel_settings(kUser);
  }

  void prepare_sent() override {
    (void)server_->delete_mailbox(kUser, "Sent");
    ASSERT_TRUE(server_->create_mailbox(kUser, "Sent"));
    // Handed to the channel and never synced: nothing of it is in the store.
    auto ids = store::write_upsert_folders(st(), {{"5", "Sent", "0", 5, model::FolderKind::Sent}});
    ASSERT_TRUE(ids) << ids.error().message;
    store::SyncState state;
    state.sync_key = "imap";
    state.cursor = "imap:0:0:0:0";
    ASSERT_TRUE(store::write_save_sync_state(st(), ids->at(0), state));
  }
  void file_in_sent(const std::string& mime) override { EXPECT_TRUE(server_->append(kUser, "Sent", mime)); }

  ServerKind kind_ = imap::testing::server_kind_from_env();
  std::unique_ptr<imap::testing::TestImapServer> server_;
};

TEST_F(ImapSentMatrix, EveryFaultEndsWithOneCopyAndAnEmptyOutbox) {
  for (const testing::SendVerb& v : testing::send_verbs()) {
    for (const testing::SendFault& f : testing::send_faults(60)) run_cell(f, v);
  }
}

TEST_F(ImapSentMatrix, EveryFaultAfterAnEarlierLookInSentEndsWithOneCopy) {
  looked_in_sent_before = true;
  for (const testing::SendVerb& v : testing::send_verbs()) {
    for (const testing::SendFault& f : testing::send_faults(60)) run_cell(f, v);
  }
}

TEST_F(ImapSentMatrix, AnAccountRestartedDuringTheUploadSendsOnce) {
  for (const testing::SendVerb& v : testing::send_verbs()) run_restart_cells(v);
}

// The server cannot be asked (it is gone): the entry waits, says why, and is not sent again.
TEST_F(ImapSentMatrix, AnUnreachableSentLeavesTheEntryWaitingWithItsReason) {
  begin();
  if (HasFatalFailure()) return;
  const std::int64_t draft = queue();
  ASSERT_TRUE(store::update_outbox_state(st(), draft, model::OutboxState::Sending, std::nullopt, std::nullopt));
  server_.reset();
  restart();
  if (HasFatalFailure()) return;
  OutboxDeps deps;
  // Starts at the real time the rows were queued with; the test moves it on by hand.
  std::int64_t clock = engine::now_ms();
  deps.now_ms = [&] { return clock; };
  deps.steady_ms = deps.now_ms;
  deps.send = send_outbox_item;
  OutboxMemory memory;
  for (int i = 0; i < 3; ++i) clock += run(outbox_pass(engine, rt, deps, memory)).count();
  auto rows = store::outbox_list(st());
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().state, model::OutboxState::Sending);
  ASSERT_TRUE(rows->front().error);
  EXPECT_TRUE(rows->front().error->starts_with("waiting to look in Sent: ")) << *rows->front().error;
  EXPECT_TRUE(rows->front().sending_since);
}

}  // namespace
}  // namespace morvane::engine
