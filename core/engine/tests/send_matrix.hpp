// The send matrix: every way a send can end (a crash at each point, each answer that leaves open
// whether the server took the mail, a refusal, a busy Sent folder, a server that files the mail
// late, the wall clock moved back or forward, the account restarted during the upload), for every kind of mail the outbox sends (a new mail, one with an attachment, a
// reply, a forward with and without the original's attachments, a meeting reply), run against
// an account whose Sent folder one channel serves. In every cell the server takes the mail
// exactly once and the outbox ends empty.
//
// The ActiveSync endpoint is a fake that takes or refuses each SendMail, SmartReply or
// SmartForward as the cell says and, when it takes one, files in Sent through the channel's
// fixture what the server would: the MIME it got, or for a reply the message it builds itself.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/store/app_db.hpp"
#include "morvane/store/blobs.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"

#include "activesync/outbox.hpp"
#include "eas_engine_fixture.hpp"
#include "send_verbs.hpp"

namespace morvane::engine::testing {

inline constexpr std::uint8_t kComposePage = 21;

inline Response compose_status(std::uint32_t status) {
  return wbxml(Element(kComposePage, 0x05).with_text(kComposePage, 0x12, std::to_string(status)));
}

// The Mime value of a ComposeMail request: the bytes between its length and the final 01 01.
inline std::string compose_mime(const std::string& raw) {
  const auto at = raw.find("\x50\xC3");
  if (at == std::string::npos || raw.size() < at + 4) return {};
  std::size_t p = at + 2;
  std::uint64_t len = 0;
  for (;;) {
    const auto b = static_cast<unsigned char>(raw[p++]);
    len = (len << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  EXPECT_EQ(raw.size(), p + len + 2) << "head, file and tail make the whole body";
  return raw.substr(p, len);
}

// How the server answers one SendMail.
enum class SendAnswer { Ok, Http500, Http503, Unreadable, Stall, Refused401 };

struct SendFault {
  std::string name;
  bool claimed = false;       // the crash left the row `sending` (else `queued`)
  bool taken_before = false;  // the server had taken the mail before the crash
  // The answers to the send requests of this run in turn, each with whether the server takes it.
  std::vector<std::pair<SendAnswer, bool>> answers;
  std::size_t newer_in_sent = 0;  // filed in Sent after the copy, without a Message-ID known yet
  // The server had the whole mail before the crash and files it this long after the attempt began.
  std::int64_t files_after_ms = 0;
  // The wall clock moved by this after the first pass (the steady clock goes on).
  std::int64_t wall_jump_ms = 0;
};

inline constexpr std::int64_t kDayMs = 86400000;
// No wait of the outbox is longer than its longest retry delay.
inline constexpr std::chrono::milliseconds kLongestOutboxWait{1920000};

// The message a server builds from a reply's MIME, as SOGo builds it: the client's headers in
// another order, Date with two spaces, the body rebuilt as HTML with the original's text added.
inline std::string server_built(const std::string& mime) {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = mime.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string line = mime.substr(pos, end - pos);
    pos = end + 2;
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().second += line;
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
  }
  const auto value = [&](const std::string& name) {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  std::string out;
  for (const std::string name : {"From", "In-Reply-To", "References", "Date", "To", "Cc", "Message-ID", "Subject"}) {
    const std::string v = value(name);
    if (!v.empty()) out += fmt::format("{}:{}{}\r\n", name, name == "Date" ? " " : "", v);
    if (name == "From") out += "Content-Type: multipart/mixed; boundary=\"----=_server_built\"\r\n";
  }
  return out + "MIME-Version: 1.0\r\n\r\n------=_server_built\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
               "Hello Bob<br />Original words\r\n------=_server_built--\r\n";
}

inline std::vector<SendFault> send_faults(std::size_t busy) {
  using A = SendAnswer;
  return {
      {"kill before the claim", false, false, {{A::Ok, true}}},
      {"kill during the upload", true, false, {{A::Ok, true}}},
      {"kill after acceptance, before the answer", true, true, {}},
      {"answer timed out after acceptance", false, false, {{A::Stall, true}}},
      {"HTTP 500 after acceptance", false, false, {{A::Http500, true}}},
      {"HTTP 503 after acceptance", false, false, {{A::Http503, true}}},
      {"unreadable 200 after acceptance", false, false, {{A::Unreadable, true}}},
      {"HTTP 500 before acceptance", false, false, {{A::Http500, false}, {A::Ok, true}}},
      {"refused before acceptance (401)", false, false, {{A::Refused401, false}, {A::Ok, true}}},
      {"Sent busy after the copy", true, true, {}, busy},
      {"kill during the upload, filed 20 s later", true, true, {}, 0, 20000},
      {"kill during the upload, filed 45 s later", true, true, {}, 0, 45000},
      {"kill during the upload, filed 90 s later", true, true, {}, 0, 90000},
      {"kill during the upload, filed 45 s later, wall clock set back a day", true, true, {}, 0, 45000, -kDayMs},
      {"kill during the upload, filed 45 s later, wall clock set forward a day", true, true, {}, 0, 45000, kDayMs},
      {"HTTP 500 after acceptance, wall clock set back a day", false, false, {{A::Http500, true}}, 0, 0, -kDayMs},
      {"HTTP 500 after acceptance, wall clock set forward a day", false, false, {{A::Http500, true}}, 0, 0, kDayMs},
  };
}

class SendMatrix : public EasEngineTest {
 protected:
  // The account's Sent folder, in the store and on the server of the channel.
  virtual void prepare_sent() = 0;
  // Files a message in Sent on the server (called from the fake's threads too).
  virtual void file_in_sent(const std::string& mime) = 0;
  // The fake's answer to the commands that serve Sent over ActiveSync; 500 by default.
  virtual Response sent_command(const std::string&, const Element&) { return Response{500, {}, ""}; }

  // A Date header's value, `minutes` from now.
  static std::string mail_date(int minutes) {
    // Relative to the real time the engine stamps its sends with.
    const std::time_t at = std::time(nullptr) + minutes * 60;
    std::tm tm{};
    ::gmtime_r(&at, &tm);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return date;
  }
  // A message of Sent the mail is not: another Message-ID, dated `minutes` from now.
  static std::string other_mail(std::size_t n, int minutes) {
    return fmt::format(
        "From: ann@example.com\r\nTo: someone@example.org\r\nSubject: other {}\r\nDate: {}\r\n"
        "Message-ID: <other.{}@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nother\r\n",
        n, mail_date(minutes), n);
  }
  // What a crash after the server took the mail leaves there: its copy.
  static std::string copy_of(const std::string& id) {
    return fmt::format(
        "From: ann@example.com\r\nTo: Bob <bob@example.com>\r\nSubject: Once only\r\nDate: {}\r\n"
        "Message-ID: <{}@127.0.0.1>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nHello Bob\r\n",
        mail_date(0), id);
  }

  // The running engine looked in Sent (for another mail) before this one was sent: a channel's
  // session may have kept Sent open since.
  bool looked_in_sent_before = false;

  void SetUp() override {
    EasEngineTest::SetUp();
    send_timeout_base = std::chrono::milliseconds(1500);  // the stalled answer times out quickly
  }

  void begin() {
    {
      std::lock_guard lock(mu_);
      answers_.clear();
      taken_ = 0;
      requests_.clear();
      gate_ = false;
      gate_open_ = false;
      arrived_ = false;
      late_.clear();
    }
    fake_ = std::make_unique<FakeEas>([this](const std::string& cmd, const Element& body) {
      if (cmd != "SendMail" && cmd != "SmartReply" && cmd != "SmartForward") return sent_command(cmd, body);
      return send_mail(cmd, body);
    });
    start(fake_->url());
    if (HasFatalFailure()) return;
    prepare_sent();
    if (HasFatalFailure()) return;
    add_original();
  }

  // The message answered and forwarded, in the inbox, with its attachment's bytes at hand.
  void add_original() {
    const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
    store::MessageUpsert m;
    m.server_id = "item-7";
    m.from = model::Addr::make("Carl", "carl@example.com");
    m.subject = "Plans";
    // A day before the send, on the engine's real clock.
    m.date = engine::now_ms() - 86400000;
    m.has_attachments = true;
    store::AttachmentUpsert a;
    a.name = "plan.pdf";
    a.mime = "application/pdf";
    a.size = 13;
    m.attachments.push_back(a);
    auto ids = store::save_messages(st(), inbox, {m}, false, std::nullopt);
    ASSERT_TRUE(ids && ids->size() == 1);
    original_ = ids->front();
    auto detail = store::message_detail(st(), original_);
    ASSERT_TRUE(detail && detail->attachments.size() == 1);
    original_attachment_ = detail->attachments[0].id;
    const std::string bytes = "%PDF-1.4 plan";
    ASSERT_TRUE(store::cache_attachment(
        st(), original_attachment_,
        store::bytes_source(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))));
  }

  std::int64_t queue(const SendVerb& v = {}) {
    const VerbMail mail{account, model::Addr::make("Bob", "bob@example.com"), "Once only", original_,
                        original_attachment_, data / "notes.txt"};
    return queue_verb_mail(*engine, st(), v, mail, [this](auto op) { return run(std::move(op)); });
  }
  std::string send_id(std::int64_t draft) {
    auto key = store::outbox_send_key(st(), draft);
    EXPECT_TRUE(key && *key);
    return key && *key ? (*key)->send_id : std::string();
  }
  // The outbox on the cell's clocks: the wall clock and the steady one.
  OutboxDeps clocked() {
    OutboxDeps deps;
    deps.now_ms = [this] { return clock_.load(); };
    deps.steady_ms = [this] { return steady_.load(); };
    deps.send = send_outbox_item;
    return deps;
  }
  void advance(std::int64_t ms) {
    clock_ += ms;
    steady_ += ms;
  }
  // The copies the server files late whose time has come.
  void file_due() {
    std::vector<std::string> due;
    {
      std::lock_guard lock(mu_);
      std::erase_if(late_, [&](const auto& l) {
        if (l.first > steady_.load()) return false;
        due.push_back(l.second);
        return true;
      });
    }
    for (const std::string& mime : due) file_in_sent(mime);
  }
  // Passes with clocks that jump to each wait's end, until the outbox is empty; the wall clock
  // moves by `wall_jump` after the first pass.
  void drive(OutboxMemory& memory, std::int64_t wall_jump = 0) {
    const OutboxDeps deps = clocked();
    for (int i = 0; i < 20; ++i) {
      file_due();
      auto rows = store::outbox_list(st());
      ASSERT_TRUE(rows);
      if (rows->empty()) return;
      const std::chrono::milliseconds wait = run(outbox_pass(engine, rt, deps, memory));
      EXPECT_LE(wait, kLongestOutboxWait) << "pass " << i;
      advance(std::min(wait, kLongestOutboxWait).count());
      if (i == 0) clock_ += wall_jump;
    }
    auto rows = store::outbox_list(st());
    ADD_FAILURE() << "the outbox did not settle: " << rows->front().error.value_or("(no error)");
  }

  void run_cell(const SendFault& f, const SendVerb& v) {
    SCOPED_TRACE(v.name + ", " + f.name);
    // A server that files late is given the send's whole time-out; the others time out quickly.
    send_timeout_base = f.files_after_ms ? kSendTimeoutBase : std::chrono::milliseconds(1500);
    begin();
    if (HasFatalFailure()) return;
    {
      std::lock_guard lock(mu_);
      answers_.assign(f.answers.begin(), f.answers.end());
      verb_ = v;
    }
    const std::int64_t draft = queue(v);
    const std::string id = send_id(draft);
    if (f.claimed) {
      ASSERT_TRUE(store::update_outbox_state(st(), draft, model::OutboxState::Sending, std::nullopt, std::nullopt));
    }
    if (f.taken_before) {
      const std::string copy = v.server_builds ? server_built(copy_of(id)) : copy_of(id);
      if (!f.files_after_ms) file_in_sent(copy);
      std::lock_guard lock(mu_);
      if (f.files_after_ms) late_.emplace_back(f.files_after_ms, copy);
      ++taken_;
    }
    for (std::size_t n = 1; n <= f.newer_in_sent; ++n) file_in_sent(other_mail(n, 1 + static_cast<int>(n % 50)));
    restart();  // the crash, or a start after a clean stop
    if (HasFatalFailure()) return;
    // Starts at the real time of the restart's rows; the cells move it on by hand.
    clock_ = engine::now_ms();
    steady_ = 0;
    // (Not in the busy cell: over ActiveSync that look would read every one of the newer messages.)
    if (looked_in_sent_before && f.newer_in_sent == 0) {
      const store::OutboxSendKey other{std::string(32, 'f'), clock_.load(), std::nullopt};
      auto looked = run(find_sent_copy(engine, rt, other));
      ASSERT_TRUE(looked) << looked.error().message;
      EXPECT_FALSE(*looked);
    }
    OutboxMemory memory;
    drive(memory, f.wall_jump_ms);
    file_due();
    if (v.verb) {
      auto original = store::message_detail(st(), original_);
      ASSERT_TRUE(original);
      EXPECT_EQ(original->summary.last_verb, v.verb) << "the verb recorded on the original";
    }
    std::lock_guard lock(mu_);
    EXPECT_EQ(taken_, 1u) << "copies the server took";
    EXPECT_EQ(requests_.size(), f.answers.size()) << "send requests";
    for (const auto& [command, client_id] : requests_) {
      EXPECT_EQ(command, v.command);
      EXPECT_EQ(client_id, id) << "one ClientId for every attempt";
    }
    EXPECT_TRUE(answers_.empty()) << "answers left";
  }

  // The account restarted (a new password) while an upload is under way and the server takes
  // `files_after_ms` to file the mail it has whole and answer: the old upload goes on to its
  // answer, and the new outbox task starts only once the old one has ended, so the mail goes once.
  void run_restart_cell(const SendVerb& v, std::int64_t files_after_ms) {
    SCOPED_TRACE(fmt::format("{}, account restarted during an upload filed {} s later", v.name, files_after_ms / 1000));
    send_timeout_base = std::chrono::seconds(60);  // the upload outlasts the restart
    begin();
    if (HasFatalFailure()) return;
    {
      std::lock_guard lock(mu_);
      answers_.assign({{SendAnswer::Ok, true}, {SendAnswer::Ok, true}});
      gate_ = true;
      verb_ = v;
    }
    (void)queue(v);
    // Starts at the real time the draft was queued with; the cell moves it on by hand.
    clock_ = engine::now_ms();
    steady_ = 0;
    const OutboxDeps deps = clocked();
    auto old_task = boost::asio::co_spawn(engine->lanes().executor(lane::interactive),
                                          run_outbox_task(engine, rt, deps), boost::asio::use_future);
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_; })) << "no upload began";
    }
    auto accounts = engine->stores().app_db().list_accounts();
    ASSERT_TRUE(accounts && accounts->size() == 1);
    ASSERT_TRUE(engine->start_account(accounts->front().account, accounts->front().username));
    auto now = engine->runtime(account);
    ASSERT_TRUE(now);
    const std::shared_ptr<AccountRuntime> fresh = *now;
    auto new_task = boost::asio::co_spawn(engine->lanes().executor(lane::interactive),
                                          run_outbox_task(engine, fresh, deps), boost::asio::use_future);
    // While the server files the mail: a new task that ran now would look in Sent, find nothing
    // yet, and send the mail a second time.
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      advance(files_after_ms / 3);
      fresh->outbox_wake.notify();
    }
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
      gate_ = false;
    }
    cv_.notify_all();
    EXPECT_EQ(old_task.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the old task ended";
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      advance(3600000);
      fresh->outbox_wake.notify();
    }
    for (int i = 0; i < 100 && !store::outbox_list(*fresh->store)->empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fresh->shut_down();
    EXPECT_EQ(new_task.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the new task ended";
    rt = fresh;
    EXPECT_TRUE(store::outbox_list(st())->empty());
    std::lock_guard lock(mu_);
    EXPECT_EQ(taken_, 1u) << "copies the server took";
    EXPECT_EQ(requests_.size(), 1u) << "send requests";
    for (const auto& [command, client_id] : requests_) EXPECT_EQ(command, v.command);
  }
  void run_restart_cells(const SendVerb& v) {
    for (const std::int64_t late : {20000, 45000, 90000}) run_restart_cell(v, late);
  }

 private:
  Response send_mail(const std::string& cmd, const Element& body) {
    const std::string raw = fake_->seen(cmd).back().raw;
    std::pair<SendAnswer, bool> answer{SendAnswer::Ok, true};  // past the script, as a server would
    bool builds = false;
    {
      std::unique_lock lock(mu_);
      requests_.emplace_back(cmd, body.child_text(kComposePage, 0x11).value_or(""));
      builds = verb_.server_builds;
      if (gate_) {
        arrived_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return gate_open_; });
      }
      if (!answers_.empty()) {
        answer = answers_.front();
        answers_.pop_front();
      }
      if (answer.second) ++taken_;
    }
    if (answer.second) file_in_sent(builds ? server_built(compose_mime(raw)) : compose_mime(raw));
    switch (answer.first) {
      case SendAnswer::Ok: return compose_status(1);
      case SendAnswer::Http500: return Response{500, {}, ""};
      case SendAnswer::Http503: return Response{503, {}, ""};
      case SendAnswer::Refused401: return Response{401, {}, ""};
      case SendAnswer::Unreadable: return Response{200, {}, std::string("\x03\x01\x6a\x00\x00\x15\x45\x52", 8)};
      case SendAnswer::Stall: {
        Response r = compose_status(1);
        r.stall_after = 0;
        return r;
      }
    }
    return Response{500, {}, ""};
  }

  std::unique_ptr<FakeEas> fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<SendAnswer, bool>> answers_;
  std::vector<std::pair<std::string, std::string>> requests_;  // command, ClientId
  SendVerb verb_;
  std::int64_t original_ = 0, original_attachment_ = 0;
  std::size_t taken_ = 0;
  bool gate_ = false, gate_open_ = false, arrived_ = false;
  std::vector<std::pair<std::int64_t, std::string>> late_;  // copies to file: steady time, MIME
  std::atomic<std::int64_t> clock_{0};
  std::atomic<std::int64_t> steady_{0};
};

}  // namespace morvane::engine::testing
