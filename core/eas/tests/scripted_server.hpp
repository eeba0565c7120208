// A fake ActiveSync server on 127.0.0.1 that answers from a script, one answer a request in
// arrival order, and the coroutine runner the command tests share.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <deque>

#include "morvane/eas/client.hpp"
#include "test_server.hpp"
#include "morvane/testing/run.hpp"

namespace morvane::eas::testing {

// The iterator pair keeps zero bytes, which WBXML uses as string terminators; building from a C
// string would stop at the first one.
inline std::string wire(const Element& e) {
  const Bytes b = e.to_wbxml().value();
  return std::string(b.begin(), b.end());
}

inline Response wbxml_answer(const Element& e) { return {200, {}, wire(e)}; }

// A bad body is recorded as a non-fatal failure and an empty Element comes back, so the calling
// test carries on to its own checks.
inline Element decoded(const Request& r) {
  auto e = wbxml::decode(std::span(reinterpret_cast<const std::uint8_t*>(r.body.data()),
                                   r.body.size()));
  EXPECT_TRUE(e) << "request body is not WBXML";
  return e ? *e : Element{};
}

// Made once per process, on first use. ScriptedServer presents its certificate and config() hands
// its CA to the client, so both must use this one instance for the handshake to verify.
inline const Pki& shared_pki() {
  static const Pki p = Pki::make();
  return p;
}

// Answers from the script in order; a request past its end gets 500.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Response> script, bool tls = true)
      : script_(script.begin(), script.end()),
        server_([this](const Request&, TestServer&) { return next(); },
                tls ? &shared_pki() : nullptr) {}

  std::string url() const { return server_.base() + "/Microsoft-Server-ActiveSync"; }
  std::vector<Request> requests() { return server_.requests(); }

 private:
  Response next() {
    std::lock_guard lock(mutex_);
    if (script_.empty()) return {500, {}, "script ended"};
    Response r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  // Keep server_ last: its constructor starts the accept thread, whose connections call next(), so
  // mutex_ and script_ must already exist. On destruction it goes first and joins its threads
  // before they disappear.
  std::mutex mutex_;
  std::deque<Response> script_;
  TestServer server_;
};

class EasLoopback : public ::testing::Test {
 protected:
  // Proxy settings in the caller's environment could otherwise divert requests meant for the
  // loopback server.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return morvane::testing::run_on(io_, std::move(op));
  }

  EasConfig config(const std::string& url) {
    EasConfig c;
    c.url = url;
    c.user = "ann@example.com";
    c.password = "s3cret";
    c.device_id = "MORVANE0123456789ABCDEF0123";
    c.device_type = "Morvane";
    c.user_agent = "Morvane/0.1.2";
    c.timeout = std::chrono::seconds(20);
    c.extra_ca_pem = shared_pki().ca_pem;
    return c;
  }

  // The client gets the executor of io_, the same context that run() drives.
  std::shared_ptr<EasClient> client(const std::string& url) {
    auto made = EasClient::create(io_.get_executor(), config(url));
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }

  boost::asio::io_context io_;
};

}  // namespace morvane::eas::testing
