// MockBackend: the demo backend, answering the backend operations from generated sample data
// held in memory. One instance per process, shared by every worker thread of the run time;
// operations serialise on one state mutex that is never held across a suspension. The blocking
// pool must outlive the object.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "morvane/demo/mock_events.hpp"
#include "morvane/demo/mock_state.hpp"
#include "morvane/demo/search_task.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/runtime/broadcast.hpp"

namespace morvane::demo {

inline constexpr std::size_t kEventCapacity = 256;

class MockBackend {
 public:
  template <class T>
  using Op = boost::asio::awaitable<Result<T>>;

  // Generates the two sample accounts at `scale` (the caller passes a positive number).
  MockBackend(double scale, runtime::BlockingPool& blocking,
              std::filesystem::path placeholder_root = default_placeholder_root());
  MockBackend(const MockBackend&) = delete;
  MockBackend& operator=(const MockBackend&) = delete;

  // The pause of the nine slow operations (3 ms; zero: none).
  void set_simulated_latency(std::chrono::nanoseconds d) { simulated_latency_ = d; }
  // Replaces the clock of the pauses (tests).
  void set_sleep(SleepFn sleep) { sleep_ = std::move(sleep); }
  // False when the caller cancelled the operation during the pause.
  boost::asio::awaitable<bool> latency();

  Op<model::Account> account_add(model::AccountAdd req);
  Op<std::vector<model::Account>> account_list();
  Op<model::Account> account_update(model::AccountUpdate req);
  Op<void> account_remove(std::int64_t account_id);
  Op<std::vector<model::Folder>> folders_list(std::int64_t account_id);
  Op<model::Page<model::MessageSummary>> messages_page(model::MessagesPageReq req);
  Op<model::Page<model::MessageSummary>> unified_page(model::UnifiedPageReq req);
  Op<model::MessageContent> message_get(std::int64_t account_id, std::int64_t message_id);
  Op<void> attachment_save(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id,
                           std::string dest_path);
  Op<std::string> attachment_path(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id);
  Op<void> attachment_fetch(std::int64_t account_id, std::int64_t message_id, std::int64_t attachment_id);
  Op<void> messages_set_flags(model::SetFlagsReq req);
  Op<void> messages_move(model::MoveReq req);
  Op<void> messages_delete(model::DeleteReq req);
  Op<void> messages_junk(model::JunkReq req);
  Op<void> remote_content_allow(std::int64_t account_id, model::RemoteContentAllow req);
  Op<SearchStream> search(model::SearchQuery query);
  Op<void> sync_now(std::optional<std::int64_t> account_id);
  Op<model::SyncStatus> sync_status();
  Op<model::Settings> settings_get();
  Op<void> settings_set(model::Settings settings);
  Op<model::AboutInfo> app_about();
  runtime::BroadcastReceiver<MockEvent> subscribe() { return events_.subscribe(); }

  // Runs f on the state under its lock (tests and the next operations).
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mtx_);
    return f(state_);
  }

 private:
  void publish(const Touched& t);

  std::mutex state_mtx_;
  MockState state_;
  CurrentSearch current_search_;
  runtime::BroadcastSender<MockEvent> events_{kEventCapacity};
  std::chrono::nanoseconds simulated_latency_ = std::chrono::milliseconds(3);
  SleepFn sleep_ = steady_sleep();
  runtime::BlockingPool& blocking_;
  std::filesystem::path placeholder_root_;
};

}  // namespace morvane::demo
