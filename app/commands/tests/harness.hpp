// The commands' test harness: a state over a FakeBackend whose operations record their name and
// arguments (as JSON) and answer a default value unless a test scripts them, a recording
// opener, a private folder, and calls run to their answer on one io_context.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/commands/app_state.hpp"
#include "morvane/commands/attachment_catalog.hpp"
#include "morvane/commands/handlers.hpp"
#include "morvane/commands/opener.hpp"
#include "morvane/commands/path_grants.hpp"
#include "morvane/ipc/invoke.hpp"
#include "morvane/model/json.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::commands::testing {

namespace asio = boost::asio;
using backend::SearchStream;
using backend::testing::FakeBackend;

// "ok <json>" or "err <json>".
inline std::string show(const ipc::Reply& r) { return (r.ok ? "ok " : "err ") + r.json; }

// Every operation records "name(arg,arg)" with each argument in its JSON form, then answers
// what its then_<name> gives, or a default value.
class RecordingBackend : public FakeBackend {
 public:
#define MORVANE_REC_THEN(R, name, params, args) std::function<model::Result<R> params> then_##name;
  MORVANE_FAKE_BACKEND_OPS(MORVANE_REC_THEN)
#undef MORVANE_REC_THEN

  RecordingBackend() {
#define MORVANE_REC_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
#define MORVANE_REC(R, name, params, args)               \
  on_##name = [this] params -> model::Result<R> {         \
    this->note(#name MORVANE_REC_ARGS args);              \
    if (this->then_##name) return this->then_##name args; \
    return fallback<R>();                                 \
  };
    MORVANE_FAKE_BACKEND_OPS(MORVANE_REC)
#undef MORVANE_REC
#undef MORVANE_REC_ARGS
  }

  std::vector<std::string> recorded() const {
    std::lock_guard lock(mtx_);
    return recorded_;
  }

 private:
  template <class T>
  static std::string text(const T& v) {
    return model::json::to_string(v);
  }
  static std::string text(backend::SaveMode m) { return m == backend::SaveMode::Replace ? "replace" : "new_name"; }

  template <class... A>
  void note(const char* name, const A&... args) {
    std::string line = name;
    line += '(';
    bool first = true;
    ((line += (first ? "" : ","), line += text(args), first = false), ...);
    line += ')';
    {
      std::lock_guard lock(mtx_);
      recorded_.push_back(std::move(line));
    }
  }

  template <class R>
  static model::Result<R> fallback() {
    if constexpr (std::is_void_v<R>) {
      return {};
    } else if constexpr (std::is_default_constructible_v<R>) {
      return R{};
    } else {
      return model::fail(model::ErrorKind::Invalid, "no default");
    }
  }

  mutable std::mutex mtx_;
  std::vector<std::string> recorded_;
};

struct Harness {
  asio::io_context ctx;
  morvane::testing::TempDir dir{"morvane-commands"};
  std::shared_ptr<RecordingBackend> fake = std::make_shared<RecordingBackend>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();

  Harness() {
    state->backend = fake;
    state->opener = opener;
    state->executor = ctx.get_executor();
    state->blocking = std::make_shared<runtime::BlockingPool>("cmd-test-io", 1);
    state->staging_dir = dir.path() / "data" / "staging";
    fill_defaults(*state);
  }

  // Starts a call; the reply lands in the slot once answered (nothing runs until the context
  // does).
  std::shared_ptr<std::optional<ipc::Reply>> start_body(
      std::string window, std::string command, ipc::Body body,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto out = std::make_shared<std::optional<ipc::Reply>>();
    ipc::Invoke inv{std::move(window), std::move(command), std::move(body), std::move(headers),
                    ipc::Resolver([out](ipc::Reply r) { out->emplace(std::move(r)); })};
    if (!run_command(state, std::move(inv))) out->emplace(ipc::Reply{false, "\"no handler\""});
    return out;
  }
  std::shared_ptr<std::optional<ipc::Reply>> start(std::string command, std::string_view json,
                                                   std::string window = "main") {
    return start_body(std::move(window), std::move(command), ipc::Body{ipc::Value::parse(json)});
  }

  // Runs what is ready now, without waiting for anything held.
  void poll() {
    ctx.restart();
    while (ctx.poll() > 0) {
    }
  }
  // Runs until nothing is left (calls that are held keep the context waiting: release first).
  void run() {
    ctx.restart();
    ctx.run();
  }

  std::string call(std::string command, std::string_view json, std::string window = "main") {
    auto r = start(std::move(command), json, std::move(window));
    run();
    return *r ? show(**r) : "unanswered";
  }
};

}  // namespace morvane::commands::testing
