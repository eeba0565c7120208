// MockBackend: the demo backend, answering the backend operations from generated sample data
// held in memory. One instance per process, shared by every worker thread of the run time;
// operations serialise on one state mutex that is never held across a suspension. The blocking
// pool must outlive the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "morvane/backend/backend.hpp"
#include "morvane/backend/core_event.hpp"
#include "morvane/demo/mock_state.hpp"
#include "morvane/demo/search_task.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/runtime/broadcast.hpp"

namespace morvane::demo {

inline constexpr std::size_t kEventCapacity = 256;

class MockBackend final : public backend::Backend {
 public:
  template <class T>
  using Op = backend::Op<T>;

  // Generates the two sample accounts at `scale` (the caller passes a positive number).
  MockBackend(double scale, runtime::BlockingPool& blocking,
              std::filesystem::path placeholder_root = default_placeholder_root());

  // Where export_event and export_contact write (the temporary folder).
  void set_export_dir(std::filesystem::path dir) { export_dir_ = std::move(dir); }
  // The pause of the nine slow operations (3 ms; zero: none).
  void set_simulated_latency(std::chrono::nanoseconds d) { simulated_latency_ = d; }
  // Replaces the clock of the pauses (tests).
  void set_sleep(SleepFn sleep) { sleep_ = std::move(sleep); }
  // False when the caller cancelled the operation during the pause.
  boost::asio::awaitable<bool> latency();

  Op<model::Account> account_add(model::AccountAdd req) override;
  Op<std::vector<model::Account>> account_list() override;
  Op<model::Account> account_update(model::AccountUpdate req) override;
  Op<void> account_remove(std::int64_t account_id) override;
  Op<std::vector<model::Folder>> folders_list(std::int64_t account_id) override;
  Op<model::Page<model::MessageSummary>> messages_page(model::MessagesPageReq req) override;
  Op<model::Page<model::MessageSummary>> unified_page(model::UnifiedPageReq req) override;
  Op<model::MessageContent> message_get(std::int64_t account_id, std::int64_t message_id) override;
  Op<void> attachment_save(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id,
                           std::string dest_path, backend::SaveMode mode) override;
  Op<std::filesystem::path> attachment_path(std::int64_t account_id, std::int64_t message_id,
                                            std::int64_t attachment_id) override;
  Op<void> attachment_fetch(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id) override;
  Op<void> messages_set_flags(model::SetFlagsReq req) override;
  Op<void> messages_move(model::MoveReq req) override;
  Op<void> messages_delete(model::DeleteReq req) override;
  Op<void> messages_junk(model::JunkReq req) override;
  Op<void> remote_content_allow(std::int64_t account_id, model::RemoteContentAllow req) override;
  Op<SearchStream> search(model::SearchQuery query) override;

  // Drafts, sending and the outbox.
  Op<model::DraftSaveResult> draft_save(model::Draft draft) override;
  Op<model::Draft> draft_get(std::int64_t account_id, std::int64_t draft_id) override;
  Op<std::vector<model::Draft>> drafts_open() override;
  Op<model::DraftAttachment> draft_attach(std::int64_t account_id, std::int64_t draft_id,
                                          model::DraftAttachmentSource source) override;
  Op<void> draft_detach(std::int64_t account_id, std::int64_t draft_id, std::int64_t attachment_id) override;
  Op<void> draft_close(std::int64_t account_id, std::int64_t draft_id, bool keep) override;
  Op<void> draft_delete(std::int64_t account_id, std::int64_t draft_id) override;
  Op<model::SendQueued> compose_send(model::Draft draft) override;
  Op<std::vector<model::OutboxEntry>> outbox_list(std::optional<std::int64_t> account_id) override;
  Op<void> outbox_retry(std::int64_t account_id, std::int64_t draft_id) override;
  Op<void> outbox_cancel(std::int64_t account_id, std::int64_t draft_id) override;
  // Calendar, contacts and suggestions.
  Op<std::vector<model::RecipientSuggestion>> recipients_suggest(model::RecipientsSuggestReq req) override;
  Op<model::EventList> calendar_range(model::CalendarRangeReq req) override;
  Op<model::Event> event_create(model::EventInput ev) override;
  Op<model::Event> event_update(model::EventInput ev) override;
  Op<void> event_delete(std::int64_t account_id, std::int64_t id) override;
  Op<void> occurrence_delete(std::int64_t account_id, std::int64_t id, std::int64_t occurrence_start) override;
  Op<void> meeting_respond(model::MeetingRespondReq req) override;
  Op<model::Page<model::Contact>> contacts_page(model::ContactsPageReq req) override;
  Op<model::Contact> contact_create(model::Contact c) override;
  Op<model::Contact> contact_update(model::Contact c) override;
  Op<void> contact_delete(std::int64_t account_id, std::int64_t id) override;
  // Import and PIM drafts.
  Op<model::ImportPreview> import_file(std::string path) override;
  Op<std::uint32_t> import_commit(model::ImportPreview preview) override;
  Op<std::string> export_event(std::int64_t account_id, std::int64_t id) override;
  Op<std::string> export_contact(std::int64_t account_id, std::int64_t id) override;
  Op<std::string> export_events(model::ExportReq req) override;
  Op<std::string> export_contacts(model::ExportReq req) override;
  Op<model::PimDraft> pim_draft_save(model::PimDraft draft) override;
  Op<std::vector<model::PimDraft>> pim_draft_list() override;
  Op<void> pim_draft_delete(std::string key) override;

  Op<void> sync_now(std::optional<std::int64_t> account_id) override;
  Op<model::SyncStatus> sync_status() override;
  Op<model::Settings> settings_get() override;
  Op<void> settings_set(model::Settings settings) override;
  Op<model::AboutInfo> app_about() override;
  runtime::BroadcastReceiver<backend::CoreEvent> subscribe() override { return events_.subscribe(); }
  // Sends an event to the subscribers as if the demo had produced it (the shell's automation).
  void publish_event(backend::CoreEvent ev) { events_.send(std::move(ev)); }

  // Runs f on the state under its lock (tests and the next operations).
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mtx_);
    // f may change the messages in any way: the lists work their index out again after it.
    struct Forget {
      MockState& s;
      ~Forget() { s.list_index = {}; }
    } forget{state_};
    return f(state_);
  }

 private:
  void publish(const Touched& t);

  Op<std::string> write_export(std::filesystem::path path, Result<std::string> text);

  std::mutex state_mtx_;
  MockState state_;
  CurrentSearch current_search_;
  runtime::BroadcastSender<backend::CoreEvent> events_{kEventCapacity};
  std::chrono::nanoseconds simulated_latency_ = std::chrono::milliseconds(3);
  SleepFn sleep_ = steady_sleep();
  runtime::BlockingPool& blocking_;
  std::filesystem::path placeholder_root_;
  std::filesystem::path export_dir_;
};

}  // namespace morvane::demo
