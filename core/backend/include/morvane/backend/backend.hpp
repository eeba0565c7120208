// Backend: the interface between the application layer (the IPC commands, the shell's photo
// handler and event bridge) and what serves it: the engine or the demo backend.
//
// Operations 0 to 54 are coroutines that complete once with their result or an AppError.
// Calling one gives a pending operation that owns its arguments (all taken by value) and does
// nothing until it is awaited; the awaiting task may abandon it at any suspension point
// (terminal cancellation through its slot), and what it already did stays done, so an
// implementation keeps its state consistent at every suspension point.
//
// Threading: the one backend object is called concurrently from many tasks on any run-time
// thread, and a pending operation may resume on a different thread each time; an
// implementation guards its own mutable state. The object must outlive every pending
// operation (the shell keeps it, shared, for the life of the process).
//
// Callers of search include search_stream.hpp; callers of subscribe include
// morvane/runtime/broadcast.hpp (kept out of this header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "morvane/model/account.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/compose.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/pim.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/backend/core_event.hpp"
#include "morvane/backend/save_file.hpp"

namespace morvane::runtime {
template <class T>
class BroadcastReceiver;
}

namespace morvane::backend {

// The most a displayed message fetches by itself for one part (the size of the largest data:
// address the sanitiser keeps, too).
inline constexpr std::uint64_t kDisplayFetchCap = std::uint64_t{4} << 20;

struct SearchStream;

template <class T>
using Op = boost::asio::awaitable<model::Result<T>>;

class Backend {
 public:
  virtual ~Backend() = default;
  Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // 0: the new account is stored and started.
  virtual Op<model::Account> account_add(model::AccountAdd req) = 0;
  // 1: a local file that holds the contact's photo. Default: Notfound "photo" at once.
  virtual Op<std::filesystem::path> contact_photo(std::int64_t account_id, std::int64_t contact_id);
  // 2: a local file with the global address list's photo for the address. Default: Notfound
  // "photo" at once.
  virtual Op<std::filesystem::path> gal_photo(std::string email);
  // 3
  virtual Op<std::vector<model::Account>> account_list() = 0;
  // 4: the account as changed.
  virtual Op<model::Account> account_update(model::AccountUpdate req) = 0;
  // 5: the account and its local data are gone.
  virtual Op<void> account_remove(std::int64_t account_id) = 0;
  // An account whose local store is damaged gets a new, empty one, filled again from the
  // server; the damaged file is kept beside it. Answers the kept copy's path. Default: Invalid
  // "rebuilding a store is not supported" at once.
  virtual Op<std::string> account_rebuild(std::int64_t account_id);
  // 6
  virtual Op<std::vector<model::Folder>> folders_list(std::int64_t account_id) = 0;
  // 7: one page of one folder's message list in the asked order.
  virtual Op<model::Page<model::MessageSummary>> messages_page(model::MessagesPageReq req) = 0;
  // 8: one page of a view over all accounts.
  virtual Op<model::Page<model::MessageSummary>> unified_page(model::UnifiedPageReq req) = 0;
  // 9
  virtual Op<model::MessageContent> message_get(std::int64_t account_id, std::int64_t id) = 0;
  // 10: the attachment's content is in the file at dest_path, or, with NewName and a file or
  // folder there already, in a numbered name beside it.
  virtual Op<void> attachment_save(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id,
                                   std::string dest_path, SaveMode mode) = 0;
  // 11: a local file with the attachment's content, fetched first when not held locally.
  virtual Op<std::filesystem::path> attachment_path(std::int64_t account_id, std::int64_t message_id,
                                                    std::int64_t attachment_id) = 0;
  // 11 as a displayed message asks for it (an inline image): fetched only while it is small
  // (kDisplayFetchCap) and the account's cache has room; otherwise kind Policy, and the user
  // fetches it with a click (attachment_path). Default: attachment_path.
  virtual Op<std::filesystem::path> attachment_display_path(std::int64_t account_id, std::int64_t message_id,
                                                            std::int64_t attachment_id);
  // 12: the attachment is held locally.
  virtual Op<void> attachment_fetch(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id) = 0;
  // 13
  virtual Op<void> messages_set_flags(model::SetFlagsReq req) = 0;
  // 14
  virtual Op<void> messages_move(model::MoveReq req) = 0;
  // 15
  virtual Op<void> messages_delete(model::DeleteReq req) = 0;
  // 16
  virtual Op<void> messages_junk(model::JunkReq req) = 0;
  // 17: the sender's remote content is allowed or no longer allowed.
  virtual Op<void> remote_content_allow(std::int64_t account_id, model::RemoteContentAllow req) = 0;
  // 18: completes once the search has started; its batches arrive on the stream. Starting a
  // search cancels the previous one.
  virtual Op<SearchStream> search(model::SearchQuery query) = 0;
  // 19
  virtual Op<model::DraftSaveResult> draft_save(model::Draft draft) = 0;
  // 20
  virtual Op<model::Draft> draft_get(std::int64_t account_id, std::int64_t draft_id) = 0;
  // 21: the drafts of every account whose compose windows were open.
  virtual Op<std::vector<model::Draft>> drafts_open() = 0;
  // 22
  virtual Op<model::DraftAttachment> draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                                  model::DraftAttachmentSource source) = 0;
  // 23
  virtual Op<void> draft_detach(std::int64_t account_id, std::int64_t draft_id, std::int64_t attachment_id) = 0;
  // 24: the compose window is closed; the draft stays stored when keep, else is discarded.
  virtual Op<void> draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep) = 0;
  // 25
  virtual Op<void> draft_delete(std::int64_t account_id, std::int64_t draft_id) = 0;
  // 26: the draft is queued in the outbox.
  virtual Op<model::SendQueued> compose_send(model::Draft draft) = 0;
  // 27: the outbox of the account, or of every account when absent.
  virtual Op<std::vector<model::OutboxEntry>> outbox_list(std::optional<std::int64_t> account_id) = 0;
  // 28
  virtual Op<void> outbox_retry(std::int64_t account_id, std::int64_t draft_id) = 0;
  // 29
  virtual Op<void> outbox_cancel(std::int64_t account_id, std::int64_t draft_id) = 0;
  // 30
  virtual Op<std::vector<model::RecipientSuggestion>> recipients_suggest(model::RecipientsSuggestReq req) = 0;
  // 31: the events that fall in the range, shared read-only (a repeated answer is not copied).
  virtual Op<model::EventList> calendar_range(model::CalendarRangeReq req) = 0;
  // 32: the new event as stored.
  virtual Op<model::Event> event_create(model::EventInput ev) = 0;
  // 33: the event as changed.
  virtual Op<model::Event> event_update(model::EventInput ev) = 0;
  // 34
  virtual Op<void> event_delete(std::int64_t account_id, std::int64_t id) = 0;
  // 35: the one occurrence of the recurring event is gone.
  virtual Op<void> occurrence_delete(std::int64_t account_id, std::int64_t id, std::int64_t occurrence_start) = 0;
  // 36
  virtual Op<void> meeting_respond(model::MeetingRespondReq req) = 0;
  // 37
  virtual Op<model::Page<model::Contact>> contacts_page(model::ContactsPageReq req) = 0;
  // 38: the new contact as stored.
  virtual Op<model::Contact> contact_create(model::Contact c) = 0;
  // 39: the contact as changed.
  virtual Op<model::Contact> contact_update(model::Contact c) = 0;
  // 40
  virtual Op<void> contact_delete(std::int64_t account_id, std::int64_t id) = 0;
  // 41: what the file would import.
  virtual Op<model::ImportPreview> import_file(std::string path) = 0;
  // 42: the number of items imported.
  virtual Op<std::uint32_t> import_commit(model::ImportPreview preview) = 0;
  // 43: the path of a temporary file with the event as iCalendar.
  virtual Op<std::string> export_event(std::int64_t account_id, std::int64_t id) = 0;
  // 44: the path of a temporary file with the contact as vCard.
  virtual Op<std::string> export_contact(std::int64_t account_id, std::int64_t id) = 0;
  // 45: the events are written to req.dest_path, which is returned unchanged.
  virtual Op<std::string> export_events(model::ExportReq req) = 0;
  // 46: the contacts are written to req.dest_path, which is returned unchanged.
  virtual Op<std::string> export_contacts(model::ExportReq req) = 0;
  // 47: the unsaved edit as stored.
  virtual Op<model::PimDraft> pim_draft_save(model::PimDraft draft) = 0;
  // 48
  virtual Op<std::vector<model::PimDraft>> pim_draft_list() = 0;
  // 49
  virtual Op<void> pim_draft_delete(std::string key) = 0;
  // 50: the account, or every account when absent, synchronises now.
  virtual Op<void> sync_now(std::optional<std::int64_t> account_id) = 0;
  // 51
  virtual Op<model::SyncStatus> sync_status() = 0;
  // 52
  virtual Op<model::Settings> settings_get() = 0;
  // 53
  virtual Op<void> settings_set(model::Settings s) = 0;
  // 54: what the implementation knows; the command fills in the application's own versions.
  virtual Op<model::AboutInfo> app_about() = 0;
  // 55: a new receiver of every event sent from now on; returns at once.
  virtual runtime::BroadcastReceiver<CoreEvent> subscribe() = 0;
};

}  // namespace morvane::backend
