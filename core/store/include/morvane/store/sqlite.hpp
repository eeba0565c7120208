// A small RAII layer over the SQLite C API: a connection with its own prepared-statement cache,
// statements with typed bind and column helpers, and savepoints. Every call returns DbResult;
// nothing throws.
//
// Threading: a Connection (and every statement prepared on it) is used by one thread at a time;
// it may move between threads between uses. Only Connection::interrupt may be called from
// another thread, and only while the connection is alive.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "morvane/store/db_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace morvane::store {

class Connection;
class StatementCache;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  DbResult<void> bind_int64(int index, std::int64_t value);
  DbResult<void> bind_double(int index, double value);
  DbResult<void> bind_text(int index, std::string_view value);
  DbResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  DbResult<void> bind_null(int index);

  template <class T>
  DbResult<void> bind(int index, const T& value);

  // Binds the values as ?1, ?2, ... after checking that the statement takes exactly that many.
  template <class... A>
  DbResult<void> bind_all(const A&... values);

  // One step: true when a row is ready, false when the statement has finished.
  DbResult<bool> step();
  // Steps to the end, discarding rows; returns the number of rows changed.
  DbResult<std::int64_t> exec();
  // Steps once and hands the row to `map`; no row is DbError::no_row().
  template <class F>
  auto query_row(F&& map) -> std::invoke_result_t<F, Statement&>;

  void reset();
  void clear_bindings();

  int parameter_count() const;
  int column_count() const;
  bool is_null(int column) const;

  // Typed column reads: integers (range-checked), bool, double, std::string (valid UTF-8),
  // std::vector<std::uint8_t>, and std::optional of any of them (NULL gives nullopt).
  // A NULL or otherwise mistyped value for a non-optional type is an error.
  template <class T>
  DbResult<T> get(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }
  // Gives up ownership without finalizing.
  sqlite3_stmt* release() noexcept { return std::exchange(stmt_, nullptr); }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  DbError error_from(int rc) const;
  DbResult<std::int64_t> get_int64(int column) const;
  DbResult<double> get_double(int column) const;
  DbResult<std::string> get_text(int column) const;
  DbResult<std::vector<std::uint8_t>> get_blob(int column) const;

  sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from its connection's cache; on destruction it is reset, its bindings
// cleared and it goes back to the cache. Must not outlive the connection.
class CachedStatement {
 public:
  // The cache's entry for this text: one node, moved between the cache and the borrower so a
  // borrow allocates nothing once the statement is cached.
  using Entry = std::list<std::pair<std::string, sqlite3_stmt*>>;

  CachedStatement(Statement stmt, StatementCache* cache, Entry entry)
      : stmt_(std::move(stmt)), cache_(cache), entry_(std::move(entry)) {}
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  Statement stmt_;
  StatementCache* cache_;
  Entry entry_;
};

// Open flags (the SQLite values).
namespace open_flags {
inline constexpr int readonly = 0x00000001;
inline constexpr int readwrite = 0x00000002;
inline constexpr int create = 0x00000004;
inline constexpr int uri = 0x00000040;
inline constexpr int nomutex = 0x00008000;
}  // namespace open_flags

class Connection {
 public:
  // Opens the database file with the given flags (see open_flags).
  static DbResult<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements; result rows are discarded.
  DbResult<void> exec(std::string_view sql);
  DbResult<Statement> prepare(std::string_view sql);
  // The cached statement for this text when one is idle, else a newly prepared one.
  DbResult<CachedStatement> prepare_cached(std::string_view sql);
  void set_statement_cache_capacity(std::size_t capacity);

  // Column 0 of the first row of a one-statement query (pragmas, counts).
  DbResult<std::int64_t> query_int(std::string_view sql);

  DbResult<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // True when no transaction is open.
  bool is_autocommit() const;
  // The file of the main database; nullopt for an in-memory or temporary one.
  std::optional<std::string> db_filename() const;
  // Makes running statements fail with SQLITE_INTERRUPT. Safe from any thread.
  void interrupt();
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;

  sqlite3* raw() const { return db_; }

 private:
  Connection(sqlite3* db);
  DbError last_error(int rc) const;
  void close() noexcept;

  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
};

// An open savepoint; rolled back (ROLLBACK TO, RELEASE) unless released. The name must be a
// plain SQL identifier chosen by the code, never outside text.
class Savepoint {
 public:
  static DbResult<Savepoint> begin(Connection& conn, std::string_view name);
  Savepoint(Savepoint&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint() { rollback(); }

  // RELEASE: keeps the changes. On failure the changes are rolled back.
  DbResult<void> release();
  // ROLLBACK TO then RELEASE, ignoring failures. Does nothing once released or rolled back.
  void rollback() noexcept;

 private:
  Savepoint(Connection* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

// ---------------------------------------------------------------------------------------------
// Templates

template <class T>
DbResult<void> Statement::bind(int index, const T& value) {
  if constexpr (detail::is_optional<T>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
    return bind_null(index);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) {
        return std::unexpected(DbError::other("integer " + std::to_string(value) + " out of range"));
      }
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return bind_blob(index, std::span<const std::uint8_t>(value));
  } else {
    static_assert(!sizeof(T), "no SQL binding for this type");
  }
}

template <class... A>
DbResult<void> Statement::bind_all(const A&... values) {
  const int expected = parameter_count();
  if (expected != static_cast<int>(sizeof...(A))) {
    return std::unexpected(DbError::other("wrong number of parameters: the statement takes " +
                                          std::to_string(expected) + ", " +
                                          std::to_string(sizeof...(A)) + " given"));
  }
  DbResult<void> out;
  int index = 0;
  (void)((out = bind(++index, values), out.has_value()) && ...);
  return out;
}

template <class F>
auto Statement::query_row(F&& map) -> std::invoke_result_t<F, Statement&> {
  auto row = step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(DbError::no_row());
  return std::forward<F>(map)(*this);
}

template <class T>
DbResult<T> Statement::get(int column) const {
  if constexpr (detail::is_optional<T>::value) {
    if (is_null(column)) return T{};
    auto inner = get<typename T::value_type>(column);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = get_int64(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    auto v = get_int64(column);
    if (!v) return std::unexpected(std::move(v.error()));
    if (!std::in_range<T>(*v)) {
      return std::unexpected(DbError::other("integer " + std::to_string(*v) +
                                            " out of range at column " + std::to_string(column)));
    }
    return static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = get_double(column);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(column);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return get_blob(column);
  } else {
    static_assert(!sizeof(T), "no SQL column reading for this type");
  }
}

// Runs the cached statement `sql` to its end with `params` bound as ?1.. (count checked).
template <class... P>
DbResult<void> exec_bound(Connection& conn, std::string_view sql, const P&... params) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->bind_all(params...); !r) return r;
  if (auto r = (*st)->exec(); !r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace morvane::store
