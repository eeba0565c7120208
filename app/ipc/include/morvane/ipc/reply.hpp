// How a command handler answers its call: a written result, a write failure, an operation's
// AppError or an argument error, each in the form the front-end expects.
#pragma once

#include <string>

#include "morvane/ipc/invoke.hpp"
#include "morvane/ipc/writers.hpp"
#include "morvane/model/error.hpp"

namespace morvane::ipc {

// Resolves with the text, or rejects with "JSON error: {reason}" when writing failed.
void answer(Resolver& r, WriteResult written);
// Rejects with the AppError object ({"kind":…,"message":…}).
void answer_error(Resolver& r, const model::AppError& e);
// Rejects with the argument error text as a JSON string.
void answer_arg_error(Resolver& r, const std::string& text);

}  // namespace morvane::ipc
