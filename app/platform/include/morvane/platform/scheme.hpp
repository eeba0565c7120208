// One request of a custom URI scheme and its single answer. The handler runs on the main
// thread; respond() may be called later from any thread (it is carried to the main thread),
// once: later answers are dropped. A request never answered is finished with 500 when the
// last copy goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/platform/gtk_types.hpp"

namespace morvane::platform {

struct SchemeReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text reply with only its Content-Type ("text/plain").
SchemeReply text_reply(int status, std::string text);

class SchemeRequest {
 public:
  explicit SchemeRequest(_WebKitURISchemeRequest* request);  // takes a reference

  const std::string& uri() const { return uri_; }
  const std::string& path() const { return path_; }
  const std::string& method() const { return method_; }
  // The request header of that name (ASCII case ignored), when the request had one.
  std::optional<std::string> header(std::string_view name) const;
  // The view that made the request (null for requests of no view). Main thread only.
  WebKitWebViewPtr view() const { return view_; }

  void respond(SchemeReply reply) const;

  // Reads the request's body to its end without blocking, then calls `done` with it on the main
  // thread: empty when there is none, nothing when it cannot be read or passes `limit` bytes.
  // Main thread only.
  void read_body(std::size_t limit, std::function<void(std::optional<std::vector<std::uint8_t>>)> done) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string uri_, path_, method_;
  std::vector<std::pair<std::string, std::string>> headers_;
  WebKitWebViewPtr view_ = nullptr;
};

using SchemeHandler = std::function<void(SchemeRequest)>;

}  // namespace morvane::platform
