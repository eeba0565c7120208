// Stores: the registry of open stores (the Local Folders store under id 0 and one store per
// account of app.db) with the shared AppDb, created once at engine start and kept for the life
// of the process. It opens the store of a new account, closes and deletes that of a removed
// one, sums the cache use and fans the local full-text search out over the stores.
//
// Threading: every member may be called from any thread; `search` additionally needs a run time
// for its tasks. Lookups take a read lock held only while handles are copied; no registry lock is
// held while a store opens, while `remove` waits or while a folder is deleted.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "morvane/model/error.hpp"
#include "morvane/model/requests.hpp"
#include "morvane/runtime/cancellation_token.hpp"
#include "morvane/runtime/channel.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/options.hpp"
#include "morvane/store/search_query.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/store.hpp"

namespace morvane::store {

// What a search hands back: its batches (room for 64), its token and its request id.
struct SearchStream {
  runtime::ChannelReceiver<model::SearchBatch> batches;
  runtime::CancellationToken token;
  std::uint64_t request_id = 0;
};

// Where one store's search delivers: `batch` answers false to stop the search; `total` keeps the
// store's match count for its closing batch.
struct SearchSink {
  std::function<bool(std::vector<model::MessageSummary>)> batch;
  std::function<void(std::optional<std::uint32_t>)> total;
};

// The full-text search that the registry fans out: the match query built once per search, and
// the search of one store (run on a blocking-pool thread). Stores start with fts_search_engine().
struct SearchEngine {
  std::function<MatchQuery(const model::SearchQuery&)> match_query;
  std::function<model::Result<void>(Store& store, std::optional<std::int64_t> folder, const MatchQuery& match,
                                    std::uint32_t offset, std::uint32_t limit,
                                    const runtime::CancellationToken& token, SearchSink& sink)>
      search_store;
};

class Stores {
  struct Token {};

 public:
  // Opens app.db, the Local Folders store and every account's store. An account whose row
  // cannot be read or whose store cannot open is left out; its error is kept (account_errors).
  static model::Result<std::shared_ptr<Stores>> open_all(std::filesystem::path data_dir, StoreOptions options);

  Stores(Token, std::filesystem::path data_dir, StoreOptions options, std::shared_ptr<AppDb> app_db);

  // Notfound "account {id}" when no store of that id is open.
  model::Result<std::shared_ptr<Store>> get(std::int64_t account_id) const;
  // Ascending by account id, the Local Folders store first.
  std::vector<std::shared_ptr<Store>> all() const;
  // The open store of the id, or the newly opened one; concurrent calls give one store.
  // Conflict "account {id} is being removed" while a remove of the id runs.
  model::Result<std::shared_ptr<Store>> open_account(std::int64_t account_id);
  // Takes the store out, waits up to about 2 s for other holders, stops it and deletes its
  // folder; meanwhile the id cannot be opened (nor removed again: Conflict). Invalid for id 0.
  model::Result<void> remove(std::int64_t account_id);
  // Evictable blob bytes over all open stores.
  std::uint64_t cache_usage() const;
  // Cancels the previous local search and starts this one: one blocking task per store on the
  // run time's blocking pool and a collector task on the run time.
  model::Result<SearchStream> search(model::SearchQuery query, runtime::Runtime& rt);

  // Accounts that could not be opened, with their errors.
  std::map<std::int64_t, model::AppError> account_errors() const;
  // How the database of an account that could not be opened is damaged; `none` when it opened
  // or failed for another reason.
  StoreDamage account_damage(std::int64_t account_id) const;
  // For an account whose store is not open: moves account.db and its log files aside as
  // "account.db.damaged-{UTC time}" (the log keeps its suffix, so the copy opens as it was) and
  // opens a new, empty store in the folder. The blob files stay. Returns the copy's path.
  // Conflict while the store is open or being removed.
  model::Result<std::filesystem::path> rebuild(std::int64_t account_id);

  void set_search_engine(SearchEngine engine);
  AppDb& app_db() const { return *app_db_; }
  const std::shared_ptr<AppDb>& app_db_handle() const { return app_db_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const StoreOptions& options() const { return options_; }
  std::chrono::milliseconds page_read_deadline() const { return options_.page_read_deadline; }

  // The unified page operation's state between pages; emptied by every successful remove.
  std::mutex& unified_state_mutex() { return unified_mu_; }
  std::any& unified_state() { return unified_state_; }

 private:
  std::filesystem::path data_dir_;
  StoreOptions options_;
  std::shared_ptr<AppDb> app_db_;
  mutable std::shared_mutex stores_mu_;
  std::unordered_map<std::int64_t, std::shared_ptr<Store>> open_stores_;
  std::mutex opening_mu_;  // serialises store openings (never held with stores_mu_ for long)
  std::set<std::int64_t> removing_;  // ids whose remove runs; under opening_mu_
  mutable std::mutex errors_mu_;
  std::map<std::int64_t, model::AppError> account_errors_;
  std::map<std::int64_t, StoreDamage> account_damage_;  // under errors_mu_
  void record_failure(std::int64_t account_id, model::AppError error);
  std::mutex unified_mu_;
  std::any unified_state_;
  std::mutex search_mu_;
  std::optional<runtime::CancellationToken> running_search_;
  SearchEngine engine_;
};

// The stores of one search that have not sent their closing batch yet. The count and the send
// of a closing batch happen under one lock, so the batch marked done is always the last one.
struct SearchCountdown {
  explicit SearchCountdown(std::size_t n) : left(n) {}
  std::mutex mu;
  std::size_t left;
};

// Runs one store's search and sends its closing batch (see Stores::search).
void store_search_task(std::shared_ptr<Store> store, std::optional<std::int64_t> folder,
                       std::shared_ptr<const MatchQuery> match, std::uint32_t offset, std::uint32_t limit,
                       runtime::CancellationToken token, runtime::ChannelSender<model::SearchBatch> tx,
                       std::shared_ptr<SearchCountdown> countdown, std::uint64_t request_id,
                       const SearchEngine& engine);

}  // namespace morvane::store
