#include "morvane/store/pages.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morvane::store {
namespace {

#define MV_TRY(var, expr) \
  auto var = (expr);      \
  if (!var) return std::unexpected(std::move(var.error()))

constexpr std::string_view kTotalSql = "SELECT total FROM folder_counts WHERE folder_id = ?1";
// Below this many rows a walk from the top costs next to nothing: no background sampling.
constexpr std::int64_t kSampledFolderRows = 2000;
// Key-only scans step through at most this many rows per statement.
constexpr std::uint32_t kScanStep = 4096;

DbResult<void> bind_params(Statement& st, std::span<const SqlParam> params) {
  if (st.parameter_count() != static_cast<int>(params.size())) {
    return std::unexpected(DbError::other("wrong number of parameters"));
  }
  int i = 0;
  for (const auto& p : params) {
    ++i;
    auto r = std::visit([&](const auto& v) { return st.bind(i, v); }, p);
    if (!r) return r;
  }
  return {};
}

SqlParam to_param(const SortValue& v) {
  return std::visit(
      [](const auto& x) -> SqlParam {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v);
}

int type_rank(const SortValue& v) {
  // NULL, integer, real, text, blob.
  return static_cast<int>(v.index());
}

template <class F>
DbResult<void> for_each_row(Connection& conn, std::string_view sql, std::span<const SqlParam> params, F&& row) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = bind_params(**st, params); !r) return r;
  for (;;) {
    auto more = (*st)->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto r = row(**st); !r) return r;
  }
}

}  // namespace

std::string page_sql(const OrderSpec& spec, model::SortDir dir, bool with_start, std::string_view select_list) {
  const bool desc = dir == model::SortDir::Desc;
  const std::string keys = qualified_sort_columns(spec.columns);
  const int n = static_cast<int>(spec.columns.size());
  std::string cond;
  if (with_start) {
    std::string params;
    for (int i = 2; i <= n + 1; ++i) params += fmt::format("{}?{}", i > 2 ? ", " : "", i);
    cond = fmt::format(" AND ({}) {} ({})", keys, desc ? "<" : ">", params);
  }
  return fmt::format("SELECT {} FROM messages m INDEXED BY {} WHERE m.folder_id = ?1{} ORDER BY {} LIMIT ?{}",
                     select_list, spec.index, cond, order_by_terms(spec.columns, desc), with_start ? n + 2 : 2);
}

std::vector<SqlParam> keyset_params(std::int64_t folder_id, const std::optional<SortKey>& start, std::uint32_t limit) {
  std::vector<SqlParam> out;
  out.emplace_back(folder_id);
  if (start) {
    for (const auto& v : *start) out.push_back(to_param(v));
  }
  out.emplace_back(static_cast<std::int64_t>(limit));
  return out;
}

DbResult<model::MessageSummary> message_summary_from_row(const Statement& row, std::int64_t account_id) {
  model::MessageSummary m;
  MV_TRY(id, row.get<std::int64_t>(0));
  MV_TRY(folder, row.get<std::int64_t>(1));
  MV_TRY(from_name, row.get<std::optional<std::string>>(2));
  MV_TRY(from_email, row.get<std::string>(3));
  MV_TRY(to_preview, row.get<std::string>(4));
  MV_TRY(subject, row.get<std::string>(5));
  MV_TRY(preview, row.get<std::string>(6));
  MV_TRY(date, row.get<std::int64_t>(7));
  MV_TRY(read, row.get<std::int64_t>(8));
  MV_TRY(flagged, row.get<std::int64_t>(9));
  MV_TRY(attach, row.get<std::int64_t>(10));
  MV_TRY(importance, row.get<std::int64_t>(11));
  MV_TRY(size, row.get<std::int64_t>(12));
  MV_TRY(conv, row.get<std::optional<std::string>>(13));
  MV_TRY(verb, row.get<std::optional<std::int64_t>>(14));
  MV_TRY(keywords, row.get<std::optional<std::string>>(15));
  MV_TRY(server_id, row.get<std::optional<std::string>>(16));
  m.id = *id;
  m.account_id = account_id;
  m.folder_id = *folder;
  m.from.name = std::move(*from_name);
  m.from.email = std::move(*from_email);
  m.to_preview = std::move(*to_preview);
  m.subject = std::move(*subject);
  m.preview = std::move(*preview);
  m.date = *date;
  m.read = *read != 0;
  m.flagged = *flagged != 0;
  m.has_attachments = *attach != 0;
  m.importance = model::importance_from_code(*importance);
  m.size = *size < 0 ? 0 : static_cast<std::uint64_t>(*size);
  m.conversation_id = std::move(*conv);
  m.last_verb = model::last_verb_from_code(*verb);
  if (*keywords) m.keywords = split_keywords(**keywords);
  m.key = *server_id ? std::move(**server_id) : model::local_message_key(m.id);
  return m;
}

DbResult<std::vector<std::pair<model::MessageSummary, SortKey>>> read_page_rows(
    Connection& conn, std::int64_t account_id, std::int64_t folder_id, model::Sort sort,
    const std::optional<SortKey>& start, std::uint32_t limit) {
  const OrderSpec& spec = order_spec(sort.field);
  const int n = static_cast<int>(spec.columns.size());
  const std::string select = fmt::format("{}, {}", MESSAGE_COLUMNS, qualified_sort_columns(spec.columns));
  const std::string sql = page_sql(spec, sort.dir, start.has_value(), select);
  const auto params = keyset_params(folder_id, start, limit);
  std::vector<std::pair<model::MessageSummary, SortKey>> out;
  out.reserve(limit);
  auto r = for_each_row(conn, sql, params, [&](const Statement& s) -> DbResult<void> {
    MV_TRY(key, row_sort_key(s, kMessageColumnCount, n));
    MV_TRY(summary, message_summary_from_row(s, account_id));
    out.emplace_back(std::move(*summary), std::move(*key));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

DbResult<std::optional<SortKey>> start_key_at(Connection& conn, std::int64_t folder_id, model::Sort sort,
                                              std::uint32_t offset) {
  if (offset == 0) return std::optional<SortKey>{};
  const OrderSpec& spec = order_spec(sort.field);
  const int n = static_cast<int>(spec.columns.size());
  const std::string keys = qualified_sort_columns(spec.columns);
  std::optional<SortKey> at;
  std::uint32_t remaining = offset;
  while (remaining > 0) {
    const std::uint32_t step = std::min(remaining, kScanStep);
    const std::string sql = page_sql(spec, sort.dir, at.has_value(), keys);
    std::uint32_t seen = 0;
    std::optional<SortKey> last;
    auto r = for_each_row(conn, sql, keyset_params(folder_id, at, step), [&](const Statement& s) -> DbResult<void> {
      ++seen;
      if (seen == step) {
        MV_TRY(key, row_sort_key(s, 0, n));
        last = std::move(*key);
      }
      return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (seen < step) return std::unexpected(DbError::no_row());  // fewer rows than the offset
    at = std::move(last);
    remaining -= step;
  }
  return at;
}

std::strong_ordering compare_sort_keys(const SortKey& a, std::int64_t tie_a, const SortKey& b, std::int64_t tie_b,
                                       model::SortDir dir) {
  std::strong_ordering out = std::strong_ordering::equal;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n && out == 0; ++i) {
    const int ra = type_rank(a[i]);
    const int rb = type_rank(b[i]);
    if (ra != rb) {
      out = ra <=> rb;
    } else if (ra == 1) {
      out = std::get<std::int64_t>(a[i]) <=> std::get<std::int64_t>(b[i]);
    } else if (ra == 2) {
      const double x = std::get<double>(a[i]);
      const double y = std::get<double>(b[i]);
      out = x < y ? std::strong_ordering::less : (y < x ? std::strong_ordering::greater : std::strong_ordering::equal);
    } else if (ra == 3) {
      const int c = std::get<std::string>(a[i]).compare(std::get<std::string>(b[i]));
      out = c <=> 0;
    } else if (ra == 4) {
      out = std::get<std::vector<std::uint8_t>>(a[i]) <=> std::get<std::vector<std::uint8_t>>(b[i]);
    }
  }
  if (out == 0) out = tie_a <=> tie_b;
  if (dir == model::SortDir::Desc) out = 0 <=> out;
  return out;
}

std::pair<bool, std::uint64_t> wait_anchors(Store& store, std::int64_t folder_id, std::chrono::milliseconds wait) {
  return store.anchors()->wait(folder_id, wait);
}

void drop_folder_anchors(Store& store, const std::vector<std::int64_t>& folders) {
  store.anchors()->drop_folders(folders);
}

namespace {

// Number of points with position at most `l`.
std::size_t points_through(const std::vector<AnchorPoint>& points, std::int64_t l) {
  return static_cast<std::size_t>(
      std::upper_bound(points.begin(), points.end(), l,
                       [](std::int64_t v, const AnchorPoint& p) { return v < p.position; }) -
      points.begin());
}

// The key of the row `skip` rows past the start of the order: one statement, so that SQLite
// steps over the skipped index entries itself. None past the end.
std::string key_after_sql(const OrderSpec& spec, model::SortDir dir) {
  return fmt::format("{} OFFSET ?3", page_sql(spec, dir, false, qualified_sort_columns(spec.columns)));
}

DbResult<std::optional<SortKey>> key_after(Connection& conn, std::int64_t folder_id, const OrderSpec& spec,
                                           const std::string& sql, std::int64_t skip, SortKey& key) {
  const int n = static_cast<int>(spec.columns.size());
  auto params = keyset_params(folder_id, std::nullopt, 1);
  params.emplace_back(skip);
  std::optional<SortKey> out;
  auto r = for_each_row(conn, sql, params, [&](const Statement& s) -> DbResult<void> {
    if (auto k = read_sort_key_into(s, 0, n, key); !k) return k;
    out = key;
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The rows after a start key, split by how much of the key they share: band `level` holds the
// rows equal to the start in its first `level` columns and past it in the next one. Band n - 1
// comes first in the order, band 0 last. Every bound of a band is an index bound, so SQLite
// steps over its entries without testing them; a row-value bound is tested on every row passed.
struct BandStatements {
  std::vector<std::string> key;    // ?1 folder, ?2.. the start's first level + 1 values, then the skip
  std::vector<std::string> count;  // the band's rows, same parameters without the skip
};

BandStatements band_statements(const OrderSpec& spec, model::SortDir dir) {
  const bool desc = dir == model::SortDir::Desc;
  const int n = static_cast<int>(spec.columns.size());
  const std::string keys = qualified_sort_columns(spec.columns);
  const std::string order = order_by_terms(spec.columns, desc);
  BandStatements out;
  for (int level = 0; level < n; ++level) {
    std::string cond;
    for (int i = 0; i < level; ++i) cond += fmt::format(" AND m.{} = ?{}", spec.columns[i], i + 2);
    cond += fmt::format(" AND m.{} {} ?{}", spec.columns[level], desc ? "<" : ">", level + 2);
    const std::string from = fmt::format("FROM messages m INDEXED BY {} WHERE m.folder_id = ?1{}", spec.index, cond);
    out.key.push_back(fmt::format("SELECT {} {} ORDER BY {} LIMIT 1 OFFSET ?{}", keys, from, order, level + 3));
    out.count.push_back(fmt::format("SELECT count(*) {}", from));
  }
  return out;
}

const BandStatements& bands_of(model::Sort sort) {
  static const auto all = [] {
    std::array<std::array<BandStatements, 2>, ORDER_SPECS.size()> a;
    for (std::size_t f = 0; f < ORDER_SPECS.size(); ++f) {
      a[f][0] = band_statements(ORDER_SPECS[f], model::SortDir::Asc);
      a[f][1] = band_statements(ORDER_SPECS[f], model::SortDir::Desc);
    }
    return a;
  }();
  return all[static_cast<std::size_t>(sort.field)][sort.dir == model::SortDir::Desc ? 1 : 0];
}

// As key_after, `skip` rows past the row of `from`: band by band, nearest first, taking off
// the rows of each band that ends before the wanted row.
DbResult<std::optional<SortKey>> key_after_start(Connection& conn, std::int64_t folder_id, model::Sort sort,
                                                 const SortKey& from, std::int64_t skip, SortKey& key) {
  const BandStatements& bands = bands_of(sort);
  const int n = static_cast<int>(bands.key.size());
  if (from.size() != static_cast<std::size_t>(n)) return std::unexpected(DbError::other("start key of another order"));
  std::vector<SqlParam> params;
  params.reserve(static_cast<std::size_t>(n) + 2);
  for (int level = n - 1; level >= 0; --level) {
    params.clear();
    params.emplace_back(folder_id);
    for (int i = 0; i <= level; ++i) params.push_back(to_param(from[static_cast<std::size_t>(i)]));
    params.emplace_back(skip);
    std::optional<SortKey> out;
    auto r = for_each_row(conn, bands.key[static_cast<std::size_t>(level)], params,
                          [&](const Statement& s) -> DbResult<void> {
                            if (auto k = read_sort_key_into(s, 0, n, key); !k) return k;
                            out = key;
                            return {};
                          });
    if (!r) return std::unexpected(std::move(r.error()));
    if (out || level == 0) return out;
    // The band has at most `skip` rows: count them and go on into the next one.
    params.pop_back();
    std::int64_t rows = 0;
    auto c = for_each_row(conn, bands.count[static_cast<std::size_t>(level)], params,
                          [&](const Statement& s) -> DbResult<void> {
                            auto v = s.get<std::int64_t>(0);
                            if (!v) return std::unexpected(std::move(v.error()));
                            rows = *v;
                            return {};
                          });
    if (!c) return std::unexpected(std::move(c.error()));
    skip -= std::min(rows, skip);
  }
  return std::optional<SortKey>{};
}

// Reads `limit` keys after `from` one row at a time, sampling every `gap`-th position counted
// from `d`; the start is the last key read.
DbResult<void> step_from(Connection& conn, std::int64_t folder_id, const OrderSpec& spec, model::SortDir dir,
                         std::optional<SortKey> from, std::int64_t at, std::int64_t d, std::int64_t limit,
                         std::int64_t next, std::int64_t gap, AnchoredStart& out) {
  const int n = static_cast<int>(spec.columns.size());
  std::int64_t read = 0;
  SortKey key;  // reused for every row
  auto r = for_each_row(conn, page_sql(spec, dir, from.has_value(), qualified_sort_columns(spec.columns)),
                        keyset_params(folder_id, from, static_cast<std::uint32_t>(limit)),
                        [&](const Statement& s) -> DbResult<void> {
                          if (auto k = read_sort_key_into(s, 0, n, key); !k) return k;
                          ++read;
                          const std::int64_t a = at + read;
                          if ((a - d) % gap == 0 && next - a > gap / 2) out.sampled.push_back({a, key});
                          return {};
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  if (read > 0) out.start = std::move(key);
  return {};
}

DbResult<AnchoredStart> scan_from_anchor(Connection& conn, std::int64_t folder_id, model::Sort sort, std::int64_t l,
                                         const std::vector<AnchorPoint>& points, std::int64_t gap) {
  const OrderSpec& spec = order_spec(sort.field);
  const std::size_t c = points_through(points, l);
  const std::int64_t d = c > 0 ? points[c - 1].position : -1;
  std::optional<SortKey> from;
  if (c > 0) from = points[c - 1].key;
  AnchoredStart out;
  if (d == l) {
    out.start = std::move(from);
    return out;
  }
  const std::int64_t next = c < points.size() ? points[c].position : INT64_MAX;
  // Hop from sample position to sample position (every `gap` rows from d), each hop an OFFSET
  // statement per band, rather than handing every row of the distance up one by one.
  std::int64_t at = d;
  SortKey key;
  const std::string top_sql = from ? std::string() : key_after_sql(spec, sort.dir);
  while (at < l) {
    const std::int64_t hop = std::min(gap, l - at);
    MV_TRY(found, from ? key_after_start(conn, folder_id, sort, *from, hop - 1, key)
                       : key_after(conn, folder_id, spec, top_sql, hop - 1, key));
    if (!*found) {
      // Fewer rows than the count says: the rest row by row, so that the start is the last row.
      MV_TRY(rest, step_from(conn, folder_id, spec, sort.dir, from, at, d, l - at, next, gap, out));
      if (!out.start && at > d) out.start = std::move(from);
      return out;
    }
    at += hop;
    from = std::move(*found);
    if ((at - d) % gap == 0 && next - at > gap / 2) out.sampled.push_back({at, *from});
  }
  out.start = std::move(from);
  return out;
}

}  // namespace

DbResult<AnchoredStart> page_via_anchors(const Store& store, Connection& conn, std::int64_t folder_id, model::Sort sort,
                                         std::uint32_t offset, std::int64_t total,
                                         const std::vector<AnchorPoint>& points) {
  if (offset == 0) return AnchoredStart{};
  const std::int64_t o = offset;
  const std::int64_t l = o - 1;
  const std::size_t c = points_through(points, l);
  const std::int64_t g = c > 0 ? points[c - 1].position : -1;
  const std::int64_t m = total > o ? total - o : 0;
  if (total > o && (m > 200000 || m >= l - g)) {
    const std::int64_t gap = std::max<std::int64_t>(store.options().anchor_gap, 16);
    return scan_from_anchor(conn, folder_id, sort, l, points, gap);
  }
  // Fewer rows after the offset than before it: read back from the end of the order.
  const OrderSpec& spec = order_spec(sort.field);
  const int n = static_cast<int>(spec.columns.size());
  const model::Sort reverse{sort.field, sort.dir == model::SortDir::Asc ? model::SortDir::Desc : model::SortDir::Asc};
  AnchoredStart out;
  SortKey key;
  MV_TRY(found, key_after(conn, folder_id, spec, key_after_sql(spec, reverse.dir), m, key));
  if (*found) {
    out.start = std::move(*found);
    return out;
  }
  // Fewer rows than the count says: the start is the first row of the order.
  const std::string keys = qualified_sort_columns(spec.columns);
  auto r = for_each_row(conn, page_sql(spec, reverse.dir, false, keys),
                        keyset_params(folder_id, std::nullopt, static_cast<std::uint32_t>(m + 1)),
                        [&](const Statement& s) -> DbResult<void> {
                          MV_TRY(row, row_sort_key(s, 0, n));
                          out.start = std::move(*row);
                          return {};
                        });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

model::Result<model::Page<model::MessageSummary>> messages_page(Store& store, std::int64_t folder_id,
                                                                model::Sort sort, std::uint32_t offset,
                                                                std::uint32_t limit) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& conn = lease->conn();
  const std::uint32_t effective = std::min(limit, kMaxPageRows);
  Anchors& anchors = *store.anchors();
  for (int attempt = 0;; ++attempt) {
    const auto [anchors_ok, generation] = anchors.wait(folder_id, std::chrono::milliseconds(20));
    if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(map_sql_error(r.error()));
    bool retry = false;
    std::optional<std::vector<AnchorPoint>> points;
    std::vector<AnchorPoint> sampled;
    auto page = [&]() -> DbResult<model::Page<model::MessageSummary>> {
      MV_TRY(stored, read_integer(conn, kTotalSql, folder_id));
      model::Page<model::MessageSummary> out;
      out.total = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*stored, 0, UINT32_MAX));
      if (limit == 0 || offset >= out.total) return out;
      if (anchors_ok) {
        // The page needs only the points on either side of the row before it.
        points = anchors.lookup_around(folder_id, sort, generation, static_cast<std::int64_t>(offset) - 1);
        if (!points && attempt < 3) {
          retry = true;
          return out;
        }
        if (offset == 0 && points && points->empty() && *stored > kSampledFolderRows) anchors.want(folder_id, sort);
      }
      static const std::vector<AnchorPoint> kNone;
      MV_TRY(start, page_via_anchors(store, conn, folder_id, sort, offset, out.total, points ? *points : kNone));
      sampled = std::move(start->sampled);
      MV_TRY(rows, read_page_rows(conn, store.account_id(), folder_id, sort, start->start, effective));
      out.items.reserve(rows->size());
      for (auto& [summary, key] : *rows) out.items.push_back(std::move(summary));
      return out;
    }();
    auto end = conn.exec("ROLLBACK");
    if (retry) continue;
    if (!page) return std::unexpected(map_sql_error(page.error()));
    if (!end) return std::unexpected(map_sql_error(end.error()));
    if (points) anchors.record(folder_id, sort, generation, std::move(sampled));
    return std::move(*page);
  }
}

model::Result<void> sample_folder_order(Store& store, std::int64_t folder_id, model::Sort sort) {
  auto lease = store.reader_pool().lease();
  if (!lease) return std::unexpected(std::move(lease.error()));
  Connection& conn = lease->conn();
  Anchors& anchors = *store.anchors();
  const auto [anchors_ok, generation] = anchors.wait(folder_id, std::chrono::milliseconds(20));
  if (!anchors_ok) return {};
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected(map_sql_error(r.error()));
  auto sampled = [&]() -> DbResult<std::vector<AnchorPoint>> {
    MV_TRY(total, read_integer(conn, kTotalSql, folder_id));
    if (*total <= kSampledFolderRows) return std::vector<AnchorPoint>{};
    const std::int64_t gap = std::max<std::int64_t>(store.options().anchor_gap, 16);
    MV_TRY(walk, scan_from_anchor(conn, folder_id, sort, *total - 1, {}, gap));
    return std::move(walk->sampled);
  }();
  auto end = conn.exec("ROLLBACK");
  if (!sampled) return std::unexpected(map_sql_error(sampled.error()));
  if (!end) return std::unexpected(map_sql_error(end.error()));
  anchors.record(folder_id, sort, generation, std::move(*sampled));
  return {};
}

}  // namespace morvane::store
