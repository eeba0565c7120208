/*
 * Turns database failures into application errors: an interrupted statement counts as cancelled, a
 * missing row as not found, others as I/O.
 */
#include "morvane/store/db_error.hpp"

#include <sqlite3.h>

namespace morvane::store {

model::AppError map_sql_error(const DbError& e) {
  using model::AppError;
  using model::ErrorKind;
  if (e.primary_code() == SQLITE_INTERRUPT) return AppError::cancelled();
  if (e.kind == DbError::Kind::NoRow) return AppError::make(ErrorKind::Notfound, "not found");
  return AppError::make(ErrorKind::Io, "db: " + e.message);
}

}  // namespace morvane::store
