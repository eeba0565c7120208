#include "morvane/shell/automation.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

#include "morvane/commands/app_state.hpp"
#include "morvane/commands/path_grants.hpp"

namespace morvane::shell {

bool automation_requested(std::span<const std::string> args, std::optional<std::string_view> e2e_var) {
  bool flag = std::find(args.begin(), args.end(), "--automation") != args.end();
  return flag && e2e_var && *e2e_var == "1";
}

bool answer_test_command(ipc::Invoke& invoke, EmitFn emit) {
  if (invoke.command == "e2e_bytes") {
    // What arrived, so the test can compare it with what it sent.
    const auto* bytes = std::get_if<ipc::Bytes>(&invoke.body);
    if (!bytes) {
      invoke.resolver.reject(ipc::json_string("e2e_bytes takes raw bytes"));
      return true;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes->data(), bytes->size(), digest);
    std::string hex;
    for (unsigned char c : digest) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    ipc::Value headers = ipc::Value::object();
    for (const auto& [k, v] : invoke.headers) headers[k] = v;
    invoke.resolver.resolve(ipc::Value{{"length", bytes->size()}, {"sha256", hex}, {"headers", headers}}.dump());
    return true;
  }
  if (invoke.command == "e2e_emit") {
    // {name, json}: sends the JSON text unchanged as the event's payload.
    const auto* args = std::get_if<ipc::Value>(&invoke.body);
    if (!args || !args->is_object() || !args->contains("name") || !(*args)["name"].is_string() ||
        !args->contains("json") || !(*args)["json"].is_string()) {
      invoke.resolver.reject(ipc::json_string("e2e_emit takes {name, json}"));
      return true;
    }
    emit((*args)["name"].get_ref<const std::string&>(), (*args)["json"].get_ref<const std::string&>());
    invoke.resolver.resolve("null");
    return true;
  }
  if (invoke.command == "e2e_json") {
    // {store: text} keeps a JSON text; {} answers with it (the benchmark's fixed page).
    static std::string stored = "null";
    const auto* args = std::get_if<ipc::Value>(&invoke.body);
    if (args && args->is_object() && args->contains("store") && (*args)["store"].is_string()) {
      auto text = (*args)["store"].get<std::string>();
      if (!ipc::Value::accept(text)) {
        invoke.resolver.reject(ipc::json_string("e2e_json stores JSON text only"));
        return true;
      }
      stored = std::move(text);
      invoke.resolver.resolve("null");
      return true;
    }
    invoke.resolver.resolve(stored);
    return true;
  }
  if (invoke.command == "e2e_grant_save") {
    // {path}: grants the calling window what a save dialog answered with `path` grants it.
    const auto* args = std::get_if<ipc::Value>(&invoke.body);
    auto state = commands::managed();
    if (!args || !args->is_object() || !args->contains("path") || !(*args)["path"].is_string() || !state) {
      invoke.resolver.reject(ipc::json_string("e2e_grant_save takes {path} after set-up"));
      return true;
    }
    state->grants->grant_save(invoke.window_label, (*args)["path"].get<std::string>());
    invoke.resolver.resolve("null");
    return true;
  }
  return false;
}

}  // namespace morvane::shell
