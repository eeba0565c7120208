// The compose windows' operations (drafts, sending, the outbox). Drafts are local: every call
// is one store call on the interactive lane's blocking pool; sending only queues the draft and
// wakes the account's outbox task.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "morvane/engine/engine.hpp"
#include "morvane/model/outgoing_html.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"

#include "activesync/outbox.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "mail/draft_rows.hpp"
#include "message_rows.hpp"

namespace morvane::engine {

namespace {

template <class F>
auto blocking(Engine& engine, F f) {
  return runtime::run_blocking(engine.lanes().runtime(lane::interactive).blocking(), std::move(f));
}

// A blocking call whose throw becomes {Io, "task failed: …"} rather than unwinding the operation.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> guarded(Engine& engine, F f) {
  try {
    co_return co_await blocking(engine, std::move(f));
  } catch (const std::exception& e) {
    co_return std::unexpected(task_failed(e.what()));
  }
}

// Whether the message's stored HTML shows the part with this content id: a missing or unreadable
// body shows nothing.
bool html_shows(const std::optional<std::filesystem::path>& html_path, const std::string& content_id) {
  if (!html_path) return false;
  std::ifstream in(*html_path, std::ios::binary);
  if (!in) return false;
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return !in.bad() && model::refers_to_content_id(html, content_id);
}

std::string text_of_html(std::string_view html) {
  std::string out;
  bool tag = false;
  for (char c : html) {
    if (c == '<') tag = true;
    else if (c == '>') {
      tag = false;
      out += ' ';
    } else if (!tag) out += c;
  }
  return out;
}

// The first words of the body, white space folded, at most 200 bytes cut at a character.
std::string draft_preview(const model::Draft& d) {
  const std::string body = d.text ? *d.text : d.html ? text_of_html(*d.html) : std::string();
  std::string out;
  for (char c : body) {
    const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
    if (out.size() >= 200) break;
  }
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// After a change of the saved drafts: the Drafts folder's list and count change.
boost::asio::awaitable<void> drafts_changed(Engine& engine, std::shared_ptr<store::Store> st) {
  auto folder = co_await guarded(engine, [&] { return store::folder_id_by_kind(*st, model::FolderKind::Drafts); });
  if (folder && *folder) engine.emit(backend::FolderChanged{st->account_id(), **folder});
}

}  // namespace

model::MessageSummary draft_row(const model::Draft& d, std::int64_t folder_id) {
  model::MessageSummary m;
  m.id = -d.id.value_or(0);
  m.account_id = d.account_id;
  m.folder_id = folder_id;
  for (const auto* list : {&d.to, &d.cc, &d.bcc}) {
    for (const auto& a : *list) {
      if (!m.to_preview.empty()) m.to_preview += ", ";
      m.to_preview += a.name ? *a.name : a.email;
    }
  }
  m.subject = d.subject;
  m.preview = draft_preview(d);
  m.date = d.saved_at;
  m.read = true;
  m.has_attachments = std::any_of(d.attachments.begin(), d.attachments.end(), [](const auto& a) { return !a.inline_; });
  m.importance = d.importance;
  std::uint64_t size = d.html ? d.html->size() : d.text ? d.text->size() : 0;
  for (const auto& a : d.attachments) size += a.size;
  m.size = size;
  m.key = "draft:" + std::to_string(d.id.value_or(0));
  return m;
}

model::MessageContent draft_content(const model::Draft& d, std::int64_t folder_id) {
  model::MessageContent c;
  c.summary = draft_row(d, folder_id);
  c.to = d.to;
  c.cc = d.cc;
  c.bcc = d.bcc;
  c.html = d.html;
  c.text = d.html ? std::nullopt : d.text;
  return c;
}

StoredWindow stored_window(std::uint32_t drafts, std::uint32_t offset, std::uint32_t limit) {
  const std::uint32_t shown = offset < drafts ? std::min(limit, drafts - offset) : 0;
  return {offset > drafts ? offset - drafts : 0, std::max<std::uint32_t>(limit - shown, 1)};
}

model::Page<model::MessageSummary> drafts_folder_page(const std::vector<model::MessageSummary>& drafts,
                                                      std::uint32_t offset, std::uint32_t limit,
                                                      model::Page<model::MessageSummary> stored) {
  model::Page<model::MessageSummary> out;
  const auto d = static_cast<std::uint32_t>(drafts.size());
  for (std::uint32_t i = offset; i < d && out.items.size() < limit; ++i) out.items.push_back(drafts[i]);
  for (auto& m : stored.items) {
    if (out.items.size() >= limit) break;
    out.items.push_back(std::move(m));
  }
  out.total = stored.total + d;
  return out;
}

backend::Op<model::DraftSaveResult> Engine::draft_save(model::Draft draft) {
  auto self = shared_from_this();
  const std::int64_t account_id = draft.account_id;
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  auto job = [](std::shared_ptr<Engine> e, std::shared_ptr<store::Store> s,
                model::Draft d) -> boost::asio::awaitable<model::Result<model::DraftSaveResult>> {
    co_return co_await guarded(*e, [&] { return store::save_draft(*s, d); });
  };
  // Named first: GCC 12 may destroy a temporary inside co_await twice.
  auto work = lanes_->run(lane::interactive, std::nullopt, job(self, *st, std::move(draft)));
  auto saved = co_await std::move(work);
  if (saved) {
    // Announced for the draft the other editor has open: its version stayed, this one is the copy.
    if (saved->conflict_copy_id) emit(backend::DraftConflict{account_id, *saved->conflict_copy_id, saved->id});
    co_await drafts_changed(*this, *st);
  }
  co_return saved;
}

backend::Op<model::Draft> Engine::draft_get(std::int64_t account_id, std::int64_t draft_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  co_return co_await guarded(*this, [&] { return store::get_draft(**st, draft_id); });
}

backend::Op<std::vector<model::Draft>> Engine::drafts_open() {
  std::vector<model::Draft> out;
  for (const std::shared_ptr<store::Store>& st : stores_->all()) {
    auto some = co_await guarded(*this, [&] { return store::open_drafts(*st); });
    if (!some) co_return std::unexpected(some.error());
    for (model::Draft& d : *some) out.push_back(std::move(d));
  }
  co_return out;
}

backend::Op<model::DraftAttachment> Engine::draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                                         model::DraftAttachmentSource source) {
  if (const auto* file = std::get_if<model::DraftAttachmentSource::Path>(&source.source)) {
    auto st = stores_->get(account_id);
    if (!st) co_return std::unexpected(st.error());
    const std::filesystem::path path(file->path);
    std::string name = model::attachment_file_name(*file);
    std::string mime(mime_type_for_extension(name));
    const bool inline_ = file->inline_.value_or(false);
    std::optional<std::string> cid;
    if (inline_) cid = "k" + std::to_string(draft_id) + "." + std::to_string(now_ms()) + "@morvane";
    co_return co_await guarded(*this, [&] {
      return store::add_draft_attachment(**st, draft_id, path, std::move(mime), inline_, std::move(cid), std::move(name));
    });
  }
  const auto& msg = std::get<model::DraftAttachmentSource::Message>(source.source);
  auto fetching = attachment_path(account_id, msg.message_id, msg.attachment_id);
  auto file = co_await std::move(fetching);
  if (!file) co_return std::unexpected(file.error());
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  auto detail = co_await guarded(*this, [&] { return store::message_detail(**st, msg.message_id); });
  if (!detail) co_return std::unexpected(detail.error());
  const store::AttachmentRow* found = nullptr;
  for (const store::AttachmentRow& a : detail->attachments) {
    if (a.id == msg.attachment_id) found = &a;
  }
  if (!found) co_return model::fail(model::ErrorKind::Notfound, "attachment");
  const std::string mime = found->mime;
  const std::string name = found->name;
  const std::optional<std::string> source_cid = found->content_id;
  const std::optional<std::filesystem::path> html_path = detail->html_path;
  co_return co_await guarded(*this, [&] {
    // A picture the message's HTML shows stays an inline part in the copy, so that the quote can
    // point at the copy and go out naming it by cid:. Its content id is a new one of ours: the
    // source's may not be one the MIME writer accepts, or may repeat. Any other part, one with a
    // content id the HTML does not use included, is an ordinary attachment.
    const bool inline_ = source_cid && html_shows(html_path, *source_cid);
    std::optional<std::string> cid;
    if (inline_) {
      static std::atomic<std::uint64_t> copies{0};
      cid = "k" + std::to_string(draft_id) + "." + std::to_string(now_ms()) + "." +
            std::to_string(copies.fetch_add(1, std::memory_order_relaxed) + 1) + "@morvane";
    }
    return store::add_draft_attachment(**st, draft_id, *file, mime, inline_, std::move(cid), name);
  });
}

backend::Op<void> Engine::draft_detach(std::int64_t account_id, std::int64_t draft_id, std::int64_t attachment_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  co_return co_await guarded(*this, [&] { return store::write_remove_draft_attachment(**st, attachment_id, draft_id); });
}

backend::Op<void> Engine::draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  auto closed = co_await guarded(*this, [&] { return store::write_close_draft(**st, draft_id, keep); });
  if (closed && !keep) co_await drafts_changed(*this, *st);
  co_return closed;
}

backend::Op<void> Engine::draft_delete(std::int64_t account_id, std::int64_t draft_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  auto deleted = co_await guarded(*this, [&] { return store::write_delete_draft(**st, draft_id); });
  if (deleted) co_await drafts_changed(*this, *st);
  co_return deleted;
}

backend::Op<model::SendQueued> Engine::compose_send(model::Draft draft) {
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty()) {
    co_return model::fail(model::ErrorKind::Invalid, "add at least one recipient");
  }
  auto rt = runtime(draft.account_id);
  if (!rt) co_return std::unexpected(rt.error());
  store::Store& st = *(*rt)->store;
  auto noted = co_await guarded(*this, [&] { return store::queue_draft_noting(st, draft); });
  if (!noted) co_return std::unexpected(noted.error());
  const model::SendQueued queued = noted->queued;
  (*rt)->outbox_wake.notify();
  // As a save over a newer version: the other editor's draft stays, and what went is the copy.
  if (noted->conflict_copy_id)
    emit(backend::DraftConflict{queued.account_id, *noted->conflict_copy_id, queued.draft_id});
  // The mail is queued whatever happens now: a failed count only costs the event (an error
  // here would make the user send it again, and it would go twice).
  auto rows = co_await guarded(*this, [&] { return store::outbox_list(st); });
  if (rows) emit(backend::OutboxChanged{queued.account_id, static_cast<std::uint32_t>(rows->size())});
  // A queued draft leaves the Drafts folder's list.
  co_await drafts_changed(*this, (*rt)->store);
  co_return queued;
}

backend::Op<std::vector<model::OutboxEntry>> Engine::outbox_list(std::optional<std::int64_t> account_id) {
  std::vector<model::OutboxEntry> out;
  for (const std::shared_ptr<store::Store>& st : stores_->all()) {
    if (account_id && st->account_id() != *account_id) continue;
    auto some = co_await guarded(*this, [&] { return store::outbox_list(*st); });
    if (!some) co_return std::unexpected(some.error());
    for (model::OutboxEntry& e : *some) out.push_back(std::move(e));
  }
  co_return out;
}

namespace {

// Why retry or cancel leaves an entry whose send is under way or not yet settled.
model::AppError still_sending(std::string_view verb) {
  return model::AppError::invalid(
      fmt::format("this mail is being sent; if the server has not confirmed it {} minutes after the send began, "
                  "it can be {} (it may have gone already)",
                  kManualSettleMs / 60000, verb));
}

// Runs the retry or cancel write on the account's store: an entry in `sending` only once its
// attempt is not running here and began kManualSettleMs ago or more.
backend::Op<void> settle_by_hand(Engine& engine, store::Store& st, std::int64_t draft_id, std::string_view verb,
                                 model::Result<bool> (*write)(store::Store&, std::int64_t, std::int64_t)) {
  const std::shared_ptr<OutboxOwner> owner = engine.outbox_owner(st.account_id());
  if (owner->in_flight == draft_id) co_return std::unexpected(still_sending(verb));
  // How long ago an attempt began is read on the steady clock where it is known: one of this
  // process, or any once the process has run with the account that long. The wall-clock stamp
  // decides only otherwise (it may have been moved since).
  std::int64_t stale_before = now_ms() - kManualSettleMs;
  const std::int64_t steady = steady_now_ms();
  if (const std::optional<std::int64_t> began = owner->began(draft_id)) {
    stale_before = steady - *began >= kManualSettleMs ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  } else if (steady - owner->created >= kManualSettleMs) {
    stale_before = std::numeric_limits<std::int64_t>::max();
  }
  auto before = co_await guarded(engine, [&] { return store::outbox_send_key(st, draft_id); });
  if (!before) co_return std::unexpected(before.error());
  auto changed = co_await guarded(engine, [&] { return write(st, draft_id, stale_before); });
  if (!changed) co_return std::unexpected(changed.error());
  // No row is no error; a row left alone is in `sending`, too recently begun.
  if (!*changed && *before) co_return std::unexpected(still_sending(verb));
  if (*changed && *before && (*before)->sending_since) {
    runtime::trace(runtime::TraceLevel::Warn, "engine",
                   fmt::format("outbox: an unconfirmed send was {} by hand; it may have gone already", verb),
                   {{"account", std::to_string(st.account_id())}, {"draft", std::to_string(draft_id)}});
  }
  co_return model::Result<void>{};
}

}  // namespace

backend::Op<void> Engine::outbox_retry(std::int64_t account_id, std::int64_t draft_id) {
  auto rt = runtime(account_id);
  if (!rt) co_return std::unexpected(rt.error());
  auto r = co_await settle_by_hand(*this, *(*rt)->store, draft_id, "retried", &store::retry_outbox);
  if (!r) co_return r;
  (*rt)->outbox_wake.notify();
  co_return model::Result<void>{};
}

backend::Op<void> Engine::outbox_cancel(std::int64_t account_id, std::int64_t draft_id) {
  auto st = stores_->get(account_id);
  if (!st) co_return std::unexpected(st.error());
  auto cancelled = co_await settle_by_hand(*this, **st, draft_id, "cancelled", &store::cancel_outbox);
  // A draft taken out of the outbox is listed among the drafts again.
  if (cancelled) co_await drafts_changed(*this, *st);
  co_return cancelled;
}

}  // namespace morvane::engine
