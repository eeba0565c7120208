/*
 * Blocking HTTP calls to a WebDriver server on loopback, each reduced to a status and the "value"
 * of its JSON answer, which WireReply::error turns into text on failure.
 */
#include "webdriver.hpp"

#include <curl/curl.h>

namespace morvane::e2e {

std::string WireReply::error() const {
  if (status == 0) return "driver unreachable";
  if (value.is_object() && value.contains("error")) {
    return value["error"].get<std::string>() + ": " + value.value("message", std::string());
  }
  return "HTTP " + std::to_string(status);
}

WebDriverClient::WebDriverClient(int port) : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {}

WebDriverClient::~WebDriverClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

WireReply WebDriverClient::call(const char* method, const std::string& path, const nlohmann::json& body) {
  CURL* c = static_cast<CURL*>(curl_);
  // Drops the last call's options, such as a POST body, but keeps the live connection for reuse.
  curl_easy_reset(c);
  std::string url = base_ + path, out, payload;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  // A call that runs past 90 s leaves status 0, like a refused connection.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 90L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (!body.is_null()) {
    payload = body.dump();
    // libcurl keeps only the pointer, so payload must outlive the transfer.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  }
  // The plus makes the lambda a plain function pointer, which a variadic call needs.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* d) -> size_t {
    static_cast<std::string*>(d)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  WireReply reply;
  if (curl_easy_perform(c) == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    // Text that is not JSON is discarded without throwing: value stays null and error() gives,
    // say, "HTTP 502".
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("value")) reply.value = j["value"];
  }
  curl_slist_free_all(headers);
  return reply;
}

}  // namespace morvane::e2e
