/*
 * Wraps the SQLite C API in owning types that return errors as values. A Connection owns the
 * database handle and a cache of idle statements; prepare_cached lends one out as a
 * CachedStatement, whose destructor resets it and puts it back. Statement binds values, steps and
 * reads columns with strict type checks. Savepoint brackets nested work on a Connection.
 * Statements should be gone before their connection closes, and a CachedStatement needs the cache
 * it came from to be alive when it is destroyed.
 */
#include "morvane/store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <list>

#include "morvane/model/utf8.hpp"

namespace morvane::store {

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

DbError type_error(int column, int type) {
  return DbError::other("invalid column type " + std::string(type_name(type)) + " at index " +
                        std::to_string(column));
}

}  // namespace

// Idle prepared statements of one connection, most recently returned first.
class StatementCache {
 public:
  using Entry = CachedStatement::Entry;

  ~StatementCache() { clear(); }

  // Moves the entry for `sql` into `out` and hands over its statement; null when none is idle.
  sqlite3_stmt* take(std::string_view sql, Entry& out) {
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->first == sql) {
        // Splicing moves the list node, key string included, so a cache hit copies no SQL text.
        // While lent out, the entry is absent from idle_, so a nested request for the same SQL
        // gets a statement of its own.
        out.splice(out.end(), idle_, it);
        // The node keeps a null pointer, so the borrower is the one owner of the statement.
        return std::exchange(out.back().second, nullptr);
      }
    }
    return nullptr;
  }

  // Takes ownership of stmt, which must already be reset. Two idle entries may hold the same SQL
  // if both were lent out at once; take finds the more recently returned one first.
  void put(Entry& entry, sqlite3_stmt* stmt) {
    if (capacity_ == 0 || entry.empty()) {
      sqlite3_finalize(stmt);
      return;
    }
    entry.back().second = stmt;
    // The front is the most recent end, and trim evicts from the back.
    idle_.splice(idle_.begin(), entry, std::prev(entry.end()));
    trim();
  }

  // Lowering the limit finalizes the surplus at once. With zero, put finalizes what comes back
  // instead of keeping it.
  void set_capacity(std::size_t capacity) {
    capacity_ = capacity;
    trim();
  }

  void clear() {
    for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
    idle_.clear();
  }

 private:
  void trim() {
    while (idle_.size() > capacity_) {
      sqlite3_finalize(idle_.back().second);
      idle_.pop_back();
    }
  }

  // Limits idle statements; those lent out are not counted.
  std::size_t capacity_ = 16;
  Entry idle_;
};

// ---------------------------------------------------------------------------------------------
// Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    // The source is left null, so its destructor has nothing to finalize.
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

// Prefers the connection's own error, whose message is more specific than the generic text for rc.
// SQLite overwrites that error on later calls, so this must run right after the failing one.
DbError Statement::error_from(int rc) const {
  sqlite3* db = stmt_ ? sqlite3_db_handle(stmt_) : nullptr;
  if (db && sqlite3_errcode(db) != SQLITE_OK) {
    return DbError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  return DbError::sqlite(rc, sqlite3_errstr(rc));
}

DbResult<void> Statement::bind_int64(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) {
    return std::unexpected(error_from(rc));
  }
  return {};
}

DbResult<void> Statement::bind_double(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) {
    return std::unexpected(error_from(rc));
  }
  return {};
}

DbResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away once this
  // returns.
  if (int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
      rc != SQLITE_OK) {
    return std::unexpected(error_from(rc));
  }
  return {};
}

DbResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // An empty span may have a null data pointer, which SQLite would bind as NULL. A zero-length
  // zeroblob keeps an empty blob distinct from NULL.
  int rc = value.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                         : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(),
                                               SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
  return {};
}

DbResult<void> Statement::bind_null(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) {
    return std::unexpected(error_from(rc));
  }
  return {};
}

// True means a row is ready to read and false means the statement has finished. Values read from
// SQLite by pointer last until the next step or reset, which is why the getters return copies.
DbResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  DbError e = error_from(rc);
  // Leave the statement ready for another run; the error is kept above.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

DbResult<std::int64_t> Statement::exec() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
  }
  // SQLite counts the rows of the latest completed INSERT, UPDATE or DELETE on the connection, so
  // after another kind of statement this number is left over from earlier work.
  return sqlite3_changes64(sqlite3_db_handle(stmt_));
}

// Needed before binding new values to a statement that has been stepped, since SQLite refuses a
// bind until then. The old bindings survive a reset. The result is dropped because it repeats the
// error of the last step.
void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

DbResult<std::int64_t> Statement::get_int64(int column) const {
  if (column < 0 || column >= column_count()) {
    return std::unexpected(DbError::other("invalid column index " + std::to_string(column)));
  }
  // The type is checked first because SQLite would silently convert: the text "abc" would read as
  // 0.
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) return std::unexpected(type_error(column, type));
  return sqlite3_column_int64(stmt_, column);
}

DbResult<double> Statement::get_double(int column) const {
  if (column < 0 || column >= column_count()) {
    return std::unexpected(DbError::other("invalid column index " + std::to_string(column)));
  }
  const int type = sqlite3_column_type(stmt_, column);
  // Integers are accepted as well, since SQLite can hold a whole number in either form and
  // converts it exactly or to the nearest double.
  if (type == SQLITE_FLOAT || type == SQLITE_INTEGER) return sqlite3_column_double(stmt_, column);
  return std::unexpected(type_error(column, type));
}

DbResult<std::string> Statement::get_text(int column) const {
  if (column < 0 || column >= column_count()) {
    return std::unexpected(DbError::other("invalid column index " + std::to_string(column)));
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) return std::unexpected(type_error(column, type));
  // The text must be fetched before its byte count, so that the count refers to the UTF-8 form.
  // Building the string from the count also keeps embedded NUL bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  // SQLite does not check the encoding of stored text, so bad bytes surface here as an error
  // instead of spreading further.
  if (!model::is_valid_utf8(s)) {
    return std::unexpected(DbError::other("invalid UTF-8 at column " + std::to_string(column)));
  }
  return s;
}

DbResult<std::vector<std::uint8_t>> Statement::get_blob(int column) const {
  if (column < 0 || column >= column_count()) {
    return std::unexpected(DbError::other("invalid column index " + std::to_string(column)));
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_BLOB) return std::unexpected(type_error(column, type));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  // For an empty blob SQLite returns a null pointer and a count of zero, which gives an empty
  // vector.
  return std::vector<std::uint8_t>(p, p + n);
}

CachedStatement::~CachedStatement() {
  if (!stmt_) return;
  // The reset ends any read the statement still holds open, and clearing the bindings keeps old
  // values from reaching the next borrower.
  stmt_.reset();
  stmt_.clear_bindings();
  cache_->put(entry_, stmt_.release());
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<StatementCache>()) {}

// The cache lives on the heap, so its address survives the move and statements lent out earlier
// still find their way back.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  // Idle statements go first, since an unfinalized one would keep the database open after the
  // close call. The null checks let this run again, or on a moved-from connection.
  if (cache_) cache_->clear();
  if (db_) {
    // v2 defers the close until any statement still alive is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

DbResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite normally supplies a handle even when opening fails. It carries the error, so it is
    // read before being closed; a null handle means there was no memory for one.
    DbError e = db ? DbError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                   : DbError::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // With extended codes a broken unique constraint reports 2067 instead of the plain constraint
  // code 19.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

DbError Connection::last_error(int rc) const {
  if (db_ && sqlite3_errcode(db_) != SQLITE_OK) {
    return DbError::sqlite(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
  }
  return DbError::sqlite(rc, sqlite3_errstr(rc));
}

// May run several statements separated by semicolons. If one fails, the rest are skipped, and the
// earlier ones stay in effect unless a surrounding transaction is rolled back. The copy supplies
// the terminating NUL that sqlite3_exec needs.
DbResult<void> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError e = DbError::sqlite(sqlite3_extended_errcode(db_),
                                msg ? std::string(msg) : std::string(sqlite3_errstr(rc)));
    sqlite3_free(msg);
    return std::unexpected(std::move(e));
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles just the first statement in the text; the null tail argument means anything after it
  // goes unnoticed.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(last_error(rc));
  }
  // SQLite reports success with no statement for text that is blank or just a comment.
  if (!stmt) return std::unexpected(DbError::other("empty statement"));
  return Statement(stmt);
}

// Lookup is by exact SQL text, so a difference in spacing makes a separate entry. On a miss, a
// node with a null statement is created here and put fills it in later.
DbResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  CachedStatement::Entry entry;
  if (sqlite3_stmt* s = cache_->take(sql, entry)) return CachedStatement(Statement(s), cache_.get(), std::move(entry));
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  entry.emplace_back(std::string(sql), nullptr);
  return CachedStatement(std::move(*st), cache_.get(), std::move(entry));
}

void Connection::set_statement_cache_capacity(std::size_t capacity) { cache_->set_capacity(capacity); }

DbResult<std::int64_t> Connection::query_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return st->query_row([](Statement& s) { return s.get<std::int64_t>(0); });
}

DbResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int, so larger values are capped. A negative timeout becomes 0, which turns
  // waiting off.
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, INT32_MAX);
  if (int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms)); rc != SQLITE_OK) {
    return std::unexpected(last_error(rc));
  }
  return {};
}

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

std::optional<std::string> Connection::db_filename() const {
  const char* name = sqlite3_db_filename(db_, "main");
  // In-memory and temporary databases have no file name, so they give nullopt.
  if (!name || !*name) return std::nullopt;
  return std::string(name);
}

// May be called from another thread while the connection stays open; running statements then fail
// with SQLITE_INTERRUPT.
void Connection::interrupt() { sqlite3_interrupt(db_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---------------------------------------------------------------------------------------------
// Savepoint

DbResult<Savepoint> Savepoint::begin(Connection& conn, std::string_view name) {
  // Names cannot be bound as parameters and go into the SQL as bare text, hence the strict
  // character set. The empty check comes first so that name[0] exists.
  const bool ident = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }) && !(name[0] >= '0' && name[0] <= '9');
  if (!ident) return std::unexpected(DbError::other("invalid savepoint name"));
  auto r = conn.exec("SAVEPOINT " + std::string(name));
  if (!r) return std::unexpected(std::move(r.error()));
  // Keeps a plain pointer, so the connection must neither move nor be destroyed while the
  // savepoint is active.
  return Savepoint(&conn, std::string(name));
}

DbResult<void> Savepoint::release() {
  if (!conn_) return {};
  auto r = conn_->exec("RELEASE " + name_);
  if (!r) {
    // Releasing the outermost savepoint commits, which can fail, for example when the database is
    // busy. The work is then undone and the release error returned.
    rollback();
    return r;
  }
  conn_ = nullptr;
  return {};
}

void Savepoint::rollback() noexcept {
  if (!conn_) return;
  // Clearing conn_ first limits this to one attempt. ROLLBACK TO undoes the changes but leaves the
  // savepoint on the stack, so the RELEASE after it is needed to remove it.
  Connection* c = std::exchange(conn_, nullptr);
  (void)c->exec("ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

}  // namespace morvane::store
