// Bridge: the page <-> program channel of one view. A user script, injected at document start
// into the top frame, defines window.morvaneBridge; its calls arrive through a reply-capable
// script message handler. The program is called only for messages from its own origin and from
// the script itself (a key only the top frame's script holds); the window label is the view's,
// never one a page sends. Main thread only, except BridgeReply, which any thread may use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvane/platform/gtk_types.hpp"
#include "morvane/platform/view.hpp"

namespace morvane::platform {

struct BridgeCall {
  std::string command;
  // The JSON text of the page's payload, or the raw bytes of a Uint8Array payload.
  std::variant<std::string, std::vector<std::uint8_t>> payload;
  std::vector<std::pair<std::string, std::string>> headers;  // with raw bytes only
};

// Settles the page's promise once with a JSON text; later answers are dropped. Any thread.
class BridgeReply {
 public:
  BridgeReply(_WebKitScriptMessageReply* reply, _JSCContext* context);  // takes references
  void resolve(std::string json) const { settle(true, std::move(json)); }
  void reject(std::string json) const { settle(false, std::move(json)); }

 private:
  void settle(bool ok, std::string json) const;
  struct State;
  std::shared_ptr<State> state_;
};

using BridgeHandler = std::function<void(WebView& view, BridgeCall call, BridgeReply reply)>;

// The rejection of a message that did not come from the program's own page.
inline constexpr std::string_view kRefusedOutsideOrigin = "ipc refused outside the app origin";

class Bridge {
 public:
  // Installs the script and the message handler on `view`, which must outlive the bridge.
  Bridge(WebView& view, BridgeHandler handler);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The document-start script for a view labelled `label` whose messages carry `key`.
  static std::string script(std::string_view label, std::string_view key);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bytes of a page's byte string (code units 0-255) as WebKit hands it over, in UTF-8;
// nothing when a code unit is above 255.
std::optional<std::vector<std::uint8_t>> bytes_from_binary_string(std::string_view utf8);

// Hands the page of `view` a batch of events: the JSON text of
// [[name, [[registration id, callback id], …], payload JSON text], …]. The text travels as an
// argument of a fixed function (the page parses it), never inside script source. Main thread only.
void deliver(WebView& view, std::string_view batch_json);

}  // namespace morvane::platform
