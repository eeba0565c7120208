// The ActiveSync client against a real SOGo on 127.0.0.1 (behind nginx for TLS, with the
// harness's private CA), started once for the suite. Skipped where the servers are absent or
// the test does not run as root; a harness that fails to start fails every test.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <fstream>
#include <random>

#include "morvane/eas/calendar_item.hpp"
#include "morvane/eas/client.hpp"
#include "morvane/eas/commands.hpp"
#include "morvane/eas/contact.hpp"
#include "morvane/eas/email.hpp"
#include "morvane/eas/fetch.hpp"
#include "morvane/eas/sendmail.hpp"
#include "morvane/eas/tags.hpp"
#include "sogo_harness.hpp"

namespace morvane::eas {
namespace {

namespace fs = std::filesystem;
namespace as = tags::airsync;
using integration::SogoHarness;

// Hands one message to dovecot's LMTP for `rcpt`; the final reply line.
std::string lmtp_deliver(std::uint16_t port, const std::string& rcpt, const std::string& message) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::socket s(io);
  s.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port));
  boost::asio::streambuf buf;
  const auto reply = [&] {
    std::string line;
    do {
      boost::asio::read_until(s, buf, "\r\n");
      std::istream in(&buf);
      std::getline(in, line);
    } while (line.size() > 3 && line[3] == '-');
    return line;
  };
  const auto say = [&](const std::string& text) {
    boost::asio::write(s, boost::asio::buffer(text + "\r\n"));
    return reply();
  };
  reply();
  say("LHLO test.localhost");
  say("MAIL FROM:<sender@example.org>");
  say("RCPT TO:<" + rcpt + ">");
  say("DATA");
  std::string stuffed;
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    stuffed += (line.starts_with(".") ? "." : "") + line + "\r\n";
  }
  std::string last = say(stuffed + ".");
  say("QUIT");
  return last;
}

[[maybe_unused]] std::string base64(std::span<const std::uint8_t> data) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    if (out.size() % 78 == 76) out += "\r\n";
  }
  if (i + 1 == data.size()) {
    const std::uint32_t v = data[i] << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

class Sogo : public ::testing::Test {
 protected:
  static inline std::unique_ptr<SogoHarness> harness;
  static inline std::optional<std::string> skip_reason;
  static inline std::string start_error;

  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    skip_reason = SogoHarness::unavailable();
    if (skip_reason) return;
    // Under CTest one harness serves every case: its fixture starts it in this folder.
    const char* shared = std::getenv("MORVANE_SOGO_DIR");
    auto started = shared ? SogoHarness::attach(shared) : SogoHarness::start();
    if (started) harness = std::move(*started);
    else start_error = started.error();
  }

  static void TearDownTestSuite() { harness.reset(); }

  void SetUp() override {
    if (skip_reason) GTEST_SKIP() << *skip_reason;
    ASSERT_TRUE(harness) << start_error;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    std::optional<T> result;
    boost::asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      result = std::move(value);
    });
    io_.run();
    io_.restart();
    return std::move(*result);
  }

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
    c.extra_ca_pem = harness->ca_pem();
    auto made = EasClient::create(io_.get_executor(), c);
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? *made : nullptr;
  }

  // FolderSync from key "0": the folders by type.
  std::vector<FolderEntry> folders(const std::shared_ptr<EasClient>& c) {
    auto r = run(folder_sync(c, "0"));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->adds : std::vector<FolderEntry>{};
  }

  static std::string folder_of_type(const std::vector<FolderEntry>& all, std::uint32_t type) {
    for (const auto& f : all)
      if (f.folder_type == type) return f.server_id;
    return {};
  }

  // A new sync relationship on the collection, then every change it has (all windows).
  std::vector<SyncItem> sync_all(const std::shared_ptr<EasClient>& c, const std::string& collection,
                                 SyncRequest shape, std::string* key_out = nullptr) {
    SyncRequest first;
    first.collection_id = collection;
    first.sync_key = "0";
    auto r0 = run(sync_collection(c, first));
    EXPECT_TRUE(r0) << r0.error().to_string();
    if (!r0) return {};
    EXPECT_EQ(r0->status, 1u);
    std::string key = r0->sync_key;
    std::vector<SyncItem> items;
    for (int round = 0; round < 100; ++round) {
      SyncRequest next = shape;
      next.collection_id = collection;
      next.sync_key = key;
      next.get_changes = true;
      auto r = run(sync_collection(c, next));
      EXPECT_TRUE(r) << r.error().to_string();
      if (!r) break;
      EXPECT_EQ(r->status, 1u);
      if (!r->sync_key.empty()) key = r->sync_key;
      for (auto& item : r->adds) items.push_back(std::move(item));
      if (!r->more_available) break;
    }
    if (key_out) *key_out = key;
    return items;
  }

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

  boost::asio::io_context io_;
};

TEST_F(Sogo, OptionsListsVersionsAndCommands) {
  auto info = run(client("alice", "optionsdevice")->options());
  ASSERT_TRUE(info) << info.error().to_string();
  for (const char* v : {"12.1", "14.0", "14.1"})
    EXPECT_NE(std::ranges::find(info->versions, v), info->versions.end()) << v;
  for (const char* cmd : {"Sync", "FolderSync", "SendMail", "ItemOperations", "Ping"})
    EXPECT_NE(std::ranges::find(info->commands, cmd), info->commands.end()) << cmd;
  EXPECT_EQ(info->server_version, "14.1");

  auto refused = run(client("alice", "optionsdevice", "wrong")->options());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<EasError::Unauthorized>()) << refused.error().to_string();
}

TEST_F(Sogo, DeliveredMessageAppearsInInboxSync) {
  const std::string subject = "Inbox check \xC3\xA9t\xC3\xA9";
  const std::string message =
      "From: \"Carol Sender\" <carol@example.org>\r\n"
      "To: <alice@example.test>\r\n"
      "Subject: =?utf-8?Q?Inbox_check_=C3=A9t=C3=A9?=\r\n"
      "Date: Tue, 15 Dec 2026 08:00:00 +0000\r\n"
      "Message-ID: <inbox-check@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "The quarterly figures\r\nare attached   below.\r\n";
  ASSERT_TRUE(lmtp_deliver(harness->port("LMTP_PORT"), "alice@example.test", message)
                  .starts_with("250"));

  auto c = client("alice", "inboxdevice");
  const std::string inbox = folder_of_type(folders(c), 2);
  ASSERT_FALSE(inbox.empty());
  const auto items = sync_all(c, inbox, mail_shape());
  auto it = std::ranges::find_if(items, [&](const SyncItem& i) {
    return email_from_eas(i.data).subject == subject;
  });
  ASSERT_NE(it, items.end()) << items.size() << " items, none with the subject";
  const EmailItem mail = email_from_eas(it->data);
  ASSERT_TRUE(mail.from);
  EXPECT_EQ(mail.from->email, "carol@example.org");
  EXPECT_EQ(mail.from->name, "Carol Sender");
  ASSERT_EQ(mail.to.size(), 1u);
  EXPECT_EQ(mail.to[0].email, "alice@example.test");
  EXPECT_EQ(preview_text(mail), "The quarterly figures are attached below.");
  EXPECT_TRUE(mail.date_received.has_value());
  EXPECT_EQ(mail.read, false);
}

}  // namespace
}  // namespace morvane::eas
