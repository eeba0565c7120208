// The client against a real dovecot, started by the test on 127.0.0.1 under a temporary
// folder with a generated CA, test users and Maildir storage. Skipped when dovecot is absent.
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dovecot_harness.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/imap/formats.hpp"

namespace morvane::imap {
namespace {

using namespace testing;
using model::ErrorKind;

// Runs one dovecot for the whole suite, fills its mailboxes with generated mail and drives
// ImapClient through connecting, searching, fetching, resynchronising and encoding mailbox names.
// The messages come from plain functions, so the tests derive the expected subjects, previews and
// attachment bytes from the same rules. The server and its mailboxes are shared, while a test has
// its own io_context and opens its own connections. Changes to mail are confined to bob's INBOX,
// which other tests leave alone, and the refused login is defined last because it slows later
// logins.
constexpr int kMessages = 50;

// The number goes into the subject, the Message-ID and the text body, which ties a fetched message
// to its UID. For i = 7 the subject decodes to "Café 7". The body is ISO-8859-1 with a soft line
// break, so its preview is right only if both the charset and the quoted-printable layer are
// undone.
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

// Bytes of the attachment in carol's only message.
std::string attachment_bytes() {
  // The size makes the Base64 form 410528 bytes with its line ends (400000 characters on 5264
  // lines), so the part is long enough to arrive in several pieces. The bytes depend on the index
  // alone, which lets the fetch test call this function again for the expected value.
  std::string raw(300000, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 13);
  return raw;
}

std::string attachment_message() {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string raw = attachment_bytes();
  std::string b64;
  // 57 raw bytes become 76 Base64 characters, the longest encoded line MIME permits. Since 57 is a
  // multiple of 3, a group of three never straddles two lines.
  for (std::size_t i = 0; i < raw.size(); i += 57) {
    for (std::size_t k = i; k < std::min(raw.size(), i + 57); k += 3) {
      const auto u = [&](std::size_t j) { return j < raw.size() ? static_cast<std::uint32_t>(static_cast<unsigned char>(raw[j])) : 0u; };
      const std::uint32_t v = (u(k) << 16) | (u(k + 1) << 8) | u(k + 2);
      b64 += a[(v >> 18) & 63];
      b64 += a[(v >> 12) & 63];
      b64 += k + 1 < raw.size() ? a[(v >> 6) & 63] : '=';
      b64 += k + 2 < raw.size() ? a[v & 63] : '=';
    }
    b64 += "\r\n";
  }
  // The parts become sections 1, 2 and 3 in this order. The CRLF before a boundary belongs to the
  // boundary, so section 1 is exactly "see attached", without a line end.
  return "From: carol@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
         "--m\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 +
         "--m\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Gr=C3=BC=C3=9Fe, a soft=\r\n break\r\n--m--\r\n";
}

// Passwords a quoted string cannot carry: 8-bit bytes, and the quoting characters beside them.
const std::string kUtf8Password = "p\xC3\xA4ss \"w\\rd\"";

class Dovecot : public ::testing::Test {
 protected:
  // Static, so that starting dovecot and writing the mail happen once and not before every test.
  // When the start fails, the pointer stays null and `why` holds the reason that SetUp reports.
  static inline std::unique_ptr<DovecotServer> server;
  static inline std::string why;

  static void SetUpTestSuite() {
    server = DovecotServer::start(
        {{"alice", "wonderland"}, {"bob", "builder"}, {"carol", "singer"}, {"j\xC3\xBCrgen", kUtf8Password}}, &why);
    if (!server) return;
    // Filling fresh INBOXes with indexes from 1 gives UIDs 1 to 50. The header test relies on this
    // when it expects UID i at position i - 1, and the QRESYNC test when it names messages 3 and
    // 4.
    for (const char* user : {"alice", "bob"})
      for (int i = 1; i <= kMessages; ++i) server->add_message(user, static_cast<std::uint32_t>(i), message(i));
    server->add_message("carol", 1, attachment_message());
  }

  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the bodies and the helpers below can
    // dereference `server` without a check.
    if (!server) GTEST_SKIP() << why;
  }

  ImapConnectConfig config(std::string user = "alice", std::string password = "wonderland") const {
    return server->config(std::move(user), std::move(password));
  }
  const TestCert& leaf() const { return server->leaf(); }
  const TestCert& ca() const { return server->ca(); }

  asio::io_context io;
};

TEST_F(Dovecot, TrustPinAndHostName) {
  std::string upper = leaf().sha256_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = leaf().sha256_hex;
  // One digit is changed and the length kept, so the refusal comes from comparing the digest and
  // not from a malformed pin.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  struct Case {
    std::string name;
    std::optional<std::string> pin;
    std::optional<std::string> extra_ca;
    std::string host;
    bool ok;
  } cases[] = {
      {"pin lower", leaf().sha256_hex, std::nullopt, "127.0.0.1", true},
      {"pin upper", upper, std::nullopt, "127.0.0.1", true},
      {"wrong pin", wrong, ca().cert_pem, "127.0.0.1", false},
      {"extra CA", std::nullopt, ca().cert_pem, "127.0.0.1", true},
      {"no CA", std::nullopt, std::nullopt, "127.0.0.1", false},
      {"wrong host", std::nullopt, ca().cert_pem, "localhost", false},
  };
  // A matching pin is enough without a CA, and a wrong pin is refused even though the right CA is
  // given, so the CA is no fallback for a pin. The "localhost" case presents the same certificate,
  // whose subjectAltName holds just the IP address.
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

TEST_F(Dovecot, LiteralsForLoginAndSearchText) {
  // LOGIN comes before the capabilities are known: synchronising literals.
  auto c = sync(io, ImapClient::connect(config("j\xC3\xBCrgen", kUtf8Password)));
  ASSERT_TRUE(c.has_value()) << c.error().message;

  // After login dovecot offers LITERAL+, so the search text goes as {n+}.
  auto a = sync(io, ImapClient::connect(config()));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_TRUE(has_capability(a->capabilities(), "LITERAL+"));
  ASSERT_TRUE(sync(io, a->select("INBOX", true)).has_value());
  auto search = [&](const std::string& text) {
    std::vector<std::uint64_t> uids;
    auto r = sync(io, a->command(CommandText("UID SEARCH CHARSET UTF-8 TEXT").add_string(text)));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if (!r) return uids;
    // The answer may hold other untagged lines, so only those whose first value is SEARCH count. A
    // search without hits leaves the list empty, with the command itself still successful.
    for (const auto& line : *r) {
      auto values = parse_values(line);
      if (values.empty() || values[0].as_text() != "SEARCH") continue;
      for (std::size_t i = 1; i < values.size(); ++i)
        if (auto u = values[i].as_u64()) uids.push_back(*u);
    }
    return uids;
  };
  // The search is for a substring: "Café 7" is in the subject of message 7 but not in "Café 17",
  // and the bodies have "number" between the two words. Hence one hit here and fifty for the bare
  // word.
  EXPECT_EQ(search("Caf\xC3\xA9 7").size(), 1u);
  EXPECT_EQ(search("Caf\xC3\xA9").size(), static_cast<std::size_t>(kMessages));
  // The quote and the backslash would upset the command if they were sent unescaped in a quoted
  // string. The lambda expects success, so zero hits means that dovecot parsed the text.
  EXPECT_EQ(search("Caf\xC3\xA9 \"x\\y").size(), 0u);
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
    // The To header uses group syntax, "Team: ...;". The group's name disappears and its two
    // members come out as ordinary addresses.
    EXPECT_EQ(m.envelope.to, (std::vector<model::Addr>{model::Addr::make("", "bob@example.org"),
                                                       model::Addr::make("Carol", "carol@example.org")}));
    EXPECT_EQ(m.envelope.message_id, "m" + std::to_string(i) + "@example.com");
    ASSERT_EQ(m.parts.size(), 2u);
    EXPECT_EQ(m.parts[0].section, "1");
    EXPECT_EQ(m.parts[0].encoding, "quoted-printable");
    EXPECT_EQ(m.parts[1].mime_type, "text/html");
    // Byte E9 has become C3 A9 in UTF-8, and the "=" at the line end has joined the two lines,
    // leaving the one space that starts the second.
    EXPECT_EQ(m.preview, "Caf\xC3\xA9 number " + std::to_string(i) + ", soft break");
    EXPECT_GT(m.modseq, 0u);
    EXPECT_TRUE(m.internal_date.has_value());
  }
}

TEST_F(Dovecot, FetchPartStreamsDecodedParts) {
  struct Collect : PartWriter {
    std::string bytes;
    Result<void> write(std::string_view b) override {
      bytes.append(b);
      return {};
    }
    Result<void> flush() override { return {}; }
  };
  auto c = sync(io, ImapClient::connect(config("carol", "singer")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // Selected with false, like the sessions that store flags below. In a read-only mailbox a fetch
  // could not set \Seen, and the check at the end of this test would prove nothing.
  ASSERT_TRUE(sync(io, c->select("INBOX", false)).has_value());
  struct Case {
    std::uint32_t uid;
    std::string section, encoding, want;
  } cases[] = {
      {1, "2", "base64", attachment_bytes()},
      {1, "3", "quoted-printable", "Gr\xC3\xBC\xC3\x9F" "e, a soft break"},
      {1, "1", "7bit", "see attached"},
  };
  for (const auto& k : cases) {
    Collect out;
    std::uint64_t last_progress = 0;
    auto n = sync(io, c->fetch_part(k.uid, k.section, k.encoding, out, [&](std::uint64_t p) { last_progress = p; }));
    ASSERT_TRUE(n.has_value()) << k.section << ": " << n.error().message;
    EXPECT_EQ(*n, k.want.size()) << k.section;
    EXPECT_TRUE(out.bytes == k.want) << k.section;
    // Progress counts bytes as transferred, before decoding, so it can exceed the decoded size:
    // 410528 against 300000 for the attachment.
    EXPECT_GE(last_progress, k.want.size()) << k.section;
  }
  Collect none;
  // Carol has no UID 99. The server completes such a fetch normally without sending the part, so
  // the client reports not found and keeps the connection.
  auto missing = sync(io, c->fetch_part(99, "1", "7bit", none));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), model::AppError::not_found("message part not on the server"));
  EXPECT_TRUE(c->usable());
  // BODY.PEEK leaves the message unseen.
  auto h = sync(io, c->fetch_headers("1"));
  ASSERT_TRUE(h.has_value() && h->size() == 1);
  EXPECT_TRUE(std::find(h->at(0).flags.begin(), h->at(0).flags.end(), "\\Seen") == h->at(0).flags.end());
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
  // The third session resumes from what the first one saw. Message 4 was both flagged \Deleted and
  // expunged since then, yet it must show up just as vanished. Message 3 is then the single
  // changed entry.
  auto again = sync(io, c->select("INBOX", true, QresyncParams{first->uid_validity, first->highest_modseq}));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->vanished.ranges(), (std::vector<UidRange>{{4, 4}}));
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
    // The single quotes keep spaces and "&" from the shell. Modified UTF-7 writes "&" as "&-" and
    // leaves printable ASCII such as "/" outside the encoded runs, so "Ä/Ö" becomes "&AMQ-/&ANY-".
    // The emoji covers a character that needs a UTF-16 surrogate pair.
    std::string out = server->doveadm("mailbox mutf7 '" + name + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    EXPECT_EQ(encode_mailbox_name(name), out) << name;
  }
}

// Last: dovecot delays the next logins from the same address after a refusal.
TEST_F(Dovecot, LoginRefused) {
  auto r = sync(io, ImapClient::connect(config("alice", "wrong")));
  ASSERT_FALSE(r.has_value());
  // The message is the client's fixed text, so nothing of the server's own wording for the refusal
  // reaches the caller.
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Auth, "IMAP login failed"));
}

}  // namespace
}  // namespace morvane::imap
