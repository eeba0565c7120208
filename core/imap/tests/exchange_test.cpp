// The command exchange and connection set-up against a scripted TLS server on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

#include "fake_server.hpp"
#include "morvane/imap/client.hpp"

namespace morvane::imap {
namespace {

using namespace testing;
using namespace boost::asio::experimental::awaitable_operators;
using model::ErrorKind;

// Checks what ImapClient sends and how it takes answers, against a FakeServer that speaks TLS on
// loopback and replies from a handler given the tag and the command text. Rig puts both on one
// io_context, so a sync call runs client and server together, after which a test compares the
// result with the commands received. Tags count up from k1: LOGIN, CAPABILITY, then ENABLE where
// the capabilities call for it, so a test's own first command is often k3. A check that recurs
// after failures is usable(), which stays true when an answer was read to its end and turns false
// when part of it may still be unread.
const TestCert& ca() {
  static const TestCert c = make_ca();
  return c;
}
const TestCert& leaf() {
  static const TestCert c = make_leaf(ca(), "IP:127.0.0.1");
  return c;
}

// The io_context is declared before the server because the server is built on it and has to be
// destroyed first. Clients from connect() use it too, so a client must not outlive its rig.
struct Rig {
  asio::io_context io;
  FakeServer server;
  // With `login` true the server answers LOGIN and CAPABILITY by itself and the handler gets the
  // commands after them. With false the handler is given LOGIN as well, which is how the refusal
  // tests reach it.
  explicit Rig(FakeServer::Handler h, std::string greeting = "* OK IMAP ready\r\n",
               std::string caps = "* CAPABILITY IMAP4rev1\r\n", bool login = true)
      : server(io, leaf(), std::move(greeting), std::move(h), std::move(caps), login) {}

  // Connects by pin, so tests that are not about certificates need no CA. The two-second time-out
  // makes a stuck exchange fail instead of hanging the run.
  ImapConnectConfig config() const {
    ImapConnectConfig c;
    c.host = "127.0.0.1";
    c.port = server.port();
    c.username = "user";
    c.password = "s3cret";
    c.tls_pin_sha256 = leaf().sha256_hex;
    c.read_timeout = std::chrono::milliseconds(2000);
    return c;
  }
  Result<ImapClient> connect(ImapConnectConfig c) { return sync(io, ImapClient::connect(std::move(c))); }
  Result<ImapClient> connect() { return connect(config()); }
};

Reply ok(const std::string& tag, std::string untagged = "") { return {untagged + tag + " OK done\r\n"}; }
FakeServer::Handler always_ok() {
  return [](const std::string& tag, const std::string&) { return ok(tag); };
}

TEST(Connect, LogsInReadsCapabilitiesAndEnablesCondstore) {
  Rig rig(always_ok(), "* OK IMAP ready\r\n", "* CAPABILITY IMAP4rev1 condstore MOVE\r\n");
  auto c = rig.connect();
  ASSERT_TRUE(c.has_value()) << c.error().message;
  // Names are stored in upper case whatever the server sent. The lower-case "condstore" is thus
  // recognised and leads to the ENABLE checked below.
  EXPECT_EQ(c->capabilities(), (std::vector<std::string>{"IMAP4REV1", "CONDSTORE", "MOVE"}));
  // The number is that of the last tag sent: 3 once k3 has gone out. The FetchPart tests rely on
  // the same meaning when they rebuild the command just sent.
  EXPECT_EQ(c->next_tag(), 3u);
  EXPECT_EQ(c->selected(), std::nullopt);
  EXPECT_EQ(rig.server.received(),
            (std::vector<std::string>{"k1 LOGIN \"user\" \"s3cret\"", "k2 CAPABILITY", "k3 ENABLE CONDSTORE"}));
}

TEST(Connect, EnableRules) {
  // QRESYNC is asked for in preference to CONDSTORE when both are offered. A refused QRESYNC fails
  // the connection, while a refused CONDSTORE is tolerated and the client connects without it.
  struct Case {
    std::string caps;
    std::string enable_answer;
    bool connects;
    std::vector<std::string> sent_after_capability;
  } cases[] = {
      {"* CAPABILITY IMAP4rev1 QRESYNC CONDSTORE\r\n", "OK", true, {"k3 ENABLE QRESYNC"}},
      {"* CAPABILITY IMAP4rev1 QRESYNC\r\n", "NO refused", false, {"k3 ENABLE QRESYNC"}},
      {"* CAPABILITY IMAP4rev1 CONDSTORE\r\n", "NO refused", true, {"k3 ENABLE CONDSTORE"}},
      {"", "OK", true, {}},
  };
  for (const auto& c : cases) {
    Rig rig([&](const std::string& tag, const std::string&) { return Reply{tag + " " + c.enable_answer + "\r\n"}; },
            "* OK ready\r\n", c.caps);
    auto r = rig.connect();
    EXPECT_EQ(r.has_value(), c.connects) << c.caps;
    if (!r) {
      EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Server, "imap: NO refused"));
    }
    // The first two commands are LOGIN and CAPABILITY. Both are sent even in the case that fails,
    // since the refusal comes at ENABLE, so skipping two entries stays within the list.
    std::vector<std::string> after(rig.server.received().begin() + 2, rig.server.received().end());
    EXPECT_EQ(after, c.sent_after_capability) << c.caps;
  }
}

TEST(Connect, GreetingTable) {
  // The greeting's status word is compared with regard to case, so "* ok fine" is refused. A
  // server that closes without greeting is reported as an unexpected greeting, not as a closed
  // connection.
  struct Case {
    std::string greeting;
    std::optional<std::string> error;  // Server error message, none: connects
    std::string first = "k1 LOGIN ";   // the start of the first command sent when it connects
  } cases[] = {
      {"* OK IMAP ready\r\n", std::nullopt},
      // Already authenticated: no LOGIN, which the server would refuse.
      {"* PREAUTH logged in\r\n", std::nullopt, "k1 CAPABILITY"},
      {"* BYE busy\r\n", "imap: unexpected greeting: * BYE busy"},
      {"* ok fine\r\n", "imap: unexpected greeting: * ok fine"},
      {"<close>", "imap: unexpected greeting: "},
  };
  for (const auto& c : cases) {
    Rig rig(always_ok(), c.greeting);
    auto r = rig.connect();
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.greeting;
      EXPECT_EQ(rig.server.received().front().substr(0, c.first.size()), c.first);
    } else {
      ASSERT_FALSE(r.has_value()) << c.greeting;
      EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Server, *c.error));
    }
  }
}

TEST(Connect, SilentGreetingTimesOut) {
  Rig rig(always_ok(), "");
  auto cfg = rig.config();
  cfg.read_timeout = std::chrono::milliseconds(150);
  auto r = rig.connect(cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Network, "imap: timed out"));
}

TEST(Connect, LoginRefusedOrUnanswered) {
  {
    // The handler answers LOGIN itself here. A tagged NO gives an Auth error with fixed text, and
    // the server's "[AUTHENTICATIONFAILED] bad" is not passed on.
    Rig rig([](const std::string& tag, const std::string&) { return Reply{tag + " NO [AUTHENTICATIONFAILED] bad\r\n"}; },
            "* OK\r\n", "", false);
    auto r = rig.connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Auth, "IMAP login failed"));
  }
  {
    // An empty reply leaves LOGIN unanswered. That is a Network error and not an Auth one, because
    // silence says nothing about the password.
    Rig rig([](const std::string&, const std::string&) { return Reply{}; }, "* OK\r\n", "", false);
    auto cfg = rig.config();
    cfg.read_timeout = std::chrono::milliseconds(150);
    auto r = rig.connect(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Network, "imap: timed out"));
  }
}

TEST(Connect, LoginArgumentsAQuotedStringCannotCarryGoAsLiterals) {
  const std::string long_name(2000, 'u');
  const std::string ascii_1024(1024, 'p');
  // A quoted string carries ASCII up to 1024 bytes, with quote and backslash escaped. 8-bit bytes,
  // CR or LF, or a 1025th byte turn that argument, and not its neighbour, into a literal. The
  // length counts bytes: in {7} the "ä" takes two, and {19} is "pw", CRLF and the 15 characters
  // after it.
  struct Case {
    std::string user, password;
    std::string sent;
  } cases[] = {
      {"user", "pw\r\nk9 DELETE INBOX", "k1 LOGIN \"user\" {19}\r\npw\r\nk9 DELETE INBOX"},
      {"user", "p\xC3\xA4ss\"\\", "k1 LOGIN \"user\" {7}\r\np\xC3\xA4ss\"\\"},
      {"j\xC3\xBC", "a\"b\\", "k1 LOGIN {3}\r\nj\xC3\xBC \"a\\\"b\\\\\""},
      {long_name, "x", "k1 LOGIN {2000}\r\n" + long_name + " \"x\""},
      {"user", ascii_1024, "k1 LOGIN \"user\" \"" + ascii_1024 + "\""},
      {"user", ascii_1024 + "p", "k1 LOGIN \"user\" {1025}\r\n" + ascii_1024 + "p"},
  };
  for (const auto& c : cases) {
    Rig rig(always_ok());
    auto cfg = rig.config();
    cfg.username = c.user;
    cfg.password = c.password;
    auto r = rig.connect(cfg);
    ASSERT_TRUE(r.has_value()) << c.sent.substr(0, 40) << ": " << r.error().message;
    // Two commands in total show that the line break in the first password stayed inside the
    // literal. Had it ended the line, the server would have received "k9 DELETE INBOX" as a
    // command of its own.
    ASSERT_EQ(rig.server.received().size(), 2u) << c.sent.substr(0, 40);
    EXPECT_EQ(rig.server.received()[0], c.sent);
    EXPECT_EQ(rig.server.received()[1], "k2 CAPABILITY");
    // Before login the client does not know whether LITERAL+ is offered, so it announces {n} and
    // has to wait for the server's go-ahead before sending the bytes.
    EXPECT_FALSE(rig.server.literal_sent_early()) << c.sent.substr(0, 40);
  }
  {  // NUL cannot be sent at all; the message does not show the password.
    Rig rig(always_ok());
    auto cfg = rig.config();
    // The explicit length keeps the bytes after the NUL; built from the bare literal the string
    // would end at "se".
    cfg.password = std::string("se\0cret", 7);
    auto r = rig.connect(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), model::AppError::invalid("imap: text holding a NUL byte cannot be sent"));
    // The arguments are checked before anything is written, so not even the start of LOGIN goes
    // out.
    EXPECT_TRUE(rig.server.received().empty());
  }
  {  // A server that refuses the literal gets nothing more of the command.
    Rig rig(always_ok());
    rig.server.set_literal_answer("NO no literals here");
    auto cfg = rig.config();
    cfg.password = "p\xC3\xA4ss";
    auto r = rig.connect(cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Auth, "IMAP login failed"));
    // The server has the announcement {5} but not the five bytes, so a refused literal never puts
    // the password on the wire.
    EXPECT_EQ(rig.server.received(), (std::vector<std::string>{"k1 LOGIN \"user\" {5}"}));
  }
}

TEST(Connect, PinTable) {
  std::string upper = leaf().sha256_hex;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string colons;
  // Builds the "ab:cd:..." form in which fingerprints are often shown. The table below expects it
  // to be refused: separators are not stripped.
  for (std::size_t i = 0; i < leaf().sha256_hex.size(); i += 2)
    colons += (i ? ":" : "") + leaf().sha256_hex.substr(i, 2);
  std::string wrong = leaf().sha256_hex;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  // White space around the pin and the case of its digits are ignored, and beyond that the full
  // digest has to match. The 62-digit prefix and the pin with two digits added show that neither a
  // partial nor an overlong match is enough.
  struct Case {
    std::string pin;
    bool accepted;
  } cases[] = {
      {leaf().sha256_hex, true},
      {upper, true},
      {" \n" + leaf().sha256_hex + "\r\n", true},
      {wrong, false},
      {colons, false},
      {"", false},
      {leaf().sha256_hex.substr(0, 62), false},
      {leaf().sha256_hex + "00", false},
  };
  for (const auto& c : cases) {
    Rig rig(always_ok());
    auto cfg = rig.config();
    cfg.tls_pin_sha256 = c.pin;
    // A pin alone decides: a wrong host name does not matter.
    cfg.host = "localhost";
    auto r = rig.connect(cfg);
    EXPECT_EQ(r.has_value(), c.accepted) << c.pin;
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Network,
                                                 "imap: certificate does not match the pinned SHA-256"));
    }
  }
}

TEST(Connect, ExtraCaAndHostName) {
  // A bundle may hold several certificates, and the issuer is found although another CA precedes
  // it. Text without a certificate leaves nothing to verify against, so the connection fails
  // instead of going ahead unverified.
  struct Case {
    std::string host;
    std::optional<std::string> extra_ca;
    bool accepted;
    std::string error_part;
  } cases[] = {
      {"127.0.0.1", ca().cert_pem, true, ""},
      // The certificate names only 127.0.0.1: another name of the same address is refused.
      {"localhost", ca().cert_pem, false, "mismatch"},
      {"127.0.0.1", std::nullopt, false, "certificate verify failed"},
      {"127.0.0.1", std::string("-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n"), false,
       "certificate verify failed"},
      {"127.0.0.1", make_ca("Other CA").cert_pem + ca().cert_pem, true, ""},
  };
  for (const auto& c : cases) {
    Rig rig(always_ok());
    auto cfg = rig.config();
    // The pin that config() sets would decide alone and keep the CA and host name from being
    // looked at.
    cfg.tls_pin_sha256.reset();
    cfg.extra_ca_pem = c.extra_ca;
    cfg.host = c.host;
    auto r = rig.connect(cfg);
    EXPECT_EQ(r.has_value(), c.accepted) << c.host << " " << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Network);
      // Only a fragment is compared, as the rest of the message is worded by OpenSSL.
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
    }
  }
}

// Points OpenSSL's default trust store (what the client takes as the system's) at the given
// PEM text for the life of the object.
class SystemStore {
 public:
  // Environment variables belong to the whole process, so the object has to exist before the
  // client loads its trust store and until the connection attempt is over. The old values are read
  // before they are replaced.
  explicit SystemStore(const std::string& pem) {
    for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* old = std::getenv(v);
      // An empty optional records that the variable was not set, which differs from being set to
      // an empty value: the destructor removes the one and restores the other.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    // The process id keeps test programs running side by side from sharing files. Within one
    // process the names repeat, so two such objects must not be alive at once.
    file_ = std::filesystem::temp_directory_path() / fmt::format("morvane-imap-store-{}.pem", ::getpid());
    dir_ = std::filesystem::temp_directory_path() / fmt::format("morvane-imap-store-{}.d", ::getpid());
    // The directory stays empty on purpose. With only the file redirected, OpenSSL could still
    // find the machine's own certificates through its default directory.
    std::filesystem::create_directories(dir_);
    // The temporary stream is closed at the end of this statement, so the whole text is on disk
    // before a client reads it.
    std::ofstream(file_, std::ios::binary) << pem;
    ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  }
  ~SystemStore() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    std::filesystem::remove(file_);
    std::filesystem::remove_all(dir_);
  }

 private:
  // The names point at string literals, which live as long as the program, so storing bare
  // pointers is enough.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::filesystem::path file_, dir_;
};

TEST(Connect, ExtraCaCertificatesAreTheOnlyAnchors) {
  const std::string other = make_ca("Other CA").cert_pem;
  const std::string junk = "-----BEGIN JUNK-----\nAAAA\n-----END JUNK-----\n";
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The system store and the extra CA are given opposite contents to show which one decides. When
  // extra text is present it replaces the system store: with the issuer in the system store and
  // another CA as extra, the connection is refused. That holds even for extra text without a
  // certificate in it.
  struct Case {
    const char* name;
    std::string system;
    std::optional<std::string> extra_ca;
    bool accepted;
  } cases[] = {
      {"no extra CA: the system store decides", ca().cert_pem, std::nullopt, true},
      {"no extra CA, the issuer not in the system store", other, std::nullopt, false},
      {"extra CA other than the issuer", ca().cert_pem, other, false},
      {"extra text without a certificate", ca().cert_pem, junk, false},
      {"extra CA is the issuer", other, ca().cert_pem, true},
      {"an unreadable section is passed over", other, broken + junk + ca().cert_pem, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before the rig and the client and destroyed after them, so the redirected store is
    // in place for the whole handshake and the old settings are back before the next case.
    SystemStore system(c.system);
    Rig rig(always_ok());
    auto cfg = rig.config();
    cfg.tls_pin_sha256.reset();
    cfg.extra_ca_pem = c.extra_ca;
    auto r = rig.connect(cfg);
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error().message);
    if (!r) {
      EXPECT_EQ(r.error().kind, ErrorKind::Network);
      EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
    }
  }
}

// After connect, each command is answered from `script` by its text.
Rig* scripted(std::map<std::string, std::string> script) {
  // The caller owns the returned rig and wraps it in a unique_ptr. The script is captured by copy
  // because the handler runs long after this function's parameter is gone.
  return new Rig([script](const std::string& tag, const std::string& cmd) {
    auto it = script.find(cmd);
    if (it == script.end()) return ok(tag);
    if (it->second == "<silent>") return Reply{};
    std::string bytes = it->second;
    // Replaces each "TAG" by the tag of the current command. The loop ends because a tag such as
    // k3 does not contain the word, and a scripted answer can use "TAG" for nothing else.
    for (std::size_t p; (p = bytes.find("TAG")) != std::string::npos;) bytes.replace(p, 3, tag);
    return Reply{bytes};
  });
}

TEST(Exchange, LiteralsAndLineShapes) {
  // 8388608 bytes is exactly the largest literal accepted. Answer B carries one of that size, and
  // C announces one byte more.
  const std::string big(8388608, 'x');
  std::unique_ptr<Rig> rig(scripted({
      {"A", "* 3 EXISTS\r\n* 1 FETCH (BODY[] {5}\r\nhello)\r\n* 2 FETCH (X {0}\r\n Y {5+}\r\nabcde)\r\n"
            "* odd {x}\r\n* brace {}\r\nplain\n* crs\r\r\r\n+ go on\r\n\r\nTAG OK done\r\n"},
      {"B", "* big {8388608}\r\n" + big + "\r\nTAG OK\r\n"},
      {"C", "* huge {8388609}\r\n"},
      {"D", "k4 OK stale completion\r\nk50 OK other\r\nTAG\r\nTAG OKAY fine\r\n"},
      {"E", "* x\r\nTAG NO [NONEXISTENT] nope\r\n"},
      {"F", "TAG ok lower\r\n"},
      {"G", "* 1 FETCH (BODY[] {10}\r\nshort"},
  }));
  auto c = rig->connect();
  ASSERT_TRUE(c.has_value()) << c.error().message;

  auto a = sync(rig->io, c->command("A"));
  ASSERT_TRUE(a.has_value()) << a.error().message;
  // A literal leaves a NUL in the line's text and its bytes go to the list beside it, in order,
  // hence the explicit lengths 18 and 17. Zero-length and {5+} literals count, while {x} and {}
  // stay plain text. A bare LF ends a line, surplus CRs are dropped, "* " is removed but "+ " is
  // kept, and a blank line is an entry of its own.
  const std::vector<ResponseLine> want_a = {
      {"3 EXISTS", {}},
      {std::string("1 FETCH (BODY[] \0)", 18), {"hello"}},
      {std::string("2 FETCH (X \0 Y \0)", 17), {"", "abcde"}},
      {"odd {x}", {}},
      {"brace {}", {}},
      {"plain", {}},
      {"crs", {}},
      {"+ go on", {}},
      {"", {}},
  };
  EXPECT_EQ(*a, want_a);
  EXPECT_EQ(rig->server.received().back(), "k3 A");

  auto b = sync(rig->io, c->command("B"));
  ASSERT_TRUE(b.has_value()) << b.error().message;
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].literals.at(0).size(), 8388608u);

  auto d = sync(rig->io, c->command("C"));
  ASSERT_FALSE(d.has_value());
  // The script sends nothing after the announcement, so the size alone leads to the refusal,
  // before the client reads or allocates the literal.
  EXPECT_EQ(d.error(), model::AppError::make(ErrorKind::Server, "imap: literal of 8388609 bytes in a response line"));
}

TEST(Exchange, CommandLiteralsFollowTheServersLiteralCapability) {
  const std::string k4(kMaxLiteralMinus, 'a');
  // Without an extension the literal is {n} and waits for the server. LITERAL+ allows {n+} at any
  // size, LITERAL- up to 4096 bytes: two bytes of "é" plus 4094 go as {4096+}, plus 4096 as
  // {4098}. Plain ASCII stays quoted even when literals would be free.
  struct Case {
    std::string caps;
    std::string value;
    std::string sent;
  } cases[] = {
      {"IMAP4rev1", "Caf\xC3\xA9", "k3 SEARCH TEXT {5}\r\nCaf\xC3\xA9 ALL"},
      {"IMAP4rev1 LITERAL+", "Caf\xC3\xA9", "k3 SEARCH TEXT {5+}\r\nCaf\xC3\xA9 ALL"},
      {"IMAP4rev1 LITERAL-", "\xC3\xA9" + k4, "k3 SEARCH TEXT {4098}\r\n\xC3\xA9" + k4 + " ALL"},
      {"IMAP4rev1 LITERAL-", "\xC3\xA9" + k4.substr(2), "k3 SEARCH TEXT {4096+}\r\n\xC3\xA9" + k4.substr(2) + " ALL"},
      {"IMAP4rev1 LITERAL+", "plain", "k3 SEARCH TEXT \"plain\" ALL"},
  };
  for (const auto& c : cases) {
    Rig rig(always_ok(), "* OK\r\n", "* CAPABILITY " + c.caps + "\r\n");
    auto client = rig.connect();
    ASSERT_TRUE(client.has_value());
    auto r = sync(rig.io, client->command(CommandText("SEARCH TEXT").add_string(c.value).add("ALL")));
    ASSERT_TRUE(r.has_value()) << c.sent.substr(0, 30) << ": " << r.error().message;
    EXPECT_EQ(rig.server.received().back(), c.sent);
    EXPECT_FALSE(rig.server.literal_sent_early());
  }
  {  // Lines that arrive before the go-ahead belong to the command; a refusal ends it.
    Rig rig(always_ok());
    // The server sends an untagged line before its go-ahead. The client has to keep that line for
    // the result and go on waiting for the "+".
    rig.server.set_literal_answer("* 4 EXISTS\r\n+ go ahead");
    auto client = rig.connect();
    ASSERT_TRUE(client.has_value());
    auto r = sync(rig.io, client->command(CommandText("SELECT").add_string("\xC3\x84")));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, (std::vector<ResponseLine>{{"4 EXISTS", {}}}));
    rig.server.set_literal_answer("BAD not now");
    auto refused = sync(rig.io, client->command(CommandText("SELECT").add_string("\xC3\x84").add("(CONDSTORE)")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), model::AppError::make(ErrorKind::Server, "imap: BAD not now"));
    // The refusal arrived instead of a go-ahead, so neither the literal nor the "(CONDSTORE)"
    // after it was sent. The tagged BAD completes the command, which is why the connection stays
    // usable.
    EXPECT_EQ(rig.server.received().back(), "k4 SELECT {2}");
    EXPECT_TRUE(client->usable());
    EXPECT_TRUE(sync(rig.io, client->command("NOOP")).has_value());
    // The refused command used up k4, so its tag is not given to another command.
    EXPECT_EQ(rig.server.received().back(), "k5 NOOP");
    auto bad = sync(rig.io, client->command(CommandText("X").add_string(std::string("a\0b", 3))));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);
    // The last command received is still the NOOP: text with a NUL is turned down before any byte
    // of the command leaves.
    EXPECT_EQ(rig.server.received().back(), "k5 NOOP");
  }
}

TEST(Exchange, CompletionMatching) {
  // These commands are tagged k3, k4 and k5. Answer D tries lines that resemble a completion of
  // k3: an older tag, k30, which merely begins with k3, and the bare tag without a status.
  std::unique_ptr<Rig> rig(scripted({
      {"D", "k2 OK stale completion\r\nk30 OK other\r\nTAG\r\nTAG OK\r\n"},
      {"E", "* x\r\nTAG NO [NONEXISTENT] nope\r\n"},
      {"F", "TAG ok lower\r\n"},
  }));
  auto c = rig->connect();
  ASSERT_TRUE(c.has_value());
  auto d = sync(rig->io, c->command("D"));  // tagged k3
  ASSERT_TRUE(d.has_value()) << d.error().message;
  // The three lookalikes are kept as ordinary lines, and the first line with the exact tag and a
  // status ends the command.
  EXPECT_EQ(*d, (std::vector<ResponseLine>{{"k2 OK stale completion", {}}, {"k30 OK other", {}}, {"k3", {}}}));
  auto e = sync(rig->io, c->command("E"));
  ASSERT_FALSE(e.has_value());
  // A failed command yields the status line without its tag. The untagged "* x" before it is not
  // handed to the caller.
  EXPECT_EQ(e.error(), model::AppError::make(ErrorKind::Server, "imap: NO [NONEXISTENT] nope"));
  auto f = sync(rig->io, c->command("F"));
  ASSERT_FALSE(f.has_value());
  // The status word is matched with regard to case, so "ok" counts as a failure. The line is still
  // a completion, which leaves the connection usable.
  EXPECT_EQ(f.error(), model::AppError::make(ErrorKind::Server, "imap: ok lower"));
  EXPECT_TRUE(c->usable());
}

TEST(Exchange, TimeoutsEofAndRefusedText) {
  std::unique_ptr<Rig> rig(scripted({{"SILENT", "<silent>"}}));
  auto cfg = rig->config();
  cfg.read_timeout = std::chrono::milliseconds(150);
  auto c = rig->connect(cfg);
  ASSERT_TRUE(c.has_value());
  auto s = sync(rig->io, c->command("SILENT"));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), model::AppError::make(ErrorKind::Network, "imap: timed out"));

  const std::size_t before = rig->server.received().size();
  // A CR, LF or NUL in a raw command is refused with an Invalid error, as a line break would let
  // one string carry a second command. The count taken before the loop proves that nothing was
  // written.
  for (std::string bad : {std::string("NOOP\r\nk9 DELETE INBOX"), std::string("A\nB"), std::string("A\0B", 3)}) {
    auto r = sync(rig->io, c->send(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  }
  EXPECT_EQ(rig->server.received().size(), before);
}

// A failure that leaves the rest of an answer unread drops the connection, so the next command
// never takes that rest (here a forged completion for tag k4) as its own answer.
TEST(Exchange, FailuresInsideAnAnswerDropTheConnection) {
  const std::string forged = "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\nk4 OK forged\r\n";
  // The forged lines name k4 because FIRST is k3 and the next command would be k4. They are 47
  // bytes long, so the 200-byte literal never fills and runs into its time-out. The large answers
  // get ten seconds, so that slow transfer is not mistaken for a time-out.
  struct Case {
    std::string name;
    std::string answer;
    model::AppError want;
    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000);
  } cases[] = {
      {"literal over the cap", "* 1 FETCH (BODY[] {8388609}\r\n" + forged,
       model::AppError::make(ErrorKind::Server, "imap: literal of 8388609 bytes in a response line")},
      {"line over the cap", "* " + std::string(kMaxPhysicalLine + 1, 'x') + "\r\n" + forged,
       model::AppError::make(ErrorKind::Server, "imap: response line longer than 8388608 bytes")},
      {"time-out inside a line", "* 1 FETCH (UID 1 FLAGS", model::AppError::make(ErrorKind::Network, "imap: timed out"),
       std::chrono::milliseconds(300)},
      {"time-out inside a literal", "* 1 FETCH (BODY[] {200}\r\n" + forged,
       model::AppError::make(ErrorKind::Network, "imap: timed out"), std::chrono::milliseconds(300)},
  };
  for (const auto& k : cases) {
    Rig rig([&](const std::string& tag, const std::string& cmd) {
      if (cmd == "FIRST") return Reply{k.answer};
      return ok(tag, "* 2 EXISTS\r\n");
    });
    auto cfg = rig.config();
    cfg.read_timeout = k.timeout;
    auto c = rig.connect(cfg);
    ASSERT_TRUE(c.has_value()) << k.name;
    auto r = sync(rig.io, c->command("FIRST"));  // tagged k3
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_EQ(r.error(), k.want) << k.name;
    EXPECT_FALSE(c->usable()) << k.name;
    const std::size_t before = rig.server.received().size();
    auto next = sync(rig.io, c->command("NOOP"));
    ASSERT_FALSE(next.has_value()) << k.name << ": " << next->size() << " lines";
    // The next command fails at once with a closed connection, and the unchanged count below shows
    // that it was not sent either.
    EXPECT_EQ(next.error(), model::AppError::make(ErrorKind::Network, "imap: connection closed")) << k.name;
    EXPECT_EQ(rig.server.received().size(), before) << k.name;
  }
}

TEST(Exchange, OverlongLinesAreRefused) {
  const std::string line(kMaxPhysicalLine + 1, 'x');
  // Many literals on one logical line, each within the literal cap, exceed the line cap.
  std::string many = "* 1 FETCH (";
  const std::string lit(kMaxLiteral, 'y');
  // Eight literals of 8388608 bytes are already 67108864, the limit for a logical line, so the
  // nine together exceed it although no single piece is too long.
  for (int i = 0; i < 9; ++i) many += "X {" + std::to_string(lit.size()) + "}\r\n" + lit + " ";
  std::unique_ptr<Rig> rig(scripted({{"LONG", "* " + line + "\r\nTAG OK\r\n"}}));
  auto c = rig->connect();
  ASSERT_TRUE(c.has_value());
  auto r = sync(rig->io, c->command("LONG"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Server, "imap: response line longer than 8388608 bytes"));
  // A second rig is needed, because the overlong line made the client drop the first connection.
  std::unique_ptr<Rig> rig2(scripted({{"MANY", many + ")\r\nTAG OK\r\n"}}));
  auto c2 = rig2->connect();
  ASSERT_TRUE(c2.has_value());
  auto m = sync(rig2->io, c2->command("MANY"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), model::AppError::make(ErrorKind::Server, "imap: response line longer than 67108864 bytes"));
}

TEST(Exchange, WhatOneCommandCollectsIsCapped) {
  std::string lines;
  for (std::size_t i = 0; i < kMaxCommandLines; ++i) lines += "* 1 X\r\n";
  std::string literals;
  const std::string lit(kMaxLiteral, 'y');
  // The byte limit is sixteen times the literal limit (134217728 / 8388608), so the "<=" makes
  // seventeen literals. The lines above stop exactly at their limit of 1000000, and the handler
  // adds the one that is too many.
  for (std::size_t i = 0; i <= kMaxCommandBytes / kMaxLiteral; ++i)
    literals += "* 1 FETCH (BODY[] {" + std::to_string(lit.size()) + "}\r\n" + lit + ")\r\n";
  // One line or one literal more than the caps allow.
  auto handler = [&](const std::string& tag, const std::string& cmd) {
    if (cmd == "LINES") return Reply{lines + "* 1 X\r\n" + tag + " OK\r\n"};
    if (cmd == "BYTES") return Reply{literals + tag + " OK\r\n"};
    return ok(tag);
  };
  const auto capped = model::AppError::make(ErrorKind::Server,
                                            "imap: answer to one command longer than 134217728 bytes or 1000000 lines");
  for (const char* cmd : {"LINES", "BYTES"}) {
    Rig rig(handler);
    auto c = rig.connect();
    ASSERT_TRUE(c.has_value());
    auto r = sync(rig.io, c->command(cmd));
    ASSERT_FALSE(r.has_value()) << cmd;
    EXPECT_EQ(r.error(), capped) << cmd;
    // The rest of that answer is unread: the connection is not used again.
    EXPECT_FALSE(c->usable()) << cmd;
  }
}

TEST(Exchange, ClosedConnection) {
  asio::io_context io;
  FakeServer server(io, leaf(), "* OK\r\n", [](const std::string& tag, const std::string& cmd) {
    // The second member of Reply closes the connection after the bytes are sent. An untagged BYE
    // does not complete the command, so the client reads on and meets the end of the stream.
    if (cmd == "BYE") return Reply{"* BYE bye\r\n", true};
    if (cmd == "EARLY") return Reply{"* 1 FETCH (BODY[] {10}\r\nshort", true};
    return ok(tag);
  });
  ImapConnectConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = server.port();
  cfg.tls_pin_sha256 = leaf().sha256_hex;
  // Too large to add to the current time: reads then have no deadline.
  cfg.read_timeout = std::chrono::milliseconds::max();
  auto c = sync(io, ImapClient::connect(cfg));
  ASSERT_TRUE(c.has_value());
  // Shows that reads work without a deadline. If the huge time-out were added to the clock, it
  // would overflow and the deadline could lie in the past.
  EXPECT_TRUE(sync(io, c->command("NOOP")).has_value());
  auto r = sync(io, c->command("BYE"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Network, "imap: connection closed"));
}

TEST(Exchange, EarlyEofInsideLiteral) {
  asio::io_context io;
  FakeServer server(io, leaf(), "* OK\r\n", [](const std::string&, const std::string&) {
    // Five of the ten announced bytes arrive before the close. An end inside a literal is reported
    // as an early eof, unlike an end between lines, which is a closed connection.
    return Reply{"* 1 FETCH (BODY[] {10}\r\nshort", true};
  });
  ImapConnectConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = server.port();
  cfg.tls_pin_sha256 = leaf().sha256_hex;
  auto c = sync(io, ImapClient::connect(cfg));
  ASSERT_TRUE(c.has_value());
  auto r = sync(io, c->command("X"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Network, "imap: early eof"));
}

TEST(Exchange, AbandonedExchangeDropsTheConnection) {
  std::unique_ptr<Rig> rig(scripted({{"SLOW", "<silent>"}}));
  auto c = rig->connect();
  ASSERT_TRUE(c.has_value());
  // The lambda is a temporary that lives until the end of this statement, so its captures remain
  // valid while sync runs the coroutine. A coroutine started from it and kept for later would
  // refer to a destroyed object.
  auto raced = sync(rig->io, [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    // The || operator waits for whichever side ends first and cancels the other. The timer's 50 ms
    // are far below the rig's two-second read time-out, so index 1 means that the command was
    // cancelled from outside and did not time out by itself.
    auto r = co_await (c->command("SLOW") || t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(raced, 1);
  // The answer to the cancelled command could still arrive and would be taken for that of the next
  // one, so the client gives up the connection.
  EXPECT_FALSE(c->usable());
  const std::size_t before = rig->server.received().size();
  auto next = sync(rig->io, c->command("NOOP"));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), model::AppError::make(ErrorKind::Network, "imap: connection closed"));
  EXPECT_EQ(rig->server.received().size(), before);
}

}  // namespace
}  // namespace morvane::imap

namespace morvane::imap {
namespace {

using namespace testing;
using model::ErrorKind;

// Base64 in lines of 76 characters, as mail carries it.
std::string mime_base64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  auto u = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may have one or two bytes. The shifts below test n before they read further
    // bytes, since indexing past the end of a string_view is undefined. "M" gives "TQ==", "Ma"
    // gives "TWE=".
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    const std::uint32_t v = (u(i) << 16) | (n > 1 ? u(i + 1) << 8 : 0) | (n > 2 ? u(i + 2) : 0);
    line += a[(v >> 18) & 63];
    line += a[(v >> 12) & 63];
    line += n > 1 ? a[(v >> 6) & 63] : '=';
    line += n > 2 ? a[v & 63] : '=';
    // 76 characters are 19 groups, or 57 input bytes. The length grows by four and so always hits
    // 76 exactly.
    if (line.size() == 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  // A full last line already has its CRLF from the loop, a shorter one gets it here, and empty
  // input gives empty output.
  return out + line + (line.empty() ? "" : "\r\n");
}

// Keeps what the client writes, counts the flushes and can imitate a full disk. A write that would
// pass `fail_after` is refused as a whole, so `bytes` never exceeds that limit.
struct Collect : PartWriter {
  std::string bytes;
  int flushes = 0;
  std::optional<std::size_t> fail_after;
  Result<void> write(std::string_view b) override {
    if (fail_after && bytes.size() + b.size() > *fail_after) return model::fail(ErrorKind::Io, "disk full");
    bytes.append(b);
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
};

TEST(FetchPart, StreamsDecodedPartsWithProgress) {
  // 750000 bytes become 1026316 in Base64 with line ends. At no more than 262144 bytes a piece
  // this takes at least four progress reports, the number required further down.
  std::string raw(750000, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>((i * 7919) >> 3);
  const std::string b64 = mime_base64(raw);
  const std::string big(kMaxLiteral + 1000, 'z');  // no literal cap on this path
  // The keys are the commands without their "UID FETCH " prefix. UID 8 has an unrelated EXISTS
  // line first, which must be passed over. The 15 bytes for UID 10 shrink to 8 once the escapes
  // and the soft break are decoded.
  std::map<std::string, std::string> answers = {
      {"7 (UID BODY.PEEK[2])", "* 3 FETCH (UID 7 BODY[2] {" + std::to_string(b64.size()) + "}\r\n" + b64 + ")\r\n"},
      {"8 (UID BODY.PEEK[1])", "* 1 EXISTS\r\n* 4 FETCH (UID 8 BODY[1] {0}\r\n)\r\n"},
      {"9 (UID BODY.PEEK[1.2])", "* 5 FETCH (UID 9 BODY[1.2] {" + std::to_string(big.size()) + "}\r\n" + big + ")\r\n"},
      {"10 (UID BODY.PEEK[1])", "* 6 FETCH (UID 10 BODY[1] {15}\r\nCaf=C3=A9 =\r\nok)\r\n"},
      // An empty part as dovecot sends it, and a short one as a quoted string with escapes.
      {"11 (UID BODY.PEEK[1])", "* 7 FETCH (UID 11 BODY[1] \"\")\r\n"},
      {"12 (UID BODY.PEEK[2])", "* 8 FETCH (UID 12 BODY[2] \"a\\\"b\\\\c\")\r\n"},
  };
  Rig rig([&](const std::string& tag, const std::string& cmd) {
    // substr throws when the command is shorter than the prefix. That cannot happen here, as LOGIN
    // and CAPABILITY do not reach the handler and the test sends nothing but part fetches.
    const auto it = answers.find(cmd.substr(std::string("UID FETCH ").size()));
    return Reply{(it == answers.end() ? std::string() : it->second) + tag + " OK done\r\n"};
  });
  auto c = rig.connect();
  ASSERT_TRUE(c.has_value());
  struct Case {
    std::uint32_t uid;
    std::string section, encoding, want;
  } cases[] = {
      {7, "2", "base64", raw}, {8, "1", "base64", ""}, {9, "1.2", "7bit", big}, {10, "1", "quoted-printable", "Caf\xC3\xA9 ok"},
      {11, "1", "7bit", ""}, {12, "2", "7bit", "a\"b\\c"}};
  for (const auto& k : cases) {
    Collect out;
    std::vector<std::uint64_t> progress;
    auto r = sync(rig.io, c->fetch_part(k.uid, k.section, k.encoding, out, [&](std::uint64_t n) { progress.push_back(n); }));
    ASSERT_TRUE(r.has_value()) << k.uid << ": " << r.error().message;
    // The result counts decoded bytes, whereas the progress values count the bytes of the literal
    // as sent.
    EXPECT_EQ(*r, k.want.size()) << k.uid;
    EXPECT_TRUE(out.bytes == k.want) << k.uid;
    // A part that was found is flushed exactly once after its last byte, even if it was empty.
    EXPECT_EQ(out.flushes, 1) << k.uid;
    EXPECT_EQ(rig.server.received().back(),
              fmt::format("k{} UID FETCH {} (UID BODY.PEEK[{}])", c->next_tag(), k.uid, k.section));
    if (k.uid == 7) {
      // Pieces of at most 256 KiB, rising to the literal's size.
      ASSERT_GE(progress.size(), 4u);
      EXPECT_EQ(progress.back(), b64.size());
      for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i], progress[i - 1]);
        EXPECT_LE(progress[i] - progress[i - 1], 262144u);
      }
    }
  }
  EXPECT_TRUE(c->usable());
}

// Literals of other items or other UIDs, before the part or after it on the same line, are read
// past whole: lines inside them (a forged part and completion here) are never taken for answers.
TEST(FetchPart, OtherLiteralsAreConsumed) {
  Rig rig([&](const std::string& tag, const std::string& cmd) {
    if (cmd == "NOOP") return ok(tag);
    // The forged text has the right UID, section and tag. A client that looked for lines inside
    // the literal would deliver "forgd" and end the command too early.
    const std::string forged = "* 2 FETCH (UID 7 BODY[2] {5}\r\nforgd)\r\n" + tag + " OK forged\r\n";
    const std::string lit = fmt::format("{{{}}}\r\n", forged.size()) + forged;
    // A leftover answer for another UID (and one that names none) comes first.
    return Reply{"* 9 FETCH (UID 6 BODY[2] {5}\r\nstale)\r\n* 8 FETCH (BODY[2] {4}\r\nanon)\r\n"
                 "* 9 FETCH (UID 6 BODY[2] \"stale\")\r\n* 1 FETCH (UID 7 X-NOTE \" BODY[2] \\\"forged\\\"\")\r\n"
                 "* 1 FETCH (UID 7 X-EXTRA " + lit + ")\r\n* 2 FETCH (UID 7 BODY[2] {4}\r\nreal X-MORE " + lit +
                 " X-LAST {0}\r\n)\r\n" + tag + " OK done\r\n"};
  });
  auto c = rig.connect();
  ASSERT_TRUE(c.has_value());
  Collect out;
  // The real part is the seventh candidate the client meets. Before it come parts of UID 6, one
  // without a UID, a quoted string that merely contains "BODY[2]", and the literal of another
  // item. Matching needs both the UID and the section, found outside quoted text and literals.
  auto r = sync(rig.io, c->fetch_part(7, "2", "7bit", out));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(out.bytes, "real");
  EXPECT_EQ(*r, 4u);
  ASSERT_TRUE(c->usable());
  auto next = sync(rig.io, c->command("NOOP"));
  ASSERT_TRUE(next.has_value()) << next.error().message;
  // An empty answer shows that the literals after the part were read to their end; leftovers of
  // the forged lines would turn up here.
  EXPECT_TRUE(next->empty());
}

// Several parts in one command: each literal goes to the part whose section it names, whatever
// the order the server sends them in; a part the answer lacks is none, another message's part
// and a part named twice are read past.
TEST(FetchPart, SeveralPartsInOneCommandGoEachToTheirWriter) {
  const std::string img = "\xFF\xD8\xFF\x01\x02 image";
  const std::string b64 = mime_base64(img);
  Rig rig([&](const std::string& tag, const std::string& cmd) {
    if (cmd == "NOOP") return Reply{tag + " OK\r\n"};
    // Just the exact command is answered, so the test also fixes that the sections are asked for
    // in the order of the requests. A different command gets BAD and fails the fetch.
    if (cmd != "UID FETCH 7 (UID BODY.PEEK[3] BODY.PEEK[2] BODY.PEEK[1.2] BODY.PEEK[4])") return Reply{tag + " BAD no\r\n"};
    return Reply{"* 9 FETCH (UID 6 BODY[2] {5}\r\nstale)\r\n"
                 "* 2 FETCH (UID 7 BODY[2] {" + std::to_string(b64.size()) + "}\r\n" + b64 +
                 " BODY[3] {5}\r\nthree BODY[1.2] {4}\r\na=3D BODY[2] {6}\r\nforged)\r\n" + tag + " OK done\r\n"};
  });
  auto c = rig.connect();
  ASSERT_TRUE(c.has_value());
  Collect two, three, nested, four;
  // The requests hold plain pointers to the writers, which therefore have to outlive the fetch.
  std::vector<ImapClient::PartRequest> parts{
      {"3", "7bit", &three}, {"2", "base64", &two}, {"1.2", "quoted-printable", &nested}, {"4", "7bit", &four}};
  auto r = sync(rig.io, c->fetch_parts(7, parts));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Results follow the order of the requests, not of the answer: 5 bytes for section 3, 11 for 2,
  // 2 for 1.2 after decoding "a=3D", and none for 4.
  EXPECT_EQ(*r, (std::vector<std::optional<std::uint64_t>>{5, img.size(), 2, std::nullopt}));
  EXPECT_EQ(two.bytes, img);
  EXPECT_EQ(three.bytes, "three");
  EXPECT_EQ(nested.bytes, "a=");
  EXPECT_EQ(four.bytes, "");
  // The writer of a missing part is neither written to nor flushed, which sets it apart from a
  // part that exists but is empty.
  EXPECT_EQ(four.flushes, 0);
  EXPECT_TRUE(c->usable());
  auto next = sync(rig.io, c->command("NOOP"));
  EXPECT_TRUE(next.has_value());
}

TEST(FetchPart, Failures) {
  // The connection survives the two answers that end in a tagged line, one without the part and
  // one with NO. It is dropped when the stream ends inside the literal, when {1x} leaves the
  // length unknown, and when the writer fails with the completion still unread. That last failure
  // surfaces as a Network error although the writer returned Io.
  struct Case {
    std::string answer;
    bool close;
    std::optional<std::size_t> writer_fails_after;
    model::AppError want;
    bool usable_after;
  } cases[] = {
      {"* 2 FETCH (UID 7)\r\nTAG OK done\r\n", false, {}, model::AppError::not_found("message part not on the server"), true},
      {"TAG NO [NONEXISTENT] gone\r\n", false, {}, model::AppError::make(ErrorKind::Server, "imap: NO [NONEXISTENT] gone"), true},
      {"* 2 FETCH (UID 7 BODY[2] {100}\r\nonly part", true, {},
       model::AppError::make(ErrorKind::Network, "imap: connection closed mid-literal"), false},
      {"* 2 FETCH (UID 7 BODY[2] {1x}\r\n", false, {}, model::AppError::make(ErrorKind::Server, "imap: invalid literal size"), false},
      {"* 2 FETCH (UID 7 BODY[2] {8}\r\nabcdefgh)\r\nTAG OK\r\n", false, 4,
       model::AppError::make(ErrorKind::Network, "imap: disk full"), false},
  };
  for (const auto& k : cases) {
    Rig rig([&](const std::string& tag, const std::string&) {
      std::string bytes = k.answer;
      for (std::size_t p; (p = bytes.find("TAG")) != std::string::npos;) bytes.replace(p, 3, tag);
      return Reply{bytes, k.close};
    });
    auto c = rig.connect();
    ASSERT_TRUE(c.has_value());
    Collect out;
    // An empty value means the writer accepts everything. With 4 the eight-byte part cannot be
    // stored whole and the write fails.
    out.fail_after = k.writer_fails_after;
    auto r = sync(rig.io, c->fetch_part(7, "2", "7bit", out));
    ASSERT_FALSE(r.has_value()) << k.answer;
    EXPECT_EQ(r.error(), k.want) << k.answer;
    EXPECT_EQ(c->usable(), k.usable_after) << k.answer;
  }
}

}  // namespace
}  // namespace morvane::imap
