/*
 * Answers the mail, calendar, contact and import calls of the demo as Boost.Asio coroutines over
 * one in-memory MockState. Calls reach that state under state_mtx_, and the lock is never held
 * across a co_await, so pauses and file work run without it. Attachment and export files are
 * handled on the blocking pool, using values copied out of the state beforehand. Where listeners
 * must hear of a change, the events go out after the lock is released. Failures travel back as
 * Result errors, and a pause that is cut short becomes the cancelled error.
 */
#include "morvane/demo/mock_backend.hpp"

#include <boost/asio/this_coro.hpp>

#include "morvane/model/mime_type.hpp"
#include "morvane/runtime/run_blocking.hpp"

namespace morvane::demo {

namespace asio = boost::asio;
using model::fail;

MockBackend::MockBackend(double scale, runtime::BlockingPool& blocking, std::filesystem::path placeholder_root)
    : state_(MockState::generate(scale)), blocking_(blocking), placeholder_root_(std::move(placeholder_root)) {
  // The error_code overload reports a missing temporary directory without throwing, so
  // construction goes on with the fallback.
  std::error_code ec;
  export_dir_ = std::filesystem::temp_directory_path(ec);
  if (ec) export_dir_ = "/tmp";
}

// Answers false when the pause was cut short, which callers turn into the cancelled error. With a
// latency of zero it answers true without calling sleep_ at all.
asio::awaitable<bool> MockBackend::latency() {
  if (simulated_latency_ == std::chrono::nanoseconds::zero()) co_return true;
  co_return co_await sleep_(simulated_latency_);
}

// Sends one event per touched folder, so an empty folder list sends nothing. Callers release
// state_mtx_ first, which keeps the channel out of the locked section.
void MockBackend::publish(const Touched& t) {
  for (std::int64_t folder : t.folders) events_.send(backend::FolderChanged{t.account_id, folder});
}

MockBackend::Op<model::Account> MockBackend::account_add(model::AccountAdd req) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  // Locked only after the pause. A std::mutex must be unlocked by the thread that locked it, and a
  // coroutine may resume on another thread after a co_await.
  std::lock_guard lock(state_mtx_);
  co_return state_.account_add(req);
}

MockBackend::Op<std::vector<model::Account>> MockBackend::account_list() {
  // There is no pause here, so nothing can suspend the call between taking the lock and answering.
  // The result is built before the lock is released, because co_return evaluates its operand
  // before locals are destroyed.
  std::lock_guard lock(state_mtx_);
  co_return state_.account_list();
}

MockBackend::Op<model::Account> MockBackend::account_update(model::AccountUpdate req) {
  std::lock_guard lock(state_mtx_);
  co_return state_.account_update(req);
}

MockBackend::Op<void> MockBackend::account_remove(std::int64_t account_id) {
  std::lock_guard lock(state_mtx_);
  // Gives back nothing to check, so the call answers success once it returns.
  state_.account_remove(account_id);
  co_return Result<void>{};
}

MockBackend::Op<std::vector<model::Folder>> MockBackend::folders_list(std::int64_t account_id) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  std::lock_guard lock(state_mtx_);
  co_return state_.folders_list(account_id);
}

MockBackend::Op<model::Page<model::MessageSummary>> MockBackend::messages_page(model::MessagesPageReq req) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  std::lock_guard lock(state_mtx_);
  co_return state_.messages_page(req);
}

MockBackend::Op<model::Page<model::MessageSummary>> MockBackend::unified_page(model::UnifiedPageReq req) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  std::lock_guard lock(state_mtx_);
  co_return state_.unified_page(req);
}

MockBackend::Op<model::MessageContent> MockBackend::message_get(std::int64_t account_id, std::int64_t message_id) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  std::lock_guard lock(state_mtx_);
  co_return state_.message_get(account_id, message_id);
}

// Finds the file behind an attachment. One with a file of its own answers that path directly; for
// any other a placeholder is written under placeholder_root_ and its path answered.
// attachment_save and attachment_fetch both build on this.
MockBackend::Op<std::filesystem::path> MockBackend::attachment_path(std::int64_t account_id, std::int64_t message_id,
                                                          std::int64_t attachment_id) {
  // Declared outside the block so that it outlives the lock. The rest of the method works on this
  // value and needs the state no more.
  Result<AttachmentInfo> info;
  {
    std::lock_guard lock(state_mtx_);
    info = state_.find_attachment(account_id, message_id, attachment_id);
  }
  if (!info) co_return fail(info.error());
  // A file attached to a draft is served as it was attached.
  if (!info->file.empty()) co_return std::filesystem::path(info->file);
  // File work leaves the run-time threads. The work is a named local: GCC 12 destroys
  // temporaries of a co_await expression twice.
  auto work = [root = placeholder_root_, account_id, message_id, found = std::move(*info)] {
    // Uses only what the lambda captured by value. It does not capture `this`, so the pool thread
    // reads no member of the backend.
    return write_placeholder(root, account_id, message_id, found);
  };
  auto written = co_await runtime::run_blocking(blocking_, std::move(work));
  if (!written) co_return fail(written.error());
  co_return std::filesystem::path(*written);
}

MockBackend::Op<void> MockBackend::attachment_save(std::int64_t account_id, std::int64_t message_id,
                                                   std::int64_t attachment_id, std::string dest_path,
                                                   backend::SaveMode mode) {
  // Resolving the path first means that a placeholder exists on disk before there is anything to
  // copy. An error here ends the call before the destination is touched.
  auto path = co_await attachment_path(account_id, message_id, attachment_id);
  if (!path) co_return fail(path.error());
  auto work = [from = std::move(*path), to = std::move(dest_path), mode]() -> Result<void> {
    // Only the error of save_copy is passed on; its value is dropped, since the caller just needs
    // to know whether the copy worked.
    auto saved = backend::save_copy(from, to, mode);
    if (!saved) return fail(saved.error());
    return {};
  };
  auto moved = co_await runtime::run_blocking(blocking_, std::move(work));
  co_return moved;
}

MockBackend::Op<void> MockBackend::attachment_fetch(std::int64_t account_id, std::int64_t message_id,
                                                    std::int64_t attachment_id) {
  // Runs the lookup for its effect alone: a placeholder gets written if the attachment has no file
  // of its own. The path itself is dropped.
  auto path = co_await attachment_path(account_id, message_id, attachment_id);
  if (!path) co_return fail(path.error());
  co_return Result<void>{};
}

// The state answers which folders were touched, and these are published once the inner block has
// released the lock. On an error nothing is published. Moving, deleting and marking as junk follow
// the same steps.
MockBackend::Op<void> MockBackend::messages_set_flags(model::SetFlagsReq req) {
  Result<Touched> t;
  {
    std::lock_guard lock(state_mtx_);
    t = state_.set_flags(req);
  }
  if (!t) co_return fail(t.error());
  publish(*t);
  co_return Result<void>{};
}

MockBackend::Op<void> MockBackend::messages_move(model::MoveReq req) {
  Result<Touched> t;
  {
    std::lock_guard lock(state_mtx_);
    // Passes the fields of the request one by one, as the state method takes no MoveReq.
    t = state_.move_to_folder(req.account_id, req.ids, req.target_folder_id);
  }
  if (!t) co_return fail(t.error());
  publish(*t);
  co_return Result<void>{};
}

MockBackend::Op<void> MockBackend::messages_delete(model::DeleteReq req) {
  Result<Touched> t;
  {
    std::lock_guard lock(state_mtx_);
    t = state_.delete_messages(req);
  }
  if (!t) co_return fail(t.error());
  publish(*t);
  co_return Result<void>{};
}

MockBackend::Op<void> MockBackend::messages_junk(model::JunkReq req) {
  Result<Touched> t;
  {
    std::lock_guard lock(state_mtx_);
    t = state_.junk_messages(req);
  }
  if (!t) co_return fail(t.error());
  publish(*t);
  co_return Result<void>{};
}

MockBackend::Op<void> MockBackend::remote_content_allow(std::int64_t account_id, model::RemoteContentAllow req) {
  std::lock_guard lock(state_mtx_);
  co_return state_.remote_content_allow(account_id, req);
}

MockBackend::Op<SearchStream> MockBackend::search(model::SearchQuery query) {
  // The same token is put into current_search_ and handed to the search task below, which ties the
  // running task to the current search.
  runtime::CancellationToken token;
  current_search_.replace(token);  // never held together with the state lock
  std::vector<SearchGroup> groups;
  {
    std::lock_guard lock(state_mtx_);
    // The groups are taken out as values under the lock. Planning and delivering the results then
    // need no access to the state, so a slow search does not block other calls.
    groups = state_.search_groups(query);
  }
  SearchPlan plan = plan_search(query, std::move(groups));
  // The search task is given the executor this coroutine runs on. Its batches reach listeners
  // through the sink as events, while the caller gets the stream.
  auto ex = co_await asio::this_coro::executor;
  // The task keeps its own sender on the events channel.
  BatchSink sink = [events = events_](const model::SearchBatch& b) mutable { events.send(backend::CoreEvent(b)); };
  co_return spawn_search(ex, token, std::move(plan), query.request_id, simulated_latency_, std::move(sink), sleep_);
}

// Simulates a sync: no message is fetched and no state changed. Each target account gets five
// progress events, 0, 25, 50, 75 and 100 of 100, sent without a pause and one account after the
// other. Two accounts make ten events; no target makes none, and the call still succeeds.
MockBackend::Op<void> MockBackend::sync_now(std::optional<std::int64_t> account_id) {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lock(state_mtx_);
    ids = state_.sync_targets(account_id);
  }
  for (std::int64_t id : ids)
    for (std::uint64_t done : {0, 25, 50, 75, 100}) events_.send(backend::SyncProgress{id, std::nullopt, done, 100});
  co_return Result<void>{};
}

MockBackend::Op<model::SyncStatus> MockBackend::sync_status() {
  std::lock_guard lock(state_mtx_);
  co_return state_.sync_status();
}

MockBackend::Op<model::Settings> MockBackend::settings_get() {
  std::lock_guard lock(state_mtx_);
  // Answers a copy made while the lock is held, so a later settings_set cannot change what the
  // caller has.
  co_return state_.settings;
}

MockBackend::Op<void> MockBackend::settings_set(model::Settings settings) {
  std::lock_guard lock(state_mtx_);
  // Replaces the settings as a whole. A caller that wants to change one value must send the others
  // along unchanged.
  state_.settings = std::move(settings);
  co_return Result<void>{};
}

MockBackend::Op<model::AboutInfo> MockBackend::app_about() { co_return MockState::app_about(); }

// ---------------------------------------------------------------------------------------------
// Drafts, sending and outbox

MockBackend::Op<model::DraftSaveResult> MockBackend::draft_save(model::Draft draft) {
  // Read before the lock, so the draft carries the time of the call even if it has to wait for
  // another one to finish.
  std::int64_t now = now_ms();
  std::lock_guard lock(state_mtx_);
  co_return state_.draft_save(std::move(draft), now);
}

MockBackend::Op<model::Draft> MockBackend::draft_get(std::int64_t account_id, std::int64_t draft_id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.draft_get(account_id, draft_id);
}

MockBackend::Op<std::vector<model::Draft>> MockBackend::drafts_open() {
  std::lock_guard lock(state_mtx_);
  co_return state_.drafts_open();
}

// Works in three steps: gather the attachment's data from a file or a stored message, add it to
// the draft under the lock, and clean up on refusal. A picked file is copied before the draft is
// asked, so a refused one must have its copy dropped again.
MockBackend::Op<model::DraftAttachment> MockBackend::draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                                                 model::DraftAttachmentSource source) {
  Result<AttachmentInfo> info;
  bool inline_ = false;
  if (auto* file = std::get_if<model::DraftAttachmentSource::Path>(&source.source)) {
    // An unset flag means a normal attachment, not an inline one.
    inline_ = file->inline_.value_or(false);
    // Outside the lock, off the run-time threads; the work is a named local (GCC 12). The demo
    // keeps a copy, as a store would: the picked or staged file may go away after attaching.
    auto work = [root = placeholder_root_, account_id, draft_id, path = file->path,
                 name = model::attachment_file_name(*file)]() -> Result<AttachmentInfo> {
      // Checked first, so a path that cannot be used fails before anything is copied.
      auto found = file_attachment_info(path);
      if (!found) return found;
      // The name chosen for the attachment replaces the one found on disk, and the type follows
      // from it. A staged file "tmp1" attached as "plan.pdf" is therefore typed by ".pdf".
      found->name = name;
      found->mime = model::mime_type_for_extension(name);
      auto kept = keep_draft_file(root, account_id, draft_id, path, found->name);
      if (!kept) return fail(kept.error());
      // From here on the data points at the kept copy, no longer at the picked path.
      found->file = std::move(*kept);
      return found;
    };
    info = co_await runtime::run_blocking(blocking_, std::move(work));
  } else {
    const auto& stored = std::get<model::DraftAttachmentSource::Message>(source.source);
    std::lock_guard lock(state_mtx_);
    // A stored attachment needs no file work, so this branch only reads the state. The inline flag
    // comes from the message, as the source itself gives none.
    info = state_.stored_attachment(account_id, stored.message_id, stored.attachment_id);
    // A picture of the message's text stays one in the draft: a reply quotes it.
    if (info) inline_ = info->inline_;
  }
  if (!info) co_return fail(info.error());
  Result<model::DraftAttachment> attached;
  {
    // Locked anew, since the file branch had to await the pool without the lock.
    std::lock_guard lock(state_mtx_);
    attached = state_.draft_attach(account_id, draft_id, *info, inline_);
  }
  if (!attached && !info->file.empty()) {
    auto drop = [file = info->file] {
      drop_draft_file(file);
      return Result<void>{};
    };
    // The result of dropping the file is ignored on purpose of the answer: the caller gets the
    // error of the refused attachment below, not one from cleaning up.
    co_await runtime::run_blocking(blocking_, std::move(drop));
  }
  co_return attached;
}

MockBackend::Op<void> MockBackend::draft_detach(std::int64_t account_id, std::int64_t draft_id,
                                                std::int64_t attachment_id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.draft_detach(account_id, draft_id, attachment_id);
}

MockBackend::Op<void> MockBackend::draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep) {
  std::lock_guard lock(state_mtx_);
  co_return state_.draft_close(account_id, draft_id, keep);
}

MockBackend::Op<void> MockBackend::draft_delete(std::int64_t account_id, std::int64_t draft_id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.draft_delete(account_id, draft_id);
}

// Saves the draft, queues it, waits, then delivers it. Each step takes the lock for itself, so
// other calls can run in between and see the queued entry in the outbox. An error in any step ends
// the call, and the effects of the earlier steps stay.
MockBackend::Op<model::SendQueued> MockBackend::compose_send(model::Draft draft) {
  // One recipient in any of the three fields is enough, so a message with only bcc recipients
  // passes. An empty one is refused before it is saved.
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty())
    co_return fail(model::AppError::invalid("add at least one recipient"));
  // Read now, because the draft is moved into draft_save below.
  const std::int64_t account_id = draft.account_id;
  Result<model::DraftSaveResult> saved;
  {
    std::lock_guard lock(state_mtx_);
    saved = state_.draft_save(std::move(draft), now_ms());
  }
  if (!saved) co_return fail(saved.error());
  // The later steps must use the id the state answered, not one from the request.
  const std::int64_t draft_id = saved->id;
  Result<std::uint32_t> pending;
  {
    std::lock_guard lock(state_mtx_);
    pending = state_.outbox_queue(account_id, draft_id);
  }
  if (!pending) co_return fail(pending.error());
  // Sent before the pause, so listeners learn of the queued entry while it is still waiting.
  events_.send(backend::OutboxChanged{account_id, *pending});
  // Abandoned during the wait: the entry stays queued.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  Result<std::int64_t> sent_folder;
  {
    std::lock_guard lock(state_mtx_);
    // Other calls, outbox_cancel among them, may have run during the pause. The result is
    // therefore checked again before any event is sent.
    sent_folder = state_.deliver(account_id, draft_id, now_ms());
  }
  if (!sent_folder) co_return fail(sent_folder.error());
  events_.send(backend::OutboxChanged{account_id, 0});
  events_.send(backend::FolderChanged{account_id, *sent_folder});
  co_return model::SendQueued{account_id, draft_id};
}

MockBackend::Op<std::vector<model::OutboxEntry>> MockBackend::outbox_list(std::optional<std::int64_t> account_id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.outbox_list(account_id);
}

MockBackend::Op<void> MockBackend::outbox_retry(std::int64_t account_id, std::int64_t draft_id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.outbox_retry(account_id, draft_id);
}

MockBackend::Op<void> MockBackend::outbox_cancel(std::int64_t account_id, std::int64_t draft_id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.outbox_cancel(account_id, draft_id);
}

// ---------------------------------------------------------------------------------------------
// Calendar

MockBackend::Op<model::EventList> MockBackend::calendar_range(model::CalendarRangeReq req) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  std::lock_guard lock(state_mtx_);
  co_return state_.calendar_range(req);
}

MockBackend::Op<model::Event> MockBackend::event_create(model::EventInput ev) {
  std::lock_guard lock(state_mtx_);
  co_return state_.event_create(ev);
}

MockBackend::Op<model::Event> MockBackend::event_update(model::EventInput ev) {
  std::lock_guard lock(state_mtx_);
  co_return state_.event_update(ev);
}

MockBackend::Op<void> MockBackend::event_delete(std::int64_t account_id, std::int64_t id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.event_delete(account_id, id);
}

MockBackend::Op<void> MockBackend::occurrence_delete(std::int64_t account_id, std::int64_t id,
                                                     std::int64_t occurrence_start) {
  std::lock_guard lock(state_mtx_);
  co_return state_.occurrence_delete(account_id, id, occurrence_start);
}

MockBackend::Op<void> MockBackend::meeting_respond(model::MeetingRespondReq req) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  std::lock_guard lock(state_mtx_);
  co_return state_.meeting_respond(req);
}

// Writes an export's text on the blocking pool and answers its path. The work is a named local:
// GCC 12 destroys temporaries of a co_await expression twice.
MockBackend::Op<std::string> MockBackend::write_export(std::filesystem::path path, Result<std::string> text) {
  // Callers hand over their text unchecked. An error from the state ends here, before a file is
  // created.
  if (!text) co_return fail(text.error());
  // The path is copied, not moved, because it is answered at the end. The text is moved, as
  // nothing needs it afterwards.
  auto work = [path, body = std::move(*text)] { return write_text_file(path, body); };
  auto written = co_await runtime::run_blocking(blocking_, std::move(work));
  if (!written) co_return fail(written.error());
  co_return path.string();
}

MockBackend::Op<std::string> MockBackend::export_event(std::int64_t account_id, std::int64_t id) {
  Result<std::string> text;
  {
    std::lock_guard lock(state_mtx_);
    text = state_.event_text(account_id, id);
  }
  // The name depends on the id alone: event 42 goes to "morvane-event-42.ics", and exporting it
  // again uses the same path.
  std::filesystem::path path = export_dir_ / ("morvane-event-" + std::to_string(id) + ".ics");
  co_return co_await write_export(std::move(path), std::move(text));
}

MockBackend::Op<std::string> MockBackend::export_events(model::ExportReq req) {
  Result<std::string> text;
  {
    std::lock_guard lock(state_mtx_);
    // All chosen events go into a single text and so into one file. The path comes from the
    // request here, not from export_dir_.
    text = state_.events_text(req.items);
  }
  std::filesystem::path path = req.dest_path;
  co_return co_await write_export(std::move(path), std::move(text));
}

// ---------------------------------------------------------------------------------------------
// Contacts and recipient suggestions

MockBackend::Op<model::Page<model::Contact>> MockBackend::contacts_page(model::ContactsPageReq req) {
  // Cancelled during the pause: nothing has changed.
  if (!co_await latency()) co_return fail(model::AppError::cancelled());
  std::lock_guard lock(state_mtx_);
  co_return state_.contacts_page(req);
}

MockBackend::Op<model::Contact> MockBackend::contact_create(model::Contact c) {
  std::lock_guard lock(state_mtx_);
  co_return state_.contact_create(std::move(c));
}

MockBackend::Op<model::Contact> MockBackend::contact_update(model::Contact c) {
  std::lock_guard lock(state_mtx_);
  co_return state_.contact_update(std::move(c));
}

MockBackend::Op<void> MockBackend::contact_delete(std::int64_t account_id, std::int64_t id) {
  std::lock_guard lock(state_mtx_);
  co_return state_.contact_delete(account_id, id);
}

MockBackend::Op<std::string> MockBackend::export_contact(std::int64_t account_id, std::int64_t id) {
  Result<std::string> text;
  {
    std::lock_guard lock(state_mtx_);
    // The text is finished under the lock and written after it, so a slow disk does not hold up
    // other calls.
    text = state_.contact_text(account_id, id);
  }
  std::filesystem::path path = export_dir_ / ("morvane-contact-" + std::to_string(id) + ".vcf");
  co_return co_await write_export(std::move(path), std::move(text));
}

MockBackend::Op<std::string> MockBackend::export_contacts(model::ExportReq req) {
  Result<std::string> text;
  {
    std::lock_guard lock(state_mtx_);
    // As with several events, the chosen contacts share one text and one file at the path the
    // caller gave.
    text = state_.contacts_text(req.items);
  }
  std::filesystem::path path = req.dest_path;
  co_return co_await write_export(std::move(path), std::move(text));
}

MockBackend::Op<std::vector<model::RecipientSuggestion>> MockBackend::recipients_suggest(
    model::RecipientsSuggestReq req) {
  std::lock_guard lock(state_mtx_);
  co_return state_.recipients_suggest(req);
}

// ---------------------------------------------------------------------------------------------
// Import and PIM drafts

MockBackend::Op<model::ImportPreview> MockBackend::import_file(std::string path) {
  // Needs no blocking pool although it takes a path: MockState looks only at the extension and
  // length of the path and never opens the file.
  std::lock_guard lock(state_mtx_);
  co_return state_.import_file(path);
}

MockBackend::Op<std::uint32_t> MockBackend::import_commit(model::ImportPreview preview) {
  // The whole commit runs under one lock, so no other call sees a half-finished import.
  std::lock_guard lock(state_mtx_);
  co_return state_.import_commit(preview);
}

MockBackend::Op<model::PimDraft> MockBackend::pim_draft_save(model::PimDraft draft) {
  // Taken before the lock, so waiting for it does not shift the time. pim_draft_list sorts by this
  // value first.
  std::int64_t now = now_ms();
  std::lock_guard lock(state_mtx_);
  co_return state_.pim_draft_save(std::move(draft), now);
}

MockBackend::Op<std::vector<model::PimDraft>> MockBackend::pim_draft_list() {
  std::lock_guard lock(state_mtx_);
  co_return state_.pim_draft_list();
}

MockBackend::Op<void> MockBackend::pim_draft_delete(std::string key) {
  std::lock_guard lock(state_mtx_);
  state_.pim_draft_delete(key);
  co_return Result<void>{};
}

}  // namespace morvane::demo
