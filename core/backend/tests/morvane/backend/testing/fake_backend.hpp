// FakeBackend: a scriptable Backend for tests of the layers above it (commands, shell, event
// bridge). Each operation answers with the function set in its on_<name> member; an operation
// left unscripted fails with kind Invalid "fake backend: <name> not scripted", except
// contact_photo and gal_photo, which then keep the interface's defaults. Every operation is
// logged by name when it starts running (when first awaited). While a hold is in place, every
// operation waits for its gate to fire before it answers, so a test can cancel or abandon it;
// one abandoned while held never calls its on_* function.
// Events are sent to the subscribers with emit(). Safe to call from any thread; the on_*
// members are set up before use.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "morvane/backend/backend.hpp"
#include "morvane/backend/search_stream.hpp"
#include "morvane/runtime/broadcast.hpp"
#include "morvane/runtime/cancellation_token.hpp"

namespace morvane::backend::testing {

// X(result, name, parameters, arguments) for every operation but the photos and subscribe.
#define MORVANE_FAKE_BACKEND_OPS(X)                                                                          \
  X(model::Account, account_add, (model::AccountAdd req), (std::move(req)))                                 \
  X(std::vector<model::Account>, account_list, (), ())                                                      \
  X(model::Account, account_update, (model::AccountUpdate req), (std::move(req)))                           \
  X(void, account_remove, (std::int64_t account_id), (account_id))                                          \
  X(std::string, account_rebuild, (std::int64_t account_id), (account_id))                                 \
  X(std::vector<model::Folder>, folders_list, (std::int64_t account_id), (account_id))                      \
  X(model::Page<model::MessageSummary>, messages_page, (model::MessagesPageReq req), (std::move(req)))      \
  X(model::Page<model::MessageSummary>, unified_page, (model::UnifiedPageReq req), (std::move(req)))        \
  X(model::MessageContent, message_get, (std::int64_t account_id, std::int64_t id), (account_id, id))       \
  X(void, attachment_save,                                                                                  \
    (std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id, std::string dest_path,   \
     ::morvane::backend::SaveMode mode),                                                                                     \
    (account_id, message_id, attachment_id, std::move(dest_path), mode))                                    \
  X(std::filesystem::path, attachment_path,                                                                 \
    (std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id),                         \
    (account_id, message_id, attachment_id))                                                                \
  X(void, attachment_fetch, (std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id), \
    (account_id, message_id, attachment_id))                                                                \
  X(void, messages_set_flags, (model::SetFlagsReq req), (std::move(req)))                                   \
  X(void, messages_move, (model::MoveReq req), (std::move(req)))                                            \
  X(void, messages_delete, (model::DeleteReq req), (std::move(req)))                                        \
  X(void, messages_junk, (model::JunkReq req), (std::move(req)))                                            \
  X(void, remote_content_allow, (std::int64_t account_id, model::RemoteContentAllow req),                   \
    (account_id, std::move(req)))                                                                           \
  X(SearchStream, search, (model::SearchQuery query), (std::move(query)))                                   \
  X(model::DraftSaveResult, draft_save, (model::Draft draft), (std::move(draft)))                           \
  X(model::Draft, draft_get, (std::int64_t account_id, std::int64_t draft_id), (account_id, draft_id))      \
  X(std::vector<model::Draft>, drafts_open, (), ())                                                         \
  X(model::DraftAttachment, draft_attach,                                                                   \
    (std::int64_t account_id, std::int64_t draft_id, model::DraftAttachmentSource source),                  \
    (account_id, draft_id, std::move(source)))                                                              \
  X(void, draft_detach, (std::int64_t account_id, std::int64_t draft_id, std::int64_t attachment_id),       \
    (account_id, draft_id, attachment_id))                                                                  \
  X(void, draft_close, (std::int64_t account_id, std::int64_t draft_id, bool keep),                         \
    (account_id, draft_id, keep))                                                                           \
  X(void, draft_delete, (std::int64_t account_id, std::int64_t draft_id), (account_id, draft_id))           \
  X(model::SendQueued, compose_send, (model::Draft draft), (std::move(draft)))                              \
  X(std::vector<model::OutboxEntry>, outbox_list, (std::optional<std::int64_t> account_id), (account_id))   \
  X(void, outbox_retry, (std::int64_t account_id, std::int64_t draft_id), (account_id, draft_id))           \
  X(void, outbox_cancel, (std::int64_t account_id, std::int64_t draft_id), (account_id, draft_id))          \
  X(std::vector<model::RecipientSuggestion>, recipients_suggest, (model::RecipientsSuggestReq req),         \
    (std::move(req)))                                                                                       \
  X(model::EventList, calendar_range, (model::CalendarRangeReq req), (std::move(req)))                      \
  X(model::Event, event_create, (model::EventInput ev), (std::move(ev)))                                    \
  X(model::Event, event_update, (model::EventInput ev), (std::move(ev)))                                    \
  X(void, event_delete, (std::int64_t account_id, std::int64_t id), (account_id, id))                       \
  X(void, occurrence_delete, (std::int64_t account_id, std::int64_t id, std::int64_t occurrence_start),     \
    (account_id, id, occurrence_start))                                                                     \
  X(void, meeting_respond, (model::MeetingRespondReq req), (std::move(req)))                                \
  X(model::Page<model::Contact>, contacts_page, (model::ContactsPageReq req), (std::move(req)))             \
  X(model::Contact, contact_create, (model::Contact c), (std::move(c)))                                     \
  X(model::Contact, contact_update, (model::Contact c), (std::move(c)))                                     \
  X(void, contact_delete, (std::int64_t account_id, std::int64_t id), (account_id, id))                     \
  X(model::ImportPreview, import_file, (std::string path), (std::move(path)))                               \
  X(std::uint32_t, import_commit, (model::ImportPreview preview), (std::move(preview)))                      \
  X(std::string, export_event, (std::int64_t account_id, std::int64_t id), (account_id, id))                \
  X(std::string, export_contact, (std::int64_t account_id, std::int64_t id), (account_id, id))              \
  X(std::string, export_events, (model::ExportReq req), (std::move(req)))                                   \
  X(std::string, export_contacts, (model::ExportReq req), (std::move(req)))                                 \
  X(model::PimDraft, pim_draft_save, (model::PimDraft draft), (std::move(draft)))                           \
  X(std::vector<model::PimDraft>, pim_draft_list, (), ())                                                   \
  X(void, pim_draft_delete, (std::string key), (std::move(key)))                                            \
  X(void, sync_now, (std::optional<std::int64_t> account_id), (account_id))                                 \
  X(model::SyncStatus, sync_status, (), ())                                                                 \
  X(model::Settings, settings_get, (), ())                                                                  \
  X(void, settings_set, (model::Settings s), (std::move(s)))                                                \
  X(model::AboutInfo, app_about, (), ())

// Each entry of the table above yields a handler member and an override, and these overrides all
// go through answer(), which logs the name, waits on a hold and then calls the handler. An Op made
// by answer() refers to this object and to its handler member, so the fake must outlive it.
class FakeBackend : public Backend {
 public:
  // The event broadcast keeps `event_capacity` events (the demo backend's 256 by default).
  explicit FakeBackend(std::size_t event_capacity = 256) : events_(event_capacity) {}

// One entry becomes one member: export_event gives
// std::function<model::Result<std::string>(std::int64_t account_id, std::int64_t id)>
// on_export_event. The parentheses come from params itself. A result type with a comma outside
// parentheses would be split into two macro arguments.
#define MORVANE_FAKE_HANDLER(R, name, params, args) std::function<model::Result<R> params> on_##name;
  // The members start as empty functions, which is how answer() recognises an operation that was
  // not scripted.
  MORVANE_FAKE_BACKEND_OPS(MORVANE_FAKE_HANDLER)
#undef MORVANE_FAKE_HANDLER
  std::function<model::Result<std::filesystem::path>(std::int64_t account_id, std::int64_t contact_id)>
      on_contact_photo;
  // The two photo handlers stand outside the table because an empty one selects the interface's
  // default instead of the "not scripted" error.
  std::function<model::Result<std::filesystem::path>(std::string email)> on_gal_photo;

// For sync_now the body becomes return answer<void>("sync_now", on_sync_now, account_id). The
// override is a plain function; the coroutine is answer(), so calling the override only creates
// the Op, and the log entry and the handler call wait for the first co_await.
#define MORVANE_FAKE_OVERRIDE(R, name, params, args) \
  Op<R> name params override { return answer<R>(#name, on_##name MORVANE_FAKE_ARGS args); }
// Adds the leading comma only when there are arguments: (account_id, id) becomes ", account_id,
// id", while the empty () of app_about becomes nothing and leaves no stray comma in the call. It
// may be defined after the macro that uses it, because it is looked up on expansion.
#define MORVANE_FAKE_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
  // account_rebuild is in the table, so when unscripted it gives the fake's error and not the
  // interface's default. attachment_display_path is not: its default calls attachment_path, so it
  // uses on_attachment_path and is logged under "attachment_path".
  MORVANE_FAKE_BACKEND_OPS(MORVANE_FAKE_OVERRIDE)
#undef MORVANE_FAKE_ARGS
#undef MORVANE_FAKE_OVERRIDE

  Op<std::filesystem::path> contact_photo(std::int64_t account_id, std::int64_t contact_id) override {
    // The handler is tested when the method is called, not when the Op is awaited, so one set in
    // between is not used. The default bypasses answer() and is therefore neither logged nor held.
    if (!on_contact_photo) return Backend::contact_photo(account_id, contact_id);
    return answer<std::filesystem::path>("contact_photo", on_contact_photo, account_id, contact_id);
  }
  Op<std::filesystem::path> gal_photo(std::string email) override {
    if (!on_gal_photo) return Backend::gal_photo(std::move(email));
    // The string is moved into answer()'s own parameter, which lives in the coroutine frame and so
    // outlasts this call.
    return answer<std::filesystem::path>("gal_photo", on_gal_photo, std::move(email));
  }

  // Not a coroutine: it is logged and takes effect at the call, and a hold does not delay it.
  // Events emitted before it are not delivered to the new receiver.
  runtime::BroadcastReceiver<CoreEvent> subscribe() override {
    log("subscribe");
    return events_.subscribe();
  }

  // Sends to the current subscribers; how many there were.
  std::size_t emit(CoreEvent ev) { return events_.send(std::move(ev)); }

  // Operations that start from now on wait for `gate` to fire before they answer.
  void hold(runtime::CancellationToken gate) {
    std::lock_guard lock(mtx_);
    // Replacing a gate does not fire the old one. Operations already waiting keep their copy of
    // it, and a later release_hold() fires only the newest gate, so the test must fire the earlier
    // one itself.
    hold_ = std::move(gate);
  }
  // Fires the gate before forgetting it, so the waiting operations go on and later ones no longer
  // wait. Without a hold it does nothing.
  void release_hold() {
    std::lock_guard lock(mtx_);
    if (hold_) hold_->cancel();
    hold_.reset();
  }

  // The operations that have started, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mtx_);
    // Returns a copy made under the lock, so a test can compare it while other operations are
    // still adding names.
    return calls_;
  }

 private:
  void log(std::string name) {
    std::lock_guard lock(mtx_);
    calls_.push_back(std::move(name));
  }
  // Hands out a copy of the token, so the lock is released before answer() suspends; keeping it
  // across the wait would block release_hold(), which needs the same mutex to open the gate.
  std::optional<runtime::CancellationToken> held() {
    std::lock_guard lock(mtx_);
    return hold_;
  }

  // R is given by the caller, and the rest is deduced. The arguments are taken by value because
  // the override's own parameters are gone by the time the coroutine runs; the handler is taken by
  // reference, so a table handler set before the first await still counts.
  template <class R, class F, class... A>
  Op<R> answer(const char* name, F& handler, A... args) {
    // Logged before the wait, so a test can see in calls() that a held operation has started.
    log(name);
    // The hold is read once, at the start: a hold set later does not stop this operation, and
    // after its gate fires it does not look for a new one.
    if (auto gate = held()) {
      co_await gate->cancelled();
      // Abandoned while held: answer nothing, as a real operation would stop here.
      auto state = co_await boost::asio::this_coro::cancellation_state;
      // Checked between the wait and the handler, so a cancelled coroutine ends without the
      // handler's side effects.
      if (state.cancelled() != boost::asio::cancellation_type::none) co_return model::fail(model::AppError::cancelled());
    }
    // Comes after the wait, so an unscripted operation is held as well and reports its error only
    // once the gate opens.
    if (!handler) co_return model::fail(model::ErrorKind::Invalid, fmt::format("fake backend: {} not scripted", name));
    // Called without the mutex, which is not recursive, so a handler may itself use calls(),
    // hold() or release_hold(). The arguments are moved, as they are not needed again.
    co_return handler(std::move(args)...);
  }

  // Guards calls_ and hold_ only; the handlers and events_ are used without it. Mutable so that
  // the const calls() can lock it.
  mutable std::mutex mtx_;
  std::vector<std::string> calls_;
  // Empty means that operations answer without waiting.
  std::optional<runtime::CancellationToken> hold_;
  runtime::BroadcastSender<CoreEvent> events_;
};

}  // namespace morvane::backend::testing
