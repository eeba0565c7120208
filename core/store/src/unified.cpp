#include "morvane/store/unified.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace morvane::store {
namespace {

constexpr std::string_view kInboxSql = "SELECT id FROM folders WHERE kind = 'inbox' AND local = 0 ORDER BY id LIMIT 1";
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
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(map_sql_error(r.error()));
  auto answer = [&]() -> DbResult<StoreAnswer> {
    auto count = unified_view_count(conn, view);
    if (!count) return std::unexpected(std::move(count.error()));
    auto rows = unified_view_page(store, conn, view, sort, cursor, limit);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return StoreAnswer{*count, std::move(*rows)};
  }();
  auto end = conn.exec("ROLLBACK");
  if (!answer) return std::unexpected(map_sql_error(answer.error()));
  if (!end) return std::unexpected(map_sql_error(end.error()));
  return std::move(*answer);
}

}  // namespace

DbResult<std::int64_t> unified_view_count(Connection& conn, model::UnifiedView view) {
  const std::string_view sql = view == model::UnifiedView::AllInboxes ? kInboxCountSql
                               : view == model::UnifiedView::Flagged  ? kFlaggedCountSql
                                                                      : kUnreadCountSql;
  auto n = read_integer(conn, sql);
  if (!n) return n;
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

model::Page<model::MessageSummary> unified_page(Stores& stores, model::UnifiedView view, model::Sort sort,
                                                std::uint32_t offset, std::uint32_t limit) {
  limit = std::clamp<std::uint32_t>(limit, 1, kMaxPageRows);
  const auto open = stores.all();
  std::vector<std::int64_t> accounts;
  for (const auto& s : open) accounts.push_back(s->account_id());

  std::map<std::int64_t, std::optional<SortKey>> cursors;
  std::uint32_t skip = offset;
  {
    std::lock_guard lock(stores.unified_state_mutex());
    if (const auto* c = std::any_cast<Cache>(&stores.unified_state());
        c && c->view == view && c->sort.field == sort.field && c->sort.dir == sort.dir &&
        c->next_offset == offset && c->accounts == accounts) {
      cursors = c->cursors;
      skip = 0;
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
  const std::uint32_t per_store = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(skip) + limit, UINT32_MAX));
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
    cursors[accounts[*best]] = key;
    if (popped++ < skip) continue;
    page.items.push_back(std::move(summary));
  }
  {
    std::lock_guard lock(stores.unified_state_mutex());
    if (complete) {
      stores.unified_state() =
          Cache{view, sort, offset + static_cast<std::uint32_t>(page.items.size()), accounts, std::move(cursors)};
    } else {
      stores.unified_state().reset();
    }
  }
  page.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  return page;
}

}  // namespace morvane::store
