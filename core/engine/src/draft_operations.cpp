// The compose windows' operations (drafts, sending, the outbox). Drafts are local: every call
// is one store call on the interactive lane's blocking pool; sending only queues the draft and
// wakes the account's outbox task.
#include <filesystem>

#include "morvane/engine/engine.hpp"
#include "morvane/engine/message_rows.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/message_content.hpp"

namespace morvane::engine {

namespace {

// The callable itself is moved, but what it captures by reference must outlive the call. The
// operations below await it at once, so their frames keep those locals alive.
template <class F>
auto blocking(Engine& engine, F f) {
  return runtime::run_blocking(engine.lanes().runtime(lane::interactive).blocking(), std::move(f));
}

// A blocking call whose throw becomes {Io, "task failed: …"} rather than unwinding the operation.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> guarded(Engine& engine, F f) {
  // The callable must return a Result, because the caught exception is handed back as its error.
  // Failures the store reports itself pass through unchanged.
  try {
    co_return co_await blocking(engine, std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(task_failed(e.what()));
  }
}

}  // namespace

backend::Op<model::DraftSaveResult> Engine::draft_save(model::Draft draft) {
  // Passed into the job to keep the engine alive while the save runs on the lane.
  auto self = shared_from_this();
  auto st = stores_->get(draft.account_id);
  if (!st) co_return std::unexpected(st.error());
  // The job captures nothing and takes its data as parameters. Parameters are moved into the
  // coroutine's frame, whereas captures would live in the lambda object, which may be gone when
  // the coroutine resumes.
  auto job = [](std::shared_ptr<Engine> e, std::shared_ptr<store::Store> s,
                model::Draft d) -> boost::asio::awaitable<model::Result<model::DraftSaveResult>> {
    co_return co_await guarded(*e, [&] { return store::save_draft(*s, d); });
  };
  // Named first: GCC 12 may destroy a temporary inside co_await twice.
  auto work = lanes_->run(lane::interactive, std::nullopt, job(self, *st, std::move(draft)));
  co_return co_await std::move(work);
}

backend::Op<model::Draft> Engine::draft_get(std::int64_t account_id, std::int64_t draft_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  // The local st holds a shared pointer to the store, so the store stays alive while the blocking
  // call works on it.
  co_return co_await guarded(*this, [&] { return store::get_draft(**st, draft_id); });
}

backend::Op<std::vector<model::Draft>> Engine::drafts_open() {
  std::vector<model::Draft> out;
  for (const std::shared_ptr<store::Store>& st : stores_->all()) {
    auto some = co_await guarded(*this, [&] { return store::open_drafts(*st); });
    // One failing store fails the whole call, and drafts gathered from earlier stores are not
    // returned.
    if (!some) co_return std::unexpected(some.error());
    for (model::Draft& d : *some) out.push_back(std::move(d));
  }
  co_return out;
}

backend::Op<model::DraftAttachment> Engine::draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                                         model::DraftAttachmentSource source) {
  // A source is either a file on disk or an attachment of a stored message. Both end in the same
  // store call with a file path; they differ in where the type and the content id come from.
  if (const auto* file = std::get_if<model::DraftAttachmentSource::Path>(&source.source)) {
    auto st = stores_->get(account_id);
    if (!st) co_return std::unexpected(st.error());
    const std::filesystem::path path(file->path);
    // The type is derived from the file name's extension; the content is not looked at.
    std::string mime(mime_type_for_extension(path.filename().string()));
    const bool inline_ = file->inline_.value_or(false);
    std::optional<std::string> cid;
    // Only an inline attachment gets a content id, by which the body can refer to it. Draft 7 at
    // time 1700000000000 gives k7.1700000000000@morvane.
    if (inline_) cid = "k" + std::to_string(draft_id) + "." + std::to_string(now_ms()) + "@morvane";
    co_return co_await guarded(*this, [&] {
      return store::add_draft_attachment(**st, draft_id, path, std::move(mime), inline_, std::move(cid));
    });
  }
  const auto& msg = std::get<model::DraftAttachmentSource::Message>(source.source);
  // Resolves the attachment to a file first, so an attachment that cannot be obtained ends the
  // call before the draft is touched.
  auto fetching = attachment_path(account_id, msg.message_id, msg.attachment_id);
  auto file = co_await std::move(fetching);
  if (!file) co_return std::unexpected(file.error());
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  auto detail = co_await guarded(*this, [&] { return store::message_detail(**st, msg.message_id); });
  if (!detail) co_return std::unexpected(detail.error());
  // Points into detail, which must therefore stay alive and unchanged until the type has been
  // copied below.
  const store::AttachmentRow* found = nullptr;
  for (const store::AttachmentRow& a : detail->attachments) {
    if (a.id == msg.attachment_id) found = &a;
  }
  if (!found) co_return model::fail(model::ErrorKind::Notfound, "attachment");
  // The type recorded with the message is used here, not one guessed from the extension.
  const std::string mime = found->mime;
  co_return co_await guarded(*this, [&] {
    // Attached as an ordinary file without a content id, even if it was inline in the message it
    // comes from.
    return store::add_draft_attachment(**st, draft_id, *file, mime, false, std::nullopt);
  });
}

backend::Op<void> Engine::draft_detach(std::int64_t account_id, std::int64_t draft_id, std::int64_t attachment_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  // The store call takes the attachment id before the draft id, the reverse of this method. Both
  // are plain integers, so the compiler would not notice a swap.
  co_return co_await guarded(*this, [&] { return store::write_remove_draft_attachment(**st, attachment_id, draft_id); });
}

backend::Op<void> Engine::draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  co_return co_await guarded(*this, [&] { return store::write_close_draft(**st, draft_id, keep); });
}

backend::Op<void> Engine::draft_delete(std::int64_t account_id, std::int64_t draft_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  co_return co_await guarded(*this, [&] { return store::write_delete_draft(**st, draft_id); });
}

backend::Op<model::SendQueued> Engine::compose_send(model::Draft draft) {
  // Any one of the three lists is enough, so a mail with only blind copies can be sent. The check
  // comes before the draft is queued.
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) {
    co_return model::fail(model::ErrorKind::Invalid, "add at least one recipient");
  }
  // Takes the runtime and not just the store, because the outbox task is woken through it.
  auto rt = runtime(draft.account_id);
  if (!rt) co_return std::unexpected(rt.error());
  store::Store& st = *(*rt)->store;
  // Must finish before the wake-up, or the outbox task could look before the draft is in the queue
  // and find nothing to send.
  auto queued = co_await guarded(*this, [&] { return store::queue_draft(st, draft); });
  if (!queued) co_return std::unexpected(queued.error());
  (*rt)->outbox_wake.notify();
  // The mail is queued whatever happens now: a failed count only costs the event (an error
  // here would make the user send it again, and it would go twice).
  auto rows = co_await guarded(*this, [&] { return store::outbox_list(st); });
  // The count is read after queueing, so it includes this mail unless the outbox task has already
  // dealt with it.
  if (rows) emit(backend::OutboxChanged{queued->account_id, static_cast<std::uint32_t>(rows->size())});
  co_return *queued;
}

backend::Op<std::vector<model::OutboxEntry>> Engine::outbox_list(std::optional<std::int64_t> account_id) {
  std::vector<model::OutboxEntry> out;
  for (const std::shared_ptr<store::Store>& st : stores_->all()) {
    // An account without a store gives an empty list here, while the calls that look up one store
    // return an error.
    if (account_id && st->account_id() != *account_id) continue;
    auto some = co_await guarded(*this, [&] { return store::outbox_list(*st); });
    if (!some) co_return std::unexpected(some.error());
    for (model::OutboxEntry& e : *some) out.push_back(std::move(e));
  }
  co_return out;
}

backend::Op<void> Engine::outbox_retry(std::int64_t account_id, std::int64_t draft_id) {
  auto rt = runtime(account_id);
  if (!rt) co_return std::unexpected(rt.error());
  // The entry is changed first and the task woken afterwards, so the task finds it ready. On an
  // error the wake-up is skipped.
  auto r = co_await guarded(*this, [&] { return store::retry_outbox(*(*rt)->store, draft_id); });
  if (!r) co_return std::unexpected(r.error());
  (*rt)->outbox_wake.notify();
  co_return model::Result<void>{};
}

backend::Op<void> Engine::outbox_cancel(std::int64_t account_id, std::int64_t draft_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  // No wake-up follows, as a cancelled entry leaves nothing new to send; the store's own result is
  // the answer.
  co_return co_await guarded(*this, [&] { return store::cancel_outbox(**st, draft_id); });
}

}  // namespace morvane::engine
