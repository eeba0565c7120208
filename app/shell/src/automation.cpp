#include "morvane/shell/automation.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "morvane/backend/core_event.hpp"
#include "morvane/backend/search_stream.hpp"
#include "morvane/commands/app_state.hpp"
#include "morvane/commands/path_grants.hpp"
#include "morvane/commands/search.hpp"

namespace morvane::shell {

namespace {

namespace asio = boost::asio;

int int_arg(const ipc::Value& body, const char* key, int fallback) {
  return body.is_object() && body.contains(key) && body[key].is_number_integer() ? body[key].get<int>() : fallback;
}

// `count` search batches of `items` summaries each, the last one marked done.
std::vector<model::SearchBatch> bench_batches(std::uint64_t request_id, int count, int items) {
  std::vector<model::SearchBatch> out(static_cast<std::size_t>(std::max(0, count)));
  std::int64_t id = 0;
  for (auto& b : out) {
    b.request_id = request_id;
    b.account_id = 1;
    for (int i = 0; i < items; ++i, ++id) {
      model::MessageSummary m;
      m.id = id + 1;
      m.account_id = 1;
      m.folder_id = 2;
      m.from = model::Addr::make("Sender " + std::to_string(id % 97), "sender" + std::to_string(id % 97) + "@example.org");
      m.to_preview = "me@example.org";
      m.subject = "Quarterly figures, part " + std::to_string(id);
      m.preview = "The numbers for this quarter are attached; please read them before the meeting on Thursday.";
      m.date = 1'760'000'000'000 - id * 60'000;
      m.size = 4'096 + static_cast<std::uint64_t>(id % 1'000);
      m.key = model::local_message_key(m.id);
      b.items.push_back(std::move(m));
    }
  }
  if (!out.empty()) out.back().done = true;
  return out;
}

// Sends the batches into the stream; with `endless`, again and again (never done) until the
// search's token fires.
asio::awaitable<void> feed_batches(runtime::ChannelSender<model::SearchBatch> tx, runtime::CancellationToken token,
                                   std::vector<model::SearchBatch> batches, bool endless) {
  if (endless)
    for (auto& b : batches) b.done = false;
  do {
    for (const auto& b : batches) {
      if (token.is_cancelled()) co_return;
      model::SearchBatch copy = b;
      const bool sent = co_await tx.send(std::move(copy));
      if (!sent) co_return;
    }
  } while (endless && !batches.empty());
}

// The search-forwarding benchmark's two roads. "e2e_search_feed" {request_id, batches, items,
// endless}: a producer of prepared batches behind a search stream registered for the calling
// window, forwarded as the search command does (request_cancel stops it). "e2e_plain_emit"
// {batches, items}: the same batches turned into their JSON and emitted in a plain loop.
bool answer_search_bench_command(ipc::Invoke& invoke) {
  if (invoke.command != "e2e_search_feed" && invoke.command != "e2e_plain_emit") return false;
  const auto* args = std::get_if<ipc::Value>(&invoke.body);
  auto state = commands::managed();
  if (!args || !args->is_object() || !state || !state->executor) {
    invoke.resolver.reject(ipc::json_string(invoke.command + " takes an object after set-up"));
    return true;
  }
  const int count = int_arg(*args, "batches", 200), items = int_arg(*args, "items", 50);
  if (invoke.command == "e2e_plain_emit") {
    auto batches = bench_batches(0, count, items);
    asio::post(state->executor, [state, batches = std::move(batches), resolver = invoke.resolver]() mutable {
      for (auto& b : batches) state->emit("search://batch", backend::to_json(backend::CoreEvent{std::move(b)}));
      resolver.resolve("null");
    });
    return true;
  }
  const auto id = static_cast<std::uint64_t>(std::max(0, int_arg(*args, "request_id", 1)));
  const bool endless = args->value("endless", false);
  auto entry = state->requests->enter(invoke.window_label, id);
  auto [tx, stream] = backend::make_search_stream(id);
  auto token = stream.token;
  asio::co_spawn(state->executor, feed_batches(std::move(tx), std::move(token), bench_batches(id, count, items), endless),
                 asio::detached);
  asio::co_spawn(state->executor,
                 commands::search_forward_task(state->emit, state->requests, std::move(entry), std::move(stream),
                                               state->after_delivery),
                 asio::detached);
  invoke.resolver.resolve(std::to_string(id));
  return true;
}

}  // namespace

bool automation_requested(std::span<const std::string> args, std::optional<std::string_view> e2e_var) {
  bool flag = std::find(args.begin(), args.end(), "--automation") != args.end();
  return flag && e2e_var && *e2e_var == "1";
}

bool answer_test_command(ipc::Invoke& invoke, EmitFn emit) {
  if (answer_search_bench_command(invoke)) return true;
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
  if (invoke.command == "e2e_discard") {
    // Raw bytes dropped on arrival; answers their length. The cheapest handler of raw bytes, so a
    // benchmark can tell the web view's cost of carrying them from the handler's.
    const auto* bytes = std::get_if<ipc::Bytes>(&invoke.body);
    if (!bytes) {
      invoke.resolver.reject(ipc::json_string("e2e_discard takes raw bytes"));
      return true;
    }
    invoke.resolver.resolve(std::to_string(bytes->size()));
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
