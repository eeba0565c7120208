// Changes to stored messages: moves, deletions, read/flagged state, IMAP keywords and the last
// action. Each call is one writer job for its whole list (all or nothing); ids and server ids
// that match no row are skipped. The moves, deletions and flag changes record anchor notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/store/anchors.hpp"
#include "morvane/store/sqlite.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

// What an anchored change answered, with the notes its job recorded.
struct ChangeOutcome {
  model::Result<void> result;
  AnchorChangeSet changes;
};

// With `new_server_ids`, message i takes entry i as its server id (an absent entry clears it);
// a list shorter than `ids` is refused with Invalid. A message already in `target` is left alone.
ChangeOutcome move_messages_noting(Store& store, std::vector<std::int64_t> ids, std::int64_t target,
                                   std::optional<std::vector<std::optional<std::string>>> new_server_ids);
ChangeOutcome delete_messages_noting(Store& store, std::vector<std::int64_t> ids);
ChangeOutcome delete_messages_by_server_id_noting(Store& store, std::int64_t folder_id,
                                                  std::vector<std::string> server_ids);
ChangeOutcome set_message_flags_noting(Store& store, std::vector<std::int64_t> ids, std::optional<bool> read,
                                       std::optional<bool> flagged);

// A message's state as the server reports it, found by its server id in the folder.
struct ServerFlagChange {
  std::string server_id;
  bool read = false;
  bool flagged = false;
  std::vector<std::string> keywords;  // stored space-joined; empty stores NULL
};
// One writer job: the flag changes in order (unknown server ids skipped), then the deletion of
// `vanished`. All or nothing, so a pass's changes never land half.
ChangeOutcome apply_server_changes_noting(Store& store, std::int64_t folder_id, std::vector<ServerFlagChange> changes,
                                          std::vector<std::string> vanished);

// Job bodies of the same changes, for writer jobs that combine them with other work.
model::Result<void> delete_messages_by_server_id_job(Connection& conn, std::int64_t folder_id,
                                                     const std::vector<std::string>& server_ids,
                                                     AnchorChangeSet& changes);
model::Result<void> set_message_flags_job(Connection& conn, const std::vector<std::int64_t>& ids,
                                          std::optional<bool> read, std::optional<bool> flagged,
                                          AnchorChangeSet& changes);

model::Result<void> move_messages(Store& store, std::vector<std::int64_t> ids, std::int64_t target,
                                  std::optional<std::vector<std::optional<std::string>>> new_server_ids);
// Durable: runs alone with full synchronisation.
model::Result<void> delete_messages(Store& store, std::vector<std::int64_t> ids);
model::Result<void> delete_messages_by_server_id(Store& store, std::int64_t folder_id,
                                                 std::vector<std::string> server_ids);
model::Result<void> set_message_flags(Store& store, std::vector<std::int64_t> ids, std::optional<bool> read,
                                      std::optional<bool> flagged);
// Per message its own read and flagged state (an absent one is kept), all in one writer job:
// how a flag change the server refused is taken back.
struct MessageFlagState {
  std::int64_t id = 0;
  std::optional<bool> read;
  std::optional<bool> flagged;
};
model::Result<void> restore_message_flags(Store& store, std::vector<MessageFlagState> states);
// Background queue; an empty list stores NULL.
model::Result<void> set_keywords(Store& store, std::int64_t folder_id, std::string server_id,
                                 std::vector<std::string> keywords);
model::Result<void> write_set_last_verb(Store& store, std::int64_t message_id, model::LastVerb verb);

}  // namespace morvane::store
