// The client against a real server, dovecot or Cyrus IMAP (MORVANE_IMAP_SERVER), started by
// the test on 127.0.0.1 under a temporary folder with a generated CA and test users. Skipped
// when the server cannot run here.
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "dovecot_harness.hpp"
#include "imap_servers.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/imap/formats.hpp"
#include "morvane/imap/mime.hpp"
#include "morvane/testing/temp_dir.hpp"

namespace morvane::imap {
namespace {

using namespace testing;
using model::ErrorKind;

constexpr int kMessages = 50;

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
  std::string raw(300000, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 2654435761u) >> 13);
  return raw;
}

std::string attachment_message() {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string raw = attachment_bytes();
  std::string b64;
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
  return "From: carol@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
         "--m\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
         "--m\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 +
         "--m\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Gr=C3=BC=C3=9Fe, a soft=\r\n break\r\n--m--\r\n";
}

// Passwords a quoted string cannot carry: 8-bit bytes, and the quoting characters beside them.
const std::string kUtf8Password = "p\xC3\xA4ss \"w\\rd\"";
// A user name that goes as a literal too, on dovecot; Cyrus refuses user names outside ASCII
// ("Invalid user"), so there only the password is one.
std::string literal_user() { return server_kind_from_env() == ServerKind::Cyrus ? "juergen" : "j\xC3\xBCrgen"; }

class ImapServer : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TestImapServer> server;
  static inline std::string why;
  static inline std::string seed_error;

  static void SetUpTestSuite() {
    server = start_server(server_kind_from_env(),
                          {{"alice", "wonderland"}, {"bob", "builder"}, {"carol", "singer"},
                           {literal_user(), kUtf8Password}, {"dave", "diver"}, {"erin", "elf"},
                           {"gina", "gem"}, {"hana", "hat"}},
                          &why);
    if (!server) return;
    std::vector<std::string> messages;
    for (int i = 1; i <= kMessages; ++i) messages.push_back(message(i));
    for (const char* user : {"alice", "bob"}) {
      server->add_messages(user, 1, messages);
      // Every case counts on these messages: a seed that did not take (Cyrus's go over IMAP;
      // dovecot's are files) fails them all.
      if (server->kind() != ServerKind::Cyrus) continue;
      if (const std::size_t n = server->count(user, "INBOX"); n != kMessages)
        seed_error = std::string(user) + " has " + std::to_string(n) + " of the " + std::to_string(kMessages) + " seeded messages";
    }
    server->add_message("carol", 1, attachment_message());
  }

  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    if (!server) GTEST_SKIP() << why;
    if (!seed_error.empty()) FAIL() << seed_error;
  }

  ImapConnectConfig config(std::string user = "alice", std::string password = "wonderland") const {
    return server->config(std::move(user), std::move(password));
  }
  // The only message of the user's INBOX as the header fetch reads it; none (and a failure)
  // otherwise.
  std::optional<FetchedMessage> only_message(const std::string& user, const std::string& password) {
    auto c = sync(io, ImapClient::connect(config(user, password)));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    if (!c || !sync(io, c->select("INBOX", true)).has_value()) return std::nullopt;
    auto r = sync(io, c->fetch_headers("1:*"));
    EXPECT_TRUE(r && r->size() == 1) << (r ? std::to_string(r->size()) + " messages" : r.error().message);
    if (!r || r->size() != 1) return std::nullopt;
    return r->front();
  }
  const TestCert& leaf() const { return server->leaf(); }
  const TestCert& ca() const { return server->ca(); }

  asio::io_context io;
};

TEST_F(ImapServer, TrustPinAndHostName) {
  std::string upper = leaf().sha256_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string wrong = leaf().sha256_hex;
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

TEST_F(ImapServer, LiteralsForLoginAndSearchText) {
  // LOGIN comes before the capabilities are known: synchronising literals.
  auto c = sync(io, ImapClient::connect(config(literal_user(), kUtf8Password)));
  ASSERT_TRUE(c.has_value()) << c.error().message;

  // After login both servers offer LITERAL+, so the search text goes as {n+}.
  auto a = sync(io, ImapClient::connect(config()));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_TRUE(has_capability(a->capabilities(), "LITERAL+"));
  ASSERT_TRUE(sync(io, a->select("INBOX", true)).has_value());
  auto search = [&](const std::string& text) {
    std::vector<std::uint64_t> uids;
    auto r = sync(io, a->command(CommandText("UID SEARCH CHARSET UTF-8 TEXT").add_string(text)));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if (!r) return uids;
    for (const auto& line : *r) {
      auto values = parse_values(line);
      if (values.empty() || values[0].as_text() != "SEARCH") continue;
      for (std::size_t i = 1; i < values.size(); ++i)
        if (auto u = values[i].as_u64()) uids.push_back(*u);
    }
    return uids;
  };
  EXPECT_EQ(search("Caf\xC3\xA9 7").size(), 1u);
  EXPECT_EQ(search("Caf\xC3\xA9").size(), static_cast<std::size_t>(kMessages));
  EXPECT_EQ(search("Caf\xC3\xA9 \"x\\y").size(), 0u);
}

TEST_F(ImapServer, FetchHeadersOfAllMessages) {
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

TEST_F(ImapServer, FetchPartStreamsDecodedParts) {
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
    EXPECT_GE(last_progress, k.want.size()) << k.section;
  }
  Collect none;
  auto missing = sync(io, c->fetch_part(99, "1", "7bit", none));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), model::AppError::not_found("message part not on the server"));
  EXPECT_TRUE(c->usable());
  // BODY.PEEK leaves the message unseen.
  auto h = sync(io, c->fetch_headers("1"));
  ASSERT_TRUE(h.has_value() && h->size() == 1);
  EXPECT_TRUE(std::find(h->at(0).flags.begin(), h->at(0).flags.end(), "\\Seen") == h->at(0).flags.end());
}

TEST_F(ImapServer, QresyncReportsVanishedAndChangedFlags) {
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
  // Checked first: a changed mailbox (or another server) answers the resync with nothing.
  ASSERT_EQ(again->uid_validity, first->uid_validity);
  EXPECT_GT(again->highest_modseq, first->highest_modseq);
  EXPECT_EQ(again->vanished.ranges(), (std::vector<UidRange>{{4, 4}}));
  ASSERT_EQ(again->changed.size(), 1u);
  EXPECT_EQ(again->changed[0].uid, 3u);
  EXPECT_TRUE(has_flagged_flag(again->changed[0].flags));

  auto after = sync(io, c->status("INBOX"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->messages, before->messages - 1);
  EXPECT_GT(after->highest_modseq, before->highest_modseq);
  EXPECT_EQ(after->uid_validity, first->uid_validity);
}

// Names outside ASCII go as modified UTF-7: dovecot's own encoder agrees, Cyrus (which refuses
// malformed modified UTF-7) creates them, and each comes back in LIST, selectable.
TEST_F(ImapServer, MailboxNamesOutsideAscii) {
  for (std::string name : {"Entw\xC3\xBCrfe", "Tom & Jerry", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                           "\xF0\x9F\x98\x80 smile", "\xC3\x84/\xC3\x96"}) {
    if (auto out = server->server_mutf7(name)) {
      EXPECT_EQ(encode_mailbox_name(name), *out) << name;
    }
  }
  auto c = sync(io, ImapClient::connect(config("dave", "diver")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  for (std::string name : {"Entw\xC3\xBCrfe", "Tom & Jerry", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                           "\xF0\x9F\x98\x80 smile"}) {
    CommandText create("CREATE");
    create.add_string(encode_mailbox_name(name));
    auto made = sync(io, c->command(create));
    ASSERT_TRUE(made.has_value()) << name << ": " << made.error().message;
    auto listed = sync(io, c->list("", encode_mailbox_name(name)));
    ASSERT_TRUE(listed.has_value()) << name << ": " << listed.error().message;
    ASSERT_EQ(listed->size(), 1u) << name;
    EXPECT_EQ(listed->front().name, encode_mailbox_name(name)) << name;
    auto s = sync(io, c->select(name, true));
    EXPECT_TRUE(s.has_value()) << name << ": " << (s ? "" : s.error().message);
    auto st = sync(io, c->status(name));
    EXPECT_TRUE(st.has_value()) << name << ": " << (st ? "" : st.error().message);
  }
}

// Header bytes outside ASCII without encoded words (UTF-8) reach the envelope as they are, and
// the 8-bit body the preview.
TEST_F(ImapServer, EightBitHeaders) {
  const std::string raw =
      "From: J\xC3\xBCrgen M\xC3\xBCller <juergen@example.com>\r\n"
      "To: bob@example.org\r\n"
      "Subject: Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <eight@example.com>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "K\xC3\xB6ln ist sch\xC3\xB6n.\r\n";
  server->add_message("erin", 1, raw);
  const auto fetched = only_message("erin", "elf");
  ASSERT_TRUE(fetched);
  const FetchedMessage& m = *fetched;
  EXPECT_EQ(m.envelope.subject, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln");
  EXPECT_EQ(m.envelope.from,
            (std::vector<model::Addr>{model::Addr::make("J\xC3\xBCrgen M\xC3\xBCller", "juergen@example.com")}));
  EXPECT_EQ(m.preview, "K\xC3\xB6ln ist sch\xC3\xB6n.");
}

// Attachment names in every form mailers write them, and encoded words split inside a
// character, through the server's BODYSTRUCTURE and ENVELOPE: the names and texts come out
// right whether the server joins RFC 2231 pieces itself or passes them on.
TEST_F(ImapServer, AttachmentNamesInEveryForm) {
  struct Form {
    std::string headers;  // of the part
    std::string want;
  } forms[] = {
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=UTF-8'en'%E2%82%ACuro.pdf",
       "\xE2\x82\xAC" "uro.pdf"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*0*=UTF-8''%E2%82;\r\n"
       " filename*1*=%ACuro2.pdf", "\xE2\x82\xAC" "uro2.pdf"},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*1=\" Bericht.pdf\";\r\n"
       " filename*0*=utf-8'de'M%C3%A4rz", "M\xC3\xA4rz Bericht.pdf"},
      {"Content-Type: application/pdf; name=\"=?utf-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe.txt?=\"", "Gr\xC3\xBC\xC3\x9F" "e.txt"},
      {"Content-Type: application/pdf; name=\"plain.pdf\"\r\nContent-Disposition: attachment;\r\n"
       " filename*=iso-8859-1''%E9t%E9.pdf", "\xC3\xA9t\xC3\xA9.pdf"},
      // As the program writes a long name: pieces that end between characters.
      {"Content-Type: application/pdf;\r\n name*0*=utf-8''%E6%97%A5%E6%9C%AC%E8%AA%9E%E3%81%AE%E9%95%B7%E3%81%84;\r\n"
       " name*1*=%E5%90%8D%E5%89%8D.pdf\r\nContent-Disposition: attachment;\r\n"
       " filename*0*=utf-8''%E6%97%A5%E6%9C%AC%E8%AA%9E%E3%81%AE%E9%95%B7%E3%81%84;\r\n"
       " filename*1*=%E5%90%8D%E5%89%8D.pdf",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE9\x95\xB7\xE3\x81\x84\xE5\x90\x8D\xE5\x89\x8D.pdf"},
  };
  std::string raw =
      "From: =?utf-8?Q?J=C3?= =?utf-8?Q?=BCrgen?= <juergen@example.com>\r\nTo: gina@example.org\r\n"
      "Subject: =?utf-8?Q?Gr=C3?= =?utf-8?Q?=BC=C3=9Fe?= and a\r\n folded tail\r\n"
      "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <names@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n--m\r\nContent-Type: text/plain\r\n\r\nnames\r\n";
  for (const Form& f : forms) raw += "--m\r\n" + f.headers + "\r\nContent-Transfer-Encoding: base64\r\n\r\neA==\r\n";
  raw += "--m--\r\n";
  server->add_message("gina", 1, raw);
  const auto fetched = only_message("gina", "gem");
  ASSERT_TRUE(fetched);
  const FetchedMessage& m = *fetched;
  EXPECT_EQ(m.envelope.subject, "Gr\xC3\xBC\xC3\x9F" "e and a folded tail");
  EXPECT_EQ(m.envelope.from, (std::vector<model::Addr>{model::Addr::make("J\xC3\xBCrgen", "juergen@example.com")}));
  ASSERT_EQ(m.parts.size(), std::size(forms) + 1);
  for (std::size_t i = 0; i < std::size(forms); ++i) EXPECT_EQ(m.parts[i + 1].filename, forms[i].want) << forms[i].headers;
}

// Collects a part's decoded bytes.
struct Collect : PartWriter {
  std::string bytes;
  Result<void> write(std::string_view b) override {
    bytes += b;
    return {};
  }
  Result<void> flush() override { return {}; }
};

std::string lf_lines(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// Messages other mailers wrote, kept in tests/corpus (its README names each file's source),
// through the server's ENVELOPE, BODYSTRUCTURE and part fetches: the subject, the senders and
// recipients, each leaf part's type, name and decoded size, and the first plain text as the
// reading pane shows it, as Python's email package reads the same file.
TEST_F(ImapServer, MessagesOtherMailersWroteReadAsPythonReadsThem) {
  namespace fs = std::filesystem;
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator("tests/corpus")) {
    if (e.path().extension() != ".md") sources.push_back(e.path());
  }
  std::ranges::sort(sources);
  ASSERT_FALSE(sources.empty());
  // The server keeps lines as given: each file goes with CR LF line ends, and Python reads that.
  morvane::testing::TempDir dir("morvane-corpus");
  std::vector<fs::path> files;
  ASSERT_TRUE(server->create_mailbox("hana", "Corpus"));
  for (const auto& src : sources) {
    std::ifstream in(src, std::ios::binary);
    const std::string lf = lf_lines(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::string crlf;
    for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    files.push_back(dir.path() / src.filename());
    std::ofstream(files.back(), std::ios::binary) << crlf;
    ASSERT_TRUE(server->append("hana", "Corpus", crlf)) << src;
  }
  std::string cmd = std::string("/usr/bin/python3 ../../tests/support/email_reading_oracle.py");
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  std::vector<nlohmann::json> python;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) python.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(python.size(), files.size()) << "Python did not read every file";

  // Where Python's reading is not what a reader should see, or the server reads a malformed
  // message its own way, the departure and what is shown instead (for the text: a piece of it).
  struct Departure {
    std::string file, field;
    std::optional<ServerKind> server;  // none: on both
    nlohmann::json shown;
  };
  const Departure departures[] = {
      // "To: <test@dome.domain>," is one mailbox and an empty member; Python keeps neither.
      {"enmime-mail-mime-bad-8bit-filename.raw", "to", std::nullopt, nlohmann::json::parse(R"([["", "test@dome.domain"]])")},
      // Latin-1 text without a charset: shown as Latin-1, where Python puts U+FFFD.
      {"enmime-parts-chardet-success-iso-8859-1.raw", "text", std::nullopt, "DIE Drachenk\xC3\xB6pfe unserer"},
      // A mailbox without domain gets each server's stand-in in ENVELOPE.
      {"python-msg_15.txt", "to", ServerKind::Dovecot, nlohmann::json::parse(R"([["", "XX@MISSING_DOMAIN"]])")},
      {"python-msg_15.txt", "to", ServerKind::Cyrus, nlohmann::json::parse(R"([["", "XX@unspecified-domain"]])")},
      // One boundary for two levels: dovecot finds the image the sender meant, Cyrus the texts;
      // Python takes the inner multipart for a leaf.
      {"python-msg_15.txt", "leaves", ServerKind::Dovecot,
       {{"text/plain", nullptr, 21}, {"text/html", nullptr, 107}, {"image/gif", "xx.gif", 21}}},
      {"python-msg_15.txt", "leaves", ServerKind::Cyrus, {{"text/plain", nullptr, 21}, {"text/html", nullptr, 107}}},
      // dovecot reads no RFC 2231 boundary ("boundary*=..."): one empty part.
      {"python-msg_33.txt", "leaves", ServerKind::Dovecot, {{"text/plain", nullptr, 0}}},
      {"python-msg_33.txt", "text", ServerKind::Dovecot, ""},
  };

  auto c = sync(io, ImapClient::connect(config("hana", "hat")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(sync(io, c->select("Corpus", true)).has_value());
  auto fetched = sync(io, c->fetch_headers("1:*"));
  ASSERT_TRUE(fetched) << fetched.error().message;
  ASSERT_EQ(fetched->size(), files.size());
  const auto boxes = [](const std::vector<model::Addr>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& a : list) out.push_back({a.name.value_or(""), a.email});
    return out;
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string file = sources[i].filename().string();
    SCOPED_TRACE(file);
    const FetchedMessage& m = (*fetched)[i];
    nlohmann::json ours = {{"subject", m.envelope.subject.empty() ? nlohmann::json(nullptr) : nlohmann::json(m.envelope.subject)},
                           {"from", boxes(m.envelope.from)}, {"to", boxes(m.envelope.to)},
                           {"leaves", nlohmann::json::array()}, {"text", nullptr}};
    for (const MimePart& p : m.parts) {
      nlohmann::json size = nullptr;
      Collect got;
      if (!p.mime_type.starts_with("message/")) {
        auto n = sync(io, c->fetch_part(m.uid, p.section, p.encoding, got));
        ASSERT_TRUE(n) << p.section << ": " << n.error().message;
        size = *n;
      }
      ours["leaves"].push_back({p.mime_type, p.filename ? nlohmann::json(*p.filename) : nlohmann::json(nullptr), size});
      if (ours["text"].is_null() && p.mime_type == "text/plain" && p.disposition != "attachment")
        ours["text"] = lf_lines(decode_charset(p.charset.value_or("us-ascii"), got.bytes));
    }
    nlohmann::json py = python[i];
    if (py["text"].is_string()) py["text"] = lf_lines(py["text"].get<std::string>());
    for (const char* field : {"subject", "from", "to", "leaves", "text"}) {
      const auto d = std::ranges::find_if(departures, [&](const Departure& d) {
        return d.file == file && d.field == field && (!d.server || *d.server == server->kind());
      });
      if (d == std::end(departures)) {
        EXPECT_EQ(ours[field], py[field]) << field;
      } else if (d->field == "text") {
        EXPECT_NE(ours[field].get<std::string>().find(d->shown.get<std::string>()), std::string::npos) << field;
      } else {
        EXPECT_EQ(ours[field], d->shown) << field;
      }
    }
  }
}

// A folder deleted and made again under the same name has a new UIDVALIDITY: the old
// QRESYNC parameters are ignored by the server, and nothing vanished or changed is reported.
TEST_F(ImapServer, UidValidityChangesWhenTheFolderIsMadeAgain) {
  auto c = sync(io, ImapClient::connect(config("dave", "diver")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(server->create_mailbox("dave", "Renewed"));
  auto append = [&](int i) {
    CommandText cmd("APPEND Renewed");
    cmd.add_string(message(i));
    auto r = sync(io, c->command(cmd));
    ASSERT_TRUE(r.has_value()) << r.error().message;
  };
  for (int i = 1; i <= 3; ++i) append(i);
  auto first = sync(io, c->select("Renewed", false));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(sync(io, c->command("UNSELECT")).has_value());
  ASSERT_TRUE(server->delete_mailbox("dave", "Renewed"));
  ASSERT_TRUE(server->create_mailbox("dave", "Renewed"));
  append(4);
  auto again = sync(io, c->select("Renewed", true, QresyncParams{first->uid_validity, first->highest_modseq}));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_NE(again->uid_validity, first->uid_validity);
  EXPECT_EQ(again->exists, 1u);
  EXPECT_TRUE(again->vanished.empty());
  EXPECT_TRUE(again->changed.empty());
  auto st = sync(io, c->status("Renewed"));
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(st->uid_validity, again->uid_validity);
}

// Many expunges, scattered and in runs, come back through QRESYNC (VANISHED (EARLIER) in
// ranges) and through CHANGEDSINCE … VANISHED as exactly the UIDs expunged.
TEST_F(ImapServer, ResyncAfterManyExpunges) {
  constexpr std::uint32_t kCount = 300;
  ASSERT_TRUE(server->create_mailbox("erin", "Bulk"));
  auto c = sync(io, ImapClient::connect(config("erin", "elf")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  for (std::uint32_t i = 1; i <= kCount; ++i) {
    CommandText cmd("APPEND Bulk");
    cmd.add_string(message(static_cast<int>(i)));
    ASSERT_TRUE(sync(io, c->command(cmd)).has_value());
  }
  auto first = sync(io, c->select("Bulk", false));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->exists, kCount);
  auto watcher = sync(io, ImapClient::connect(config("erin", "elf")));
  ASSERT_TRUE(watcher.has_value());
  ASSERT_TRUE(sync(io, watcher->select("Bulk", true)).has_value());

  std::vector<UidRange> want;
  std::string set;
  auto gone = [&](std::uint32_t a, std::uint32_t b) {
    want.push_back({a, b});
    set += (set.empty() ? "" : ",") + std::to_string(a) + (a == b ? "" : ":" + std::to_string(b));
  };
  for (std::uint32_t u = 1; u <= 99; u += 2) gone(u, u);
  gone(120, 199);
  gone(250, 250);
  gone(290, kCount);
  ASSERT_TRUE(server->expunge("erin", "Bulk", set));
  const UidSet expected{std::vector<UidRange>(want)};

  auto fresh = sync(io, ImapClient::connect(config("erin", "elf")));
  ASSERT_TRUE(fresh.has_value());
  auto again = sync(io, fresh->select("Bulk", true, QresyncParams{first->uid_validity, first->highest_modseq}));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(again->vanished.ranges(), expected.ranges());
  EXPECT_TRUE(again->changed.empty());
  std::uint32_t removed = 0;
  for (const auto& range : want) removed += range.last - range.first + 1;
  EXPECT_EQ(again->exists, kCount - removed);

  // The session that stayed selected learns the same through a changes fetch.
  auto changes = sync(io, watcher->fetch_changes(first->highest_modseq));
  ASSERT_TRUE(changes.has_value()) << changes.error().message;
  EXPECT_EQ(changes->vanished.ranges(), expected.ranges());
  EXPECT_TRUE(watcher->usable());
}

// Messages expunged by another session after this one selected, before its fetch reached the
// server: the fetch gives only what is still there (dovecot answers the others with empty
// placeholders, Cyrus in full, both then tell of the expunge), and the session goes on.
TEST_F(ImapServer, ExpungeWhileAFetchIsInFlight) {
  ASSERT_TRUE(server->create_mailbox("dave", "Racing"));
  auto c = sync(io, ImapClient::connect(config("dave", "diver")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  for (int i = 1; i <= 20; ++i) {
    CommandText cmd("APPEND Racing");
    cmd.add_string(message(i));
    ASSERT_TRUE(sync(io, c->command(cmd)).has_value());
  }
  ASSERT_TRUE(sync(io, c->select("Racing", false)).has_value());
  ASSERT_TRUE(server->expunge("dave", "Racing", "5:9,15"));
  auto r = sync(io, c->fetch_headers("1:*"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  std::set<std::uint32_t> uids;
  for (const auto& m : *r) {
    EXPECT_TRUE(uids.insert(m.uid).second) << "UID " << m.uid << " twice";
    EXPECT_FALSE(m.envelope.subject.empty()) << "UID " << m.uid;
  }
  for (std::uint32_t u = 1; u <= 20; ++u) EXPECT_EQ(uids.contains(u), u < 5 || (u > 9 && u != 15)) << u;
  // A part of an expunged message is not found (or still served); the session stays usable.
  struct Sink : PartWriter {
    Result<void> write(std::string_view) override { return {}; }
    Result<void> flush() override { return {}; }
  } sink;
  auto part = sync(io, c->fetch_part(7, "1", "quoted-printable", sink));
  if (!part) {
    EXPECT_EQ(part.error().kind, ErrorKind::Notfound) << part.error().message;
  }
  EXPECT_TRUE(c->usable());
  auto later = sync(io, c->fetch_headers("1:*"));
  ASSERT_TRUE(later.has_value()) << later.error().message;
  EXPECT_EQ(later->size(), 14u);
  for (const auto& m : *later) EXPECT_FALSE((m.uid >= 5 && m.uid <= 9) || m.uid == 15) << m.uid;
}

// A session the server ends while it sits idle (as at its idle time-out) fails its next
// command as a network error at once, and is no longer usable; a new one works.
TEST_F(ImapServer, SessionDroppedWhileIdle) {
  auto c = sync(io, ImapClient::connect(config("bob", "builder")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  ASSERT_TRUE(sync(io, c->select("INBOX", true)).has_value());
  server->drop_sessions("bob");
  auto r = sync(io, c->command("NOOP"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Network) << r.error().message;
  EXPECT_FALSE(c->usable());
  auto d = sync(io, ImapClient::connect(config("bob", "builder")));
  ASSERT_TRUE(d.has_value()) << d.error().message;
  EXPECT_TRUE(sync(io, d->select("INBOX", true)).has_value());
}

// Without CONDSTORE and QRESYNC advertised, no mod-sequence is taken from the server, even
// where it names one anyway (Cyrus does in its SELECT answer): it could not be asked about.
TEST_F(ImapServer, NoModSequenceWithoutCondstore) {
  std::string reason;
  auto plain = start_server(server->kind(), {{"frank", "fisher"}}, &reason,
                            ServerOptions{.hidden_capabilities = {"CONDSTORE", "QRESYNC"}});
  ASSERT_TRUE(plain) << reason;
  for (std::uint32_t i = 1; i <= 3; ++i) plain->add_message("frank", i, message(static_cast<int>(i)));
  auto c = sync(io, ImapClient::connect(plain->config("frank", "fisher")));
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_FALSE(has_capability(c->capabilities(), "CONDSTORE"));
  auto s = sync(io, c->select("INBOX", false, QresyncParams{1, 1}));
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(s->exists, 3u);
  EXPECT_EQ(s->highest_modseq, 0u);
  auto st = sync(io, c->status("INBOX"));
  ASSERT_TRUE(st.has_value()) << st.error().message;
  EXPECT_EQ(st->highest_modseq, 0u);
  auto r = sync(io, c->fetch_headers("1:*"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->front().modseq, 0u);
}

// Last: dovecot delays the next logins from the same address after a refusal.
TEST_F(ImapServer, LoginRefused) {
  auto r = sync(io, ImapClient::connect(config("alice", "wrong")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Auth, "IMAP login failed")) << r.error().message;
}

}  // namespace
}  // namespace morvane::imap
