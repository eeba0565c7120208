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

backend::Op<model::DraftSaveResult> Engine::draft_save(model::Draft) {
  return pending<model::DraftSaveResult>();
}
backend::Op<model::Draft> Engine::draft_get(std::int64_t, std::int64_t) {
  return pending<model::Draft>();
}
backend::Op<std::vector<model::Draft>> Engine::drafts_open() {
  return pending<std::vector<model::Draft>>();
}
backend::Op<model::DraftAttachment> Engine::draft_attach(std::int64_t, std::int64_t,
                                                         model::DraftAttachmentSource) {
  return pending<model::DraftAttachment>();
}
backend::Op<void> Engine::draft_detach(std::int64_t, std::int64_t, std::int64_t) {
  return pending<void>();
}
backend::Op<void> Engine::draft_close(std::int64_t, std::int64_t, bool) { return pending<void>(); }
backend::Op<void> Engine::draft_delete(std::int64_t, std::int64_t) { return pending<void>(); }
backend::Op<model::SendQueued> Engine::compose_send(model::Draft) {
  return pending<model::SendQueued>();
}
backend::Op<std::vector<model::OutboxEntry>> Engine::outbox_list(std::optional<std::int64_t>) {
  return pending<std::vector<model::OutboxEntry>>();
}
backend::Op<void> Engine::outbox_retry(std::int64_t, std::int64_t) { return pending<void>(); }
backend::Op<void> Engine::outbox_cancel(std::int64_t, std::int64_t) { return pending<void>(); }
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

}  // namespace morvane::engine
