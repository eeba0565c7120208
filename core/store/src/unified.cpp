/*
 * Builds pages of messages merged from the open stores: all inboxes, flagged or unread.
 * unified_page picks a starting key for each store, reads the stores on separate threads up to a
 * deadline, and merges their sorted rows. The starting keys come from the state that the previous
 * page left in Stores or, for a jump within the inboxes, from unified_inbox_page, which searches
 * for the split of the offset over the stores. Failing both, the stores are read from the top and
 * the rows before the offset are thrown away. A store that fails or is late is left out of the
 * page.
 */
#include "morvane/store/unified.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace morvane::store {
namespace {

constexpr std::string_view kInboxSql = "SELECT id FROM folders WHERE kind = 'inbox' AND local = 0 ORDER BY id LIMIT 1";
// The inner SELECT must stay the same as kInboxSql, or the count would belong to another folder
// than the rows. coalesce gives 0 for a store without an inbox.
constexpr std::string_view kInboxCountSql =
    "SELECT coalesce(sum(total),0) FROM folder_counts WHERE folder_id = (SELECT id FROM folders WHERE kind = 'inbox' "
    "AND local = 0 ORDER BY id LIMIT 1)";
constexpr std::string_view kFlaggedCountSql =
    "SELECT count(*) FROM messages m JOIN folders f ON f.id = m.folder_id WHERE m.flagged = 1 AND f.kind NOT IN "
    "('trash','junk','drafts','outbox')";
constexpr std::string_view kUnreadCountSql =
    "SELECT coalesce(sum(c.unread),0) FROM folders f JOIN folder_counts c ON c.folder_id = f.id WHERE f.kind NOT IN "
    "('trash','junk','drafts','outbox','calendar','contacts','tasks')";

using Rows = std::vector<std::pair<model::MessageSummary, SortKey>>;

// Pages by key, not by SQL OFFSET: with a start, only rows strictly behind it are read. For two
// sort columns the condition is `(a, b) < (?1, ?2)` when descending and the limit is ?3; without a
// start the limit is ?1. The row comparison works only because the columns share one direction.
// The keys are selected after the message columns, where unified_view_page reads them.
std::string cross_folder_sql(model::UnifiedView view, model::Sort sort, bool with_start) {
  const OrderSpec& spec = order_spec(sort.field);
  const bool desc = sort.dir == model::SortDir::Desc;
  const std::string keys = qualified_sort_columns(spec.columns);
  const int n = static_cast<int>(spec.columns.size());
  std::string cond;
  if (with_start) {
    std::string params;
    for (int i = 1; i <= n; ++i) params += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    cond = fmt::format(" AND ({}) {} ({})", keys, desc ? "<" : ">", params);
  }
  return fmt::format(
      "SELECT {}, {} FROM messages m JOIN folders f ON f.id = m.folder_id\n             WHERE {} AND f.kind NOT IN "
      "('trash', 'junk', 'drafts', 'outbox'){} ORDER BY {} LIMIT ?{}",
      MESSAGE_COLUMNS, keys, view == model::UnifiedView::Flagged ? "m.flagged = 1" : "m.read = 0", cond,
      order_by_terms(spec.columns, desc), with_start ? n + 1 : 1);
}

SqlParam to_param(const SortValue& v) {
  return std::visit(
      [](const auto& x) -> SqlParam {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

// What the next page needs to go on without skipping. It fits only a request for the same view,
// sort and accounts at exactly next_offset. A cursor is the key of the last row taken from that
// account; an empty one means from the top.
struct Cache {
  model::UnifiedView view{};
  model::Sort sort{};
  std::uint32_t next_offset = 0;
  std::vector<std::int64_t> accounts;
  std::map<std::int64_t, std::optional<SortKey>> cursors;
};

struct StoreAnswer {
  std::int64_t count = 0;
  Rows rows;
};

// One store's count and rows, in one read transaction.
model::Result<StoreAnswer> store_rows(Store& store, model::UnifiedView view, model::Sort sort,
                                      const std::optional<SortKey>& cursor, std::uint32_t limit,
                                      std::chrono::milliseconds deadline) {
  auto lease = store.reader_pool().lease(deadline);
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& conn = lease->conn();
  // One transaction gives the count and the rows the same snapshot.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(map_sql_error(r.error()));
  auto answer = [&]() -> DbResult<StoreAnswer> {
    auto count = unified_view_count(conn, view);
    if (!count) return std::unexpected(std::move(count.error()));
    auto rows = unified_view_page(store, conn, view, sort, cursor, limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return StoreAnswer{*count, std::move(*rows)};
  }();
  // Nothing was written, so rolling back just ends the snapshot. It comes before the check of the
  // answer, so that a failed read doesn't return the connection to the pool with a transaction
  // open.
  auto end = conn.exec("ROLLBACK");
  if (!answer) return std::unexpected(map_sql_error(answer.error()));
  if (!end) return std::unexpected(map_sql_error(end.error()));
  return std::move(*answer);
}

// Runs `work` on a thread of its own and waits at most `wait` for its answer; a late answer
// is dropped with the shared state, so `work` must own everything it uses.
template <class F>
auto answer_within(std::chrono::milliseconds wait, F work) -> std::optional<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> answer;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)]() mutable {
    // Runs without the lock, so that the waiting side can give up in time. The thread isn't
    // stopped then; it finishes and the last owner frees the shared state.
    auto r = work();
    std::lock_guard lock(shared->mu);
    shared->answer.emplace(std::move(r));
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  shared->cv.wait_for(lock, wait, [&] { return shared->answer.has_value(); });
  return std::move(shared->answer);
}

}  // namespace

DbResult<std::int64_t> unified_view_count(Connection& conn, model::UnifiedView view) {
  const std::string_view sql = view == model::UnifiedView::AllInboxes ? kInboxCountSql
                               : view == model::UnifiedView::Flagged  ? kFlaggedCountSql
                                                                      : kUnreadCountSql;
  auto n = read_integer(conn, sql);
  if (!n) return n;
  // unified_page adds the counts up as unsigned numbers, where a negative one would turn huge.
  return std::max<std::int64_t>(*n, 0);
}

DbResult<Rows> unified_view_page(Store& store, Connection& conn, model::UnifiedView view, model::Sort sort,
                                 const std::optional<SortKey>& start, std::uint32_t limit) {
  if (view == model::UnifiedView::AllInboxes) {
    auto inbox = optional_row(read_integer(conn, kInboxSql));
    if (!inbox) return std::unexpected(std::move(inbox.error()));
    if (!*inbox) return Rows{};
    return read_page_rows(conn, store.account_id(), **inbox, sort, start, limit);
  }
  const int n = static_cast<int>(order_spec(sort.field).columns.size());
  auto st = conn.prepare_cached(cross_folder_sql(view, sort, start.has_value()));
  if (!st) return std::unexpected(std::move(st.error()));
  // SQLite numbers parameters from 1, hence the increment before each bind. The keys take the
  // first places and the limit the one after, as cross_folder_sql lays them out.
  int i = 0;
  if (start) {
    for (const auto& v : *start) {
      auto p = to_param(v);
      auto r = std::visit([&](const auto& x) { return (*st)->bind(++i, x); }, p);
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  if (auto r = (*st)->bind(++i, static_cast<std::int64_t>(limit)); !r) return std::unexpected(std::move(r.error()));
  Rows out;
  for (;;) {
    auto more = (*st)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto key = row_sort_key(**st, kMessageColumnCount, n);
    if (!key) return std::unexpected(std::move(key.error()));
    auto summary = message_summary_from_row(**st, store.account_id());
    if (!summary) return std::unexpected(std::move(summary.error()));
    out.emplace_back(std::move(*summary), std::move(*key));
  }
  return out;
}

// Finds where a merged inbox page at `offset` begins without reading the rows before it. It works
// out how many of the first `offset` merged rows come from each store and returns, per account,
// the key of the last of them, or an empty cursor where there are none.
model::Result<std::map<std::int64_t, std::optional<SortKey>>> unified_inbox_page(
    const std::vector<std::shared_ptr<Store>>& stores, model::SortDir dir, model::SortField field,
    std::uint32_t offset) {
  using Out = std::map<std::int64_t, std::optional<SortKey>>;
  const model::Sort sort{field, dir};
  const OrderSpec& spec = order_spec(field);
  const int ncols = static_cast<int>(spec.columns.size());
  const std::string keys = qualified_sort_columns(spec.columns);
  // A store's state for the whole calculation. The open transaction keeps row positions from
  // shifting between rounds; `points` are known positions with their keys, and `sampled` gathers
  // the new ones to record at the end.
  struct Part {
    Store* store = nullptr;
    std::optional<ReaderLease> lease;
    std::optional<std::int64_t> inbox;
    bool in_tx = false;
    bool anchors_ok = false;
    std::uint64_t generation = 0;
    std::int64_t total = 0;
    std::vector<AnchorPoint> points;   // sorted by position
    std::vector<AnchorPoint> sampled;  // to record
  };
  std::vector<Part> parts;
  parts.reserve(stores.size());
  // Ends every read transaction on every path.
  struct Closer {
    // Declared after parts, so it is destroyed first and the rollbacks run while the leases are
    // still held.
    std::vector<Part>& parts;
    ~Closer() {
      for (auto& p : parts) {
        if (p.in_tx) (void)p.lease->conn().exec("ROLLBACK");
      }
    }
  } closer{parts};
  const auto add_points = [](std::vector<AnchorPoint>& into, std::vector<AnchorPoint> more) {
    for (auto& m : more) {
      auto at = std::lower_bound(into.begin(), into.end(), m.position,
                                 [](const AnchorPoint& p, std::int64_t v) { return p.position < v; });
      if (at == into.end() || at->position != m.position) into.insert(at, std::move(m));
    }
  };
  for (const auto& s : stores) {
    Part p;
    p.store = s.get();
    // The leases are all taken before the first transaction begins, so no snapshot stays open
    // while another store's reader is awaited.
    auto lease = s->reader_pool().lease(std::chrono::milliseconds(250));
    if (!lease) return std::unexpected(std::move(lease.error()));
    p.lease.emplace(std::move(*lease));
    auto inbox = optional_row(read_integer(p.lease->conn(), kInboxSql));
    if (inbox && *inbox) p.inbox = **inbox;
    parts.push_back(std::move(p));
  }
  for (auto& p : parts) {
    // A store without an inbox stays in the list with a count of 0, so that the indexes below keep
    // matching.
    if (!p.inbox) continue;
    auto [ok, generation] = p.store->anchors()->wait(*p.inbox, std::chrono::milliseconds(20));
    if (auto r = p.lease->conn().exec("BEGIN DEFERRED"); !r) return std::unexpected(map_sql_error(r.error()));
    p.in_tx = true;
    p.anchors_ok = ok;
    p.generation = generation;
    auto total = read_integer(p.lease->conn(), "SELECT total FROM folder_counts WHERE folder_id = ?1", *p.inbox);
    if (!total) return std::unexpected(map_sql_error(total.error()));
    p.total = std::max<std::int64_t>(*total, 0);
    if (ok) {
      if (auto pts = p.store->anchors()->lookup(*p.inbox, sort, generation)) p.points = std::move(*pts);
    }
  }
  std::int64_t sum = 0;
  for (const auto& p : parts) sum += p.inbox ? p.total : 0;
  // Rows count from 0: with 8 rows in all, offset 7 is the last one and 8 is refused. unified_page
  // takes this Invalid to mean a page past the end.
  if (sum <= static_cast<std::int64_t>(offset)) {
    return std::unexpected(model::AppError::make(model::ErrorKind::Invalid, "offset beyond the end"));
  }
  // The key of the row at `pos` of a store's inbox.
  const auto key_at = [&](Part& p, std::int64_t pos) -> model::Result<SortKey> {
    // A page starting at pos + 1 continues after the row at pos, so its start key is the key
    // wanted here. Points met on the way are kept, which shortens later lookups.
    auto r = page_via_anchors(*p.store, p.lease->conn(), *p.inbox, sort, static_cast<std::uint32_t>(pos + 1), p.total,
                              p.points);
    if (!r) return std::unexpected(map_sql_error(r.error()));
    add_points(p.points, r->sampled);
    p.sampled.insert(p.sampled.end(), r->sampled.begin(), r->sampled.end());
    if (!r->start) return std::unexpected(model::AppError::make(model::ErrorKind::Notfound, "row"));
    return std::move(*r->start);
  };
  const std::size_t n = parts.size();
  // The wanted count for store k lies between lo[k] and hi[k] throughout; c[k] is how many of its
  // rows come before the current pivot.
  std::vector<std::int64_t> lo(n, 0), hi(n, 0), c(n, 0), split;
  for (std::size_t k = 0; k < n; ++k) hi[k] = parts[k].inbox ? parts[k].total : 0;
  const auto acc = [&](std::size_t k) { return parts[k].store->account_id(); };
  // Bisects over the stores together. Take inboxes A with 5 rows and B with 3, merged as A A B A B
  // A B A, and offset 4. The widest range is A's, pivot 2; one row of B precedes it, so t = 3 and
  // lo becomes 3 and 1. B is next, pivot 2, with four rows of A before it: t = 6, so hi becomes 4
  // and 2. Then B's pivot 1 has three rows of A before it: t = 4, and the split is 3 and 1.
  for (;;) {
    std::optional<std::size_t> y;
    for (std::size_t k = 0; k < n; ++k) {
      if (lo[k] < hi[k] && (!y || hi[k] - lo[k] >= hi[*y] - lo[*y])) y = k;
    }
    if (!y) {
      split = lo;
      break;
    }
    const std::int64_t pivot = lo[*y] + (hi[*y] - lo[*y]) / 2;
    auto key = key_at(parts[*y], pivot);
    if (!key) return std::unexpected(std::move(key.error()));
    std::int64_t t = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == *y) {
        c[k] = pivot;
      } else if (!parts[k].inbox) {
        c[k] = 0;
      } else {
        Part& p = parts[k];
        // Equal keys are ordered by account id, as in the merge of unified_page. Both must use the
        // same comparison, or the split wouldn't fit the merged order.
        const auto before = [&](const SortKey& row) { return compare_sort_keys(row, acc(k), *key, acc(*y), dir) < 0; };
        // The last local point before the pivot key; points are ordered like their keys.
        auto first_not = std::partition_point(p.points.begin(), p.points.end(),
                                              [&](const AnchorPoint& a) { return before(a.key); });
        std::optional<SortKey> from;
        std::int64_t count = 0;
        // Counting starts behind the nearest known point: one at position 63 means that 64 rows
        // come before, itself included.
        if (first_not != p.points.begin()) {
          from = std::prev(first_not)->key;
          count = std::prev(first_not)->position + 1;
        }
        const std::int64_t start_count = count;
        std::vector<AnchorPoint> counted;
        SortKey row_key, last_key;
        const std::int64_t gap = std::max<std::int64_t>(p.store->options().anchor_gap, 16);
        for (bool more = true; more;) {
          more = false;
          std::uint32_t read = 0;
          const std::uint32_t step = 4096;
          auto st = p.lease->conn().prepare_cached(page_sql(spec, dir, from.has_value(), keys));
          if (!st) return std::unexpected(map_sql_error(st.error()));
          int i = 0;
          for (const auto& param : keyset_params(*p.inbox, from, step)) {
            auto b = std::visit([&](const auto& x) { return (*st)->bind(++i, x); }, param);
            if (!b) return std::unexpected(map_sql_error(b.error()));
          }
          bool stopped = false;
          bool counted_any = false;
          for (;;) {
            auto row = (*st)->step();
            if (!row) return std::unexpected(map_sql_error(row.error()));
            if (!*row) break;
            ++read;
            if (auto rk = read_sort_key_into(**st, 0, ncols, row_key); !rk) {
              return std::unexpected(map_sql_error(rk.error()));
            }
            if (!before(row_key)) {
              stopped = true;
              break;
            }
            // `count` is still this row's position here. Starting from 64 with a gap of 16, the
            // first row noted is 79.
            if ((count - start_count + 1) % gap == 0) counted.push_back({count, row_key});
            ++count;
            // The last counted row's key; the other buffer takes the next row.
            std::swap(last_key, row_key);
            counted_any = true;
          }
          if (counted_any) from = last_key;
          (void)(*st)->reset();
          // A full chunk that didn't reach the pivot may have more rows behind it, so the next
          // query goes on from the last counted key.
          more = !stopped && read == step;
        }
        c[k] = count;
        // Later counts of this call start from these points too.
        p.sampled.insert(p.sampled.end(), counted.begin(), counted.end());
        add_points(p.points, std::move(counted));
      }
      t += c[k];
    }
    if (t == static_cast<std::int64_t>(offset)) {
      split = c;
      break;
    }
    // t is the pivot's place in the merged list. Below the offset, the pivot and what precedes it
    // belong to the skipped rows, so the lower bounds rise, to pivot + 1 for its own store. Above
    // it, the upper bounds fall to the counts. The pivot's range shrinks either way, so the loop
    // ends.
    for (std::size_t k = 0; k < n; ++k) {
      if (t < static_cast<std::int64_t>(offset)) {
        lo[k] = k == *y ? pivot + 1 : std::max(lo[k], c[k]);
      } else {
        hi[k] = k == *y ? pivot : std::min(hi[k], c[k]);
      }
    }
  }
  Out out;
  for (std::size_t k = 0; k < n; ++k) {
    std::optional<SortKey> cursor;
    if (parts[k].inbox && split[k] > 0) {
      auto key = key_at(parts[k], split[k] - 1);
      if (!key) return std::unexpected(std::move(key.error()));
      cursor = std::move(*key);
    }
    out[acc(k)] = std::move(cursor);
  }
  // Reached only on success. The points are handed over with the generation read before the
  // snapshot was opened.
  for (auto& p : parts) {
    if (p.inbox && p.anchors_ok) p.store->anchors()->record(*p.inbox, sort, p.generation, std::move(p.sampled));
  }
  return out;
}

model::Page<model::MessageSummary> unified_page(Stores& stores, model::UnifiedView view, model::Sort sort,
                                                std::uint32_t offset, std::uint32_t limit) {
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageRows);
  const auto open = stores.all();
  std::vector<std::int64_t> accounts;
  for (const auto& s : open) accounts.push_back(s->account_id());

  std::map<std::int64_t, std::optional<SortKey>> cursors;
  // How many merged rows to throw away before the page begins. It drops to 0 once the cursors
  // already point at the offset.
  std::uint32_t skip = offset;
  // The selection found the offset at or past the end: every row would be skipped.
  bool past_end = false;
  {
    std::lock_guard lock(stores.unified_state_mutex());
    if (const auto* c = std::any_cast<Cache>(&stores.unified_state());
        c && c->view == view && c->sort.field == sort.field && c->sort.dir == sort.dir &&
        c->next_offset == offset && c->accounts == accounts) {
      cursors = c->cursors;
      skip = 0;
    }
  }
  if (skip > 0 && view == model::UnifiedView::AllInboxes) {
    // Bounded as a whole: each store's reader wait alone would allow one wait per store.
    auto solved = answer_within(stores.page_read_deadline() * 4, [open, sort, offset] {
      return unified_inbox_page(open, sort.dir, sort.field, offset);
    });
    if (solved && *solved) {
      cursors = std::move(**solved);
      skip = 0;
    } else if (solved && solved->error().kind == model::ErrorKind::Invalid) {
      // A timeout or another error changes nothing, so the page is then reached by skipping from
      // the top.
      past_end = true;
    }
  }

  // One task per store on its own thread; a late answer is dropped with the shared state.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<model::Result<StoreAnswer>>> answers;
  };
  auto shared = std::make_shared<Shared>();
  shared->answers.resize(open.size());
  const auto wait = stores.page_read_deadline();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // One store might supply the whole page, so each is asked for skip + limit rows: at offset 100
  // with limit 50 that is 150 without cursors and 50 with them. The 64-bit sum keeps a large
  // offset from wrapping. Past the end only the counts are needed.
  const std::uint32_t per_store =
      past_end ? 0
               : static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(skip) + limit, UINT32_MAX));
  for (std::size_t i = 0; i < open.size(); ++i) {
    std::optional<SortKey> cursor;
    if (auto it = cursors.find(accounts[i]); it != cursors.end()) cursor = it->second;
    std::thread([shared, i, store = open[i], view, sort, cursor = std::move(cursor), per_store, wait] {
      auto r = store_rows(*store, view, sort, cursor, per_store, wait);
      std::lock_guard lock(shared->mu);
      shared->answers[i] = std::move(r);
      shared->cv.notify_all();
    }).detach();
  }
  std::vector<std::optional<StoreAnswer>> got(open.size());
  bool complete = true;
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait_until(lock, deadline, [&] {
      return std::all_of(shared->answers.begin(), shared->answers.end(), [](const auto& a) { return a.has_value(); });
    });
    for (std::size_t i = 0; i < open.size(); ++i) {
      // The answers are moved out under the lock, as late threads may still write to the shared
      // list. A store that failed or is late makes the page incomplete.
      if (shared->answers[i] && *shared->answers[i]) {
        got[i] = std::move(**shared->answers[i]);
      } else {
        complete = false;
      }
    }
  }

  model::Page<model::MessageSummary> page;
  std::uint64_t total = 0;
  std::vector<std::size_t> head(open.size(), 0);
  for (const auto& g : got) {
    if (g) total += static_cast<std::uint64_t>(g->count);
  }
  std::uint32_t popped = 0;
  // Merges by taking the first row among the stores' heads each time; the lists are sorted
  // already, so comparing heads is enough. It ends early when they run out.
  while (page.items.size() < limit) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!got[i] || head[i] >= got[i]->rows.size()) continue;
      if (!best || compare_sort_keys(got[i]->rows[head[i]].second, accounts[i], got[*best]->rows[head[*best]].second,
                                     accounts[*best], sort.dir) < 0) {
        best = i;
      }
    }
    if (!best) break;
    auto& [summary, key] = got[*best]->rows[head[*best]++];
    // Moved on for skipped rows too, so that the next page continues behind the last row taken.
    cursors[accounts[*best]] = key;
    if (popped++ < skip) continue;
    page.items.push_back(std::move(summary));
  }
  {
    std::lock_guard lock(stores.unified_state_mutex());
    // A page past the end read no rows, so it has no cursors to continue from.
    if (complete && !past_end) {
      stores.unified_state() =
          Cache{view, sort, offset + static_cast<std::uint32_t>(page.items.size()), accounts, std::move(cursors)};
    } else {
      // A store missing from this page would still have its old cursor, and its rows would turn up
      // on the next page out of order. Without the state, the next request works from its offset.
      stores.unified_state().reset();
    }
  }
  // Stores that gave no answer aren't in this total.
  page.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  return page;
}

}  // namespace morvane::store
