/*
 * Builds the error texts for command arguments and finds an argument by key in the call's JSON
 * body.
 */
#include "morvane/ipc/args.hpp"

#include <fmt/format.h>

namespace morvane::ipc {

std::string arg_error(std::string_view key, std::string_view command, std::string_view err) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, err);
}

// The result points into the body held by the item, not to a copy, so it must not outlive that
// body.
std::expected<const Value*, std::string> find_arg(const ArgItem& item) {
  if (std::holds_alternative<Bytes>(item.body))
    return std::unexpected(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    item.command, item.key));
  if (item.key.empty())
    return std::unexpected(fmt::format(
        "command {} has an argument with no name with a non-optional value", item.command));
  const Value& body = std::get<Value>(item.body);
  // An array or plain value falls through to the missing-key error.
  if (body.is_object()) {
    auto it = body.find(std::string(item.key));
    if (it != body.end()) return &*it;
  }
  return std::unexpected(fmt::format("command {} missing required key {}", item.command, item.key));
}

}  // namespace morvane::ipc
