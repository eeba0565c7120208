// The client against a real dovecot, started by the test on 127.0.0.1 under a temporary
// folder with a generated CA, test users and Maildir storage. Skipped when dovecot is absent.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_server.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/imap/formats.hpp"

namespace morvane::imap {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using model::ErrorKind;

template <class T>
T sync(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  io.restart();
  run(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); });
  return std::move(*out);
}

constexpr int kMailUid = 65534;  // nobody: dovecot refuses to deliver as root
constexpr int kMessages = 50;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
  if (chown(p.c_str(), kMailUid, kMailUid) != 0) {
  }
}

void make_dir(const fs::path& p) {
  fs::create_directories(p);
  if (chown(p.c_str(), kMailUid, kMailUid) != 0) {
  }
}

std::string message(int i) {
  return "From: =?utf-8?Q?Andr=C3=A9?= <andre@example.com>\r\n"
         "To: Team: bob@example.org, \"Carol\" <carol@example.org>;\r\n"
         "Subject: =?utf-8?Q?Caf=C3=A9_" + std::to_string(i) + "?=\r\n"
         "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
         "Message-ID: <m" + std::to_string(i) + "@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Caf=E9 number " + std::to_string(i) + ",=\r\n soft break\r\n"
         "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--b--\r\n";
}

class Dovecot : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::uint16_t port = 0;
  static inline TestCert ca, leaf;
  static inline bool started = false;

  static void SetUpTestSuite() {
    if (access("/usr/sbin/dovecot", X_OK) != 0 || geteuid() != 0) return;
    char tmpl[] = "/tmp/morvane-dovecot-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ca = make_ca();
    leaf = make_leaf(ca, "IP:127.0.0.1");
    write_file(dir / "cert.pem", leaf.cert_pem);
    write_file(dir / "key.pem", leaf.key_pem);
    write_file(dir / "passwd", "alice:{PLAIN}wonderland::::::\nbob:{PLAIN}builder::::::\n");
    make_dir(dir / "home");
    for (const char* user : {"alice", "bob"}) {
      const fs::path md = dir / "home" / user / "Maildir";
      make_dir(dir / "home" / user);
      make_dir(md);
      for (const char* sub : {"cur", "new", "tmp"}) make_dir(md / sub);
      for (int i = 1; i <= kMessages; ++i)
        write_file(md / "cur" / (std::to_string(1700000000 + i) + ".m" + std::to_string(i) + ".test:2,"), message(i));
    }
    {  // a free loopback port
      asio::io_context io;
      asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = a.local_endpoint().port();
    }
    const std::string d = dir.string();
    write_file(dir / "dovecot.conf",
               "base_dir = " + d + "/run\nstate_dir = " + d + "/state\nlog_path = " + d +
                   "/dovecot.log\nprotocols = imap\nlisten = 127.0.0.1\nssl = required\n"
                   "ssl_cert = <" + d + "/cert.pem\nssl_key = <" + d + "/key.pem\n"
                   "disable_plaintext_auth = no\nmail_location = maildir:~/Maildir\n"
                   "service imap-login {\n inet_listener imap {\n  port = 0\n }\n inet_listener imaps {\n"
                   "  address = 127.0.0.1\n  port = " + std::to_string(port) + "\n  ssl = yes\n }\n chroot =\n}\n"
                   "service anvil {\n chroot =\n}\n"
                   "passdb {\n driver = passwd-file\n args = scheme=PLAIN username_format=%u " + d + "/passwd\n}\n"
                   "userdb {\n driver = static\n args = uid=65534 gid=65534 home=" + d + "/home/%u\n}\n");
    fs::create_directories(dir / "state");
    if (std::system(("/usr/sbin/dovecot -c " + d + "/dovecot.conf").c_str()) != 0) return;
    // Wait until it accepts connections.
    for (int i = 0; i < 100 && !started; ++i) {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) started = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static void TearDownTestSuite() {
    if (!dir.empty()) {
      if (std::system(("/usr/sbin/dovecot -c " + dir.string() + "/dovecot.conf stop 2>/dev/null").c_str()) != 0) {
      }
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }

  void SetUp() override {
    if (!started) GTEST_SKIP() << "dovecot is not installed (or the test does not run as root)";
  }

  ImapConnectConfig config(std::string user = "alice", std::string password = "wonderland") const {
    ImapConnectConfig c;
    c.host = "127.0.0.1";
    c.port = port;
    c.username = std::move(user);
    c.password = std::move(password);
    c.extra_ca_pem = ca.cert_pem;
    c.read_timeout = std::chrono::milliseconds(10000);
    return c;
  }

  asio::io_context io;
};

TEST_F(Dovecot, TrustPinAndHostName) {
  std::string upper = leaf.sha256_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = leaf.sha256_hex;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::optional<std::string> pin;
    std::optional<std::string> extra_ca;
    std::string host;
    bool ok;
  } cases[] = {
      {"pin lower", leaf.sha256_hex, std::nullopt, "127.0.0.1", true},
      {"pin upper", upper, std::nullopt, "127.0.0.1", true},
      {"wrong pin", wrong, ca.cert_pem, "127.0.0.1", false},
      {"extra CA", std::nullopt, ca.cert_pem, "127.0.0.1", true},
      {"no CA", std::nullopt, std::nullopt, "127.0.0.1", false},
      {"wrong host", std::nullopt, ca.cert_pem, "localhost", false},
  };
  for (const auto& c : cases) {
    auto cfg = config();
    cfg.tls_pin_sha256 = c.pin;
    cfg.extra_ca_pem = c.extra_ca;
    cfg.host = c.host;
    auto r = sync(io, ImapClient::connect(cfg));
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Network) << c.name;
    } else {
      EXPECT_TRUE(has_capability(r->capabilities(), "QRESYNC"));
    }
  }
}

TEST_F(Dovecot, LoginRefused) {
  auto r = sync(io, ImapClient::connect(config("alice", "wrong")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Auth, "IMAP login failed"));
}

TEST_F(Dovecot, FetchHeadersOfAllMessages) {
  auto c = sync(io, ImapClient::connect(config()));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(sync(io, c->select("INBOX", true)).has_value());
  auto r = sync(io, c->fetch_headers("1:*"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), static_cast<std::size_t>(kMessages));
  for (int i = 1; i <= kMessages; ++i) {
    const FetchedMessage& m = (*r)[static_cast<std::size_t>(i - 1)];
    EXPECT_EQ(m.uid, static_cast<std::uint32_t>(i));
    EXPECT_EQ(m.envelope.subject, "Caf\xC3\xA9 " + std::to_string(i));
    EXPECT_EQ(m.envelope.from, (std::vector<model::Addr>{model::Addr::make("Andr\xC3\xA9", "andre@example.com")}));
    EXPECT_EQ(m.envelope.to, (std::vector<model::Addr>{model::Addr::make("", "bob@example.org"),
                                                       model::Addr::make("Carol", "carol@example.org")}));
    EXPECT_EQ(m.envelope.message_id, "m" + std::to_string(i) + "@example.com");
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_EQ(m.parts[0].section, "1");
    EXPECT_EQ(m.parts[0].encoding, "quoted-printable");
    EXPECT_EQ(m.parts[1].mime_type, "text/html");
    EXPECT_EQ(m.preview, "Caf\xC3\xA9 number " + std::to_string(i) + ", soft break");
    EXPECT_GT(m.modseq, 0u);
    EXPECT_TRUE(m.internal_date.has_value());
  }
}

TEST_F(Dovecot, QresyncReportsVanishedAndChangedFlags) {
  auto a = sync(io, ImapClient::connect(config("bob", "builder")));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  auto first = sync(io, a->select("INBOX", false));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_GT(first->highest_modseq, 0u);
  auto before = sync(io, a->status("INBOX"));
  ASSERT_TRUE(before.has_value());

  // Another connection flags one message and expunges another.
  auto b = sync(io, ImapClient::connect(config("bob", "builder")));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(sync(io, b->select("INBOX", false)).has_value());
  ASSERT_TRUE(sync(io, b->uid_store("3", {"\\Flagged"}, true)).has_value());
  ASSERT_TRUE(sync(io, b->uid_store("4", {"\\Deleted"}, true)).has_value());
  ASSERT_TRUE(sync(io, b->command("UID EXPUNGE 4")).has_value());

  auto c = sync(io, ImapClient::connect(config("bob", "builder")));
  ASSERT_TRUE(c.has_value());
  auto again = sync(io, c->select("INBOX", true, QresyncParams{first->uid_validity, first->highest_modseq}));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->vanished, (std::vector<std::uint32_t>{4}));
  ASSERT_EQ(again->changed.size(), 1u);
  EXPECT_EQ(again->changed[0].uid, 3u);
  EXPECT_TRUE(has_flagged_flag(again->changed[0].flags));
  EXPECT_GT(again->highest_modseq, first->highest_modseq);

  auto after = sync(io, c->status("INBOX"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->messages, before->messages - 1);
  EXPECT_GT(after->highest_modseq, before->highest_modseq);
  EXPECT_EQ(after->uid_validity, first->uid_validity);
}

TEST_F(Dovecot, MailboxNamesAgreeWithDoveadm) {
  for (std::string name : {"Entw\xC3\xBCrfe", "Tom & Jerry", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                           "\xF0\x9F\x98\x80 smile", "\xC3\x84/\xC3\x96"}) {
    const std::string cmd = "/usr/bin/doveadm -c " + dir.string() + "/dovecot.conf mailbox mutf7 '" + name + "'";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(encode_mailbox_name(name), out) << name;
  }
}

}  // namespace
}  // namespace morvane::imap
