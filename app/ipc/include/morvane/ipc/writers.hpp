// Result writers: a command's successful result as compact JSON text, or a write error whose
// rejection text is "JSON error: {reason}". Each takes its value by value and releases it once
// written. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane/ipc/attachments.hpp"
#include "morvane/model/account.hpp"
#include "morvane/model/calendar.hpp"
#include "morvane/model/compose.hpp"
#include "morvane/model/contact.hpp"
#include "morvane/model/mail.hpp"
#include "morvane/model/pim.hpp"
#include "morvane/model/requests.hpp"

namespace morvane::ipc {

struct WriteError {
  std::string reason;
};
using WriteResult = std::expected<std::string, WriteError>;

// The rejection of a call whose result could not be written, as a JSON string value.
std::string write_error_json(const WriteError& e);

WriteResult account_response_json(model::Account v);
WriteResult account_list_response_json(std::vector<model::Account> v);
WriteResult folder_list_response_json(std::vector<model::Folder> v);
WriteResult message_page_response_json(model::Page<model::MessageSummary> v);
WriteResult message_detail_response_json(model::MessageContent v);
WriteResult contact_response_json(model::Contact v);
WriteResult contact_page_response_json(model::Page<model::Contact> v);
WriteResult import_preview_response_json(model::ImportPreview v);
WriteResult pim_draft_response_json(model::PimDraft v);
WriteResult pim_draft_list_response_json(std::vector<model::PimDraft> v);
WriteResult sync_status_response_json(model::SyncStatus v);
WriteResult settings_response_json(model::Settings v);
WriteResult about_info_response_json(model::AboutInfo v);
WriteResult licence_list_response_json(std::vector<LicenceEntry> v);
WriteResult draft_save_result_response_json(model::DraftSaveResult v);
WriteResult draft_response_json(model::Draft v);
WriteResult draft_list_response_json(std::vector<model::Draft> v);
WriteResult draft_attachment_response_json(model::DraftAttachment v);
WriteResult send_queued_response_json(std::int64_t account_id, std::int64_t draft_id);
WriteResult outbox_list_response_json(std::vector<model::OutboxEntry> v);
WriteResult event_response_json(model::Event v);
WriteResult event_list_response_json(model::EventList v);
WriteResult suggestion_list_response_json(std::vector<model::RecipientSuggestion> v);

// Results that are a JSON string, null, an integer or a boolean.
WriteResult text_response_json(std::string v);
// A file path; fails with "path contains invalid UTF-8 characters" when it is not valid UTF-8.
WriteResult path_response_json(const std::filesystem::path& p);
inline std::string null_response_json() { return "null"; }
std::string integer_response_json(std::uint64_t v);
inline std::string bool_response_json(bool v) { return v ? "true" : "false"; }

}  // namespace morvane::ipc
