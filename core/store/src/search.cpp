#include "morvane/store/search.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <new>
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

constexpr std::string_view kRankWeights = "10.0, 6.0, 3.0, 2.0, 1.0";
constexpr const char* kRankFunction = "morvane_bm25";
constexpr const char* kBoundType = "morvane_rank_bound";

// Doubles in a total order (as integers): lower ranks first.
std::int64_t rank_key(double d) {
  auto bits = std::bit_cast<std::int64_t>(d);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// What a row's rank must beat to be kept, once the ranked path holds as many hits as it keeps.
//
// With `deferred` (a query of one phrase over the index alone) the function answers the row's
// term of the score, the part before the idf, and leaves the idf to the caller: the phrase
// matches exactly the rows the query yields, so their count is the idf's row count, known at the
// end of the scan, and no second walk over the phrase is needed. A row is then answered NULL
// when its term is below `floor`.
struct RankBound {
  bool active = false;
  std::int64_t key = 0;  // rank_key of the worst rank kept
  bool deferred = false;
  double floor = 0;
  // Written by the function: the index's row count, and whether it refused to defer (a query
  // of more than one phrase) and answered scores instead.
  sqlite3_int64 rows = 0;
  bool refused = false;
  // While `holding`, rows are answered NULL and kept here with their phrase frequencies and
  // length, so that the first rows need no idf (a walk over each phrase's rows) before the caller
  // has sent them as the quick batch. The first call after `holding` is cleared works out their
  // ranks into `held_ranks`, in the order of the rows.
  bool holding = false;
  struct Held {
    std::vector<double> freq;
    double tokens = 0;
  };
  std::vector<Held> held;
  std::vector<double> held_ranks;
};

struct Bm25Data {
  double avgdl = 0;
  sqlite3_int64 rows = 0;
  // A phrase's idf is worked out on the first row it occurs in: a phrase that never occurs in a
  // matching row (an excluded one) adds nothing to any score, whatever its idf.
  std::vector<double> idf, freq;
  std::vector<bool> idf_known;
  // The index's row sizes, read through one handle for the whole query (see row_tokens).
  sqlite3_blob* sizes = nullptr;
  bool sizes_unavailable = false;
  int columns = 0;

  Bm25Data() = default;
  Bm25Data(const Bm25Data&) = delete;
  Bm25Data& operator=(const Bm25Data&) = delete;
  ~Bm25Data() {
    if (sizes != nullptr) sqlite3_blob_close(sizes);
  }
};

constexpr const char* kSizeTable = "messages_fts_docsize";
// The index's terms, a temporary fts5vocab table on each reader (see register_term_list).
constexpr const char* kTermListSql =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.messages_fts_terms USING fts5vocab(main, messages_fts, row)";

// One varint of the size record, as SQLite writes them; 0 when the record ends inside it.
std::size_t read_varint(const unsigned char* p, std::size_t n, std::uint64_t& out) {
  out = 0;
  for (std::size_t i = 0; i < n && i < 9; ++i) {
    if (i == 8) {
      out = (out << 8) | p[i];
      return 9;
    }
    out = (out << 7) | (p[i] & 0x7f);
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

// The sum of the column sizes in the size record the handle is on.
int recorded_tokens(Bm25Data& data, double& out) {
  unsigned char record[64];
  const int bytes = sqlite3_blob_bytes(data.sizes);
  if (bytes <= 0 || bytes > static_cast<int>(sizeof record)) return SQLITE_CORRUPT_VTAB;
  if (const int rc = sqlite3_blob_read(data.sizes, record, bytes, 0); rc != SQLITE_OK) return rc;
  std::size_t at = 0;
  int tokens = 0;
  for (int c = 0; c < data.columns; ++c) {
    std::uint64_t size = 0;
    const std::size_t used = read_varint(record + at, static_cast<std::size_t>(bytes) - at, size);
    if (used == 0) return SQLITE_CORRUPT_VTAB;
    at += used;
    tokens += static_cast<int>(static_cast<std::uint32_t>(size));
  }
  if (at != static_cast<std::size_t>(bytes)) return SQLITE_CORRUPT_VTAB;
  out = static_cast<double>(tokens);
  return SQLITE_OK;
}

// The row's token count, the sum of its column sizes as xColumnSize(-1) gives it. The sizes are
// read from messages_fts's size record through one blob handle kept for the query: the API's own
// lookup runs a statement for every row, at about two and a half times the cost. The first row
// is also read through the API, and a query whose sizes disagree (ranking another table) keeps
// to the API. A record that is missing or does not hold one size per column is corrupt, as FTS5
// reads it.
int row_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, Bm25Data& data, double& out) {
  const auto from_api = [&] {
    int tokens = 0;
    const int r = api->xColumnSize(fts, -1, &tokens);
    out = static_cast<double>(tokens);
    return r;
  };
  if (data.sizes_unavailable) return from_api();
  const sqlite3_int64 rowid = api->xRowid(fts);
  int rc = SQLITE_OK;
  if (data.sizes == nullptr) {
    rc = sqlite3_blob_open(sqlite3_context_db_handle(ctx), "main", kSizeTable, "sz", rowid, 0, &data.sizes);
    if (rc != SQLITE_OK) {
      // No size table of this shape (or no such row): the API's lookup decides.
      if (data.sizes != nullptr) sqlite3_blob_close(std::exchange(data.sizes, nullptr));
      data.sizes_unavailable = true;
      return from_api();
    }
    data.columns = api->xColumnCount(fts);
    double recorded = 0;
    if (rc = recorded_tokens(data, recorded); rc != SQLITE_OK) return rc;
    if (rc = from_api(); rc != SQLITE_OK || recorded == out) return rc;
    sqlite3_blob_close(std::exchange(data.sizes, nullptr));
    data.sizes_unavailable = true;
    return SQLITE_OK;
  }
  if (rc = sqlite3_blob_reopen(data.sizes, rowid); rc != SQLITE_OK) {
    sqlite3_blob_close(std::exchange(data.sizes, nullptr));
    data.sizes_unavailable = true;
    // No such row: the index's records disagree. Anything else (an interrupt) as it came.
    return rc == SQLITE_ERROR ? SQLITE_CORRUPT_VTAB : rc;
  }
  return recorded_tokens(data, out);
}

int count_hit(const Fts5ExtensionApi*, Fts5Context*, void* hits) {
  ++*static_cast<sqlite3_int64*>(hits);
  return SQLITE_OK;
}

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

// One phrase's part of the score before its idf, as bm25 works it out.
double bm25_term(double freq, double tokens, double avgdl) {
  return (freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * tokens / avgdl));
}

double bm25_idf(sqlite3_int64 rows, sqlite3_int64 hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// bm25() with the column weights as its arguments and a RankBound pointer after them. The
// score is worked out with the same operations in the same order as FTS5's bm25, so it is the
// same double. A row is answered with NULL, before its length is read, when even the best
// rank its matches allow (the rank of a row of no tokens) would not beat the bound: its real
// rank could only be worse, and a tie loses to the higher ids kept before it.
void bounded_bm25(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int n, sqlite3_value** args) {
  const int weights = n > 0 ? n - 1 : 0;
  auto* bound = n > 0 ? static_cast<RankBound*>(sqlite3_value_pointer(args[n - 1], kBoundType)) : nullptr;
  auto* data = static_cast<Bm25Data*>(api->xGetAuxdata(fts, 0));
  int rc = SQLITE_OK;
  if (data == nullptr) {
    auto* d = new (std::nothrow) Bm25Data;
    if (d == nullptr) return sqlite3_result_error_nomem(ctx);
    const auto phrases = static_cast<std::size_t>(std::max(api->xPhraseCount(fts), 0));
    d->idf.assign(phrases, 0.0);
    d->freq.assign(phrases, 0.0);
    d->idf_known.assign(phrases, false);
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &d->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) d->avgdl = static_cast<double>(tokens) / static_cast<double>(d->rows);
    if (rc != SQLITE_OK) {
      delete d;
      return sqlite3_result_error_code(ctx, rc);
    }
    // On failure FTS5 has already deleted it.
    rc = api->xSetAuxdata(fts, d, [](void* p) { delete static_cast<Bm25Data*>(p); });
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    data = d;
  }
  std::fill(data->freq.begin(), data->freq.end(), 0.0);
  int inst = 0;
  rc = api->xInstCount(fts, &inst);
  for (int i = 0; rc == SQLITE_OK && i < inst; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) {
      const double w = weights > column ? sqlite3_value_double(args[column]) : 1.0;
      data->freq[static_cast<std::size_t>(phrase)] += w;
    }
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  const auto tokens_of_row = [&](double& out) { return row_tokens(api, fts, ctx, *data, out); };
  double tokens = 0;
  if (bound != nullptr && bound->deferred) {
    bound->rows = data->rows;
    if (data->freq.size() == 1) {
      if (bm25_term(data->freq[0], 0.0, data->avgdl) < bound->floor) return sqlite3_result_null(ctx);
      if (rc = tokens_of_row(tokens); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
      return sqlite3_result_double(ctx, bm25_term(data->freq[0], tokens, data->avgdl));
    }
    bound->refused = true;
  }
  if (bound != nullptr && bound->holding) {
    if (rc = tokens_of_row(tokens); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    try {
      bound->held.push_back({data->freq, tokens});
    } catch (const std::bad_alloc&) {
      return sqlite3_result_error_nomem(ctx);
    }
    return sqlite3_result_null(ctx);
  }
  const auto need_idfs = [&](const std::vector<double>& freq) {
    for (std::size_t i = 0; rc == SQLITE_OK && i < freq.size(); ++i) {
      if (freq[i] == 0.0 || data->idf_known[i]) continue;
      sqlite3_int64 hits = 0;
      rc = api->xQueryPhrase(fts, static_cast<int>(i), &hits, count_hit);
      if (rc == SQLITE_OK) {
        data->idf[i] = bm25_idf(data->rows, hits);
        data->idf_known[i] = true;
      }
    }
  };
  const auto rank_of = [&](const std::vector<double>& freq, double D) {
    double score = 0.0;
    for (std::size_t i = 0; i < data->idf.size(); ++i) score += data->idf[i] * bm25_term(freq[i], D, data->avgdl);
    return -1.0 * score;
  };
  if (bound != nullptr && bound->held_ranks.size() < bound->held.size()) {
    for (const auto& h : bound->held) need_idfs(h.freq);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    try {
      for (const auto& h : bound->held) bound->held_ranks.push_back(rank_of(h.freq, h.tokens));
    } catch (const std::bad_alloc&) {
      return sqlite3_result_error_nomem(ctx);
    }
  }
  need_idfs(data->freq);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  if (bound != nullptr && bound->active && rank_key(rank_of(data->freq, 0.0)) >= bound->key) {
    return sqlite3_result_null(ctx);
  }
  if (rc = tokens_of_row(tokens); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_double(ctx, rank_of(data->freq, tokens));
}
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

// Lower score first (total order of doubles), then the higher id.
bool better(const RankedHit& a, const RankedHit& b) {
  const auto ka = rank_key(a.rank), kb = rank_key(b.rank);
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

// True when the expression is one phrase: an optional column filter, one quoted string and an
// optional prefix star, as the query parser writes them.
bool single_phrase(std::string_view e) {
  if (const auto colon = e.find(" : "); colon != std::string_view::npos &&
      std::all_of(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) { return c >= 'a' && c <= 'z'; })) {
    e.remove_prefix(colon + 3);
  }
  if (e.size() < 2 || e.front() != '"') return false;
  std::size_t i = 1;
  for (;; ++i) {
    if (i >= e.size()) return false;
    if (e[i] != '"') continue;
    if (i + 1 < e.size() && e[i + 1] == '"') {
      ++i;
      continue;
    }
    break;
  }
  ++i;
  if (i < e.size() && e[i] == '*') ++i;
  return i == e.size();
}

// The phrases an expression leaves out: "(P) NOT n", nested for each further exclusion, as the
// query parser writes it. Empty when the expression is not of that shape.
struct Exclusions {
  std::string_view positive;
  std::vector<std::string_view> excluded;  // in the order they are applied
};

Exclusions split_exclusions(std::string_view e) {
  std::vector<std::string_view> excluded;
  for (;;) {
    // The last " NOT " outside quotes and parentheses.
    std::size_t last = std::string_view::npos;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      const char c = e[i];
      if (quoted) {
        if (c != '"') continue;
        if (i + 1 < e.size() && e[i + 1] == '"') {
          ++i;  // a doubled quote inside the string
        } else {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth < 0) return {};
      } else if (depth == 0 && e.substr(i).starts_with(" NOT ")) {
        last = i;
      }
    }
    if (quoted || depth != 0) return {};
    if (last == std::string_view::npos) break;
    const auto rest = e.substr(last + 5);
    const auto left = e.substr(0, last);
    if (!single_phrase(rest) || left.size() < 2 || left.front() != '(' || left.back() != ')') return {};
    excluded.push_back(rest);
    e = left.substr(1, left.size() - 2);
  }
  std::reverse(excluded.begin(), excluded.end());
  return {e, std::move(excluded)};
}

// The term of an excluded prefix phrase `"word"*` that FTS5 would merge in full to read it: a
// word of ASCII letters and digits (one token, as the tokenizer folds it) longer than the
// prefix index's lengths. Empty for any other phrase.
std::string merged_prefix_term(std::string_view phrase) {
  if (const auto colon = phrase.find(" : "); colon != std::string_view::npos) phrase.remove_prefix(colon + 3);
  if (phrase.size() < 3 || phrase.front() != '"' || !phrase.ends_with("\"*")) return {};
  const auto word = phrase.substr(1, phrase.size() - 3);
  if (word.size() < 4) return {};
  std::string term;
  for (const char c : word) {
    if (c >= 'A' && c <= 'Z') {
      term += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      term += c;
    } else {
      return {};
    }
  }
  return term;
}

// A read transaction held for the scope: the statements in it read one state of the store.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& conn) : conn_(conn) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  DbResult<void> begin() {
    auto r = conn_.exec("BEGIN");
    open_ = r.has_value();
    return r;
  }
  bool open() const { return open_; }
  // A connection left inside a transaction is closed by the pool instead of kept.
  void end() {
    if (std::exchange(open_, false)) (void)conn_.exec("COMMIT");
  }
  ~ReadTransaction() { end(); }

 private:
  Connection& conn_;
  bool open_ = false;
};

// The expression with each excluded prefix phrase that no longer term of the index extends read
// as its exact word: the same rows are left out, and FTS5 seeks the word's rows instead of
// merging them all first. Excluded phrases occur in no matching row, so no score changes. The
// terms are read in `snapshot`, begun here when a term is looked up, so the scan that follows in
// it sees the same index.
DbResult<std::string> without_needless_prefixes(Connection& conn, const std::string& expr, ReadTransaction& snapshot) {
  const auto split = split_exclusions(expr);
  bool changed = false;
  std::vector<std::string> excluded;
  for (const auto phrase : split.excluded) {
    excluded.emplace_back(phrase);
    const std::string term = merged_prefix_term(phrase);
    if (term.empty()) continue;
    if (!snapshot.open()) {
      if (auto r = snapshot.begin(); !r) return std::unexpected(std::move(r.error()));
    }
    // Any longer term that starts with the word sorts between the word followed by U+0001 and
    // the word followed by the last code point.
    auto st = conn.prepare_cached(
        "SELECT 1 FROM temp.messages_fts_terms WHERE term >= ?1 || char(1) AND term < ?1 || char(1114111) LIMIT 1");
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = (*st)->bind(1, term); !r) return std::unexpected(std::move(r.error()));
    auto longer = (*st)->step();
    if (!longer) return std::unexpected(std::move(longer.error()));
    if (*longer) continue;
    excluded.back().pop_back();  // the "*"
    changed = true;
  }
  if (!changed) return expr;
  std::string out(split.positive);
  for (const auto& n : excluded) out = "(" + out + ") NOT " + n;
  return out;
}

Result<void> ranked_path(Connection& conn, std::int64_t account_id, const Filters& f, std::uint32_t offset,
                         std::uint32_t n, const runtime::CancellationToken& token, SearchSink& sink) {
  const bool match_only = f.conditions.size() == 1;
  const auto* expr = std::get_if<std::string>(&f.values.front());
  ReadTransaction snapshot(conn);
  std::vector<SqlParam> rewritten;
  if (expr != nullptr) {
    auto e = without_needless_prefixes(conn, *expr, snapshot);
    if (!e) return std::unexpected(map_sql_error(e.error()));
    if (*e != *expr) {
      rewritten = f.values;
      rewritten.front() = std::move(*e);
    }
  }
  const std::span<const SqlParam> values = rewritten.empty() ? std::span<const SqlParam>(f.values) : rewritten;
  // One phrase over the index alone: scored once the scan has counted its rows.
  const bool deferred = match_only && expr != nullptr && single_phrase(*expr);
  const std::string where = where_part(f);
  std::unordered_set<std::int64_t> sent;
  auto send_quick = [&](std::span<const std::int64_t> ids) -> Result<bool> {
    if (ids.empty()) return true;
    auto list = message_summaries_by_id(conn, account_id, ids);
    if (!list) return std::unexpected(map_sql_error(list.error()));
    insert_message_ids(sent, *list);
    return sink.batch(std::move(*list));
  };

  // The rank with the bound of the hits kept so far as its last argument. The scan's rows come
  // newest first, so its first rows are the quick batch.
  const std::string rank = fmt::format("{}(messages_fts, {}, ?{})", kRankFunction, kRankWeights, f.values.size() + 1);
  const std::string ranked =
      match_only ? fmt::format("SELECT rowid, {} FROM messages_fts WHERE messages_fts MATCH ?1 ORDER BY rowid DESC", rank)
                 : fmt::format("SELECT messages_fts.rowid, {} FROM {}{} ORDER BY messages_fts.rowid DESC", rank,
                               kFtsJoin, where);
  const std::size_t k = std::size_t{offset} + n;
  auto worse_on_top = [](const RankedHit& a, const RankedHit& b) { return better(a, b); };
  using Heap = std::priority_queue<RankedHit, std::vector<RankedHit>, decltype(worse_on_top)>;
  Heap heap(worse_on_top);
  std::uint64_t matched = 0;
  RankBound bound;
  // Deferred: every row whose term may still place it among the k best, with its term in `rank`,
  // and the k best terms, worst on top. A row whose term is below the k-th best by more than a
  // relative 1e-9 has a score below all k of them once each is multiplied by the same idf, since
  // the rounding of a product moves it by far less; so `floor` drops no row that could be kept,
  // ties included.
  std::vector<RankedHit> candidates;
  std::priority_queue<double, std::vector<double>, std::greater<>> best_terms;
  bool quick_pending = offset == 0;
  std::vector<std::int64_t> quick;

  const auto keep = [&](RankedHit hit) {
    if (heap.size() < k) {
      heap.push(hit);
    } else if (better(hit, heap.top())) {
      heap.pop();
      heap.push(hit);
    }
    if (heap.size() == k) {
      bound.active = true;
      bound.key = rank_key(heap.top().rank);
    }
  };
  const auto keep_term = [&](double term, std::int64_t id) {
    if (term < bound.floor) return;
    candidates.push_back({term, id});
    if (best_terms.size() < k) {
      best_terms.push(term);
    } else if (term > best_terms.top()) {
      best_terms.pop();
      best_terms.push(term);
    }
    if (best_terms.size() == k) bound.floor = best_terms.top() * (1 - 1e-9);
    if (candidates.size() >= 4 * k + 64) {
      std::erase_if(candidates, [&](const RankedHit& h) { return h.rank < bound.floor; });
    }
  };
  // One walk over the matches; false when the sink stopped the search.
  const auto scan = [&](bool hold) -> Result<bool> {
    heap = Heap(worse_on_top);
    candidates.clear();
    best_terms = {};
    matched = 0;
    bound = RankBound{};
    bound.deferred = deferred;
    bound.holding = hold;
    std::size_t held_taken = 0;
    auto st = prepared(conn, ranked, values);
    if (!st) return std::unexpected(map_sql_error(st.error()));
    if (const int rc = sqlite3_bind_pointer((*st)->raw(), static_cast<int>(f.values.size()) + 1, &bound, kBoundType,
                                            nullptr);
        rc != SQLITE_OK) {
      return std::unexpected(map_sql_error(DbError::sqlite(rc, sqlite3_errstr(rc))));
    }
    for (;;) {
      auto more = (*st)->step();
      if (!more) return std::unexpected(map_sql_error(more.error()));
      if (!*more) break;
      if (token.is_cancelled()) return cancelled();
      ++matched;
      auto id = (*st)->get<std::int64_t>(0);
      if (!id) return std::unexpected(map_sql_error(id.error()));
      auto score = (*st)->get<std::optional<double>>(1);
      if (!score) return std::unexpected(map_sql_error(score.error()));
      if (quick_pending) {
        quick.push_back(*id);
        if (quick.size() == kSearchFirstBatch) {
          quick_pending = false;
          bound.holding = false;
          auto go_on = send_quick(quick);
          if (!go_on || !*go_on) return go_on;
        }
      }
      for (; held_taken < bound.held_ranks.size() && held_taken < quick.size(); ++held_taken) {
        keep({bound.held_ranks[held_taken], quick[held_taken]});
      }
      if (!*score) continue;  // held, or cannot beat the hits kept
      if (deferred && !bound.refused) {
        keep_term(**score, *id);
      } else {
        keep({**score, *id});
      }
    }
    return true;
  };

  auto done = scan(quick_pending && !deferred);
  if (done && *done && !bound.held.empty() && bound.held_ranks.size() < bound.held.size()) {
    // The scan ended while its first rows were still held: the quick batch goes out now, and the
    // rows are walked again with scores from the start.
    if (token.is_cancelled()) return cancelled();
    if (quick_pending) {
      quick_pending = false;
      done = send_quick(quick);
    }
    if (done && *done) done = scan(false);
  }
  snapshot.end();
  if (!done) return std::unexpected(std::move(done.error()));
  if (!*done) return {};
  if (token.is_cancelled()) return cancelled();
  if (quick_pending) {
    auto go_on = send_quick(quick);
    if (!go_on) return std::unexpected(std::move(go_on.error()));
    if (!*go_on) return {};
  }
  std::vector<RankedHit> kept;
  if (!candidates.empty()) {
    const double idf = bm25_idf(bound.rows, static_cast<sqlite3_int64>(matched));
    for (auto& c : candidates) {
      double score = 0.0;
      score += idf * c.rank;
      c.rank = -1.0 * score;
    }
    std::sort(candidates.begin(), candidates.end(), better);
    if (candidates.size() > k) candidates.resize(k);
    kept = std::move(candidates);
  } else {
    kept.reserve(heap.size());
    while (!heap.empty()) {
      kept.push_back(heap.top());
      heap.pop();
    }
    std::reverse(kept.begin(), kept.end());  // best first
  }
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

DbResult<void> register_rank_function(Connection& conn) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.raw(), "SELECT fts5(?1)", -1, &st, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(st) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(conn.raw());
  sqlite3_finalize(st);
  if (rc == SQLITE_OK && api == nullptr) rc = SQLITE_ERROR;
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kRankFunction, nullptr, bounded_bm25, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(DbError::sqlite(rc, std::string("fts5 rank function: ") + sqlite3_errstr(rc)));
  return {};
}

DbResult<void> register_term_list(Connection& conn) { return conn.exec(kTermListSql); }

SearchEngine fts_search_engine() {
  return SearchEngine{
      [](const model::SearchQuery& q) { return fts_match_query(q); },
      [](Store& store, std::optional<std::int64_t> folder, const MatchQuery& query, std::uint32_t offset,
         std::uint32_t limit, const runtime::CancellationToken& token, SearchSink& sink) {
        return search_store(store, query, folder, offset, limit, token, sink);
      }};
}

}  // namespace morvane::store
