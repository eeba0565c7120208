/*
 * Runs a small HTTP responder on a thread of its own and drives the program through a WebDriver
 * session. SetUp goes through start to start_session, which must succeed before a helper is used,
 * since they all reach the session through s(). Clicks, keys and scripts act on the driver's
 * current window or frame, so a test that has switched away must switch back before it uses the
 * helpers for the main list. TearDown turns whatever the pages collected into a test failure.
 */
#include "desktop.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace morvane::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

LoopbackServer::LoopbackServer(std::string body, std::string type) : body_(std::move(body)), type_(std::move(type)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname reads the chosen one
  // back into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last: serve() uses the listening socket at once.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // The flag has to be set before the join, or serve() would never leave its loop. The socket is
  // closed only after the join, when the thread no longer polls it.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock(mtx_);
  return requests_;
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stop_ again even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string in;
    char buf[4096];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 2000) <= 0) break;
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      // The blank line ends the headers, and a request body is not waited for. The search covers
      // everything read so far, so a terminator split between two reads is still found.
      if (in.find("\r\n\r\n") != std::string::npos) break;
    }
    {
      std::lock_guard lock(mtx_);
      // Keeps the first line, such as "GET /a.png HTTP/1.1"; without a line break the whole input
      // is kept, and a silent connection adds an empty string. It is stored before the answer goes
      // out, so a client that has its answer finds its request listed.
      requests_.push_back(in.substr(0, in.find("\r\n")));
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type_ + "\r\nContent-Length: " +
                      std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    (void)!::write(c, out.data(), out.size());
    ::close(c);
  }
}

void Desktop::SetUp() {
  // The skip returns before start(), leaving session_ null, which TearDown checks for.
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  start();
}

void Desktop::start(const std::vector<std::string>& extra) {
  auto env = shell_environment(data_.path());
  for (const auto& v : extra_env()) env.push_back(v);
  for (const auto& v : extra) env.push_back(v);
  start_session(data_.path(), env);
}

void Desktop::start_session(const std::filesystem::path& home, const std::vector<std::string>& env,
                            const std::optional<std::filesystem::path>& log) {
  session_ = std::make_shared<ShellSession>(home, kShellBinary, std::vector<std::string>{"--automation"}, env, log);
  ASSERT_EQ(session_->failure(), "");
  ASSERT_TRUE(session_->wait_until("document.readyState === 'complete' && window.morvaneBridge", 60s));  // a loaded two-core machine starts slowly
  // Taken before a test can switch windows; back_to_main() returns to this handle.
  main_handle_ = s().get("/window").value.get<std::string>();
}

void Desktop::TearDown() {
  if (!session_ || !session_->failure().empty()) return;
  const json found = s().collected();
  EXPECT_TRUE(found.empty()) << "the pages recorded policy violations or console errors: " << found.dump(1);
}

json Desktop::ok(const std::string& cmd, const json& args) {
  auto r = invoke(cmd, args);
  // A reply is a pair of status and value. The check does not stop the test, so after a failure
  // the caller gets the error's payload as the value.
  EXPECT_EQ(r[0], "ok") << cmd << " " << args << ": " << r;
  return r[1];
}

void Desktop::back_to_main() { ASSERT_TRUE(s().post("/window", {{"handle", main_handle_}}).ok()); }

void Desktop::clear_collectors() {
  for (const auto& h : s().get("/window/handles").value) {
    // A window that closed after the handles were listed is passed over.
    if (!s().post("/window", {{"handle", h}}).ok()) continue;
    s().execute("const c = window.__morvaneE2E; if (c) { c.violations.length = 0; c.errors.length = 0; } return true;");
  }
  back_to_main();
}

namespace {

std::optional<std::string> element_of(ShellSession& s, const std::string& element) {
  auto r = s.execute("return " + element + ";");
  // A null result is not an object, and an ordinary object lacks the element key; both count as no
  // element.
  if (!r.ok() || !r.value.is_object() || !r.value.contains(kElementKey)) return std::nullopt;
  return r.value[kElementKey].get<std::string>();
}

// A click the driver refuses (the element re-drawn between finding and clicking it, or half
// under another one at the pane's edge) is tried again on the element found anew, brought to
// the middle of its scroller first, as a user would scroll to it.
template <class Locate>
bool click_found(ShellSession& s, Locate locate) {
  // Attempts 0, 1 and 2, with 300 ms between them; the element is located again each time because
  // a redraw makes the old id useless.
  for (int attempt = 0;; ++attempt) {
    auto id = locate();
    if (!id) return false;
    if (attempt > 0) {
      s.execute("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'}); return true;",
                json::array({{{kElementKey, *id}}}));
    }
    auto r = s.post("/element/" + *id + "/click", json::object());
    if (r.ok()) return true;
    if (attempt == 2) {
      std::cout << "[ NOTE     ] click refused three times: " << r.error() << "\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

}  // namespace

bool Desktop::click(const std::string& css) {
  return click_found(s(), [&] { return s().find_element(css); });
}

bool Desktop::click_on(const std::string& element) {
  return click_found(s(), [&] { return element_of(s(), element); });
}

bool Desktop::send_keys_on(const std::string& element, const std::string& keys) {
  auto id = element_of(s(), element);
  return id && s().send_keys(*id, keys);
}

bool Desktop::send_keys(const std::string& css, const std::string& keys) {
  auto id = s().find_element(css);
  return id && s().send_keys(*id, keys);
}

bool Desktop::press(const std::string& key) {
  json keys = {{"type", "key"},
               {"id", "keyboard"},
               {"actions", json::array({{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}})}};
  return s().post("/actions", {{"actions", json::array({keys})}}).ok();
}

bool Desktop::enter_body_frame() {
  // The reader may replace the frame as the message settles (read flag): the current one.
  for (int i = 0; i < 30; ++i) {
    auto frame = s().execute("return document.querySelector('iframe.mv-body-frame');");
    // The frame can be replaced between the query and the switch; the switch then fails and the
    // next round, 200 ms later, queries again. On success the driver stays inside the frame.
    if (frame.ok() && !frame.value.is_null() && s().post("/frame", {{"id", frame.value}}).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool Desktop::read_row(int index, const std::string& subject) {
  if (!wait_for_list()) return false;
  if (!click("[role=listbox][aria-label=Messages] [role=option][data-index='" + std::to_string(index) + "']")) return false;
  // The previous message may still be in the pane, so the subject must appear too. Dumping it as
  // JSON gives a quoted, escaped script string: a "b" becomes "a \"b\"".
  return s().wait_until("document.querySelector('article.mv-reader') && document.querySelector('iframe.mv-body-frame') && "
                        "document.querySelector('article.mv-reader').innerText.includes(" +
                            json(subject).dump() + ")",
                        15s);
}

json Desktop::newest_in_largest_inbox() {
  const json inbox = largest_inbox();
  return ok("messages_page", {{"req",
                               {{"account_id", inbox["account_id"]},
                                {"folder_id", inbox["id"]},
                                {"sort", {"date", "desc"}},
                                {"offset", 0},
                                {"limit", 1}}}})["items"][0];
}

json Desktop::largest_inbox() {
  json best;
  for (const auto& account : ok("account_list"))
    for (const auto& f : ok("folders_list", {{"account_id", account["id"]}}))
      if (f["kind"] == "inbox" && (best.is_null() || f["total"] > best["total"])) best = f;
  return best;
}

bool Desktop::wait_for_list(std::chrono::milliseconds timeout) {
  return s().wait_until(kMessageListPainted, timeout);
}

}  // namespace morvane::e2e
