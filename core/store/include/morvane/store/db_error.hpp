// DbError: a failure of the database layer, as it comes out of the SQLite wrapper, and
// map_sql_error, the one mapping of such failures to AppError. Plain values, any thread.
#pragma once

#include <expected>
#include <string>

#include "morvane/model/error.hpp"

namespace morvane::store {

struct DbError {
  enum class Kind {
    Sqlite,  // SQLite reported a failure: `code` is its extended result code
    NoRow,   // a query that had to return a row returned none
    Other,   // the wrapper refused a value (column type, integer range, UTF-8, parameter count)
  };
  Kind kind = Kind::Other;
  int code = 0;
  std::string message;

  static DbError sqlite(int code, std::string message) { return {Kind::Sqlite, code, std::move(message)}; }
  static DbError no_row() { return {Kind::NoRow, 0, "query returned no rows"}; }
  static DbError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }

  // SQLite's primary result code (the low byte), 0 when not an SQLite failure.
  int primary_code() const { return kind == Kind::Sqlite ? (code & 0xff) : 0; }

  friend bool operator==(const DbError&, const DbError&) = default;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// Interrupted -> Cancelled "cancelled"; no row -> Notfound "not found"; else Io "db: {text}".
model::AppError map_sql_error(const DbError& e);

// A database result as a store result, the error through map_sql_error.
template <class T>
model::Result<T> mapped(DbResult<T>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  return std::unexpected(map_sql_error(r.error()));
}

}  // namespace morvane::store
