// The ActiveSync client against a real SOGo on 127.0.0.1 (behind nginx for TLS, with the
// harness's private CA), started once for the suite. Skipped where the servers are absent or
// the test does not run as root; a harness that fails to start fails every test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/client.hpp"
#include "morvane/eas/commands.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/fetch.hpp"
#include "morvane/eas/sendmail.hpp"
#include "morvane/eas/tags.hpp"
#include "lmtp_deliver.hpp"
#include "sogo_harness.hpp"
#include "sogo_suite.hpp"
#include "morvane/testing/run.hpp"

namespace morvane::eas {
namespace {

namespace fs = std::filesystem;
namespace as = tags::airsync;
using integration::lmtp_deliver;
using integration::SogoHarness;

// Encodes the attachment for the hand-built message in standard base64, with a CRLF after each
// full line of 76 characters, as MIME wants. Empty input gives an empty string.
std::string base64(std::span<const std::uint8_t> data) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // around for fewer than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    // A line of 76 characters and its CRLF take 78, so the remainder is 76 just when a line is
    // full: at size 76, then at 78 + 76 = 154. Groups add 4 characters and 76 is a multiple of 4,
    // so the test can't step over the end of a line.
    if (out.size() % 78 == 76) out += "\r\n";
  }
  // One byte left gives 8 bits, spread over two characters with zero bits behind them, then two
  // pads: 0xFF becomes "/w==".
  if (i + 1 == data.size()) {
    const std::uint32_t v = data[i] << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    // Two bytes left give 16 bits, so three characters and one pad.
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Under CTest one harness serves every case: its fixture starts it in MORVANE_SOGO_DIR.
class Sogo : public integration::SogoSuite<> {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    // The clients are created on this context's executor, so their coroutines make progress only
    // while it is being run. Blocking here lets a case be written as plain steps in order.
    return morvane::testing::run_on(io_, std::move(op));
  }

  // Without a password the harness's rule applies, user + "-pw"; a case passes its own to provoke
  // a refusal. Cases use different device names so that the sync state of one does not reach into
  // another.
  std::shared_ptr<EasClient> client(const std::string& user, const std::string& device,
                                    std::optional<std::string> password = std::nullopt) {
    EasConfig c;
    c.url = harness->url();
    c.user = user;
    c.password = password.value_or(SogoHarness::password(user));
    c.device_id = device;
    c.device_type = "MorvaneTest";
    c.user_agent = "Morvane-test/1.0";
    c.timeout = std::chrono::seconds(30);
    // The server's certificate comes from the harness's private CA, which the system's store does
    // not know; without this the TLS handshake would fail.
    c.extra_ca_pem = harness->ca_pem();
    auto made = EasClient::create(io_.get_executor(), c);
    // EXPECT, not ASSERT, because ASSERT returns without a value and compiles only in void
    // functions. The message after << is evaluated only on failure, so error() is not called on a
    // result that holds a value. The other helpers follow the same pattern.
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : nullptr;
  }

  // FolderSync from key "0": the folders by type.
  std::vector<FolderEntry> folders(const std::shared_ptr<EasClient>& c) {
    auto r = run(folder_sync(c, "0"));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->adds : std::vector<FolderEntry>{};
  }

  // Finds folders by type because display names are the server's choice. The first match wins, and
  // an empty string means there is none; ProvisionAndFolderSyncListTheUsersFolders checks that
  // types 2, 8 and 9 occur exactly once.
  static std::string folder_of_type(const std::vector<FolderEntry>& all, std::uint32_t type) {
    for (const auto& f : all)
      if (f.folder_type == type) return f.server_id;
    return {};
  }

  // A new sync relationship on the collection, then every change it has (all windows).
  std::vector<SyncItem> sync_all(const std::shared_ptr<EasClient>& c, const std::string& collection,
                                 SyncRequest shape, std::string* key_out = nullptr) {
    // Key "0" opens the relationship: this first answer is used only for its new key, and the
    // items are asked for in the rounds below.
    SyncRequest first;
    first.collection_id = collection;
    first.sync_key = "0";
    auto r0 = run(sync_collection(c, first));
    EXPECT_TRUE(r0) << r0.error().to_string();
    if (!r0) return {};
    EXPECT_EQ(r0->status, 1u);
    std::string key = r0->sync_key;
    std::vector<SyncItem> items;
    // The bound stops a server that reports more changes forever. With mail_shape's window of 100,
    // the 100 rounds allow for up to 10,000 messages.
    for (int round = 0; round < 100; ++round) {
      // Starts from the caller's shape each round but sets the collection, key and get_changes
      // itself, so values the caller put there have no effect.
      SyncRequest next = shape;
      next.collection_id = collection;
      next.sync_key = key;
      next.get_changes = true;
      auto r = run(sync_collection(c, next));
      EXPECT_TRUE(r) << r.error().to_string();
      if (!r) break;
      EXPECT_EQ(r->status, 1u);
      // An answer may come without a key, for instance when nothing changed; the last one then
      // stays valid and must not be overwritten with an empty string.
      if (!r->sync_key.empty()) key = r->sync_key;
      // Only additions are collected. In a new relationship everything in the folder arrives as an
      // addition.
      for (auto& item : r->adds) items.push_back(std::move(item));
      if (!r->more_available) break;
    }
    // A caller that goes on to send commands in this relationship needs the newest key, since the
    // server judges a command against the state that key names.
    if (key_out) *key_out = key;
    return items;
  }

  // The usual request for mail: no age limit (filter 0), so that messages with a fixed Date header
  // are not left out, and plain text bodies of up to 32768 bytes.
  static SyncRequest mail_shape() {
    SyncRequest s;
    s.window_size = 100;
    s.filter_type = 0;
    SyncBodyPreference plain;
    plain.body_type = 1;
    plain.truncation_size = 32768;
    s.body_preferences.push_back(plain);
    return s;
  }

  // Adds one item to a collection in a new sync relationship; the server's id of it.
  std::string add_item(const std::shared_ptr<EasClient>& c, const std::string& collection,
                       Element data) {
    // The full sync is done for its key alone: an Add needs the key of a relationship that is up
    // to date, and the key "0" can't carry commands. The items it returns are not looked at.
    std::string key;
    const auto existing = sync_all(c, collection, SyncRequest{}, &key);
    SyncRequest add;
    add.collection_id = collection;
    add.sync_key = key;
    // The fixed client id is enough, as each call sends one Add in a relationship of its own. The
    // server repeats the id in its response, which ties the new server id to this item.
    add.commands.push_back(SyncCommand{SyncCommand::Add{"client-add-1", std::move(data)}});
    auto r = run(sync_collection(c, add));
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) return {};
    EXPECT_EQ(r->status, 1u);
    EXPECT_EQ(r->add_responses.size(), 1u);
    // The EXPECT above records the failure but goes on, so this return keeps the indexing below
    // from reading an empty list.
    if (r->add_responses.size() != 1) return {};
    EXPECT_EQ(r->add_responses[0].client_id, "client-add-1");
    EXPECT_EQ(r->add_responses[0].status, 1u);
    return r->add_responses[0].server_id;
  }

  // Waits up to 20 s for a file in `folder` (or its new/cur) holding `needle`.
  static std::optional<std::string> wait_for_file_with(const std::vector<fs::path>& folders,
                                                       const std::string& needle) {
    // Delivery happens in other processes after the request has been answered, so the folder is
    // polled every 100 ms. The steady clock keeps the limit right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& folder : folders) {
        // With an error code a folder that does not exist yet, such as a new Maildir's, counts as
        // empty and is tried again in the next round instead of throwing.
        std::error_code ec;
        // Reads the direct entries only, without descending, so callers name a Maildir's new and
        // cur themselves.
        for (const auto& e : fs::directory_iterator(folder, ec)) {
          std::ifstream in(e.path(), std::ios::binary);
          std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
          // Gives back the whole text, so that the caller can check more of the message than the
          // needle.
          if (text.find(needle) != std::string::npos) return text;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // Belongs to the single case, since GoogleTest makes a new fixture object for each, while the
  // harness is static and shared. The clients are locals of the case and so are gone before this
  // context is destroyed.
  boost::asio::io_context io_;
};

TEST_F(Sogo, OptionsListsVersionsAndCommands) {
  auto info = run(client("alice", "optionsdevice")->options());
  ASSERT_TRUE(info) << info.error().to_string();
  // Looks for the entries it needs and does not compare whole lists, so a server that offers more
  // still passes.
  for (const char* v : {"12.1", "14.0", "14.1"})
    EXPECT_NE(std::ranges::find(info->versions, v), info->versions.end()) << v;
  for (const char* cmd : {"Sync", "FolderSync", "SendMail", "ItemOperations", "Ping"})
    EXPECT_NE(std::ranges::find(info->commands, cmd), info->commands.end()) << cmd;
  EXPECT_EQ(info->server_version, "14.1");

  // The same user and device with a wrong password must end in the Unauthorized variant, not just
  // in some error.
  auto refused = run(client("alice", "optionsdevice", "wrong")->options());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EasError::Unauthorized>()) << refused.error().to_string();
}

// Delivers two messages over LMTP, past the client under test, then reads them through FolderSync
// and Sync. Each case pairs the raw header and body with the decoded subject and the preview
// expected after server and client have both done their part.
TEST_F(Sogo, DeliveredMessagesAppearInInboxSync) {
  struct Case {
    const char* name;
    std::string subject;           // as delivered
    std::string expected_subject;  // as read
    std::string content_type;
    std::string body;
    std::string preview;
  } cases[] = {
      {"plain", "=?utf-8?Q?Inbox_check_=C3=A9t=C3=A9?=", "Inbox check \xC3\xA9t\xC3\xA9",
       "text/plain; charset=utf-8", "The quarterly figures\r\nare attached   below.\r\n",
       "The quarterly figures are attached below."},
      {"html only", "Inbox check html", "Inbox check html", "text/html; charset=utf-8",
       "<html><head><title>Title</title><style>p { color: red }</style></head>\r\n"
       "<body><p>Figures&nbsp;&amp; notes</p>\r\n<p>for   review</p></body></html>\r\n",
       "Figures & notes for review"},
  };
  // Both messages are delivered before the first sync, so one sync_all has to bring them both.
  for (const auto& c : cases) {
    const std::string message = "From: \"Carol Sender\" <carol@example.org>\r\n"
                                "To: <alice@example.test>\r\n"
                                "Subject: " + c.subject + "\r\n"
                                "Date: Tue, 15 Dec 2026 08:00:00 +0000\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-Type: " + c.content_type + "\r\n\r\n" + c.body;
    ASSERT_TRUE(lmtp_deliver(harness->port("LMTP_PORT"), "alice@example.test", message)
                    .starts_with("250")) << c.name;
  }

  auto client_ = client("alice", "inboxdevice");
  const std::string inbox = folder_of_type(folders(client_), 2);
  ASSERT_FALSE(inbox.empty());
  const auto items = sync_all(client_, inbox, mail_shape());
  for (const auto& c : cases) {
    // The mailbox is shared with the other cases, so a message is found by its decoded subject and
    // never by position or count.
    auto it = std::ranges::find_if(items, [&](const SyncItem& i) {
      return email_from_eas(i.data).subject == c.expected_subject;
    });
    ASSERT_NE(it, items.end()) << c.name << ": " << items.size() << " items, none with the subject";
    const EmailItem mail = email_from_eas(it->data);
    ASSERT_TRUE(mail.from) << c.name;
    EXPECT_EQ(mail.from->email, "carol@example.org") << c.name;
    EXPECT_EQ(mail.from->name, "Carol Sender") << c.name;
    ASSERT_EQ(mail.to.size(), 1u) << c.name;
    EXPECT_EQ(mail.to[0].email, "alice@example.test") << c.name;
    // Line breaks and runs of spaces shrink to one space: "figures\r\nare attached   below."
    // becomes "figures are attached below." In the HTML case the title and the style rules must
    // not show, and "&nbsp;&amp;" must read as " &".
    EXPECT_EQ(preview_text(mail), c.preview) << c.name;
    // 1797321600 seconds after 1970 is 15 December 2026, 08:00 UTC: the Date header in
    // milliseconds, not the moment of delivery.
    EXPECT_EQ(mail.date_received, std::int64_t{1797321600000}) << c.name;
    EXPECT_EQ(mail.read, false) << c.name;
  }
}

// The list needs a preview, not the body: the first sync of a large mailbox must not bring every
// message whole.
TEST_F(Sogo, ABodyPreferenceWithMimeTruncationGivesCutBodies) {
  // The line has 61 bytes, so the loop ends after 656 of them with 40016 bytes, far above the 5000
  // that the second shape allows.
  std::string big;
  while (big.size() < 40000) big += "Forty thousand bytes of quarterly figures, line after line.\r\n";
  for (const std::string type : {"text/plain", "text/html"}) {
    const std::string message = "From: <carol@example.org>\r\nTo: <alice@example.test>\r\n"
                                "Subject: Long body " + type + "\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: " + type + "; charset=utf-8\r\n\r\n" + big;
    ASSERT_TRUE(lmtp_deliver(harness->port("LMTP_PORT"), "alice@example.test", message).starts_with("250"));
  }
  struct Shape {
    const char* name;
    std::optional<std::uint8_t> mime_truncation;
    std::size_t at_most;
  };
  // The first shape sets no limit and its sizes are just printed for comparison; only the second
  // one, with MIMETruncation, is held to a bound.
  const Shape shapes[] = {{"body preference alone", std::nullopt, SIZE_MAX}, {"and MIMETruncation 1", 1, 5000}};
  int device = 0;
  for (const auto& shape : shapes) {
    SyncRequest request;
    request.window_size = 100;
    request.filter_type = 0;
    SyncBodyPreference plain;
    plain.body_type = 1;
    plain.truncation_size = 255;
    request.body_preferences.push_back(plain);
    request.mime_truncation = shape.mime_truncation;
    // A new device for each shape ("bodysizes1", "bodysizes2"), so the second run does not inherit
    // sync state from the first.
    auto c = client("alice", "bodysizes" + std::to_string(++device));
    const auto items = sync_all(c, folder_of_type(folders(c), 2), request);
    int seen = 0;
    for (const auto& item : items) {
      const EmailItem mail = email_from_eas(item.data);
      // Passes over messages of other cases, and those without a body; the count below makes sure
      // that skipping does not let the test pass with nothing checked.
      if (!mail.subject.starts_with("Long body ") || !mail.body) continue;
      ++seen;
      std::printf("%s, %s: %zu body bytes, truncated %d\n", shape.name, mail.subject.c_str(), mail.body->data.size(),
                  int(mail.body->truncated));
      EXPECT_LE(mail.body->data.size(), shape.at_most) << shape.name << ": " << mail.subject;
      if (shape.mime_truncation) {
        EXPECT_TRUE(mail.body->truncated) << mail.subject;
      }
    }
    // At least two, not exactly two: a harness that keeps running between test runs may still hold
    // the messages of an earlier run.
    EXPECT_GE(seen, 2) << shape.name;
  }
}

TEST_F(Sogo, ProvisionAndFolderSyncListTheUsersFolders) {
  auto c = client("alice", "provisiondevice");
  auto provisioned = run(c->provision());
  ASSERT_TRUE(provisioned) << provisioned.error().to_string();
  EXPECT_EQ(c->policy_key(), 0u);  // SOGo has no policy

  // Calls folder_sync directly instead of folders(), because the second FolderSync below needs the
  // key of this answer.
  auto r = run(folder_sync(c, "0"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->sync_key.empty());
  EXPECT_NE(r->sync_key, "0");
  // Returns a copy in an optional, so a missing folder can be reported by name before its fields
  // are read.
  const auto named = [&](std::string_view name) {
    auto it = std::ranges::find(r->adds, name, &FolderEntry::display_name);
    return it == r->adds.end() ? std::optional<FolderEntry>{} : *it;
  };
  struct Expect {
    const char* name;
    std::uint32_t type;
    FolderKind kind;
  } expected[] = {{"Drafts", 3, FolderKind::Drafts},
                  {"Sent", 5, FolderKind::Sent},
                  {"Trash", 4, FolderKind::Trash}};
  for (const auto& e : expected) {
    auto f = named(e.name);
    ASSERT_TRUE(f) << e.name;
    EXPECT_EQ(f->folder_type, e.type) << e.name;
    EXPECT_EQ(f->kind(), e.kind) << e.name;
    EXPECT_EQ(f->parent_id, "0") << e.name;
  }
  // Exactly one each: folder_of_type takes the first match, and the other cases rely on that being
  // the user's Inbox (2), calendar (8) and contacts (9).
  for (std::uint32_t type : {2u, 8u, 9u})
    EXPECT_EQ(std::ranges::count(r->adds, type, &FolderEntry::folder_type), 1) << type;
  EXPECT_EQ(std::ranges::find(r->adds, 2u, &FolderEntry::folder_type)->kind(), FolderKind::Inbox);
  for (const auto& f : r->adds) EXPECT_FALSE(f.server_id.empty()) << f.display_name;

  // A second FolderSync from the new key has nothing to add.
  auto again = run(folder_sync(c, r->sync_key));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->adds.empty());
  EXPECT_TRUE(again->deletes.empty());
}

// Follows one message along its whole way: spool file, SendMail upload, SMTP sink, then the
// recipient's Maildir. Checking both ends shows at which stage a message got lost.
TEST_F(Sogo, SendMailReachesTheSinkAndTheRecipient) {
  const std::string subject = "SendMail check 7f3a";
  const fs::path spool = harness->dir() / "sendmail-spool.eml";
  {
    // The inner block closes the stream, which flushes the file before mime_upload_body is given
    // its path. Binary mode keeps the CRLFs as written.
    std::ofstream out(spool, std::ios::binary);
    out << "From: Alice Tester <alice@example.test>\r\n"
           "To: Bob Tester <bob@example.test>\r\n"
           "Subject: " << subject << "\r\n"
           "Message-ID: <sendmail-check@example.test>\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\n"
           "Hello Bob,\r\n.leading dot line\r\nbye\r\n";
  }
  const Element command = Element(21, 0x05).with_text(21, 0x11, "sendmail-1").with(Element(21, 0x08));
  auto body = mime_upload_body(command, spool);
  ASSERT_TRUE(body) << body.error().to_string();
  auto c = client("alice", "senddevice");
  auto sent = run(c->post_stream("SendMail", *body, {}));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->status, 200);
  // A 200 alone does not prove success: SendMail reports its own errors in a document under the
  // same HTTP status and answers with an empty body when it worked.
  EXPECT_TRUE(sent->body.empty()) << "SendMail answered with a document (an error status)";

  auto at_sink = wait_for_file_with({harness->smtp_spool()}, "Subject: " + subject);
  ASSERT_TRUE(at_sink) << "the message never reached the SMTP sink";
  // SMTP doubles a dot at the start of a line and the receiver removes it again. Exactly one dot
  // must be left here, so both a lost and a doubled dot fail.
  EXPECT_NE(at_sink->find("\r\n.leading dot line\r\n"), std::string::npos);
  const fs::path bob = harness->maildir("bob");
  // Both folders are searched because a Maildir message starts in new and moves to cur once a mail
  // reader has seen it.
  auto delivered = wait_for_file_with({bob / "new", bob / "cur"}, "Subject: " + subject);
  ASSERT_TRUE(delivered) << "the message never reached bob's Inbox";
  EXPECT_NE(delivered->find("Hello Bob,"), std::string::npos);
}

// Writes a contact and an event from one device and reads them from another. The reader has its
// own sync relationships, so what it sees has to come from the server's store and not from the
// writer's state.
TEST_F(Sogo, ContactAndEventWrittenBySyncReadBackOnASecondDevice) {
  auto writer = client("alice", "writerdevice");
  const auto folders_a = folders(writer);
  const std::string contacts = folder_of_type(folders_a, 9);
  const std::string calendar = folder_of_type(folders_a, 8);
  ASSERT_FALSE(contacts.empty());
  ASSERT_FALSE(calendar.empty());

  model::Contact contact;
  contact.display_name = "Dana Roundtrip";
  contact.first_name = "Dana";
  contact.last_name = "Roundtrip";
  contact.company = "Acme Widgets";
  contact.job_title = "Engineer";
  contact.emails = {"dana@example.org"};
  contact.phones = {{"work", "+1 555 0100"}, {"mobile", "+1 555 0199"}};
  contact.notes = "met at the fair";
  contact.birthday = "1990-05-17";
  contact.addresses = {{"work", "1 Main Street", "Springfield", "IL", "62701", "USA"}};
  const std::string contact_id = add_item(writer, contacts, contact_to_eas(contact));
  ASSERT_FALSE(contact_id.empty());

  calendar::EasCalendarItem event;
  // 228 characters make 57 groups of 3 bytes, 171 in all, and "AA==" adds one more: 172.
  event.time_zone = std::string(228, 'A') + "AA==";  // 172 zero bytes: UTC
  event.dt_stamp = "20261215T080000Z";
  event.start_time = "20261220T140000Z";
  event.end_time = "20261220T153000Z";
  event.subject = "Planning round-trip";
  event.location = "Room 4";
  event.uid = "roundtrip-event-1@example.test";
  event.busy_status = 2;
  event.sensitivity = 0;
  event.meeting_status = 0;
  event.reminder = 15;
  const std::string event_id = add_item(writer, calendar, event_to_eas(event));
  ASSERT_FALSE(event_id.empty());

  auto reader = client("alice", "readerdevice");
  const auto folders_b = folders(reader);
  const auto contact_items = sync_all(reader, folder_of_type(folders_b, 9), SyncRequest{});
  // Matches by the id the writer received, which has to mean the same item on each device of the
  // user.
  auto ci = std::ranges::find(contact_items, contact_id, &SyncItem::server_id);
  ASSERT_NE(ci, contact_items.end()) << contact_items.size() << " contacts, not the one added";
  const model::Contact back = contact_from_eas(ci->data).contact;
  EXPECT_EQ(back.first_name, contact.first_name);
  EXPECT_EQ(back.last_name, contact.last_name);
  EXPECT_EQ(back.company, contact.company);
  EXPECT_EQ(back.job_title, contact.job_title);
  EXPECT_EQ(back.emails, contact.emails);
  EXPECT_EQ(back.notes, contact.notes);
  EXPECT_EQ(back.birthday, contact.birthday);
  EXPECT_EQ(back.addresses, contact.addresses);
  // Compares the numbers alone and sorted, so neither the order nor the labels of the phones
  // matter.
  std::vector<std::string> numbers;
  for (const auto& p : back.phones) numbers.push_back(p.number);
  std::ranges::sort(numbers);
  EXPECT_EQ(numbers, (std::vector<std::string>{"+1 555 0100", "+1 555 0199"}));

  const auto event_items = sync_all(reader, folder_of_type(folders_b, 8), SyncRequest{});
  auto ei = std::ranges::find(event_items, event_id, &SyncItem::server_id);
  ASSERT_NE(ei, event_items.end()) << event_items.size() << " events, not the one added";
  const calendar::EasCalendarItem got = calendar_item_from_eas(ei->data);
  EXPECT_EQ(got.subject, event.subject);
  EXPECT_EQ(got.location, event.location);
  EXPECT_EQ(got.start_time, event.start_time);
  EXPECT_EQ(got.end_time, event.end_time);
  EXPECT_EQ(got.uid, event.uid);
  EXPECT_FALSE(got.all_day_event);
  EXPECT_EQ(got.reminder, event.reminder);
}

TEST_F(Sogo, AttachmentFetchGivesTheOriginalBytes) {
  // 153607 bytes leave a remainder of 1 when divided by 3, so the padded end of base64 is covered
  // too. The fixed seed gives the same bytes in each run.
  Bytes original(150 * 1024 + 7);
  std::mt19937 rng(12);
  for (auto& b : original) b = static_cast<std::uint8_t>(rng());
  const std::string subject = "Attachment check 91c2";
  const std::string message =
      "From: Erin <erin@example.org>\r\nTo: <alice@example.test>\r\nSubject: " + subject +
      "\r\nMessage-ID: <attachment-check@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"xyz\"\r\n\r\n"
      "--xyz\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nSee the file.\r\n"
      "--xyz\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + base64(original) + "\r\n--xyz--\r\n";
  ASSERT_TRUE(lmtp_deliver(harness->port("LMTP_PORT"), "alice@example.test", message)
                  .starts_with("250"));

  auto c = client("alice", "fetchdevice");
  const auto items = sync_all(c, folder_of_type(folders(c), 2), mail_shape());
  auto it = std::ranges::find_if(items, [&](const SyncItem& i) {
    return email_from_eas(i.data).subject == subject;
  });
  ASSERT_NE(it, items.end());
  const EmailItem mail = email_from_eas(it->data);
  ASSERT_EQ(mail.attachments.size(), 1u);
  const EmailAttachment& a = mail.attachments[0];
  EXPECT_EQ(a.name, "data.bin");
  ASSERT_FALSE(a.file_reference.empty());

  // A folder of its own, so that the check at the end can demand that it holds nothing besides the
  // target.
  const fs::path target = harness->dir() / "fetched" / "data.bin";
  fs::create_directories(target.parent_path());
  std::uint64_t last_done = 0, last_total = 0;
  auto got = run(fetch_attachment(c, a.file_reference, target,
                                  [&](std::uint64_t done, std::uint64_t total) {
                                    last_done = done;
                                    last_total = total;
                                  }));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, original.size());
  // The last progress report must show done and total both equal to the decoded size, not to the
  // longer base64 text.
  EXPECT_EQ(last_done, original.size());
  EXPECT_EQ(last_total, original.size());
  std::ifstream in(target, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // EXPECT_TRUE on the comparison, since EXPECT_EQ would print the differing byte arrays on
  // failure.
  EXPECT_TRUE(bytes == original) << "fetched " << bytes.size() << " bytes, differing";
  // Fails on a temporary or partial file that the fetch leaves next to the result.
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path(), target) << "left behind: " << e.path();
}

// Our outgoing MIME parts, parsed by the server: the names (RFC 2231, in one piece and in
// several, and plain) and the bytes come back through the recipient's Sync and ItemOperations;
// then a flag change made on one of the recipient's devices shows on another.
TEST_F(Sogo, SentAttachmentAndFlagChangesReachTheRecipient) {
  // Accents, a space and quotes together: the name needs both a charset and escaping to survive in
  // a header parameter.
  const std::string name = "R\xC3\xA9sum\xC3\xA9 \"2026\".pdf";
  // Each round adds 13 bytes, so 24 rounds give 312 and the ending makes 319: too long for one
  // header line, which forces the name into several pieces.
  std::string long_name;
  while (long_name.size() < 300) long_name += "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xC3\xBC ";
  long_name += "end.pdf";
  // The second name only looks like an encoded word and must come back undecoded; the third must
  // keep both of its spaces.
  const std::vector<std::string> other_names = {long_name, "=?utf-8?q?fake?=.pdf", "two  blanks.pdf", "plain.pdf"};
  Bytes original(70 * 1024 + 3);
  std::mt19937 rng(34);
  for (auto& b : original) b = static_cast<std::uint8_t>(rng());
  const fs::path file = harness->dir() / "outgoing.bin";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // write_attachment_part reads it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(original.data()), static_cast<std::streamsize>(original.size()));

  const std::string subject = "Sent attachment check 5d1e";
  const fs::path spool = harness->dir() / "sendmail-attachment.eml";
  {
    std::ofstream out(spool, std::ios::binary);
    out << "From: <alice@example.test>\r\nTo: <bob@example.test>\r\nSubject: " << subject
        << "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
           "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe file.\r\n--b1\r\n";
    ASSERT_TRUE(write_attachment_part({file, name, "application/pdf", "part1@example.test"}, false, out));
    for (const std::string& other : other_names) {
      // The boundary follows the previous part directly, so this relies on write_attachment_part
      // ending its output with a line break.
      out << "--b1\r\n";
      ASSERT_TRUE(write_attachment_part({file, other, "application/pdf", std::nullopt}, false, out));
    }
    out << "--b1--\r\n";
  }
  const Element command = Element(21, 0x05).with_text(21, 0x11, "sendmail-2").with(Element(21, 0x08));
  auto body = mime_upload_body(command, spool);
  ASSERT_TRUE(body) << body.error().to_string();
  auto sent = run(client("alice", "senddevice2")->post_stream("SendMail", *body, {}));
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_TRUE(sent->body.empty());
  const fs::path bob_md = harness->maildir("bob");
  // SendMail returns before the delivery is done; syncing Bob's Inbox earlier could miss the
  // message.
  ASSERT_TRUE(wait_for_file_with({bob_md / "new", bob_md / "cur"}, "Subject: " + subject));

  auto bob = client("bob", "bobphone");
  const std::string inbox = folder_of_type(folders(bob), 2);
  std::string key;
  // Keeps the key, because the flag change below is sent in this same relationship.
  const auto items = sync_all(bob, inbox, mail_shape(), &key);
  auto it = std::ranges::find_if(items, [&](const SyncItem& i) {
    return email_from_eas(i.data).subject == subject;
  });
  ASSERT_NE(it, items.end());
  const EmailItem mail = email_from_eas(it->data);
  ASSERT_TRUE(mail.from);
  EXPECT_EQ(mail.from->email, "alice@example.test");
  ASSERT_EQ(mail.attachments.size(), 1u + other_names.size());
  EXPECT_EQ(mail.attachments[0].name, name);
  for (std::size_t i = 0; i < other_names.size(); ++i) EXPECT_EQ(mail.attachments[i + 1].name, other_names[i]);
  EXPECT_EQ(mail.read, false);
  // A new message may come without a flag or with a cleared one; only 2, the value expected after
  // the change, is ruled out.
  EXPECT_FALSE(mail.flag.has_value() && *mail.flag == 2);

  const fs::path target = harness->dir() / "fetched-sent" / "file.pdf";
  // The parent folder is not created beforehand here, unlike in
  // AttachmentFetchGivesTheOriginalBytes.
  auto got = run(fetch_attachment(bob, mail.attachments[0].file_reference, target));
  ASSERT_TRUE(got) << got.error().to_string();
  std::ifstream in(target, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes == original) << "fetched " << bytes.size() << " of " << original.size();

  SyncRequest change;
  change.collection_id = inbox;
  change.sync_key = key;
  // Sets read and flagged in one Change, addressed by the server id from the sync above.
  change.commands.push_back(SyncCommand{SyncCommand::Change{it->server_id, flag_change_data(true, true)}});
  auto changed = run(sync_collection(bob, change));
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_EQ(changed->status, 1u);
  // The list may be empty, as a server need not confirm a Change that worked; entries that do come
  // must report success.
  for (const auto& r : changed->responses) EXPECT_EQ(r.status, 1u) << r.server_id;

  // A second device starts with no state, so its full sync shows what the server stored rather
  // than an echo of the phone's change.
  auto tablet = client("bob", "bobtablet");
  const auto again = sync_all(tablet, folder_of_type(folders(tablet), 2), mail_shape());
  auto seen = std::ranges::find(again, it->server_id, &SyncItem::server_id);
  ASSERT_NE(seen, again.end());
  const EmailItem flagged = email_from_eas(seen->data);
  EXPECT_EQ(flagged.read, true);
  EXPECT_EQ(flagged.flag, std::uint8_t{2});
}

}  // namespace
}  // namespace morvane::eas
