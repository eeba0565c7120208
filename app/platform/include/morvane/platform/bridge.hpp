// Bridge: the page <-> program channel of one view. A user script, injected at document start
// into the top frame, defines window.morvaneBridge; its calls arrive through a reply-capable
// script message handler, and those with raw bytes as the body of a POST to the ipc scheme
// (no copy of the bytes through script text). The program is called only for messages from its own origin and from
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
#include "morvane/platform/scheme.hpp"
#include "morvane/platform/view.hpp"

namespace morvane::platform {

struct BridgeCall {
  std::string command;
  // The JSON text of the page's payload, or the raw bytes of a Uint8Array payload.
  std::variant<std::string, std::vector<std::uint8_t>> payload;
  std::vector<std::pair<std::string, std::string>> headers;  // with raw bytes only
};

struct ReplyStore;

// Settles the page's promise once with a JSON text; later answers are dropped. Any thread.
// A message reply longer than kInlineReplyBytes waits in `store` (the bridge's) under a ticket
// and the page collects it over the ipc scheme: WebKit carries a large script message reply
// several times slower than the same text as a scheme response.
class BridgeReply {
 public:
  // Takes references.
  BridgeReply(_WebKitScriptMessageReply* reply, _JSCContext* context, std::weak_ptr<ReplyStore> store = {});
  explicit BridgeReply(SchemeRequest request);  // a call that came over the ipc scheme
  void resolve(std::string json) const { settle(true, std::move(json)); }
  void reject(std::string json) const { settle(false, std::move(json)); }

 private:
  void settle(bool ok, std::string json) const;
  struct State;
  std::shared_ptr<State> state_;
  std::optional<SchemeRequest> scheme_;
};

// `json` with every non-ASCII character written as a \u escape (a pair of them above U+FFFF):
// the same JSON value, but a text the web view keeps in one byte per character, which it copies
// to the page and parses about twice as fast. Bytes that are not UTF-8 are left as they are.
std::string ascii_json(std::string json);

using BridgeHandler = std::function<void(WebView& view, BridgeCall call, BridgeReply reply)>;

// The rejection of a message that did not come from the program's own page.
inline constexpr std::string_view kRefusedOutsideOrigin = "ipc refused outside the app origin";

// The scheme raw-bytes calls travel on: "ipc://localhost/{command}?key={key}&h:{name}={value}…",
// every piece percent-encoded, the bytes as the POST body, at most kMaxCallBytes of them. A JSON
// call travels there too, as "ipc://localhost/{command}?key={key}&json=1" with the UTF-8 JSON text
// as the body, once its command has answered with a reply too large for a message (the answer then
// comes back in one round trip instead of two), and while such a call is out (so that calls reach
// the program in the order the page made them).
inline constexpr const char* kIpcScheme = "ipc";
inline constexpr std::size_t kMaxCallBytes = std::size_t{64} << 20;
// A message reply of more bytes travels as "2{ticket}"; the page collects its text with a POST
// to "ipc://localhost/{command}?key={key}&reply={ticket}", once.
inline constexpr std::size_t kInlineReplyBytes = 16 * 1024;

class Bridge {
 public:
  // Installs the script and the message handler on `view`, which must outlive the bridge.
  Bridge(WebView& view, BridgeHandler handler);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The document-start script for a view labelled `label` whose messages carry `key`.
  static std::string script(std::string_view label, std::string_view key);

  // Answers an ipc scheme request that this bridge's view made: the call goes to the handler
  // when it carries the key and the view shows the program's page, else it is refused.
  void serve(SchemeRequest request);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with body reads under way, which may outlive the bridge
};

// The command, key and headers of an ipc scheme address; nothing when it is not one.
struct IpcAddress {
  std::string command;
  std::string key;
  std::optional<std::string> reply;  // the ticket of a large reply the page collects
  bool json = false;                  // the body is the JSON text of the payload
  std::vector<std::pair<std::string, std::string>> headers;
};
std::optional<IpcAddress> parse_ipc_address(std::string_view uri);

// Hands the page of `view` a batch of events: the JSON text of
// [[name, [[registration id, callback id], …], payload JSON text], …]. The text travels as an
// argument of a fixed function (the page parses it), never inside script source. `done`, if
// given, is called on the main thread once the page has run the batch or the call failed (the
// view closing, its web process gone). Main thread only.
void deliver(WebView& view, std::string_view batch_json, std::function<void()> done = {});

}  // namespace morvane::platform
