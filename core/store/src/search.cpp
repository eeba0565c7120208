#include "morvane/store/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_set>
#include <utility>

#include "morvane/store/db_error.hpp"
#include "morvane/store/pages.hpp"
#include "morvane/store/reads.hpp"

namespace morvane::store {
namespace {

using model::AppError;
using model::Result;

constexpr std::string_view kRank = "bm25(messages_fts, 10.0, 6.0, 3.0, 2.0, 1.0)";
constexpr std::string_view kFtsJoin = "messages_fts JOIN messages m ON m.id = messages_fts.rowid";

// The connection a watcher may interrupt; emptied before the connection goes back to its pool.
struct InterruptSlot {
  std::mutex mu;
  Connection* conn = nullptr;
};

// Interrupts the running statement when the token fires, while the slot still holds it.
class InterruptWatcher {
 public:
  InterruptWatcher(const runtime::CancellationToken& token, std::shared_ptr<InterruptSlot> slot)
      : token_(token), slot_(std::move(slot)) {
    id_ = runtime::detail::TokenAccess::add_waker(token_, [slot = slot_](runtime::detail::ErrorCode) {
      std::lock_guard lock(slot->mu);
      if (slot->conn) slot->conn->interrupt();
    });
  }
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;
  ~InterruptWatcher() {
    {
      std::lock_guard lock(slot_->mu);
      slot_->conn = nullptr;
    }
    if (id_ != 0) runtime::detail::TokenAccess::remove_waker(token_, id_);
  }

 private:
  runtime::CancellationToken token_;
  std::shared_ptr<InterruptSlot> slot_;
  std::uint64_t id_ = 0;
};

struct Filters {
  std::vector<SqlParam> values;
  std::vector<std::string> conditions;
};

// Appends the value and the condition with its "#" replaced by the value's ?N.
void add_search_filter(Filters& f, std::string_view condition, SqlParam value) {
  f.values.push_back(std::move(value));
  std::string c(condition);
  c.replace(c.find('#'), 1, fmt::format("?{}", f.values.size()));
  f.conditions.push_back(std::move(c));
}

std::string where_part(const Filters& f) {
  if (f.conditions.empty()) return {};
  return " WHERE " + fmt::format("{}", fmt::join(f.conditions, " AND "));
}

DbResult<void> bind_values(Statement& st, std::span<const SqlParam> values) {
  int i = 0;
  for (const auto& v : values) {
    ++i;
    auto r = std::visit([&](const auto& x) { return st.bind(i, x); }, v);
    if (!r) return r;
  }
  return {};
}

DbResult<CachedStatement> prepared(Connection& conn, const std::string& sql, std::span<const SqlParam> values) {
  auto st = conn.prepare_cached(sql);
  if (!st) return st;
  if (auto r = bind_values(**st, values); !r) return std::unexpected(std::move(r.error()));
  return st;
}

DbResult<std::vector<std::int64_t>> collect_search_ids(Connection& conn, const std::string& sql,
                                                       std::span<const SqlParam> values) {
  auto st = prepared(conn, sql, values);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto more = (*st)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return ids;
    auto id = (*st)->get<std::int64_t>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
}

// Lower score first (total order of doubles), then the higher id.
bool better(const RankedHit& a, const RankedHit& b) {
  auto key = [](double d) {
    auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const auto ka = key(a.rank), kb = key(b.rank);
  if (ka != kb) return ka < kb;
  return a.message_id > b.message_id;
}

// Sends the summaries in batches (first `first_size`, then 100); false when the sink stops.
class Batcher {
 public:
  Batcher(SearchSink& sink) : sink_(sink) {}
  bool add(model::MessageSummary m) {
    batch_.push_back(std::move(m));
    if (batch_.size() < (sent_ ? kSearchBatch : kSearchFirstBatch)) return true;
    return flush();
  }
  bool flush() {
    if (batch_.empty()) return true;
    sent_ = true;
    return sink_.batch(std::exchange(batch_, {}));
  }

 private:
  SearchSink& sink_;
  std::vector<model::MessageSummary> batch_;
  bool sent_ = false;
};

std::unexpected<AppError> cancelled() { return std::unexpected(AppError::cancelled()); }

Result<void> list_path(Connection& conn, std::int64_t account_id, const Filters& f, std::uint32_t offset,
                       std::uint32_t n, const runtime::CancellationToken& token, SearchSink& sink) {
  const std::string where = where_part(f);
  const std::string sql = fmt::format("SELECT {} FROM messages m{} ORDER BY m.date DESC, m.id DESC LIMIT {}",
                                      MESSAGE_COLUMNS, where, std::uint64_t{offset} + n);
  {
    auto st = prepared(conn, sql, f.values);
    if (!st) return std::unexpected(map_sql_error(st.error()));
    Batcher out(sink);
    for (std::uint64_t row = 0;; ++row) {
      auto more = (*st)->step();
      if (!more) return std::unexpected(map_sql_error(more.error()));
      if (!*more) break;
      if (token.is_cancelled()) return cancelled();
      if (row < offset) continue;
      auto m = message_summary_from_row(**st, account_id);
      if (!m) return std::unexpected(map_sql_error(m.error()));
      if (!out.add(std::move(*m))) return {};
    }
    if (!out.flush()) return {};
  }
  if (token.is_cancelled()) return cancelled();
  auto count = read_count(conn, fmt::format("SELECT count(*) FROM messages m{}", where), f.values);
  if (!count) return std::unexpected(map_sql_error(count.error()));
  sink.total(static_cast<std::uint32_t>(std::clamp<std::int64_t>(*count, 0, std::numeric_limits<std::uint32_t>::max())));
  return {};
}

Result<void> ranked_path(Connection& conn, std::int64_t account_id, const Filters& f, std::uint32_t offset,
                         std::uint32_t n, const runtime::CancellationToken& token, SearchSink& sink) {
  const bool match_only = f.conditions.size() == 1;
  const std::string where = where_part(f);
  std::unordered_set<std::int64_t> sent;
  if (offset == 0) {
    const std::string quick =
        match_only ? std::string("SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC LIMIT 20")
                   : fmt::format("SELECT messages_fts.rowid FROM {}{} ORDER BY messages_fts.rowid DESC LIMIT 20",
                                 kFtsJoin, where);
    auto ids = collect_search_ids(conn, quick, f.values);
    if (!ids) return std::unexpected(map_sql_error(ids.error()));
    if (token.is_cancelled()) return cancelled();
    if (!ids->empty()) {
      auto list = message_summaries_by_id(conn, account_id, *ids);
      if (!list) return std::unexpected(map_sql_error(list.error()));
      insert_message_ids(sent, *list);
      if (!sink.batch(std::move(*list))) return {};
    }
  }

  const std::string ranked =
      match_only ? fmt::format("SELECT rowid, {} FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC", kRank)
                 : fmt::format("SELECT messages_fts.rowid, {} FROM {}{} ORDER BY messages_fts.rowid DESC", kRank,
                               kFtsJoin, where);
  const std::size_t k = std::size_t{offset} + n;
  auto worse_on_top = [](const RankedHit& a, const RankedHit& b) { return better(a, b); };
  std::priority_queue<RankedHit, std::vector<RankedHit>, decltype(worse_on_top)> heap(worse_on_top);
  std::uint64_t matched = 0;
  {
    auto st = prepared(conn, ranked, f.values);
    if (!st) return std::unexpected(map_sql_error(st.error()));
    for (;;) {
      auto more = (*st)->step();
      if (!more) return std::unexpected(map_sql_error(more.error()));
      if (!*more) break;
      if (token.is_cancelled()) return cancelled();
      auto id = (*st)->get<std::int64_t>(0);
      if (!id) return std::unexpected(map_sql_error(id.error()));
      auto score = (*st)->get<double>(1);
      if (!score) return std::unexpected(map_sql_error(score.error()));
      ++matched;
      RankedHit hit{*score, *id};
      if (heap.size() < k) {
        heap.push(hit);
      } else if (better(hit, heap.top())) {
        heap.pop();
        heap.push(hit);
      }
    }
  }
  if (token.is_cancelled()) return cancelled();
  std::vector<RankedHit> kept;
  kept.reserve(heap.size());
  while (!heap.empty()) {
    kept.push_back(heap.top());
    heap.pop();
  }
  std::reverse(kept.begin(), kept.end());  // best first
  const auto hits = hits_in_rank_order(kept, offset, n, sent);
  for (std::size_t at = 0; at < hits.size(); at += kSearchBatch) {
    if (token.is_cancelled()) return cancelled();
    const auto chunk = std::span(hits).subspan(at, std::min(kSearchBatch, hits.size() - at));
    auto list = message_summaries_by_id(conn, account_id, chunk);
    if (!list) return std::unexpected(map_sql_error(list.error()));
    if (!sink.batch(std::move(*list))) return {};
  }
  sink.total(static_cast<std::uint32_t>(std::min<std::uint64_t>(matched, std::numeric_limits<std::uint32_t>::max())));
  return {};
}

}  // namespace

DbResult<std::vector<model::MessageSummary>> message_summaries_by_id(Connection& conn, std::int64_t account_id,
                                                                     std::span<const std::int64_t> ids) {
  const std::string sql = fmt::format("SELECT {} FROM messages m WHERE m.id = ?1", MESSAGE_COLUMNS);
  std::vector<model::MessageSummary> out;
  out.reserve(ids.size());
  for (const auto id : ids) {
    auto row = optional_row(read_row(
        conn, sql, [&](const Statement& s) { return message_summary_from_row(s, account_id); }, id));
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) out.push_back(std::move(**row));
  }
  return out;
}

Result<void> search_store(Store& store, const MatchQuery& query, std::optional<std::int64_t> folder,
                          std::uint32_t offset, std::uint32_t limit, const runtime::CancellationToken& token,
                          SearchSink& sink) {
  if (token.is_cancelled()) return cancelled();
  auto lease = store.search_pool().lease_for_search(std::chrono::milliseconds(2));
  if (!lease) return std::unexpected(std::move(lease.error()));
  Result<void> r;
  {
    auto slot = std::make_shared<InterruptSlot>();
    slot->conn = &lease->conn();
    InterruptWatcher watcher(token, slot);
    SearchProgress progress(lease->conn(), token);

    Filters f;
    if (query.match_expr) {
      f.values.emplace_back(*query.match_expr);
      f.conditions.emplace_back("messages_fts MATCH ?1");
    }
    if (folder) add_search_filter(f, "m.folder_id = #", *folder);
    if (query.date_from) add_search_filter(f, "m.date >= #", *query.date_from);
    if (query.date_to) add_search_filter(f, "m.date < #", *query.date_to);
    if (query.has_attachments) add_search_filter(f, "m.has_attachments = #", std::int64_t{*query.has_attachments});
    if (query.unread) add_search_filter(f, "m.read = #", std::int64_t{*query.unread ? 0 : 1});
    if (query.flagged) add_search_filter(f, "m.flagged = #", std::int64_t{*query.flagged});
    // Only exclusions: leave out what they match instead of listing everything.
    if (!query.match_expr && query.exclude_expr) {
      add_search_filter(f, "m.id NOT IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH #)",
                        *query.exclude_expr);
    }

    const std::uint32_t n = limit == 0 ? 1 : std::min(limit, kSearchMaxLimit);
    r = query.match_expr ? ranked_path(lease->conn(), store.account_id(), f, offset, n, token, sink)
                         : list_path(lease->conn(), store.account_id(), f, offset, n, token, sink);
  }  // progress handler removed, slot emptied, watcher gone
  lease->release();
  if (!r && token.is_cancelled()) r.error().kind = model::ErrorKind::Cancelled;
  return r;
}

SearchEngine fts_search_engine() {
  return SearchEngine{
      [](const model::SearchQuery& q) { return fts_match_query(q); },
      [](Store& store, std::optional<std::int64_t> folder, const MatchQuery& query, std::uint32_t offset,
         std::uint32_t limit, const runtime::CancellationToken& token, SearchSink& sink) {
        return search_store(store, query, folder, offset, limit, token, sink);
      }};
}

}  // namespace morvane::store
