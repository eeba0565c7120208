// The operations whose issues have not landed yet: each answers {Io, "not implemented"} when
// awaited. An operation moves out of this file into its own once it is built.
#include "morvane/backend/search_stream.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/engine/errors.hpp"

namespace morvane::engine {

namespace {

template <class T>
backend::Op<T> pending() {
  co_return std::unexpected(not_implemented());
}

}  // namespace

backend::Op<model::Account> Engine::account_add(model::AccountAdd) {
  return pending<model::Account>();
}
backend::Op<std::filesystem::path> Engine::contact_photo(std::int64_t, std::int64_t) {
  return pending<std::filesystem::path>();
}
backend::Op<std::filesystem::path> Engine::gal_photo(std::string) {
  return pending<std::filesystem::path>();
}
backend::Op<std::vector<model::Account>> Engine::account_list() {
  return pending<std::vector<model::Account>>();
}
backend::Op<model::Account> Engine::account_update(model::AccountUpdate) {
  return pending<model::Account>();
}
backend::Op<void> Engine::account_remove(std::int64_t) { return pending<void>(); }
backend::Op<std::vector<model::Folder>> Engine::folders_list(std::int64_t) {
  return pending<std::vector<model::Folder>>();
}
backend::Op<model::Page<model::MessageSummary>> Engine::messages_page(model::MessagesPageReq) {
  return pending<model::Page<model::MessageSummary>>();
}
backend::Op<model::Page<model::MessageSummary>> Engine::unified_page(model::UnifiedPageReq) {
  return pending<model::Page<model::MessageSummary>>();
}
backend::Op<model::MessageContent> Engine::message_get(std::int64_t, std::int64_t) {
  return pending<model::MessageContent>();
}
backend::Op<void> Engine::attachment_save(std::int64_t, std::int64_t, std::int64_t, std::string) {
  return pending<void>();
}
backend::Op<std::filesystem::path> Engine::attachment_path(std::int64_t, std::int64_t,
                                                           std::int64_t) {
  return pending<std::filesystem::path>();
}
backend::Op<void> Engine::attachment_fetch(std::int64_t, std::int64_t, std::int64_t) {
  return pending<void>();
}
backend::Op<void> Engine::messages_set_flags(model::SetFlagsReq) { return pending<void>(); }
backend::Op<void> Engine::messages_move(model::MoveReq) { return pending<void>(); }
backend::Op<void> Engine::messages_delete(model::DeleteReq) { return pending<void>(); }
backend::Op<void> Engine::messages_junk(model::JunkReq) { return pending<void>(); }
backend::Op<void> Engine::remote_content_allow(std::int64_t, model::RemoteContentAllow) {
  return pending<void>();
}
backend::Op<backend::SearchStream> Engine::search(model::SearchQuery) {
  return pending<backend::SearchStream>();
}
backend::Op<std::vector<model::RecipientSuggestion>> Engine::recipients_suggest(
    model::RecipientsSuggestReq) {
  return pending<std::vector<model::RecipientSuggestion>>();
}
backend::Op<std::vector<model::Event>> Engine::calendar_range(model::CalendarRangeReq) {
  return pending<std::vector<model::Event>>();
}
backend::Op<model::Event> Engine::event_create(model::EventInput) {
  return pending<model::Event>();
}
backend::Op<model::Event> Engine::event_update(model::EventInput) {
  return pending<model::Event>();
}
backend::Op<void> Engine::event_delete(std::int64_t, std::int64_t) { return pending<void>(); }
backend::Op<void> Engine::occurrence_delete(std::int64_t, std::int64_t, std::int64_t) {
  return pending<void>();
}
backend::Op<void> Engine::meeting_respond(model::MeetingRespondReq) { return pending<void>(); }
backend::Op<model::Page<model::Contact>> Engine::contacts_page(model::ContactsPageReq) {
  return pending<model::Page<model::Contact>>();
}
backend::Op<model::Contact> Engine::contact_create(model::Contact) {
  return pending<model::Contact>();
}
backend::Op<model::Contact> Engine::contact_update(model::Contact) {
  return pending<model::Contact>();
}
backend::Op<void> Engine::contact_delete(std::int64_t, std::int64_t) { return pending<void>(); }
backend::Op<model::ImportPreview> Engine::import_file(std::string) {
  return pending<model::ImportPreview>();
}
backend::Op<std::uint32_t> Engine::import_commit(model::ImportPreview) {
  return pending<std::uint32_t>();
}
backend::Op<std::string> Engine::export_event(std::int64_t, std::int64_t) {
  return pending<std::string>();
}
backend::Op<std::string> Engine::export_contact(std::int64_t, std::int64_t) {
  return pending<std::string>();
}
backend::Op<std::string> Engine::export_events(model::ExportReq) { return pending<std::string>(); }
backend::Op<std::string> Engine::export_contacts(model::ExportReq) {
  return pending<std::string>();
}
backend::Op<model::PimDraft> Engine::pim_draft_save(model::PimDraft) {
  return pending<model::PimDraft>();
}
backend::Op<std::vector<model::PimDraft>> Engine::pim_draft_list() {
  return pending<std::vector<model::PimDraft>>();
}
backend::Op<void> Engine::pim_draft_delete(std::string) { return pending<void>(); }
backend::Op<void> Engine::sync_now(std::optional<std::int64_t>) { return pending<void>(); }
backend::Op<model::SyncStatus> Engine::sync_status() { return pending<model::SyncStatus>(); }
backend::Op<model::Settings> Engine::settings_get() { return pending<model::Settings>(); }
backend::Op<void> Engine::settings_set(model::Settings) { return pending<void>(); }
backend::Op<model::AboutInfo> Engine::app_about() { return pending<model::AboutInfo>(); }

}  // namespace morvane::engine
