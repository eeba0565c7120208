// Engine: the one object that owns the synchronisation core's live state (the store registry,
// the work lanes, the font map, the CoreEvent broadcast and the started accounts) and the
// Backend the shell holds. Built once by Engine::start on the set-up thread; shared.
//
// Start-up for a shell that must hear every event:
//
//   auto engine = Engine::start(std::move(config), TaskStart::held);  // accounts registered
//   auto events = (*engine)->subscribe();                             // bridge listens first
//   (*engine)->release_tasks();                                       // then the tasks run
//   ...
//   (*engine)->shutdown();                                            // at exit
//
// The accounts' tasks hold the engine, so dropping the shell's reference alone ends nothing:
// shutdown() stops every account, waits (at most 5 s) for its tasks to end, and lets the
// runtimes go; the engine goes with the last reference after that.
//
// Threading: every member is safe to call from any thread. start, start_account, stop_account
// and shutdown block (stores open, the keychain is asked, tasks are awaited): call them from the
// set-up thread or a blocking-pool thread, never from a run time's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "morvane/backend/backend.hpp"
#include "morvane/backend/core_event.hpp"
#include "morvane/eas/answer_memory.hpp"
#include "morvane/engine/engine_config.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/runtime/broadcast.hpp"
#include "morvane/runtime/semaphore.hpp"
#include "morvane/sanitize/font_map.hpp"
#include "morvane/store/reads.hpp"
#include "morvane/store/stores.hpp"

namespace morvane::engine {

class AccountRuntime;
class Lanes;
struct OutboxOwner;

enum class TaskStart {
  now,   // each account's tasks start as the account starts
  held,  // they wait for release_tasks()
};

inline constexpr std::size_t kEventCapacity = 1024;
// The message of an account whose password the keyring has not given yet (state offline).
inline constexpr std::string_view kWaitingForKeychain = "waiting for the keychain";
inline constexpr std::chrono::seconds kTaskStopWait{5};

class Engine final : public backend::Backend, public std::enable_shared_from_this<Engine> {
  struct Token {};

 public:
  // Opens the stores under data_dir, builds the lanes, loads the font map, makes the event
  // broadcast and starts every stored account. An account that cannot start is traced
  // ("account not started: …", field account) and left without a runtime, its reason kept for
  // sync_status; only the stores, the lanes and the account list can fail the start. The
  // passwords are read on a thread of their own, waited for at most config.secret_wait: an
  // account whose password comes later starts then (see kWaitingForKeychain).
  static model::Result<std::shared_ptr<Engine>> start(EngineConfig config,
                                                      TaskStart tasks = TaskStart::now);

  Engine(Token, EngineConfig config, std::shared_ptr<store::Stores> stores,
         std::shared_ptr<Lanes> lanes, std::shared_ptr<const sanitize::FontMap> fonts,
         TaskStart tasks);
  ~Engine() override;

  const EngineConfig& config() const { return config_; }
  store::Stores& stores() { return *stores_; }
  const std::shared_ptr<store::Stores>& stores_handle() const { return stores_; }
  Lanes& lanes() { return *lanes_; }
  const std::shared_ptr<Lanes>& lanes_handle() const { return lanes_; }
  const std::shared_ptr<const sanitize::FontMap>& font_map() const { return fonts_; }
  // The one budget of the answers every ActiveSync client of the engine holds in memory.
  const std::shared_ptr<eas::AnswerBudget>& answer_budget() const { return answers_; }
  static constexpr sanitize::FontPlatform kFontPlatform = sanitize::FontPlatform::linux;

  // The started account's runtime, or {Notfound, "account {id}"}.
  model::Result<std::shared_ptr<AccountRuntime>> runtime(std::int64_t account_id) const;
  // Every started account's runtime, by account id.
  std::vector<std::shared_ptr<AccountRuntime>> runtimes() const;

  // The one permit of the directory photo lookups: one lookup at a time in the whole engine.
  runtime::AsyncSemaphore& photo_lookup_permit() { return photo_lookup_; }
  // Who sends the account's outbox: one outbox task at a time, across restarts of the account
  // (an old task still uploading when the account restarts ends before the new one starts).
  std::shared_ptr<OutboxOwner> outbox_owner(std::int64_t account_id);

  // Sends the event to every receiver; without one it is dropped. Never waits.
  void emit(backend::CoreEvent event);
  // 55: a receiver of every event sent from now on (1024 kept for a slow receiver).
  morvane::runtime::BroadcastReceiver<backend::CoreEvent> subscribe() override;

  // Builds the account's runtime (store, password, permits, IMAP channel, device id, client)
  // and registers it, replacing a runtime of the same id, whose tasks are stopped and awaited
  // before the new ones start. `username` is the account's separate log-in name. A failure is
  // kept as the account's state (error, with its text) until the account starts or is removed.
  model::Result<void> start_account(const model::Account& account,
                                    std::optional<std::string> username);
  // The state of each stored account that has no runtime and why: waiting for the keychain,
  // no password, a start that failed. By account id.
  std::vector<model::AccountSyncStatus> unstarted() const;
  // Forgets the account's unstarted state (the account was removed).
  void forget_unstarted(std::int64_t account_id);
  // Takes out the accounts (all, or the one given) whose start failed on their password (the
  // keyring failed or held none), for sync_now to try again.
  std::set<std::int64_t> take_password_retries(std::optional<std::int64_t> account_id);
  // Takes the account's runtime out of the map, stops it and waits (at most `wait`) for its
  // tasks; false when they had not all ended by then.
  bool stop_account(std::int64_t account_id, std::chrono::milliseconds wait = kTaskStopWait);
  // Starts the tasks held by TaskStart::held; accounts started later start theirs at once.
  void release_tasks();
  // Stops every account, waits (bounded) for the tasks, releases the runtimes. Later account
  // starts fail with {Io, "engine dropped"}. Idempotent.
  void shutdown();

  // Backend operations in the interface's order.
  backend::Op<model::Account> account_add(model::AccountAdd req) override;
  backend::Op<std::filesystem::path> contact_photo(std::int64_t account_id,
                                                   std::int64_t contact_id) override;
  backend::Op<std::filesystem::path> gal_photo(std::string email) override;
  backend::Op<std::vector<model::Account>> account_list() override;
  backend::Op<model::Account> account_update(model::AccountUpdate req) override;
  backend::Op<void> account_remove(std::int64_t account_id) override;
  backend::Op<std::string> account_rebuild(std::int64_t account_id) override;
  backend::Op<std::vector<model::Folder>> folders_list(std::int64_t account_id) override;
  backend::Op<model::Page<model::MessageSummary>> messages_page(
      model::MessagesPageReq req) override;
  backend::Op<model::Page<model::MessageSummary>> unified_page(model::UnifiedPageReq req) override;
  backend::Op<model::MessageContent> message_get(std::int64_t account_id, std::int64_t id) override;
  backend::Op<void> attachment_save(std::int64_t account_id, std::int64_t message_id,
                                    std::int64_t attachment_id, std::string dest_path,
                                    backend::SaveMode mode) override;
  backend::Op<std::filesystem::path> attachment_path(std::int64_t account_id,
                                                     std::int64_t message_id,
                                                     std::int64_t attachment_id) override;
  backend::Op<std::filesystem::path> attachment_display_path(std::int64_t account_id,
                                                             std::int64_t message_id,
                                                             std::int64_t attachment_id) override;
  backend::Op<void> attachment_fetch(std::int64_t account_id, std::int64_t message_id,
                                     std::int64_t attachment_id) override;
  backend::Op<void> messages_set_flags(model::SetFlagsReq req) override;
  backend::Op<void> messages_move(model::MoveReq req) override;
  backend::Op<void> messages_delete(model::DeleteReq req) override;
  backend::Op<void> messages_junk(model::JunkReq req) override;
  backend::Op<void> remote_content_allow(std::int64_t account_id,
                                         model::RemoteContentAllow req) override;
  backend::Op<backend::SearchStream> search(model::SearchQuery query) override;
  backend::Op<model::DraftSaveResult> draft_save(model::Draft draft) override;
  backend::Op<model::Draft> draft_get(std::int64_t account_id, std::int64_t draft_id) override;
  backend::Op<std::vector<model::Draft>> drafts_open() override;
  backend::Op<model::DraftAttachment> draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                                   model::DraftAttachmentSource source) override;
  backend::Op<void> draft_detach(std::int64_t account_id, std::int64_t draft_id,
                                 std::int64_t attachment_id) override;
  backend::Op<void> draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep) override;
  backend::Op<void> draft_delete(std::int64_t account_id, std::int64_t draft_id) override;
  backend::Op<model::SendQueued> compose_send(model::Draft draft) override;
  backend::Op<std::vector<model::OutboxEntry>> outbox_list(
      std::optional<std::int64_t> account_id) override;
  backend::Op<void> outbox_retry(std::int64_t account_id, std::int64_t draft_id) override;
  backend::Op<void> outbox_cancel(std::int64_t account_id, std::int64_t draft_id) override;
  backend::Op<std::vector<model::RecipientSuggestion>> recipients_suggest(
      model::RecipientsSuggestReq req) override;
  backend::Op<model::EventList> calendar_range(model::CalendarRangeReq req) override;
  backend::Op<model::Event> event_create(model::EventInput ev) override;
  backend::Op<model::Event> event_update(model::EventInput ev) override;
  backend::Op<void> event_delete(std::int64_t account_id, std::int64_t id) override;
  backend::Op<void> occurrence_delete(std::int64_t account_id, std::int64_t id,
                                      std::int64_t occurrence_start) override;
  backend::Op<void> meeting_respond(model::MeetingRespondReq req) override;
  backend::Op<model::Page<model::Contact>> contacts_page(model::ContactsPageReq req) override;
  backend::Op<model::Contact> contact_create(model::Contact c) override;
  backend::Op<model::Contact> contact_update(model::Contact c) override;
  backend::Op<void> contact_delete(std::int64_t account_id, std::int64_t id) override;
  backend::Op<model::ImportPreview> import_file(std::string path) override;
  backend::Op<std::uint32_t> import_commit(model::ImportPreview preview) override;
  backend::Op<std::string> export_event(std::int64_t account_id, std::int64_t id) override;
  backend::Op<std::string> export_contact(std::int64_t account_id, std::int64_t id) override;
  backend::Op<std::string> export_events(model::ExportReq req) override;
  backend::Op<std::string> export_contacts(model::ExportReq req) override;
  backend::Op<model::PimDraft> pim_draft_save(model::PimDraft draft) override;
  backend::Op<std::vector<model::PimDraft>> pim_draft_list() override;
  backend::Op<void> pim_draft_delete(std::string key) override;
  backend::Op<void> sync_now(std::optional<std::int64_t> account_id) override;
  backend::Op<model::SyncStatus> sync_status() override;
  backend::Op<model::Settings> settings_get() override;
  backend::Op<void> settings_set(model::Settings s) override;
  backend::Op<model::AboutInfo> app_about() override;

 private:
  // attachment_path; `display`: as attachment_display_path.
  backend::Op<std::filesystem::path> attachment_file(std::int64_t account_id, std::int64_t message_id,
                                                     std::int64_t attachment_id, bool display);
  void spawn_tasks(const std::shared_ptr<AccountRuntime>& rt);
  static void start_accounts(const std::shared_ptr<Engine>& engine, std::vector<store::AccountRow> rows);
  // start_account with the password already read (or the secret store's error).
  model::Result<void> start_with_password(const model::Account& account, std::optional<std::string> username,
                                          model::Result<std::optional<std::string>> password);
  model::Result<void> build_runtime(const model::Account& account, std::optional<std::string> username,
                                    model::Result<std::optional<std::string>> password);
  // Keeps the account's state while it has no runtime; emits account_state when it changed.
  void set_unstarted(std::int64_t account_id, model::AccountState state, std::string message,
                     std::optional<model::AccountProblem> reason = std::nullopt);

  EngineConfig config_;
  std::shared_ptr<store::Stores> stores_;
  std::shared_ptr<Lanes> lanes_;
  std::shared_ptr<const sanitize::FontMap> fonts_;
  std::shared_ptr<eas::AnswerBudget> answers_;

  mutable std::shared_mutex accounts_mu_;
  // Held by a start of an account and by a removal for their whole length, so that a start that
  // waited (for the keyring, say) never brings back an account removed meanwhile.
  std::mutex lifecycle_mu_;
  std::map<std::int64_t, std::shared_ptr<AccountRuntime>> accounts_;
  bool shut_down_ = false;                           // under accounts_mu_
  bool tasks_held_ = false;                          // under accounts_mu_
  std::vector<std::weak_ptr<AccountRuntime>> held_;  // under accounts_mu_
  std::map<std::int64_t, model::AccountSyncStatus> unstarted_;  // under accounts_mu_
  std::set<std::int64_t> password_retries_;                     // under accounts_mu_
  morvane::runtime::BroadcastSender<backend::CoreEvent> events_{kEventCapacity};
  runtime::AsyncSemaphore photo_lookup_{1};
  std::mutex outbox_owners_mu_;
  std::map<std::int64_t, std::shared_ptr<OutboxOwner>> outbox_owners_;  // under outbox_owners_mu_
};

}  // namespace morvane::engine
