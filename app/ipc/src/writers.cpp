/*
 * Turns command results into the JSON text of a reply. Nearly all the functions pass a model value
 * to the model's own JSON writer; the exceptions are licences, plain text, paths and integers,
 * which are put together here. A failure travels as a WriteError inside the WriteResult and
 * becomes an error text through write_error_json.
 */
#include "morvane/ipc/writers.hpp"

#include "morvane/ipc/invoke.hpp"
#include "morvane/model/json.hpp"

namespace morvane::ipc {

namespace mj = model::json;

namespace {

template <class T>
WriteResult write(const T& v) {
  return mj::to_string(v);
}

}  // namespace

std::string write_error_json(const WriteError& e) { return json_string("JSON error: " + e.reason); }

WriteResult account_response_json(model::Account v) { return write(v); }
WriteResult account_list_response_json(std::vector<model::Account> v) { return write(v); }
WriteResult folder_list_response_json(std::vector<model::Folder> v) { return write(v); }
WriteResult message_page_response_json(model::Page<model::MessageSummary> v) { return write(v); }
WriteResult message_detail_response_json(model::MessageContent v) { return write(v); }
WriteResult contact_response_json(model::Contact v) { return write(v); }
WriteResult contact_page_response_json(model::Page<model::Contact> v) { return write(v); }
WriteResult import_preview_response_json(model::ImportPreview v) { return write(v); }
WriteResult pim_draft_response_json(model::PimDraft v) { return write(v); }
WriteResult pim_draft_list_response_json(std::vector<model::PimDraft> v) { return write(v); }
WriteResult sync_status_response_json(model::SyncStatus v) { return write(v); }
WriteResult settings_response_json(model::Settings v) { return write(v); }
WriteResult about_info_response_json(model::AboutInfo v) { return write(v); }
WriteResult licence_list_response_json(std::vector<LicenceEntry> v) {
  mj::Writer w;
  w.begin_array();
  // serialize() already returns JSON text, so it goes in raw; escaping it would turn each object
  // into a string.
  for (const auto& e : v) w.raw(e.serialize());
  w.end_array();
  return w.take();
}
WriteResult draft_save_result_response_json(model::DraftSaveResult v) { return write(v); }
WriteResult draft_response_json(model::Draft v) { return write(v); }
WriteResult draft_list_response_json(std::vector<model::Draft> v) { return write(v); }
WriteResult draft_attachment_response_json(model::DraftAttachment v) { return write(v); }
WriteResult send_queued_response_json(std::int64_t account_id, std::int64_t draft_id) {
  return write(model::SendQueued{account_id, draft_id});
}
WriteResult outbox_list_response_json(std::vector<model::OutboxEntry> v) { return write(v); }
WriteResult event_response_json(model::Event v) { return write(v); }
// Writes the inner vector rather than the EventList, so the reply is built like those of the other
// lists.
WriteResult event_list_response_json(model::EventList v) { return write(v.vector()); }
WriteResult suggestion_list_response_json(std::vector<model::RecipientSuggestion> v) {
  return write(v);
}

WriteResult text_response_json(std::string v) { return json_string(v); }

// A POSIX path may hold any bytes but JSON text must be Unicode, so a path that is not valid UTF-8
// gives an error instead of altered text that would name no real file.
WriteResult path_response_json(const std::filesystem::path& p) {
  const std::string& s = p.native();
  if (!is_valid_utf8(s))
    return std::unexpected(WriteError{"path contains invalid UTF-8 characters"});
  return json_string(s);
}

// Decimal digits are already a valid JSON number, so no quoting is needed and no write error can
// arise.
std::string integer_response_json(std::uint64_t v) { return std::to_string(v); }

}  // namespace morvane::ipc
