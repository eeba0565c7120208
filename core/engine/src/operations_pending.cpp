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
