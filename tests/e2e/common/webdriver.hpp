// A small W3C WebDriver client over libcurl, enough to drive the shell: sessions, scripts,
// window rectangles. One client per thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace morvane::e2e {

struct WireReply {
  long status = 0;        // HTTP status; 0 when the driver could not be reached
  nlohmann::json value;   // the reply's "value"
  bool ok() const { return status == 200; }
  std::string error() const;  // "error: message" of a failed reply
};

class WebDriverClient {
 public:
  explicit WebDriverClient(int port);
  ~WebDriverClient();
  WebDriverClient(const WebDriverClient&) = delete;
  WebDriverClient& operator=(const WebDriverClient&) = delete;

  WireReply get(const std::string& path) { return call("GET", path, nullptr); }
  WireReply post(const std::string& path, const nlohmann::json& body) { return call("POST", path, body); }
  WireReply del(const std::string& path) { return call("DELETE", path, nullptr); }

 private:
  WireReply call(const char* method, const std::string& path, const nlohmann::json& body);
  std::string base_;
  void* curl_ = nullptr;
};

}  // namespace morvane::e2e
