// The cancellable bodies of the commands that call one Backend operation and accept a
// request id, one per command, in the order of the Backend interface. Each runs its operation
// through or_cancel (bodies.hpp): with the scope's request id it is registered for that window
// and raced against cancellation, without one it is awaited directly. The Backend reference is
// held until the operation ends or is dropped. attachment_open_or_cancel calls attachment_path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/backend/backend.hpp"
#include "morvane/ipc/bodies.hpp"

namespace morvane::ipc {

using BackendRef = std::shared_ptr<backend::Backend>;

// Arguments are taken by value because the operation may start after the caller's own variables
// are gone; a reference or view here could dangle by its first turn. Keep that when changing a
// signature. The scope decides the path: with a registry and request id 7 the call is registered
// and can be cancelled, while with a null registry or no id or_cancel simply awaits it.
backend::Op<model::Account> account_add_or_cancel(BackendRef backend, RequestScope scope,
                                                  model::AccountAdd req);
// With no arguments beyond the scope, the request id is the only thing that makes this call
// cancellable. An id of 0 still counts as present, since or_cancel tests whether the optional
// holds a value, not the number in it.
backend::Op<std::vector<model::Account>> account_list_or_cancel(BackendRef backend,
                                                                RequestScope scope);
// Cancellation before the operation's first turn means the Backend is not called at all. After
// that the operation and the cancellation race, so the moment of cancelling decides which outcome
// the caller sees.
backend::Op<model::Account> account_update_or_cancel(BackendRef backend, RequestScope scope,
                                                     model::AccountUpdate req);
// A void operation yields a Result without a value, so the caller learns only success or the
// error.
backend::Op<void> account_remove_or_cancel(BackendRef backend, RequestScope scope,
                                           std::int64_t account_id);
backend::Op<std::string> account_rebuild_or_cancel(BackendRef backend, RequestScope scope,
                                                   std::int64_t account_id);
// The account id is required here, unlike in outbox_list_or_cancel, where it may be absent.
backend::Op<std::vector<model::Folder>> folders_list_or_cancel(BackendRef backend,
                                                               RequestScope scope,
                                                               std::int64_t account_id);
// Yields one page of summaries; the full content of a single message comes from
// message_get_or_cancel.
backend::Op<model::Page<model::MessageSummary>> messages_page_or_cancel(BackendRef backend,
                                                                        RequestScope scope,
                                                                        model::MessagesPageReq req);
// Shares its result type with messages_page_or_cancel but takes its own request type, so the two
// requests cannot be swapped unnoticed.
backend::Op<model::Page<model::MessageSummary>> unified_page_or_cancel(BackendRef backend,
                                                                       RequestScope scope,
                                                                       model::UnifiedPageReq req);
// The account id comes before the message id. Both are std::int64_t, so swapping them compiles
// without complaint.
backend::Op<model::MessageContent> message_get_or_cancel(BackendRef backend, RequestScope scope,
                                                         std::int64_t account_id, std::int64_t id);
// Three ids of the same type go from the outside in: 1, 42, 3 means account 1, message 42,
// attachment 3. The destination is an owning string, so it stays valid until the operation runs
// even if the call body it was read from is gone.
backend::Op<void> attachment_save_or_cancel(BackendRef backend, RequestScope scope,
                                            std::int64_t account_id, std::int64_t message_id,
                                            std::int64_t attachment_id, std::string dest_path,
                                            backend::SaveMode mode);
// The ids follow the same order as in attachment_save_or_cancel: account, message, attachment.
backend::Op<std::filesystem::path> attachment_path_or_cancel(BackendRef backend, RequestScope scope,
                                                             std::int64_t account_id,
                                                             std::int64_t message_id,
                                                             std::int64_t attachment_id);
// Signature and result match attachment_path_or_cancel, and both reach the same Backend operation,
// so the path in the result is all the caller gets from this body.
backend::Op<std::filesystem::path> attachment_open_or_cancel(BackendRef backend, RequestScope scope,
                                                             std::int64_t account_id,
                                                             std::int64_t message_id,
                                                             std::int64_t attachment_id);
// The request is moved along as one record, so the scope's request id, which identifies the call
// for cancelling, stays separate from any ids inside the record.
backend::Op<void> messages_set_flags_or_cancel(BackendRef backend, RequestScope scope,
                                               model::SetFlagsReq req);
backend::Op<void> messages_move_or_cancel(BackendRef backend, RequestScope scope,
                                          model::MoveReq req);
backend::Op<void> messages_delete_or_cancel(BackendRef backend, RequestScope scope,
                                            model::DeleteReq req);
backend::Op<void> messages_junk_or_cancel(BackendRef backend, RequestScope scope,
                                          model::JunkReq req);
// The account travels beside the request record here, so a caller has to supply both.
backend::Op<void> remote_content_allow_or_cancel(BackendRef backend, RequestScope scope,
                                                 std::int64_t account_id,
                                                 model::RemoteContentAllow req);
// The draft is passed by value, so the caller's later edits to its own copy do not reach a save
// that is still waiting for its turn.
backend::Op<model::DraftSaveResult> draft_save_or_cancel(BackendRef backend, RequestScope scope,
                                                         model::Draft draft);
backend::Op<model::Draft> draft_get_or_cancel(BackendRef backend, RequestScope scope,
                                              std::int64_t account_id, std::int64_t draft_id);
backend::Op<std::vector<model::Draft>> drafts_open_or_cancel(BackendRef backend,
                                                             RequestScope scope);
// The source is owned by the operation for its whole run. The ids are account first, then draft,
// as in the other draft bodies.
backend::Op<model::DraftAttachment> draft_attach_or_cancel(BackendRef backend, RequestScope scope,
                                                           std::int64_t account_id,
                                                           std::int64_t draft_id,
                                                           model::DraftAttachmentSource source);
// Takes a third id after account and draft: 1, 8, 2 means attachment 2 of draft 8 in account 1.
backend::Op<void> draft_detach_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t draft_id,
                                         std::int64_t attachment_id);
// The trailing flag is a plain bool and integers convert to it silently, so an id passed in its
// place would compile and read as true unless it is 0.
backend::Op<void> draft_close_or_cancel(BackendRef backend, RequestScope scope,
                                        std::int64_t account_id, std::int64_t draft_id, bool keep);
backend::Op<void> draft_delete_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t draft_id);
backend::Op<model::SendQueued> compose_send_or_cancel(BackendRef backend, RequestScope scope,
                                                      model::Draft draft);
// An empty optional means that no account was given, which is different from an account id of 0.
// Through read_optional_arg, a missing member and a JSON null both arrive as empty.
backend::Op<std::vector<model::OutboxEntry>> outbox_list_or_cancel(
    BackendRef backend, RequestScope scope, std::optional<std::int64_t> account_id);
backend::Op<void> outbox_retry_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t draft_id);
// The two cancels in the name are separate: the first belongs to the Backend operation on a draft,
// the second to the scope's request. Cancelling the request does not stand in for calling this
// body.
backend::Op<void> outbox_cancel_or_cancel(BackendRef backend, RequestScope scope,
                                          std::int64_t account_id, std::int64_t draft_id);
backend::Op<std::vector<model::RecipientSuggestion>> recipients_suggest_or_cancel(
    BackendRef backend, RequestScope scope, model::RecipientsSuggestReq req);
backend::Op<model::EventList> calendar_range_or_cancel(BackendRef backend, RequestScope scope,
                                                       model::CalendarRangeReq req);
// Takes the same input type as event_update_or_cancel, so the compiler cannot tell a create from
// an update; the choice of function is what decides.
backend::Op<model::Event> event_create_or_cancel(BackendRef backend, RequestScope scope,
                                                 model::EventInput ev);
backend::Op<model::Event> event_update_or_cancel(BackendRef backend, RequestScope scope,
                                                 model::EventInput ev);
backend::Op<void> event_delete_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t id);
// Differs from event_delete_or_cancel by the third number, which is a start value and not an id.
// Leaving it out is a compile error, but swapping it with the event id is not.
backend::Op<void> occurrence_delete_or_cancel(BackendRef backend, RequestScope scope,
                                              std::int64_t account_id, std::int64_t id,
                                              std::int64_t occurrence_start);
backend::Op<void> meeting_respond_or_cancel(BackendRef backend, RequestScope scope,
                                            model::MeetingRespondReq req);
backend::Op<model::Page<model::Contact>> contacts_page_or_cancel(BackendRef backend,
                                                                 RequestScope scope,
                                                                 model::ContactsPageReq req);
// The same Contact type serves as input and result; the caller should carry on with the returned
// value, as its own was handed over.
backend::Op<model::Contact> contact_create_or_cancel(BackendRef backend, RequestScope scope,
                                                     model::Contact c);
backend::Op<model::Contact> contact_update_or_cancel(BackendRef backend, RequestScope scope,
                                                     model::Contact c);
backend::Op<void> contact_delete_or_cancel(BackendRef backend, RequestScope scope,
                                           std::int64_t account_id, std::int64_t id);
// The preview this yields is the type that import_commit_or_cancel takes. These are two separate
// calls, each with its own scope, so cancelling one does not touch the other.
backend::Op<model::ImportPreview> import_file_or_cancel(BackendRef backend, RequestScope scope,
                                                        std::string path);
// The preview is handed back whole by the caller, and the result is an unsigned 32-bit number
// rather than a list.
backend::Op<std::uint32_t> import_commit_or_cancel(BackendRef backend, RequestScope scope,
                                                   model::ImportPreview preview);
// Picks a single event by account and id, whereas export_events_or_cancel takes a request record;
// both yield the export as a string.
backend::Op<std::string> export_event_or_cancel(BackendRef backend, RequestScope scope,
                                                std::int64_t account_id, std::int64_t id);
backend::Op<std::string> export_contact_or_cancel(BackendRef backend, RequestScope scope,
                                                  std::int64_t account_id, std::int64_t id);
backend::Op<std::string> export_events_or_cancel(BackendRef backend, RequestScope scope,
                                                 model::ExportReq req);
backend::Op<std::string> export_contacts_or_cancel(BackendRef backend, RequestScope scope,
                                                   model::ExportReq req);
backend::Op<model::PimDraft> pim_draft_save_or_cancel(BackendRef backend, RequestScope scope,
                                                      model::PimDraft draft);
backend::Op<std::vector<model::PimDraft>> pim_draft_list_or_cancel(BackendRef backend,
                                                                   RequestScope scope);
// Identified by a string key alone, without an account id, unlike draft_delete_or_cancel. The key
// is owned, so it outlives the argument body.
backend::Op<void> pim_draft_delete_or_cancel(BackendRef backend, RequestScope scope,
                                             std::string key);
// The account is optional, as in outbox_list_or_cancel: empty and 0 are distinct values and must
// not be merged on the way here.
backend::Op<void> sync_now_or_cancel(BackendRef backend, RequestScope scope,
                                     std::optional<std::int64_t> account_id);
backend::Op<model::SyncStatus> sync_status_or_cancel(BackendRef backend, RequestScope scope);
backend::Op<model::Settings> settings_get_or_cancel(BackendRef backend, RequestScope scope);
// Takes a complete Settings value, not a set of changes, so a caller changing one field starts
// from what settings_get_or_cancel returned.
backend::Op<void> settings_set_or_cancel(BackendRef backend, RequestScope scope, model::Settings s);

}  // namespace morvane::ipc
