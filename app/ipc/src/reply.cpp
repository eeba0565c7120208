/*
 * Settles a request's Resolver: a written value resolves it, while a failed write, an AppError or
 * an argument error rejects it with JSON text.
 */
#include "morvane/ipc/reply.hpp"

#include "morvane/model/error_json.hpp"

namespace morvane::ipc {

void answer(Resolver& r, WriteResult written) {
  if (written)
    r.resolve(std::move(*written));
  else
    r.reject(write_error_json(written.error()));
}

void answer_error(Resolver& r, const model::AppError& e) { r.reject(model::json::to_string(e)); }

void answer_arg_error(Resolver& r, const std::string& text) { r.reject(json_string(text)); }

}  // namespace morvane::ipc
