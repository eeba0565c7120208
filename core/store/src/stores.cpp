/*
 * Keeps the open stores, one per account plus store 0 for the local folders, and runs searches
 * over them. open_all fills the map at start; afterwards open_account, rebuild and remove change
 * it, agreeing through opening_mu_ and the removing_ set, with opening_mu_ taken before stores_mu_
 * or errors_mu_. An account that can't be opened doesn't stop the others: its error and kind of
 * damage are kept for the caller to ask about. A search posts one blocking task per store, whose
 * batches pass through an inner channel and a collector coroutine to the caller's stream.
 */
#include "morvane/store/stores.hpp"

#include <algorithm>
#include <ctime>
#include <random>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "morvane/runtime/cancellable.hpp"
#include "morvane/store/open.hpp"
#include "morvane/store/schema.hpp"
#include "morvane/store/search.hpp"

namespace morvane::store {

namespace fs = std::filesystem;
using model::AppError;
using model::Result;
using model::SearchBatch;

namespace {

constexpr std::size_t kSearchChannel = 64;
// Used by remove, which renames account 7's folder to something like `.removed-7-3f9a`, and by the
// clean-up below. Both must use the same prefix, or leftovers would stay on disk.
constexpr std::string_view kRemovedPrefix = ".removed-";

// Folders of removed accounts that a failed deletion left behind.
void delete_removed_leftovers(const fs::path& accounts_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(accounts_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kRemovedPrefix)) {
      // A separate code, since a folder that can't be deleted must not set ec and end the walk.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

boost::asio::awaitable<Result<std::optional<SearchBatch>>> next_batch(
    std::shared_ptr<runtime::ChannelReceiver<SearchBatch>> rx) {
  co_return co_await rx->recv();
}

// Sits between the store tasks and the caller so that a wait for the next batch can be broken off
// by the token. The token is checked again after the wait, because a batch may arrive together
// with the cancellation; it is then dropped.
boost::asio::awaitable<void> search_collector(runtime::CancellationToken token,
                                              std::shared_ptr<runtime::ChannelReceiver<SearchBatch>> inner,
                                              runtime::ChannelSender<SearchBatch> outer) {
  for (;;) {
    if (token.is_cancelled()) co_return;
    auto next = co_await runtime::with_cancellation<std::optional<SearchBatch>>(token, next_batch(inner));
    if (!next || !*next || token.is_cancelled()) co_return;
    if (!co_await outer.send(std::move(**next))) co_return;
  }
}

AppError being_removed(std::int64_t account_id) {
  return AppError::make(model::ErrorKind::Conflict, fmt::format("account {} is being removed", account_id));
}

}  // namespace

Stores::Stores(Token, fs::path data_dir, StoreOptions options, std::shared_ptr<AppDb> app_db)
    : data_dir_(std::move(data_dir)), options_(options), app_db_(std::move(app_db)), engine_(fts_search_engine()) {}

Result<std::shared_ptr<Stores>> Stores::open_all(fs::path data_dir, StoreOptions options) {
  auto app = AppDb::open(data_dir);
  if (!app) return std::unexpected(std::move(app.error()));
  auto stores = std::make_shared<Stores>(Token{}, data_dir, options, std::move(*app));

  auto local = Store::open(0, store_dir(data_dir, 0), options);
  if (!local) return std::unexpected(std::move(local.error()));
  stores->open_stores_.emplace(0, std::move(*local));

  if (auto r = create_private_dirs(data_dir / "accounts"); !r) return std::unexpected(std::move(r.error()));
  delete_removed_leftovers(data_dir / "accounts");
  auto accounts = stores->app_db_->list_account_entries();
  if (!accounts) return std::unexpected(std::move(accounts.error()));
  for (auto& [id, row] : *accounts) {
    if (!row) {
      // The account's own row couldn't be read, so its database is neither opened nor diagnosed,
      // and account_damage answers none.
      stores->account_errors_.insert_or_assign(id, std::move(row.error()));
      continue;
    }
    auto store = Store::open(id, store_dir(data_dir, id), options);
    if (!store) {
      stores->record_failure(id, std::move(store.error()));
      continue;
    }
    stores->open_stores_.emplace(id, std::move(*store));
  }
  return stores;
}

// Hands out a further owner: the store lives on for the caller even after remove takes it out of
// the map, which is why remove waits for its holders.
Result<std::shared_ptr<Store>> Stores::get(std::int64_t account_id) const {
  std::shared_lock lock(stores_mu_);
  if (auto it = open_stores_.find(account_id); it != open_stores_.end()) return it->second;
  return std::unexpected(AppError::not_found(fmt::format("account {}", account_id)));
}

std::vector<std::shared_ptr<Store>> Stores::all() const {
  std::vector<std::shared_ptr<Store>> out;
  {
    std::shared_lock lock(stores_mu_);
    out.reserve(open_stores_.size());
    for (const auto& [id, store] : open_stores_) out.push_back(store);
  }
  // unified_page compares the resulting id list with the one it cached, so the order has to be the
  // same from call to call.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->account_id() < b->account_id(); });
  return out;
}

Result<std::shared_ptr<Store>> Stores::open_account(std::int64_t account_id) {
  if (auto open = get(account_id)) return open;
  // Held across Store::open, so that two calls can't open the same database at once. The get above
  // spares this lock when the store is already open.
  std::lock_guard opening(opening_mu_);
  if (removing_.contains(account_id)) return std::unexpected(being_removed(account_id));
  if (auto open = get(account_id)) return open;  // opened by a concurrent call meanwhile
  auto store = Store::open(account_id, store_dir(data_dir_, account_id), options_);
  if (!store) {
    record_failure(account_id, store.error());
    return std::unexpected(std::move(store.error()));
  }
  {
    std::unique_lock lock(stores_mu_);
    auto [it, inserted] = open_stores_.try_emplace(account_id, *store);
    if (!inserted) return it->second;
  }
  std::lock_guard errors(errors_mu_);
  account_errors_.erase(account_id);
  account_damage_.erase(account_id);
  return std::move(*store);
}

void Stores::record_failure(std::int64_t account_id, AppError error) {
  // The file is examined before errors_mu_ is taken, so that readers of the errors don't wait for
  // the disk.
  const StoreDamage damage = diagnose_db(store_dir(data_dir_, account_id) / "account.db", schema::kAccountVersion);
  std::lock_guard errors(errors_mu_);
  account_errors_.insert_or_assign(account_id, std::move(error));
  if (damage == StoreDamage::none) {
    account_damage_.erase(account_id);
  } else {
    account_damage_.insert_or_assign(account_id, damage);
  }
}

StoreDamage Stores::account_damage(std::int64_t account_id) const {
  std::lock_guard lock(errors_mu_);
  auto it = account_damage_.find(account_id);
  return it == account_damage_.end() ? StoreDamage::none : it->second;
}

// Moves the account's database aside under a name with the time in it, opens a store anew in the
// same folder and returns the copy's path. opening_mu_ is held to the end, so open_account can't
// create files between the renames.
Result<fs::path> Stores::rebuild(std::int64_t account_id) {
  if (account_id == 0) return std::unexpected(AppError::invalid("the Local Folders store can't be rebuilt"));
  std::lock_guard opening(opening_mu_);
  if (removing_.contains(account_id)) return std::unexpected(being_removed(account_id));
  // An open store would go on writing to the moved files, as a rename doesn't detach open file
  // handles.
  if (get(account_id)) {
    return std::unexpected(AppError::make(model::ErrorKind::Conflict, fmt::format("account {} is open", account_id)));
  }
  const fs::path dir = store_dir(data_dir_, account_id);
  const fs::path db = dir / "account.db";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  fs::path copy = dir / fmt::format("account.db.damaged-{}", stamp);
  std::error_code ec;
  // A second rebuild in the same second finds the name taken and gets `-2`, the next one `-3`.
  for (int n = 2; fs::exists(copy, ec); ++n) copy = dir / fmt::format("account.db.damaged-{}-{}", stamp, n);
  // The log first: were the database moved and the log not, a new store would replay it.
  std::vector<std::pair<fs::path, fs::path>> moved;
  for (const char* suffix : {"-wal", "-shm", ""}) {
    fs::path from = db;
    from += suffix;
    // The suffix goes behind the whole copy name, since SQLite looks for the log at the database's
    // path plus `-wal`; this keeps the copy and its log a pair.
    fs::path to = copy;
    to += suffix;
    if (!fs::exists(from, ec)) continue;
    fs::rename(from, to, ec);
    if (ec) {
      // Copied before the undo, whose renames overwrite ec.
      const AppError failed = AppError::from_io(ec);
      for (const auto& [was, now_at] : moved) fs::rename(now_at, was, ec);
      return std::unexpected(failed);
    }
    moved.emplace_back(std::move(from), std::move(to));
  }
  auto store = Store::open(account_id, dir, options_);
  if (!store) {
    record_failure(account_id, store.error());
    return std::unexpected(std::move(store.error()));
  }
  {
    std::unique_lock lock(stores_mu_);
    open_stores_.insert_or_assign(account_id, std::move(*store));
  }
  std::lock_guard errors(errors_mu_);
  account_errors_.erase(account_id);
  account_damage_.erase(account_id);
  return copy;
}

// Marks the id, takes the store out of the map, waits for its holders, shuts it down, then moves
// and deletes the folder. While the mark stands, open_account and rebuild refuse this id.
Result<void> Stores::remove(std::int64_t account_id) {
  if (account_id == 0) return std::unexpected(AppError::invalid("the Local Folders store can't be removed"));
  std::shared_ptr<Store> store;
  {
    // Marked under the opening lock, so that an opening of this id either finished before (its
    // store is taken out below) or sees the mark and fails until the folder is gone.
    std::lock_guard opening(opening_mu_);
    if (!removing_.insert(account_id).second) return std::unexpected(being_removed(account_id));
    std::unique_lock lock(stores_mu_);
    if (auto it = open_stores_.find(account_id); it != open_stores_.end()) {
      store = std::move(it->second);
      open_stores_.erase(it);
    }
  }
  // Clears the mark on every way out, failures included, so that the id can be opened again. The
  // destructor locks opening_mu_ itself, so the block holding that lock has to end first.
  struct Unmark {
    Stores& s;
    std::int64_t id;
    ~Unmark() {
      std::lock_guard opening(s.opening_mu_);
      s.removing_.erase(id);
    }
  } unmark{*this, account_id};
  {
    std::lock_guard errors(errors_mu_);
    account_errors_.erase(account_id);
    account_damage_.erase(account_id);
  }
  const fs::path dir = store_dir(data_dir_, account_id);
  if (store) {
    // A count of 1 is this function's own pointer, and with the map entry gone, get hands out no
    // more. The sleeps add up to 200 times 10 ms, about 2 seconds, after which the store is shut
    // down under its remaining holders.
    for (int checks = 0; store.use_count() >= 2 && checks < 200; ++checks) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Holders that are still there must not keep writing into a folder about to go.
    store->shutdown();
    store.reset();
  }
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    // Moved aside first, so that what a failed deletion leaves is never opened as a store.
    thread_local std::mt19937_64 rng(std::random_device{}());
    // The random part keeps the name apart from a leftover of an earlier removal of the same id.
    const fs::path aside = dir.parent_path() / fmt::format("{}{}-{:x}", kRemovedPrefix, account_id, rng());
    fs::rename(dir, aside, ec);
    if (ec) return std::unexpected(AppError::from_io(ec));
    fs::remove_all(aside, ec);
    if (ec) return std::unexpected(AppError::from_io(ec));
  }
  std::lock_guard lock(unified_mu_);
  unified_state_.reset();
  return {};
}

std::uint64_t Stores::cache_usage() const {
  std::uint64_t sum = 0;
  for (const auto& s : all()) sum += s->evictable_bytes().load(std::memory_order_relaxed);
  return sum;
}

std::map<std::int64_t, AppError> Stores::account_errors() const {
  std::lock_guard lock(errors_mu_);
  return account_errors_;
}

void Stores::set_search_engine(SearchEngine engine) {
  std::lock_guard lock(search_mu_);
  engine_ = std::move(engine);
}

// Returns the stream without waiting for results. It cancels the search before it, even if it then
// fails itself because the account isn't open.
Result<SearchStream> Stores::search(model::SearchQuery query, runtime::Runtime& rt) {
  runtime::CancellationToken token;
  SearchEngine engine;
  {
    std::lock_guard lock(search_mu_);
    if (running_search_) running_search_->cancel();
    running_search_ = token;
    engine = engine_;
  }
  std::vector<std::shared_ptr<Store>> list;
  std::optional<std::int64_t> folder;
  if (query.account_id) {
    auto one = get(*query.account_id);
    if (!one) return std::unexpected(std::move(one.error()));
    list.push_back(std::move(*one));
    folder = query.folder_id;
  } else {
    list = all();
  }

  auto match = std::make_shared<const MatchQuery>(engine.match_query ? engine.match_query(query) : fts_match_query(query));
  auto [inner_tx, inner_rx] = runtime::make_channel<SearchBatch>(kSearchChannel);
  auto [outer_tx, outer_rx] = runtime::make_channel<SearchBatch>(kSearchChannel);
  auto countdown = std::make_shared<SearchCountdown>(list.size());
  auto shared_engine = std::make_shared<const SearchEngine>(std::move(engine));
  for (auto& store : list) {
    // Goes to the blocking pool, as the task sends with send_blocking. The lambda shares ownership
    // of the store, match and engine, so it can outlive this call.
    boost::asio::post(rt.blocking().get_executor(),
                      [store, folder, match, query, token, tx = inner_tx, countdown, shared_engine]() mutable {
                        store_search_task(std::move(store), folder, match, query.offset, query.limit, token,
                                          std::move(tx), countdown, query.request_id, *shared_engine);
                      });
  }
  { auto drop = std::move(inner_tx); }
  // This function's own sender was dropped above, so the inner channel has no sender left once the
  // last task is gone, and the collector isn't kept waiting.
  boost::asio::co_spawn(rt.executor(),
                        search_collector(token, std::make_shared<runtime::ChannelReceiver<SearchBatch>>(std::move(inner_rx)),
                                         std::move(outer_tx)),
                        boost::asio::detached);
  return SearchStream{std::move(outer_rx), token, query.request_id};
}

void store_search_task(std::shared_ptr<Store> store, std::optional<std::int64_t> folder,
                       std::shared_ptr<const MatchQuery> match, std::uint32_t offset, std::uint32_t limit,
                       runtime::CancellationToken token, runtime::ChannelSender<SearchBatch> tx,
                       std::shared_ptr<SearchCountdown> countdown, std::uint64_t request_id,
                       const SearchEngine& engine) {
  const std::int64_t account_id = store->account_id();
  std::optional<std::uint32_t> total;
  SearchSink sink;
  sink.total = [&](std::optional<std::uint32_t> t) { total = t; };
  sink.batch = [&](std::vector<model::MessageSummary> items) {
    if (token.is_cancelled()) return false;
    SearchBatch b;
    b.request_id = request_id;
    b.source = model::SearchSource::Local;
    b.items = std::move(items);
    b.account_id = account_id;
    return tx.send_blocking(std::move(b));
  };
  Result<void> r = engine.search_store
                       ? engine.search_store(*store, folder, *match, offset, limit, token, sink)
                       : Result<void>{};
  // Held while the closing batch is sent; the collector drains the channel without this lock.
  std::lock_guard lock(countdown->mu);
  // Counting down and sending under one lock puts the done batch last. With two stores, the first
  // brings left to 1 and sends done = false; the second can't reach 0 and send done = true until
  // that send has returned.
  const bool last = --countdown->left == 0;
  // A failed store sends no closing batch unless it is the last one, because a reader waiting for
  // done would otherwise not get it.
  if (r || last) {
    SearchBatch closing;
    closing.request_id = request_id;
    closing.source = model::SearchSource::Local;
    closing.total = total;
    closing.account_id = account_id;
    closing.done = last;
    (void)tx.send_blocking(std::move(closing));
  }
}

}  // namespace morvane::store
