// Reading a command's arguments from its call body, one key at a time, with the command's
// rejection text on failure. Readers are pure and touch nothing shared.
//
// Argument texts and bodies are never logged: account commands carry passwords.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/ipc/invoke.hpp"
#include "morvane/ipc/records.hpp"

namespace morvane::ipc {

// One argument to read: the command it belongs to, its key and the call's body.
struct ArgItem {
  std::string_view command;
  std::string_view key;
  const Body& body;
};

// "invalid args `{key}` for command `{name}`: {err}" (plain text; send it as json_string).
std::string arg_error(std::string_view key, std::string_view command, std::string_view err);

// The value under the item's key, or the unwrapped failure text (bytes body, missing key,
// body not an object).
std::expected<const Value*, std::string> find_arg(const ArgItem& item);

// A required argument of type T (plain value or record), or the wrapped argument error.
template <class T>
std::expected<T, std::string> read_arg(const ArgItem& item) {
  auto found = find_arg(item);
  if (!found) return std::unexpected(arg_error(item.key, item.command, found.error()));
  auto v = from_json_value<T>(**found);
  if (!v) return std::unexpected(arg_error(item.key, item.command, v.error()));
  return std::move(*v);
}

// An optional argument: a missing member, null, or a JSON body that is not an object read as
// absent; a bytes body still fails.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_arg(const ArgItem& item) {
  if (std::holds_alternative<Bytes>(item.body)) {
    auto found = find_arg(item);
    return std::unexpected(arg_error(item.key, item.command, found.error()));
  }
  const Value& body = std::get<Value>(item.body);
  if (!body.is_object()) return std::optional<T>{};
  auto it = body.find(std::string(item.key));
  if (it == body.end() || it->is_null()) return std::optional<T>{};
  auto v = from_json_value<T>(*it);
  if (!v) return std::unexpected(arg_error(item.key, item.command, v.error()));
  return std::optional<T>(std::move(*v));
}

}  // namespace morvane::ipc
