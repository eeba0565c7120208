/*
 * Turns calls on the Backend into operations that run under a request's scope. The public
 * functions differ only in their signatures and in the Backend method they name; they all hand the
 * backend, the scope, a pointer to that method and the arguments to call_or_cancel. That template
 * packs backend, pointer and arguments into a closure, gives it to or_cancel together with the
 * scope, and returns the resulting operation as it is. No state is kept here between calls, and
 * the arguments are neither checked nor changed on the way.
 */
#include "morvane/ipc/command_bodies.hpp"

#include <utility>

namespace morvane::ipc {

namespace {

// The Backend call is made inside the operation, so it happens only when the operation starts.
template <class T, class... P, class... A>
backend::Op<T> call_or_cancel(BackendRef b, RequestScope scope,
                              backend::Op<T> (backend::Backend::*method)(P...), A... args) {
  // T is deduced from the method's return type, P from its parameters and A from what the wrapper
  // passes, so an argument need only convert to its parameter. For attachment_save, T is void and
  // A is three std::int64_t, a std::string and a SaveMode. The pointer type carries no const, so a
  // const Backend method would not match.
  return or_cancel<T>(std::move(scope),
                      [b = std::move(b), method, ... args = std::move(args)]() mutable {
                        // Moving out of the captures needs a mutable lambda and makes it good for
                        // one call only: a second would pass moved-from strings and records. If a
                        // Backend method takes a parameter by reference, that reference leads into
                        // this closure, which must then live for as long as the operation reads
                        // it. The form (*b).*method also suits standard smart pointers, which have
                        // no ->* of their own.
                        return ((*b).*method)(std::move(args)...);
                      });
}

}  // namespace

// The request is taken by value and moved at each step, so a caller that moves it in pays for no
// deep copy of its strings.
backend::Op<model::Account> account_add_or_cancel(BackendRef backend, RequestScope scope,
                                                  model::AccountAdd req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::account_add,
                        std::move(req));
}

backend::Op<std::vector<model::Account>> account_list_or_cancel(BackendRef backend,
                                                                RequestScope scope) {
  // With no arguments the pack is empty, and the closure holds just the backend and the method
  // pointer.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::account_list);
}

backend::Op<model::Account> account_update_or_cancel(BackendRef backend, RequestScope scope,
                                                     model::AccountUpdate req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::account_update,
                        std::move(req));
}

// T is void here, so success carries no value and the caller has to supply the reply itself, for
// example with null_response_json.
backend::Op<void> account_remove_or_cancel(BackendRef backend, RequestScope scope,
                                           std::int64_t account_id) {
  // Moving a std::int64_t is a plain copy; the std::move is there for the same shape as the other
  // wrappers and leaves account_id intact.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::account_remove,
                        std::move(account_id));
}

// Unlike account_remove_or_cancel, which takes the same arguments, this yields a string, handed on
// just as the Backend produced it.
backend::Op<std::string> account_rebuild_or_cancel(BackendRef backend, RequestScope scope,
                                                   std::int64_t account_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::account_rebuild,
                        std::move(account_id));
}

backend::Op<std::vector<model::Folder>> folders_list_or_cancel(BackendRef backend,
                                                               RequestScope scope,
                                                               std::int64_t account_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::folders_list,
                        std::move(account_id));
}

// Shares its result type with unified_page_or_cancel, so both results can go through
// message_page_response_json; the request types differ, which keeps the two from being mixed up.
backend::Op<model::Page<model::MessageSummary>> messages_page_or_cancel(
    BackendRef backend, RequestScope scope, model::MessagesPageReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::messages_page,
                        std::move(req));
}

backend::Op<model::Page<model::MessageSummary>> unified_page_or_cancel(BackendRef backend,
                                                                       RequestScope scope,
                                                                       model::UnifiedPageReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::unified_page,
                        std::move(req));
}

// Both ids are std::int64_t, so the compiler cannot notice a swap. The order is account first,
// then message, here and in the call below.
backend::Op<model::MessageContent> message_get_or_cancel(BackendRef backend, RequestScope scope,
                                                         std::int64_t account_id, std::int64_t id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::message_get,
                        std::move(account_id), std::move(id));
}

// The destination and the save mode go to the Backend as given: the path is not resolved here and
// no mode is chosen as a default.
backend::Op<void> attachment_save_or_cancel(BackendRef backend, RequestScope scope,
                                            std::int64_t account_id, std::int64_t message_id,
                                            std::int64_t attachment_id, std::string dest_path,
                                            backend::SaveMode mode) {
  // Arguments are matched by position, and the three leading ids have one type. Keep the order
  // account, message, attachment when either signature changes.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::attachment_save,
                        std::move(account_id), std::move(message_id), std::move(attachment_id),
                        std::move(dest_path), std::move(mode));
}

// Yields a filesystem path, not text. Turning it into JSON is left to path_response_json, which
// fails for a path that is not valid UTF-8.
backend::Op<std::filesystem::path> attachment_path_or_cancel(BackendRef backend, RequestScope scope,
                                                             std::int64_t account_id,
                                                             std::int64_t message_id,
                                                             std::int64_t attachment_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::attachment_path,
                        std::move(account_id), std::move(message_id), std::move(attachment_id));
}

backend::Op<std::filesystem::path> attachment_open_or_cancel(BackendRef backend, RequestScope scope,
                                                             std::int64_t account_id,
                                                             std::int64_t message_id,
                                                             std::int64_t attachment_id) {
  // This names attachment_path, the same method as attachment_path_or_cancel, so the operation
  // only yields the file's path. Nothing is opened here; whoever awaits the result has to do that
  // with the path.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::attachment_path,
                        std::move(account_id), std::move(message_id), std::move(attachment_id));
}

// The whole change travels in the request record, account included if it has one, so no separate
// id is passed as it is for remote_content_allow.
backend::Op<void> messages_set_flags_or_cancel(BackendRef backend, RequestScope scope,
                                               model::SetFlagsReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::messages_set_flags,
                        std::move(req));
}

// The void result means the caller learns only whether the move succeeded, not where the messages
// ended up.
backend::Op<void> messages_move_or_cancel(BackendRef backend, RequestScope scope,
                                          model::MoveReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::messages_move,
                        std::move(req));
}

backend::Op<void> messages_delete_or_cancel(BackendRef backend, RequestScope scope,
                                            model::DeleteReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::messages_delete,
                        std::move(req));
}

backend::Op<void> messages_junk_or_cancel(BackendRef backend, RequestScope scope,
                                          model::JunkReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::messages_junk,
                        std::move(req));
}

backend::Op<void> remote_content_allow_or_cancel(BackendRef backend, RequestScope scope,
                                                 std::int64_t account_id,
                                                 model::RemoteContentAllow req) {
  // The account is not taken from the record but passed beside it, and it comes first, as the
  // Backend method expects.
  return call_or_cancel(std::move(backend), std::move(scope),
                        &backend::Backend::remote_content_allow, std::move(account_id),
                        std::move(req));
}

// The draft is handed over whole and the caller gets a DraftSaveResult, not the draft. A caller
// that needs the draft afterwards must keep its own copy or fetch it with draft_get_or_cancel.
backend::Op<model::DraftSaveResult> draft_save_or_cancel(BackendRef backend, RequestScope scope,
                                                         model::Draft draft) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::draft_save,
                        std::move(draft));
}

backend::Op<model::Draft> draft_get_or_cancel(BackendRef backend, RequestScope scope,
                                              std::int64_t account_id, std::int64_t draft_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::draft_get,
                        std::move(account_id), std::move(draft_id));
}

// Takes no account, so any choice of which drafts to list is made by the Backend.
backend::Op<std::vector<model::Draft>> drafts_open_or_cancel(BackendRef backend,
                                                             RequestScope scope) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::drafts_open);
}

// The source is moved along without being looked at, so a source that cannot be used shows up only
// once the operation runs.
backend::Op<model::DraftAttachment> draft_attach_or_cancel(BackendRef backend, RequestScope scope,
                                                           std::int64_t account_id,
                                                           std::int64_t draft_id,
                                                           model::DraftAttachmentSource source) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::draft_attach,
                        std::move(account_id), std::move(draft_id), std::move(source));
}

backend::Op<void> draft_detach_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t draft_id,
                                         std::int64_t attachment_id) {
  // Three ids of one type again: account, draft, attachment. The draft stands where
  // attachment_save has the message.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::draft_detach,
                        std::move(account_id), std::move(draft_id), std::move(attachment_id));
}

backend::Op<void> draft_close_or_cancel(BackendRef backend, RequestScope scope,
                                        std::int64_t account_id, std::int64_t draft_id, bool keep) {
  // A bool and a std::int64_t convert to each other silently, so keep must stay last; in another
  // position it would compile and be read as id 0 or 1.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::draft_close,
                        std::move(account_id), std::move(draft_id), std::move(keep));
}

backend::Op<void> draft_delete_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t draft_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::draft_delete,
                        std::move(account_id), std::move(draft_id));
}

// Takes a full draft, as draft_save_or_cancel does, not the id of a stored one. This wrapper does
// not save the draft first; it makes the single call to compose_send.
backend::Op<model::SendQueued> compose_send_or_cancel(BackendRef backend, RequestScope scope,
                                                      model::Draft draft) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::compose_send,
                        std::move(draft));
}

// An empty account_id is passed on as an empty optional, not replaced by a default or an error, so
// its meaning is up to the Backend.
backend::Op<std::vector<model::OutboxEntry>> outbox_list_or_cancel(
    BackendRef backend, RequestScope scope, std::optional<std::int64_t> account_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::outbox_list,
                        std::move(account_id));
}

backend::Op<void> outbox_retry_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t draft_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::outbox_retry,
                        std::move(account_id), std::move(draft_id));
}

// The first cancel in the name belongs to the Backend method outbox_cancel, which this runs on an
// outbox entry; the second is the ending shared by all these wrappers and concerns the request
// itself.
backend::Op<void> outbox_cancel_or_cancel(BackendRef backend, RequestScope scope,
                                          std::int64_t account_id, std::int64_t draft_id) {
  // Has the same arguments and result type as outbox_retry and draft_delete, so naming the wrong
  // method here would still compile.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::outbox_cancel,
                        std::move(account_id), std::move(draft_id));
}

backend::Op<std::vector<model::RecipientSuggestion>> recipients_suggest_or_cancel(
    BackendRef backend, RequestScope scope, model::RecipientsSuggestReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::recipients_suggest,
                        std::move(req));
}

// The range is passed as it came: an empty or reversed one is not caught here.
backend::Op<model::EventList> calendar_range_or_cancel(BackendRef backend, RequestScope scope,
                                                       model::CalendarRangeReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::calendar_range,
                        std::move(req));
}

// Create and update take the same EventInput and both yield an Event. Only the method pointer
// tells them apart, and nothing here checks whether the input already names an event.
backend::Op<model::Event> event_create_or_cancel(BackendRef backend, RequestScope scope,
                                                 model::EventInput ev) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::event_create,
                        std::move(ev));
}

backend::Op<model::Event> event_update_or_cancel(BackendRef backend, RequestScope scope,
                                                 model::EventInput ev) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::event_update,
                        std::move(ev));
}

backend::Op<void> event_delete_or_cancel(BackendRef backend, RequestScope scope,
                                         std::int64_t account_id, std::int64_t id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::event_delete,
                        std::move(account_id), std::move(id));
}

// Differs from event_delete_or_cancel by the extra occurrence_start, which picks the occurrence
// within the event.
backend::Op<void> occurrence_delete_or_cancel(BackendRef backend, RequestScope scope,
                                              std::int64_t account_id, std::int64_t id,
                                              std::int64_t occurrence_start) {
  // occurrence_start goes last and is passed as a bare number, with no conversion of unit or time
  // zone. It has the same type as the ids before it, so only its position marks it as a time.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::occurrence_delete,
                        std::move(account_id), std::move(id), std::move(occurrence_start));
}

backend::Op<void> meeting_respond_or_cancel(BackendRef backend, RequestScope scope,
                                            model::MeetingRespondReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::meeting_respond,
                        std::move(req));
}

backend::Op<model::Page<model::Contact>> contacts_page_or_cancel(BackendRef backend,
                                                                 RequestScope scope,
                                                                 model::ContactsPageReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::contacts_page,
                        std::move(req));
}

// The input and the result are both a Contact, but the result is the one the Backend returns, so
// callers should go on with that and not with what they sent.
backend::Op<model::Contact> contact_create_or_cancel(BackendRef backend, RequestScope scope,
                                                     model::Contact c) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::contact_create,
                        std::move(c));
}

backend::Op<model::Contact> contact_update_or_cancel(BackendRef backend, RequestScope scope,
                                                     model::Contact c) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::contact_update,
                        std::move(c));
}

backend::Op<void> contact_delete_or_cancel(BackendRef backend, RequestScope scope,
                                           std::int64_t account_id, std::int64_t id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::contact_delete,
                        std::move(account_id), std::move(id));
}

// Yields a preview for the caller to hold. Nothing is remembered here that would link it to a
// later import_commit_or_cancel.
backend::Op<model::ImportPreview> import_file_or_cancel(BackendRef backend, RequestScope scope,
                                                        std::string path) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::import_file,
                        std::move(path));
}

// Takes the preview back by value, so what is committed is what the caller passes, even if it was
// changed since import_file_or_cancel produced it. The std::uint32_t result widens without loss to
// the std::uint64_t that integer_response_json takes.
backend::Op<std::uint32_t> import_commit_or_cancel(BackendRef backend, RequestScope scope,
                                                   model::ImportPreview preview) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::import_commit,
                        std::move(preview));
}

// Exports one event, named by account and id, as a string; export_events_or_cancel takes an
// ExportReq instead.
backend::Op<std::string> export_event_or_cancel(BackendRef backend, RequestScope scope,
                                                std::int64_t account_id, std::int64_t id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::export_event,
                        std::move(account_id), std::move(id));
}

backend::Op<std::string> export_contact_or_cancel(BackendRef backend, RequestScope scope,
                                                  std::int64_t account_id, std::int64_t id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::export_contact,
                        std::move(account_id), std::move(id));
}

backend::Op<std::string> export_events_or_cancel(BackendRef backend, RequestScope scope,
                                                 model::ExportReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::export_events,
                        std::move(req));
}

// The request type is the same ExportReq as for events, so the choice between events and contacts
// lies in the method pointer alone.
backend::Op<std::string> export_contacts_or_cancel(BackendRef backend, RequestScope scope,
                                                   model::ExportReq req) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::export_contacts,
                        std::move(req));
}

backend::Op<model::PimDraft> pim_draft_save_or_cancel(BackendRef backend, RequestScope scope,
                                                      model::PimDraft draft) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::pim_draft_save,
                        std::move(draft));
}

// Lists drafts without a filter argument; a single one is addressed by its string key, as in
// pim_draft_delete_or_cancel.
backend::Op<std::vector<model::PimDraft>> pim_draft_list_or_cancel(BackendRef backend,
                                                                   RequestScope scope) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::pim_draft_list);
}

backend::Op<void> pim_draft_delete_or_cancel(BackendRef backend, RequestScope scope,
                                             std::string key) {
  // The key is moved into the closure, so the operation does not depend on the caller's string
  // still being there when it starts.
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::pim_draft_delete,
                        std::move(key));
}

// As in outbox_list_or_cancel, an empty account_id reaches the Backend unchanged. The void result
// carries no sync state; that is read through sync_status_or_cancel.
backend::Op<void> sync_now_or_cancel(BackendRef backend, RequestScope scope,
                                     std::optional<std::int64_t> account_id) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::sync_now,
                        std::move(account_id));
}

backend::Op<model::SyncStatus> sync_status_or_cancel(BackendRef backend, RequestScope scope) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::sync_status);
}

backend::Op<model::Settings> settings_get_or_cancel(BackendRef backend, RequestScope scope) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::settings_get);
}

// Passes a complete Settings record with no merging against the stored one, so a caller changing
// one field should start from the result of settings_get_or_cancel.
backend::Op<void> settings_set_or_cancel(BackendRef backend, RequestScope scope,
                                         model::Settings s) {
  return call_or_cancel(std::move(backend), std::move(scope), &backend::Backend::settings_set,
                        std::move(s));
}

}  // namespace morvane::ipc
