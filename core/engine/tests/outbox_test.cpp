// Sending queued mail against a scripted ActiveSync endpoint on 127.0.0.1, and the outbox task's
// pass with an injected clock and sender.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "eas_engine_fixture.hpp"
#include "morvane/eas/sendmail.hpp"
#include "morvane/engine/outbox.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using eas::Element;
using testing::EasEngineTest;
using testing::FakeEas;
using eas::testing::Response;

constexpr std::uint8_t kCompose = 21;

Response compose_status(std::uint32_t status) {
  return testing::wbxml(Element(kCompose, 0x05).with_text(kCompose, 0x12, std::to_string(status)));
}

class Outbox : public EasEngineTest {
 protected:
  void serve(FakeEas::Handler h) {
    fake = std::make_unique<FakeEas>(std::move(h));
    start(fake->url());
  }
  std::int64_t queue(model::Draft d = {}) {
    d.account_id = account;
    if (d.to.empty()) d.to = {model::Addr::make("Bob", "bob@example.com")};
    if (d.subject.empty()) d.subject = "Greetings";
    if (!d.text) d.text = "Hello Bob";
    auto q = store::queue_draft(st(), d);
    EXPECT_TRUE(q) << q.error().message;
    return q ? q->draft_id : 0;
  }
  std::int64_t add_message(std::int64_t folder, std::optional<std::string> server_id) {
    store::MessageUpsert m;
    m.server_id = std::move(server_id);
    m.from = model::Addr::make("", "carl@example.com");
    m.subject = "Original";
    m.date = 1700000000000;
    auto ids = store::save_messages(st(), folder, {m}, false, std::nullopt);
    EXPECT_TRUE(ids && ids->size() == 1);
    return ids && !ids->empty() ? ids->front() : 0;
  }
  std::int64_t local_folder() {
    auto id = st().write(store::WriteQueue::Foreground, true, [](store::Connection& c) -> model::Result<std::int64_t> {
      if (auto r = c.exec("INSERT INTO folders(name, kind, local) VALUES ('Keep', 'user', 1)"); !r) {
        return model::fail(model::ErrorKind::Io, "insert");
      }
      return c.last_insert_rowid();
    });
    EXPECT_TRUE(id);
    return id ? *id : 0;
  }
  bool spool_empty() {
    const fs::path spool = data / "spool";
    return !fs::exists(spool) || fs::is_empty(spool);
  }
  // The Mime value of a ComposeMail request: the bytes between the length and the final 01 01.
  static std::string mime_of(const std::string& raw) {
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
    EXPECT_EQ(raw.substr(raw.size() - 2), std::string("\x01\x01", 2));
    return raw.substr(p, len);
  }
  OutboxDeps real_send() {
    OutboxDeps d;
    d.now_ms = [] { return engine::now_ms(); };
    d.send = send_outbox_item;
    return d;
  }
  std::unique_ptr<FakeEas> fake;
};

TEST_F(Outbox, ANewMailGoesAsSendMailAndTheSpoolIsEmptiedAfterwards) {
  serve([](const std::string&, const Element&) { return Response{200, {}, ""}; });
  model::Draft d;
  d.html = "<p>Hello <b>Bob</b></p>";
  d.bcc = {model::Addr::make("", "hidden@example.com")};
  const std::int64_t id = queue(d);
  const std::uint64_t revision = store::get_draft(st(), id)->revision;
  auto r = run(send_outbox_item(engine, rt, id));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->verb, std::nullopt);
  const auto sent = fake->seen("SendMail");
  ASSERT_EQ(sent.size(), 1u) << fake->dump();
  const Element& body = sent[0].body;
  EXPECT_EQ(body.child_text(kCompose, 0x11), fmt::format("k{}d{}r{}", account, id, revision));
  EXPECT_NE(body.child(kCompose, 0x08), nullptr);
  EXPECT_EQ(body.child(kCompose, 0x0B), nullptr);
  const std::string mime = mime_of(sent[0].raw);
  EXPECT_TRUE(mime.starts_with("From: ann@example.com\r\nTo: Bob <bob@example.com>\r\nBcc: hidden@example.com\r\n"))
      << mime;
  EXPECT_NE(mime.find("multipart/alternative"), std::string::npos);
  EXPECT_NE(mime.find("@127.0.0.1>"), std::string::npos) << "the Message-ID names the server's host";
  EXPECT_TRUE(spool_empty());
}

TEST_F(Outbox, AReplyCarriesItsSourceAndCutsTheQuote) {
  serve([](const std::string&, const Element&) { return compose_status(1); });
  const std::int64_t inbox = add_folder("f-in", "Inbox", model::FolderKind::Inbox, 2);
  const std::int64_t original = add_message(inbox, "item-7");
  for (const auto& [mode, cmd, verb] :
       std::vector<std::tuple<model::ComposeMode, std::string, model::LastVerb>>{
           {model::ComposeMode::Reply, "SmartReply", model::LastVerb::ReplyToSender},
           {model::ComposeMode::ReplyAll, "SmartReply", model::LastVerb::ReplyToAll},
           {model::ComposeMode::Forward, "SmartForward", model::LastVerb::Forward}}) {
    SCOPED_TRACE(cmd);
    model::Draft d;
    d.mode = mode;
    d.source_message_id = original;
    d.html = "<p>mine</p><div data-morvane-quote>their words</div>";
    const std::int64_t id = queue(d);
    OutboxMemory memory;
    run(outbox_pass(engine, rt, real_send(), memory));
    const auto sent = fake->seen(cmd);
    ASSERT_FALSE(sent.empty()) << fake->dump();
    const Element* source = sent.back().body.child(kCompose, 0x0B);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->child_text(kCompose, 0x0C), "f-in");
    EXPECT_EQ(source->child_text(kCompose, 0x0D), "item-7");
    const std::string mime = mime_of(sent.back().raw);
    EXPECT_NE(mime.find("mine"), std::string::npos);
    EXPECT_EQ(mime.find("their words"), std::string::npos);
    EXPECT_EQ(store::message_detail(st(), original)->summary.last_verb, verb);
    EXPECT_EQ(store::get_draft(st(), id).error().kind, model::ErrorKind::Notfound) << "the draft goes with the row";
    EXPECT_TRUE(store::outbox_list(st())->empty());
  }
  EXPECT_TRUE(spool_empty());
}

TEST_F(Outbox, RefusalsEndTheEntryAsFailedAndPassingFailuresRetry) {
  std::atomic<int> status{120};
  serve([&](const std::string&, const Element&) {
    if (status == 500) return Response{500, {}, ""};
    return compose_status(static_cast<std::uint32_t>(status.load()));
  });
  const std::int64_t refused = queue();
  OutboxMemory memory;
  OutboxDeps deps = real_send();
  run(outbox_pass(engine, rt, deps, memory));
  auto rows = store::outbox_list(st());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].state, model::OutboxState::Failed);
  EXPECT_EQ((*rows)[0].error, "SendMail failed with status 120");
  EXPECT_EQ((*rows)[0].attempts, 1u);

  // A reply whose source sits in a local folder cannot go as SmartReply: final.
  model::Draft local;
  local.mode = model::ComposeMode::Reply;
  local.source_message_id = add_message(local_folder(), std::nullopt);
  const std::int64_t local_id = queue(local);
  status = 500;
  const std::int64_t busy = queue();
  const std::int64_t now = engine::now_ms();
  deps.now_ms = [now] { return now; };
  run(outbox_pass(engine, rt, deps, memory));
  const auto after = store::outbox_list(st());
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 3u);
  for (const model::OutboxEntry& e : *after) {
    if (e.draft_id == refused) {
      EXPECT_EQ(e.state, model::OutboxState::Failed);
    }
    if (e.draft_id == local_id) {
      EXPECT_EQ(e.state, model::OutboxState::Failed);
      EXPECT_EQ(e.error, "source message is in a local folder");
    }
    if (e.draft_id == busy) {
      EXPECT_EQ(e.state, model::OutboxState::Retrying);
      EXPECT_EQ(e.next_attempt, now + 30000);
    }
  }
  EXPECT_TRUE(spool_empty());
}

TEST_F(Outbox, FilesOf4GibAreRefusedUnsent) {
  serve([](const std::string&, const Element&) { return Response{200, {}, ""}; });
  const fs::path big = dir.path() / "big.eml";
  const auto sparse = [&](std::uint64_t size) {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
  };
  sparse(kMaxEasMime);
  auto r = run(send_mime_file(rt->eas, SendMailCommand{}, "k1d1r1", true, big));
  EXPECT_EQ(r.error(), model::AppError::invalid("message larger than 4 GB cannot be sent over EAS"));
  EXPECT_EQ(fake->count("SendMail"), 0u);
  // One byte less fits: its length is a 5-byte multi-byte integer.
  sparse(kMaxEasMime - 1);
  auto body = eas::mime_upload_body(Element(kCompose, 0x05).with_text(kCompose, 0x11, "c"), big);
  ASSERT_TRUE(body);
  auto head = (*body)->next();
  ASSERT_TRUE(head && *head);
  const eas::Bytes& h = ***head;
  ASSERT_GE(h.size(), 7u);
  EXPECT_EQ(eas::Bytes(h.end() - 7, h.end()), (eas::Bytes{0x50, 0xC3, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}));
}

TEST(OutboxRules, RetryDelaysAndTheHostOfTheMessageId) {
  for (const auto& [attempts, delay] : std::vector<std::pair<std::uint32_t, std::int64_t>>{
           {0, 30000}, {1, 60000}, {5, 960000}, {6, 1920000}, {40, 1920000}}) {
    EXPECT_EQ(next_retry_at(1000, attempts), 1000 + delay) << attempts;
  }
  EXPECT_EQ(host_from_url("https://mail.example.com:8443/Microsoft-Server-ActiveSync"), "mail.example.com");
  EXPECT_EQ(host_from_url("mail.example.com/x"), "localhost");
  EXPECT_EQ(host_from_url("https://"), "");
  EXPECT_EQ(send_timeout(0), std::chrono::milliseconds(120000));
  EXPECT_EQ(send_timeout((50u << 20) - 1), std::chrono::milliseconds(120000));
  EXPECT_EQ(send_timeout(100u << 20), std::chrono::milliseconds(240000));
  EXPECT_TRUE(is_final_send_failure(model::AppError::make(model::ErrorKind::Server, "SendMail failed with status 3")));
  EXPECT_TRUE(is_final_send_failure(model::AppError::not_found("x")));
  EXPECT_FALSE(is_final_send_failure(model::AppError::make(model::ErrorKind::Server, "http 500")));
  EXPECT_FALSE(is_final_send_failure(model::AppError::make(model::ErrorKind::Network, "down")));
}

// The pass alone, with a fake sender and a fixed clock.
class OutboxPass : public EasEngineTest {
 protected:
  void SetUp() override {
    EasEngineTest::SetUp();
    start("https://127.0.0.1:9/Microsoft-Server-ActiveSync");
    deps.now_ms = [this] { return clock; };
    deps.send = [this](std::shared_ptr<Engine>, std::shared_ptr<AccountRuntime>,
                       std::int64_t id) -> boost::asio::awaitable<model::Result<SendReceipt>> {
      sent.push_back(id);
      if (outcome) co_return SendReceipt{};
      co_return std::unexpected(outcome.error());
    };
  }
  std::int64_t queue() {
    model::Draft d;
    d.account_id = account;
    d.to = {model::Addr::make("", "bob@example.com")};
    auto q = store::queue_draft(st(), d);
    EXPECT_TRUE(q);
    return q ? q->draft_id : 0;
  }
  std::chrono::milliseconds pass() { return run(outbox_pass(engine, rt, deps, memory)); }

  std::int64_t clock = 1'800'000'000'000;
  model::Result<void> outcome;
  std::vector<std::int64_t> sent;
  OutboxDeps deps;
  OutboxMemory memory;
};

TEST_F(OutboxPass, TwoQueuedRowsGoInOrderWithOneEventEach) {
  EXPECT_EQ(pass(), std::chrono::milliseconds(600000)) << "an empty outbox sleeps 600 s";
  const std::int64_t a = queue();
  const std::int64_t b = queue();
  auto rx = engine->subscribe();
  EXPECT_EQ(pass(), std::chrono::milliseconds(600000));
  EXPECT_EQ(sent, (std::vector<std::int64_t>{a, b}));
  const auto events = testing::drain(rx);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<backend::OutboxChanged>(events[0]).pending, 1u);
  EXPECT_EQ(std::get<backend::OutboxChanged>(events[1]).pending, 0u);
}

TEST_F(OutboxPass, RetriesWaitTheirTurnAndAtLeastASecond) {
  const std::int64_t id = queue();
  outcome = model::fail(model::ErrorKind::Network, "down");
  EXPECT_EQ(pass(), std::chrono::milliseconds(30000));
  auto row = store::outbox_list(st())->front();
  EXPECT_EQ(row.state, model::OutboxState::Retrying);
  EXPECT_EQ(row.attempts, 1u);
  EXPECT_EQ(row.next_attempt, clock + 30000);
  EXPECT_EQ(row.error, "down");
  // Not due: not sent, and the wait runs to the due time.
  clock += 29600;
  EXPECT_EQ(pass(), std::chrono::milliseconds(1000)) << "due in 400 ms waits 1000 ms";
  EXPECT_EQ(sent.size(), 1u);
  clock += 400;
  EXPECT_EQ(pass(), std::chrono::milliseconds(60000)) << "the second failure doubles the delay";
  EXPECT_EQ(sent, (std::vector<std::int64_t>{id, id}));
  // A row in `sending` (another attempt owns it) is never taken.
  ASSERT_TRUE(store::update_outbox_state(st(), id, model::OutboxState::Sending, std::nullopt, std::nullopt));
  clock += 10'000'000;
  EXPECT_EQ(pass(), std::chrono::milliseconds(600000));
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(OutboxPass, AFailedRemovalIsRetriedFirstAndTheMailIsNotSentTwice) {
  const std::int64_t id = queue();
  int removals = 0;
  deps.remove_sent = [&](std::int64_t d) -> model::Result<void> {
    if (++removals == 1) return model::fail(model::ErrorKind::Io, "disk full");
    return store::remove_sent_draft(st(), d);
  };
  EXPECT_EQ(pass(), std::chrono::milliseconds(30000));
  EXPECT_EQ(memory.sent_not_removed.count(id), 1u);
  // The store puts the row back for a retry (as after a restart): this run still sends it no more.
  ASSERT_TRUE(store::update_outbox_state(st(), id, model::OutboxState::Retrying, 0, std::nullopt));
  EXPECT_EQ(pass(), std::chrono::milliseconds(600000));
  EXPECT_EQ(sent, (std::vector<std::int64_t>{id}));
  EXPECT_TRUE(store::outbox_list(st())->empty());
  EXPECT_TRUE(memory.sent_not_removed.empty());
}

}  // namespace
}  // namespace morvane::engine

namespace morvane::engine {
namespace {

TEST(OutboxSpool, AStoppedProcessesFilesOfTheAccountAreRemovedAtStart) {
  morvane::testing::TempDir tmp("morvane-spool-clean");
  auto spool = ensure_spool_dir(tmp.path());
  ASSERT_TRUE(spool) << spool.error().message;
  EXPECT_EQ(std::filesystem::status(*spool).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  for (const char* name : {"a3-d5-r1.eml", "a3-d6-r9.eml", "a31-d5-r1.eml", "a3-notes.txt"}) {
    std::ofstream(*spool / name) << "x";
  }
  remove_stale_spool_files(tmp.path(), 3);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(*spool)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a3-notes.txt", "a31-d5-r1.eml"}));
}

}  // namespace
}  // namespace morvane::engine
