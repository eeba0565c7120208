// One IPC call as the shell hands it to the core: the sending window's label, the command name,
// the arguments body, the request headers and the resolver through which the call is answered
// exactly once. Plain data; a copy shares the resolver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::ipc {

using Value = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// A JSON value (normally an object keyed by argument name) or raw bytes.
using Body = std::variant<Value, Bytes>;

// The answer of one call: a JSON text that resolves it, or a JSON text that rejects it.
struct Reply {
  bool ok = false;
  std::string json;
};

// Answers a call once; later answers are dropped. Safe to use from any thread.
class Resolver {
 public:
  Resolver() = default;
  explicit Resolver(std::function<void(Reply)> sink)
      : state_(std::make_shared<State>(std::move(sink))) {}

  // False when the call had already been answered (or the resolver is empty).
  bool resolve(std::string json) { return answer(Reply{true, std::move(json)}); }
  bool reject(std::string json) { return answer(Reply{false, std::move(json)}); }

 private:
  struct State {
    explicit State(std::function<void(Reply)> s) : sink(std::move(s)) {}
    std::function<void(Reply)> sink;
    std::atomic<bool> answered{false};
  };
  bool answer(Reply r) {
    if (!state_ || state_->answered.exchange(true, std::memory_order_acq_rel)) return false;
    if (state_->sink) state_->sink(std::move(r));
    return true;
  }
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string window_label;  // supplied by the shell from the sending web view, never the page
  std::string command;
  Body body;
  std::vector<std::pair<std::string, std::string>> headers;
  Resolver resolver;
};

// `s` as a JSON string value (the form of every textual rejection).
std::string json_string(std::string_view s);

}  // namespace morvane::ipc
