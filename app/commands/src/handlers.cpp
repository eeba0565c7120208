/*
 * Binds the commands a window can invoke to the functions that serve them. Most commands are
 * compile-time descriptions that described<D> turns into plain functions around the generic
 * handler; the others have handlers of their own. kSlots pairs command values with these
 * functions, and the lookup arrays indexed by command are built from it at compile time. A call
 * comes in either through handler_table(), whose entries fetch the state from managed(), or
 * through run_command(), which is given the state. Path checks read the window's grants and staged
 * uploads before an operation starts, and some after-steps add new grants once it has succeeded,
 * so one command's answer can be what lets a later command name a file.
 */
#include "morvane/commands/handlers.hpp"

#include <sys/stat.h>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "app_info.hpp"
#include "attachment_open.hpp"
#include "compose_stage.hpp"
#include "frame.hpp"
#include "morvane/commands/attachment_catalog.hpp"
#include "morvane/commands/path_grants.hpp"
#include "morvane/commands/search.hpp"
#include "morvane/ipc/command_bodies.hpp"
#include "update_commands.hpp"

namespace morvane::commands {

namespace detail {

// spawn_call rejects with this text when the state pointer is null. The resolver is given JSON, so
// json_string has to quote and escape the sentence here.
std::string state_missing_json(std::string_view command) {
  return ipc::json_string(fmt::format(
      "state not managed for field `s` on command `{}`. You must call `.manage()` before using "
      "this command",
      command));
}

// Tries the two leads in turn and cuts from the quoted value up to the expectation. With `invalid
// type: string "x", expected y`, the search starts after the lead, finds the quote before x, steps
// back over the space and erases up to the comma, which leaves `invalid type: string, expected y`.
// The word for the kind survives because it stands before the quote.
std::string without_found_value(std::string reason) {
  for (std::string_view lead : {"invalid type: ", "invalid value: "}) {
    auto at = reason.find(lead);
    if (at == std::string::npos) continue;
    auto from = at + lead.size();
    // Searched from the end because the value itself may contain ", expected ". Cutting at the
    // first match would leave the rest of the value in the text.
    auto expected = reason.rfind(", expected ");
    if (expected == std::string::npos || expected < from) continue;
    auto value = reason.find_first_of("`\"", from);
    // A quote at or after the expectation belongs to what was expected, not to what was found, so
    // there is no value to cut.
    if (value == std::string::npos || value >= expected) continue;
    // The space before the value goes with it, so that the comma follows the kind directly. When
    // the value starts right after the lead, that space is part of the lead and stays.
    auto cut = value > from && reason[value - 1] == ' ' ? value - 1 : value;
    reason.erase(cut, expected - cut);
    break;
  }
  return reason;
}

}  // namespace detail

namespace {

using namespace detail;
using model::AppError;
using Check = asio::awaitable<std::optional<AppError>>;
using I64 = std::int64_t;

// Argument descriptions shared by the commands below. A command's arguments are read in the order
// they are listed, and the first that fails decides the error text; the same order is used to call
// the check, the operation and the after-step, so all of them have to agree on it.
constexpr Required<I64> kAccountId{"account_id"};
constexpr Required<I64> kId{"id"};
constexpr Required<I64> kMessageId{"message_id"};
constexpr Required<I64> kAttachmentId{"attachment_id"};
// The key is the same for these commands while the record type differs, hence a variable template.
template <class T>
constexpr Required<T> kReq{"req"};

// Takes the place of a writer. The generic handler answers "null" without calling a writer when
// the operation has no value; a description that pairs kNull with an operation that does return
// one fails to compile.
constexpr NullAnswer kNull{};
constexpr auto kPathAnswer = [](std::filesystem::path p) { return ipc::path_response_json(p); };
constexpr auto kCountAnswer = [](std::uint32_t n) -> ipc::WriteResult {
  return ipc::integer_response_json(n);
};

// ---- path policy ---------------------------------------------------------------------------

// A save path: a save-dialog file, or (with `folder_child`) a safe child of a chosen folder.
// The operation gets the checked form (parent canonical).
bool allow_save(Call& c, std::string& path, bool folder_child) {
  // SaveFile accepts just the file a save dialog named, Save also a child of a chosen folder.
  // Callers that must tell the two apart ask for the narrow use first.
  auto use = folder_child ? PathGrants::Use::Save : PathGrants::Use::SaveFile;
  auto ok = c.s->grants->check(c.window(), path, use);
  if (!ok) return false;
  // Written back so that the operation uses the path that was checked, not the page's spelling of
  // it. After a refusal the text is unchanged, which lets kCheckAttachmentSave try again with the
  // wider use.
  path = ok->native();
  return true;
}

// A file this window staged (compose uploads), still a regular file and no link.
bool staged_by_window(Call& c, const std::string& path) {
  bool listed = false;
  {
    // The same mutex guards the upload map while chunks are being staged. The block ends before
    // lstat, so a slow file system does not hold up other uploads.
    std::lock_guard lock(c.s->uploads_mutex);
    // The path has to match the staged path character for character. Another spelling of the same
    // file, or a file staged by another window, is not found.
    for (const auto& [key, staged] : c.s->uploads)
      if (key.window == c.window() && staged.native() == path) listed = true;
  }
  struct stat st {};
  // lstat does not follow a link in the last part of the path, so a link put in the file's place
  // fails the S_ISREG test even if it points to a regular file.
  return listed && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file from a save dialog (which asked before naming an existing file) may be replaced; a
// name in a chosen folder is the sender's, so a clash takes a numbered name instead.
constexpr auto kCheckAttachmentSave = [](Call& c, I64&, I64&, I64&, std::string& dest,
                                         backend::SaveMode& mode) -> Check {
  // The dialog file is tried first because the order decides the mode: a file picked in a dialog
  // that also lies in a chosen folder must be replaced, not saved beside itself under a numbered
  // name. The mode arrives as a default value, so both accepting branches have to set it.
  if (allow_save(c, dest, false)) {
    mode = backend::SaveMode::Replace;
    co_return std::nullopt;
  }
  if (!allow_save(c, dest, true)) co_return not_chosen();
  mode = backend::SaveMode::NewName;
  co_return std::nullopt;
};

constexpr auto kCheckExport = [](Call& c, model::ExportReq& req) -> Check {
  // allow_save changes dest_path inside the request, and the same request object is then handed to
  // the operation.
  if (!allow_save(c, req.dest_path, false)) co_return not_chosen();
  co_return std::nullopt;
};

constexpr auto kCheckImport = [](Call& c, std::string& path) -> Check {
  // A granted path is replaced by its checked form. A staged path can stay as written, since
  // staged_by_window accepts it just when it equals the text made when the upload began.
  if (auto ok = c.s->grants->check(c.window(), path, PathGrants::Use::Read)) {
    path = ok->native();
    co_return std::nullopt;
  }
  if (staged_by_window(c, path)) co_return std::nullopt;
  co_return not_chosen();
};

// The data folder may stay as it is, be cleared, or become a folder this window's dialog chose.
constexpr auto kCheckSettings = [](Call& c, model::Settings& s) -> Check {
  // The stored settings are read only when the new value is a folder this window was not given.
  // Saving another setting while data_dir still holds a folder chosen in an earlier session takes
  // that way: there is no grant for it now, but it equals the stored value and passes.
  if (!s.data_dir || c.s->grants->check_folder(c.window(), *s.data_dir)) co_return std::nullopt;
  auto stored = co_await c.s->backend->settings_get();
  // Without the stored value there is nothing to compare with, so a failed read refuses the change
  // and its own error is answered.
  if (!stored) co_return stored.error();
  if (stored->data_dir == s.data_dir) co_return std::nullopt;
  co_return not_chosen();
};

// ---- what successes leave behind -------------------------------------------------------------

constexpr auto kRecordAttachments = [](Call& c, I64& account_id, I64& id,
                                       model::MessageContent& m) {
  // After-steps run once the arguments have been moved into the operation. The I64 ids still hold
  // their values then, but a string or record argument may be empty and should not be read here.
  // The result comes last and is still whole, because the writer takes it afterwards.
  c.s->attachments->record(account_id, id, m.attachments);
};
// Runs before the answer goes out, so a window that names the path as soon as it learns it already
// holds the grant.
constexpr auto kGrantPath = [](Call& c, I64&, I64&, I64&, std::filesystem::path& p) {
  c.s->grants->grant_read(c.window(), p);
};
// The text p is the operation's result, not an argument: these two exports take no destination
// from the window. The exports that do take one go through kCheckExport instead.
constexpr auto kGrantExport = [](Call& c, I64&, I64&, std::string& p) {
  c.s->grants->grant_read(c.window(), p);
};

// ---- the commands ----------------------------------------------------------------------------

constexpr auto kMessagesPage =
    describe("messages_page", Cancel::Race, &ipc::messages_page_or_cancel,
             &ipc::message_page_response_json, kReq<model::MessagesPageReq>);
constexpr auto kUnifiedPage =
    describe("unified_page", Cancel::Race, &ipc::unified_page_or_cancel,
             &ipc::message_page_response_json, kReq<model::UnifiedPageReq>);
// Secret is used in place of kReq, with the same key, so that a rejected record passes through
// without_found_value before its text is answered.
constexpr auto kAccountAdd = describe("account_add", Cancel::UntilStart, &ipc::account_add_or_cancel,
                                      &ipc::account_response_json, Secret<model::AccountAdd>{"req"});
constexpr auto kAccountUpdate =
    describe("account_update", Cancel::UntilStart, &ipc::account_update_or_cancel,
             &ipc::account_response_json, Secret<model::AccountUpdate>{"req"});
constexpr auto kAccountRemove = describe("account_remove", Cancel::UntilStart,
                                         &ipc::account_remove_or_cancel, kNull, kAccountId);
constexpr auto kAccountRebuild = describe("account_rebuild", Cancel::UntilStart,
                                          &ipc::account_rebuild_or_cancel, &ipc::text_response_json, kAccountId);
constexpr auto kFoldersList = describe("folders_list", Cancel::Race, &ipc::folders_list_or_cancel,
                                       &ipc::folder_list_response_json, kAccountId);
// A cancelled read comes back as a failure even if the content had arrived, so its attachments are
// not recorded.
constexpr auto kMessageGet = with_after(
    describe("message_get", Cancel::Race, &ipc::message_get_or_cancel,
             &ipc::message_detail_response_json, kAccountId, kId),
    kRecordAttachments);
constexpr auto kMessagesSetFlags =
    describe("messages_set_flags", Cancel::UntilStart, &ipc::messages_set_flags_or_cancel, kNull,
             kReq<model::SetFlagsReq>);
// The Derived argument has no key, so the page cannot pick the save mode; kCheckAttachmentSave
// sets it from the grant that matched. It stands last here because both the check and the
// operation take it last.
constexpr auto kAttachmentSave = with_check(
    describe("attachment_save", Cancel::Race, &ipc::attachment_save_or_cancel, kNull, kAccountId,
             kMessageId, kAttachmentId, Required<std::string>{"dest_path"}, Derived<backend::SaveMode>{}),
    kCheckAttachmentSave);
constexpr auto kAttachmentPath = with_after(
    describe("attachment_path", Cancel::Race, &ipc::attachment_path_or_cancel, kPathAnswer,
             kAccountId, kMessageId, kAttachmentId),
    kGrantPath);
constexpr auto kContactUpdate =
    describe("contact_update", Cancel::UntilStart, &ipc::contact_update_or_cancel,
             &ipc::contact_response_json, Required<model::Contact>{"c"});
constexpr auto kContactDelete = describe("contact_delete", Cancel::UntilStart,
                                         &ipc::contact_delete_or_cancel, kNull, kAccountId, kId);
constexpr auto kImportFile = with_check(
    describe("import_file", Cancel::Race, &ipc::import_file_or_cancel,
             &ipc::import_preview_response_json, Required<std::string>{"path"}),
    kCheckImport);
// Takes the preview itself and no path, so it needs no path check. It changes stored data and so
// can be cancelled only until it starts, whereas import_file can be cancelled while it runs.
constexpr auto kImportCommit =
    describe("import_commit", Cancel::UntilStart, &ipc::import_commit_or_cancel, kCountAnswer,
             Required<model::ImportPreview>{"preview"});
constexpr auto kExportEvent = with_after(describe("export_event", Cancel::Race,
                                                  &ipc::export_event_or_cancel,
                                                  &ipc::text_response_json, kAccountId, kId),
                                         kGrantExport);
constexpr auto kExportContact = with_after(describe("export_contact", Cancel::Race,
                                                    &ipc::export_contact_or_cancel,
                                                    &ipc::text_response_json, kAccountId, kId),
                                           kGrantExport);
constexpr auto kExportEvents =
    with_check(describe("export_events", Cancel::Race, &ipc::export_events_or_cancel,
                        &ipc::text_response_json, kReq<model::ExportReq>),
               kCheckExport);
constexpr auto kExportContacts =
    with_check(describe("export_contacts", Cancel::Race, &ipc::export_contacts_or_cancel,
                        &ipc::text_response_json, kReq<model::ExportReq>),
               kCheckExport);
constexpr auto kPimDraftSave =
    describe("pim_draft_save", Cancel::UntilStart, &ipc::pim_draft_save_or_cancel,
             &ipc::pim_draft_response_json, Required<model::PimDraft>{"draft"});
constexpr auto kPimDraftList = describe("pim_draft_list", Cancel::Race,
                                        &ipc::pim_draft_list_or_cancel,
                                        &ipc::pim_draft_list_response_json);
constexpr auto kPimDraftDelete =
    describe("pim_draft_delete", Cancel::UntilStart, &ipc::pim_draft_delete_or_cancel, kNull,
             Required<std::string>{"key"});
// The account may be left out; the operation then gets an empty optional. kAccountId would reject
// such a call.
constexpr auto kSyncNow = describe("sync_now", Cancel::Race, &ipc::sync_now_or_cancel, kNull,
                                   Optional<I64>{"account_id"});
constexpr auto kSyncStatus = describe("sync_status", Cancel::Race, &ipc::sync_status_or_cancel,
                                      &ipc::sync_status_response_json);
constexpr auto kSettingsGet = describe("settings_get", Cancel::Race, &ipc::settings_get_or_cancel,
                                       &ipc::settings_response_json);
constexpr auto kSettingsSet = with_check(
    describe("settings_set", Cancel::UntilStart, &ipc::settings_set_or_cancel, kNull,
             Required<model::Settings>{"s"}),
    kCheckSettings);
constexpr auto kAccountList = describe("account_list", Cancel::Race, &ipc::account_list_or_cancel,
                                       &ipc::account_list_response_json);
constexpr auto kMessagesMove = describe("messages_move", Cancel::UntilStart,
                                        &ipc::messages_move_or_cancel, kNull, kReq<model::MoveReq>);
constexpr auto kMessagesDelete =
    describe("messages_delete", Cancel::UntilStart, &ipc::messages_delete_or_cancel, kNull,
             kReq<model::DeleteReq>);
constexpr auto kMessagesJunk = describe("messages_junk", Cancel::UntilStart,
                                        &ipc::messages_junk_or_cancel, kNull, kReq<model::JunkReq>);
constexpr auto kRemoteContentAllow =
    describe("remote_content_allow", Cancel::UntilStart, &ipc::remote_content_allow_or_cancel,
             kNull, kAccountId, kReq<model::RemoteContentAllow>);

// ---- compose, calendar and contacts ---------------------------------------------------------

// A file to attach must be one the window was given (a dialog, a drop, its own staged upload):
// the page alone cannot name a file of the user to mail out.
constexpr auto kCheckAttachSource = [](Call& c, I64&, I64&, model::DraftAttachmentSource& src) -> Check {
  // Just the Path alternative goes through the grants; a source of another kind passes as it is.
  auto* file = std::get_if<model::DraftAttachmentSource::Path>(&src.source);
  if (!file) co_return std::nullopt;
  if (auto ok = c.s->grants->check(c.window(), file->path, PathGrants::Use::Read)) {
    // Changed inside the source record, so the operation attaches the file that was checked.
    file->path = ok->native();
    co_return std::nullopt;
  }
  if (staged_by_window(c, file->path)) co_return std::nullopt;
  co_return not_chosen();
};

// A writer is called with the operation's single result, so this one unpacks the two ids that the
// response function takes.
constexpr auto kSendQueuedAnswer = [](model::SendQueued q) {
  return ipc::send_queued_response_json(q.account_id, q.draft_id);
};
constexpr Required<I64> kDraftId{"draft_id"};
constexpr Required<model::Draft> kDraft{"draft"};

constexpr auto kDraftSave = describe("draft_save", Cancel::UntilStart, &ipc::draft_save_or_cancel,
                                     &ipc::draft_save_result_response_json, kDraft);
constexpr auto kDraftGet = describe("draft_get", Cancel::Race, &ipc::draft_get_or_cancel,
                                    &ipc::draft_response_json, kAccountId, kDraftId);
constexpr auto kDraftsOpen = describe("drafts_open", Cancel::Race, &ipc::drafts_open_or_cancel,
                                      &ipc::draft_list_response_json);
constexpr auto kDraftAttach = with_check(
    describe("draft_attach", Cancel::UntilStart, &ipc::draft_attach_or_cancel,
             &ipc::draft_attachment_response_json, kAccountId, kDraftId,
             Required<model::DraftAttachmentSource>{"source"}),
    kCheckAttachSource);
constexpr auto kDraftDetach = describe("draft_detach", Cancel::UntilStart, &ipc::draft_detach_or_cancel,
                                       kNull, kAccountId, kDraftId, kAttachmentId);
constexpr auto kDraftClose = describe("draft_close", Cancel::UntilStart, &ipc::draft_close_or_cancel,
                                      kNull, kAccountId, kDraftId, Required<bool>{"keep"});
constexpr auto kDraftDelete = describe("draft_delete", Cancel::UntilStart, &ipc::draft_delete_or_cancel,
                                       kNull, kAccountId, kDraftId);
// Once the operation has started a cancel finds no entry, so a message that was queued is not
// reported as cancelled.
constexpr auto kComposeSend = describe("compose_send", Cancel::UntilStart, &ipc::compose_send_or_cancel,
                                       kSendQueuedAnswer, kDraft);
constexpr auto kOutboxList = describe("outbox_list", Cancel::Race, &ipc::outbox_list_or_cancel,
                                      &ipc::outbox_list_response_json, Optional<I64>{"account_id"});
constexpr auto kOutboxRetry = describe("outbox_retry", Cancel::UntilStart, &ipc::outbox_retry_or_cancel,
                                       kNull, kAccountId, kDraftId);
constexpr auto kOutboxCancel = describe("outbox_cancel", Cancel::UntilStart,
                                        &ipc::outbox_cancel_or_cancel, kNull, kAccountId, kDraftId);
constexpr auto kCalendarRange =
    describe("calendar_range", Cancel::Race, &ipc::calendar_range_or_cancel,
             &ipc::event_list_response_json, kReq<model::CalendarRangeReq>);
constexpr auto kEventCreate = describe("event_create", Cancel::UntilStart, &ipc::event_create_or_cancel,
                                       &ipc::event_response_json, Required<model::EventInput>{"ev"});
constexpr auto kEventUpdate = describe("event_update", Cancel::UntilStart, &ipc::event_update_or_cancel,
                                       &ipc::event_response_json, Required<model::EventInput>{"ev"});
constexpr auto kEventDelete = describe("event_delete", Cancel::UntilStart, &ipc::event_delete_or_cancel,
                                       kNull, kAccountId, kId);
// Three I64 arguments in a row: the compiler cannot notice two of them swapped, so their order
// needs care.
constexpr auto kOccurrenceDelete =
    describe("occurrence_delete", Cancel::UntilStart, &ipc::occurrence_delete_or_cancel, kNull,
             kAccountId, kId, Required<I64>{"occurrence_start"});
constexpr auto kMeetingRespond =
    describe("meeting_respond", Cancel::UntilStart, &ipc::meeting_respond_or_cancel, kNull,
             kReq<model::MeetingRespondReq>);
constexpr auto kContactsPage =
    describe("contacts_page", Cancel::Race, &ipc::contacts_page_or_cancel,
             &ipc::contact_page_response_json, kReq<model::ContactsPageReq>);
constexpr auto kRecipientsSuggest =
    describe("recipients_suggest", Cancel::Race, &ipc::recipients_suggest_or_cancel,
             &ipc::suggestion_list_response_json, kReq<model::RecipientsSuggestReq>);
constexpr auto kContactCreate =
    describe("contact_create", Cancel::UntilStart, &ipc::contact_create_or_cancel,
             &ipc::contact_response_json, Required<model::Contact>{"c"});

// ---- the table -------------------------------------------------------------------------------

using StateHandler = void (*)(std::shared_ptr<AppState>, ipc::Invoke);

// Turns a description into a plain function that fits StateHandler. D is a reference template
// argument, so the description must be a constant with static storage, and each one gets its own
// instantiation with nothing to capture.
template <const auto& D>
void described(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), D.name, &run_described<D>);
}

// The call keeps its name as a view for log lines and argument errors, so the name passed here has
// to outlive the coroutine. A string literal does.
void attachment_open(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "attachment_open", &run_attachment_open);
}

// search: the query's id is registered for the calling window before anything else, so that a
// request_cancel sent right after the call finds it; the forwarder then owns the entry. A failing
// search answers its error and leaves nothing registered.
asio::awaitable<void> run_search(Call c) {
  // Search does not use the generic handler because its request id is a field of the query, and
  // because its entry must outlive the operation: run_operation would drop the entry as soon as
  // the stream was handed over, and a cancel could no longer reach the running search.
  auto query = ipc::read_arg<model::SearchQuery>({c.name, "query", c.inv.body});
  if (!query) {
    c.fail_arg(query.error());
    co_return;
  }
  // Copied out first, since the query is moved into the backend call and the id is needed again
  // for the answer.
  const std::uint64_t id = query->request_id;
  auto requests = c.s->requests;
  auto entry = requests->enter(c.window(), id);
  auto stream = co_await c.s->backend->search(std::move(*query));
  if (!stream) {
    c.fail(stream.error());
    co_return;
  }
  // Spawned rather than awaited, so the call is answered with its id without waiting for the
  // stream to end. The entry moves into the task, which keeps the search cancellable after this
  // coroutine has finished.
  asio::co_spawn(c.s->executor,
                 search_forward_task(c.s->emit, std::move(requests), std::move(entry), std::move(*stream),
                                     c.s->after_delivery),
                 asio::detached);
  c.answer(ipc::integer_response_json(id));
}

// Written by hand because the generic handler reads the same "request_id" key as the call's own id
// and would register the cancel under the very id it is meant to stop. Here the id is required. It
// is looked up together with the window label, as it was registered, so equal numbers in two
// windows stay apart.
asio::awaitable<void> run_request_cancel(Call c) {
  auto id = ipc::read_arg<std::uint64_t>({c.name, "request_id", c.inv.body});
  if (!id) {
    c.fail_arg(id.error());
    co_return;
  }
  c.answer(ipc::bool_response_json(c.s->requests->cancel(c.window(), *id)));
}

// run_compose_stage is an ordinary function that returns a coroutine, and spawn_call calls it
// directly. A chunk therefore has its place in the file's queue before this function returns, and
// calls made in order queue in order. Making it a coroutine would delay that step until the
// executor ran it.
void compose_stage_bytes(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "compose_stage_bytes", &run_compose_stage);
}

void app_about(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "app_about", &run_app_about);
}

void licences_list(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "licences_list", &run_licences_list);
}

void app_print(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "app_print", &run_app_print);
}

void search(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "search", &run_search);
}

void request_cancel(std::shared_ptr<AppState> s, ipc::Invoke inv) {
  spawn_call(std::move(s), std::move(inv), "request_cancel", &run_request_cancel);
}

using ipc::Command;

// A command without a slot counts as not built: its table entry is null and run_command returns
// false for it.
struct Slot {
  Command command;
  StateHandler handler;
};

// The order of the entries does not matter, since the command value gives the index. A command
// listed twice would silently keep its later handler. A new described command needs both its
// description above and a line here.
constexpr Slot kSlots[] = {
    Slot{Command::messages_page, &described<kMessagesPage>},
    Slot{Command::unified_page, &described<kUnifiedPage>},
    Slot{Command::account_add, &described<kAccountAdd>},
    Slot{Command::account_update, &described<kAccountUpdate>},
    Slot{Command::account_remove, &described<kAccountRemove>},
    Slot{Command::account_rebuild, &described<kAccountRebuild>},
    Slot{Command::folders_list, &described<kFoldersList>},
    Slot{Command::message_get, &described<kMessageGet>},
    Slot{Command::messages_set_flags, &described<kMessagesSetFlags>},
    Slot{Command::attachment_save, &described<kAttachmentSave>},
    Slot{Command::attachment_path, &described<kAttachmentPath>},
    Slot{Command::attachment_open, &attachment_open},
    Slot{Command::contact_update, &described<kContactUpdate>},
    Slot{Command::contact_delete, &described<kContactDelete>},
    Slot{Command::import_file, &described<kImportFile>},
    Slot{Command::import_commit, &described<kImportCommit>},
    Slot{Command::export_event, &described<kExportEvent>},
    Slot{Command::export_contact, &described<kExportContact>},
    Slot{Command::export_events, &described<kExportEvents>},
    Slot{Command::export_contacts, &described<kExportContacts>},
    Slot{Command::pim_draft_save, &described<kPimDraftSave>},
    Slot{Command::pim_draft_list, &described<kPimDraftList>},
    Slot{Command::pim_draft_delete, &described<kPimDraftDelete>},
    Slot{Command::sync_now, &described<kSyncNow>},
    Slot{Command::sync_status, &described<kSyncStatus>},
    Slot{Command::settings_get, &described<kSettingsGet>},
    Slot{Command::settings_set, &described<kSettingsSet>},
    Slot{Command::account_list, &described<kAccountList>},
    Slot{Command::messages_move, &described<kMessagesMove>},
    Slot{Command::messages_delete, &described<kMessagesDelete>},
    Slot{Command::messages_junk, &described<kMessagesJunk>},
    Slot{Command::remote_content_allow, &described<kRemoteContentAllow>},
    Slot{Command::search, &search},
    Slot{Command::request_cancel, &request_cancel},
    Slot{Command::update_status, &update_status},
    Slot{Command::update_check_now, &update_check_now},
    Slot{Command::update_restart, &update_restart},
    Slot{Command::update_later, &update_later},
    Slot{Command::update_download, &update_download},
    Slot{Command::draft_save, &described<kDraftSave>},
    Slot{Command::draft_get, &described<kDraftGet>},
    Slot{Command::drafts_open, &described<kDraftsOpen>},
    Slot{Command::draft_attach, &described<kDraftAttach>},
    Slot{Command::draft_detach, &described<kDraftDetach>},
    Slot{Command::draft_close, &described<kDraftClose>},
    Slot{Command::draft_delete, &described<kDraftDelete>},
    Slot{Command::compose_send, &described<kComposeSend>},
    Slot{Command::outbox_list, &described<kOutboxList>},
    Slot{Command::outbox_retry, &described<kOutboxRetry>},
    Slot{Command::outbox_cancel, &described<kOutboxCancel>},
    Slot{Command::calendar_range, &described<kCalendarRange>},
    Slot{Command::event_create, &described<kEventCreate>},
    Slot{Command::event_update, &described<kEventUpdate>},
    Slot{Command::event_delete, &described<kEventDelete>},
    Slot{Command::occurrence_delete, &described<kOccurrenceDelete>},
    Slot{Command::meeting_respond, &described<kMeetingRespond>},
    Slot{Command::contacts_page, &described<kContactsPage>},
    Slot{Command::recipients_suggest, &described<kRecipientsSuggest>},
    Slot{Command::contact_create, &described<kContactCreate>},
    Slot{Command::compose_stage_bytes, &compose_stage_bytes},
    Slot{Command::app_about, &app_about},
    Slot{Command::licences_list, &licences_list},
    Slot{Command::app_print, &app_print},
};

// Commands without a slot keep the null pointer from t{}. The array is filled during compilation,
// so a command value at or beyond kCommandCount stops the build instead of writing past the end.
constexpr std::array<StateHandler, ipc::kCommandCount> make_state_table() {
  std::array<StateHandler, ipc::kCommandCount> t{};
  for (const Slot& s : kSlots) t[static_cast<std::size_t>(s.command)] = s.handler;
  return t;
}

// Both ways in consult these flags, so they agree on which commands exist.
constexpr std::array<bool, ipc::kCommandCount> make_built() {
  std::array<bool, ipc::kCommandCount> t{};
  for (const Slot& s : kSlots) t[static_cast<std::size_t>(s.command)] = true;
  return t;
}

constexpr auto kStateTable = make_state_table();
constexpr auto kBuilt = make_built();

// A handler table entry receives just the invoke, so the command's index is a template argument
// and the state is fetched on each call. The table can thus exist before set-up; a null state is
// passed on, and spawn_call answers it with the state text.
template <std::size_t I>
void table_slot(ipc::Invoke inv) {
  kStateTable[I](managed(), std::move(inv));
}

template <std::size_t... I>
constexpr ipc::HandlerTable make_table(std::index_sequence<I...>) {
  // Expands to one entry per command value, in index order. Entries that were not built are null,
  // so code that uses the table has to test an entry before calling it.
  return ipc::HandlerTable{(kBuilt[I] ? &table_slot<I> : nullptr)...};
}

}  // namespace

const ipc::HandlerTable& handler_table() {
  // A compile-time constant with static storage: the returned reference stays valid for the whole
  // run, and the first call does no set-up work.
  static constexpr ipc::HandlerTable table = make_table(std::make_index_sequence<ipc::kCommandCount>{});
  return table;
}

// False means that the name is unknown or not built and that nothing was answered here, so the
// caller still has to answer the call. True means just that a handler took it; success or failure
// reaches the window later through the resolver.
bool run_command(std::shared_ptr<AppState> state, ipc::Invoke invoke) {
  auto c = ipc::match_command(invoke.command);
  if (!c) return false;
  auto i = static_cast<std::size_t>(*c);
  // Tested before the call below, because the state table holds a null pointer for such a command.
  if (!kBuilt[i]) return false;
  kStateTable[i](std::move(state), std::move(invoke));
  return true;
}

}  // namespace morvane::commands
