// Selection, flag store, header fetch and STATUS against the scripted TLS server, plus the
// envelope, address and preview readers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "fake_server.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/model/datetime.hpp"

namespace morvane::imap {
namespace {

using namespace testing;
using model::ErrorKind;

// Function-local statics are made once, at first use, so all sessions of the test program share
// one key pair and one pin. The CA must come first because it signs the leaf.
const TestCert& leaf() {
  static const TestCert ca = make_ca();
  static const TestCert c = make_leaf(ca, "IP:127.0.0.1");
  return c;
}

// A connected client whose commands after connect are answered by exact command text
// ("TAG" in the answer becomes the command's tag; unknown commands get OK).
struct Session {
  // Member order matters: io is built before the server and client that run on it and destroyed
  // after them, and script exists before the handler that reads it. The handler captures this, so
  // a Session must stay where it was built.
  asio::io_context io;
  std::map<std::string, std::string> script;
  FakeServer server;
  std::optional<ImapClient> client;

  // If connecting fails, client stays empty instead of the constructor throwing, so tests check it
  // with ASSERT_TRUE before use.
  Session(std::string caps, std::map<std::string, std::string> s)
      : script(std::move(s)),
        server(
            io, leaf(), "* OK ready\r\n",
            [this](const std::string& tag, const std::string& cmd) {
              auto it = script.find(cmd);
              // An unscripted command still succeeds, so a wrong command text shows only if the
              // test also checks last_command() or the parsed result.
              std::string bytes = it == script.end() ? "TAG OK done\r\n" : it->second;
              // Each search starts again from the beginning, so the loop ends only because the tag
              // itself does not contain "TAG". Scripted answers cannot use those three letters for
              // anything else.
              for (std::size_t p; (p = bytes.find("TAG")) != std::string::npos;) bytes.replace(p, 3, tag);
              return Reply{bytes};
            },
            caps.empty() ? "" : "* CAPABILITY " + caps + "\r\n") {
    ImapConnectConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = server.port();
    cfg.username = "u";
    cfg.password = "p";
    cfg.tls_pin_sha256 = leaf().sha256_hex;
    cfg.read_timeout = std::chrono::milliseconds(2000);
    // Server and client share io, so running the loop for the client's call lets the server answer
    // as well.
    auto c = sync(io, ImapClient::connect(cfg));
    if (c) client.emplace(std::move(*c));
  }
  const std::string& last_sent() const { return server.received().back(); }
  // The command text of the last line, without its tag.
  std::string last_command() const {
    const auto& l = last_sent();
    return l.substr(l.find(' ') + 1);
  }
};

// The suffix follows from both the capabilities and the saved state. The QRESYNC form needs the
// capability and a non-zero mod-sequence: {7, 99} gets it, {7, 0} falls back to CONDSTORE. QRESYNC
// alone is enough to ask for CONDSTORE, and a server with neither gets the bare command.
TEST(Select, CommandSuffixTable) {
  struct Case {
    std::string caps;
    bool read_only;
    std::optional<QresyncParams> q;
    std::string want;
  } cases[] = {
      {"IMAP4rev1 QRESYNC CONDSTORE", false, QresyncParams{7, 99}, "SELECT \"INBOX\" (QRESYNC (7 99))"},
      {"IMAP4rev1 QRESYNC", false, QresyncParams{7, 0}, "SELECT \"INBOX\" (CONDSTORE)"},
      {"IMAP4rev1 QRESYNC", true, std::nullopt, "EXAMINE \"INBOX\" (CONDSTORE)"},
      {"IMAP4rev1 CONDSTORE", false, QresyncParams{7, 99}, "SELECT \"INBOX\" (CONDSTORE)"},
      {"IMAP4rev1", false, std::nullopt, "SELECT \"INBOX\""},
  };
  for (const auto& c : cases) {
    Session s(c.caps, {});
    ASSERT_TRUE(s.client);
    auto r = sync(s.io, s.client->select("INBOX", c.read_only, c.q));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(s.last_command(), c.want);
  }
}

// One answer mixes good and malformed lines, and the good ones must survive. UIDVALIDITY
// 4294967296 does not fit 32 bits and reads as 0, UIDNEXT counts although its bracket never
// closes, and the largest 64-bit mod-sequence is kept exactly.
TEST(Select, ReadsCountersVanishedAndChangedFlags) {
  Session s("IMAP4rev1 QRESYNC",
            {{"SELECT \"Entw&APw-rfe\" (QRESYNC (7 90))",
              "* 5 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 4294967296] too big\r\n* OK [UIDNEXT 41\r\n"
              "* OK [HIGHESTMODSEQ 18446744073709551615] max\r\n* VANISHED (EARLIER) 1:3,9\r\n* VANISHED 12\r\n"
              "* VANISHED (EARLIER) 100:2000000,11\r\n"
              "* 2 FETCH (UID 20 FLAGS (\\Seen Work) MODSEQ (95))\r\n* 3 FETCH (FLAGS (\\Seen))\r\n"
              "* 4 FETCH (UID 21 FLAGS \\Seen UID 22)\r\nTAG OK [READ-WRITE] done\r\n"}});
  ASSERT_TRUE(s.client);
  auto r = sync(s.io, s.client->select("Entw\xC3\xBCrfe", false, QresyncParams{7, 90}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->exists, 5u);
  EXPECT_EQ(r->uid_validity, 0u);
  EXPECT_EQ(r->uid_next, 41u);
  EXPECT_EQ(r->highest_modseq, UINT64_MAX);
  // Ranges of all three VANISHED lines are joined, with or without EARLIER. The 12 of the second
  // and the 11 of the third touch and become 11:12.
  EXPECT_EQ(r->vanished.ranges(), (std::vector<UidRange>{{1, 3}, {9, 9}, {11, 12}, {100, 2000000}}));
  // The FETCH without a UID is dropped, as it cannot be tied to a message. In the last one FLAGS
  // has no list, so the flags are empty, the later UID 22 replaces 21, and the missing MODSEQ is
  // 0.
  EXPECT_EQ(r->changed, (std::vector<FlagUpdate>{{{"\\Seen", "Work"}, 20, 95}, {{}, 22, 0}}));
  // The client reports the UTF-8 name it was given, not the encoded form it sent.
  EXPECT_EQ(s.client->selected(), "Entw\xC3\xBCrfe");
  EXPECT_FALSE(s.client->selected_read_only());
}

// Follows selected() through a success, a refusal and another success. It must match the server's
// state, since later UID commands act on whatever mailbox is selected there.
TEST(Select, SelectionTrackingIsTruthful) {
  Session s("IMAP4rev1", {{"SELECT \"Missing\"", "TAG NO [NONEXISTENT] no such mailbox\r\n"}});
  ASSERT_TRUE(s.client);
  ASSERT_TRUE(sync(s.io, s.client->select("INBOX", false)).has_value());
  EXPECT_EQ(s.client->selected(), "INBOX");
  // A refused SELECT leaves the server with no mailbox selected, so none is recorded.
  auto bad = sync(s.io, s.client->select("Missing", false));
  ASSERT_FALSE(bad.has_value());
  // The error text is "imap: " followed by the tagged status and its text, response code included.
  EXPECT_EQ(bad.error(), model::AppError::make(ErrorKind::Server, "imap: NO [NONEXISTENT] no such mailbox"));
  EXPECT_EQ(s.client->selected(), std::nullopt);
  ASSERT_TRUE(sync(s.io, s.client->select("Archive", true)).has_value());
  EXPECT_EQ(s.client->selected(), "Archive");
  EXPECT_TRUE(s.client->selected_read_only());
  // Line breaks in a mailbox name travel inside the modified UTF-7 form, never raw.
  const std::size_t before = s.server.received().size();
  EXPECT_TRUE(sync(s.io, s.client->select("a\r\nk9 DELETE INBOX", false)).has_value());
  // Exactly one more command arrived, so the name did not split into a second line. CR LF is 00 0D
  // 00 0A in UTF-16, which gives "&AA0ACg-".
  EXPECT_EQ(s.server.received().size(), before + 1);
  EXPECT_EQ(s.last_command(), "SELECT \"a&AA0ACg-k9 DELETE INBOX\"");
}

// Only the request depends on the capability. Both cases get the same answer, and VANISHED is read
// even where it was not asked for. The FETCH without a UID is left out of the changes.
TEST(FetchChanges, VanishedAskedForOnlyWithQresync) {
  const std::string answer =
      "* VANISHED (EARLIER) 4:5\r\n* 1 FETCH (UID 2 FLAGS (\\Flagged) MODSEQ (120))\r\n"
      "* 2 FETCH (FLAGS ())\r\nTAG OK done\r\n";
  struct Case {
    std::string caps;
    std::string command;
  } cases[] = {
      {"IMAP4rev1 QRESYNC", "UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 99 VANISHED)"},
      {"IMAP4rev1 CONDSTORE", "UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 99)"},
  };
  for (const auto& c : cases) {
    Session s(c.caps, {{c.command, answer}});
    ASSERT_TRUE(s.client);
    auto r = sync(s.io, s.client->fetch_changes(99));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(s.last_command(), c.command);
    EXPECT_EQ(r->vanished.ranges(), (std::vector<UidRange>{{4, 5}}));
    EXPECT_EQ(r->changed, (std::vector<FlagUpdate>{{{"\\Flagged"}, 2, 120}}));
  }
  Session refused("IMAP4rev1 CONDSTORE", {{"UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE 1)", "TAG BAD no\r\n"}});
  ASSERT_TRUE(refused.client);
  EXPECT_EQ(sync(refused.io, refused.client->fetch_changes(1)).error().kind, ErrorKind::Server);
}

// Results of several SEARCH lines are joined in order. An empty line adds nothing, 4294967296 is
// skipped because it exceeds 32 bits, and the EXISTS line is ignored.
TEST(UidSearch, NumbersOfEverySearchLine) {
  Session s("IMAP4rev1", {{"UID SEARCH SINCE 3-Mar-2026",
                           "* SEARCH 4 9 4294967296 12\r\n* SEARCH\r\n* SEARCH 30\r\n* 3 EXISTS\r\nTAG OK done\r\n"},
                          {"UID SEARCH BAD", "TAG BAD syntax\r\n"}});
  ASSERT_TRUE(s.client);
  auto r = sync(s.io, s.client->uid_search("SINCE 3-Mar-2026"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<std::uint32_t>{4, 9, 12, 30}));
  EXPECT_EQ(sync(s.io, s.client->uid_search("BAD")).error().kind, ErrorKind::Server);
  const auto sent = s.server.received().size();
  // Criteria go into the command line as they are, so a line break in them must be refused before
  // anything is written; otherwise the rest would reach the server as a command of its own.
  EXPECT_EQ(sync(s.io, s.client->uid_search("ALL\r\nk9 DELETE INBOX")).error().kind, ErrorKind::Invalid);
  EXPECT_EQ(s.server.received().size(), sent);  // nothing was sent
}

// The last argument chooses between adding (+FLAGS) and removing (-FLAGS). An empty flag list has
// nothing to change, so it succeeds without sending a command.
TEST(UidStore, SilentFormAndEmptyFlags) {
  Session s("IMAP4rev1", {{"UID STORE 1,2 -FLAGS.SILENT (\\Deleted)", "TAG NO read-only\r\n"}});
  ASSERT_TRUE(s.client);
  const std::size_t before = s.server.received().size();
  EXPECT_TRUE(sync(s.io, s.client->uid_store("1", {}, true)).has_value());
  EXPECT_EQ(s.server.received().size(), before);
  EXPECT_TRUE(sync(s.io, s.client->uid_store("1:3", {"\\Seen", "\\Flagged"}, true)).has_value());
  EXPECT_EQ(s.last_command(), "UID STORE 1:3 +FLAGS.SILENT (\\Seen \\Flagged)");
  auto r = sync(s.io, s.client->uid_store("1,2", {"\\Deleted"}, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Server, "imap: NO read-only"));
}

// The closing parenthesis is left off on purpose: tests append " MODSEQ)" when the server has
// CONDSTORE and ")" otherwise. PEEK keeps the fetch from setting \Seen, and only the first 2048
// bytes of the text are asked for, to build the preview.
const char* kFetch =
    "UID FETCH 1:2 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE "
    "BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] BODY.PEEK[TEXT]<0.2048>";

// The announced size counts bytes. Computing it from the string keeps the two in step when a test
// body is edited, as a wrong count would shift everything parsed after it.
std::string literal(const std::string& s) { return "{" + std::to_string(s.size()) + "}\r\n" + s; }

// One full message with awkward fields, followed by lines that must not count as messages and by a
// message whose only text is an attachment.
TEST(FetchHeaders, ParsesMessagesAndPreviews) {
  const std::string header = "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n";
  const std::string body =
      "--b1\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Caf=E9 au lait,=\r\n  tomorrow\r\n--b1\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--b1--\r\n";
  const std::string line1 =
      "* 1 FETCH (UID 4294967297 FLAGS (\\Seen $Work) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" "
      "RFC822.SIZE 2048 MODSEQ (12) ENVELOPE (\"Wed, 17 Jul 1996 02:23:25 -0700\" \"=?utf-8?Q?H=C3=A9llo?= there\" "
      "((\"=?iso-8859-1?Q?Andr=E9?=\" NIL \"andre\" \"example.com\")) NIL NIL "
      "((\"Team\" NIL \"team\" NIL)(NIL NIL \"bob\" \"example.org\")(\"\" NIL \"carol\" \"example.org\")(NIL NIL NIL NIL)) "
      "NIL NIL \"<parent@x>\" \" <id@example.com> \") "
      "BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"iso-8859-1\") NIL NIL \"QUOTED-PRINTABLE\" 80 3)"
      "(\"text\" \"html\" NIL NIL NIL \"7bit\" 9 1) \"alternative\") "
      "BODY[HEADER.FIELDS (CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] " +
      literal(header) + " BODY[TEXT]<0> " + literal(body) + ")\r\n";
  const std::string lines = line1 +
                            "* 7 FETCH (FLAGS (\\Seen))\r\n* 3 EXISTS\r\n"
                            // a flag update, or what a server still says of an expunged message
                            "* 5 FETCH (UID 12 FLAGS (\\Seen))\r\n"
                            "* 2 FETCH (UID 9 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 5 1 NIL "
                            "(\"attachment\" (\"filename\" \"a.txt\"))) BODY[TEXT]<0> \"hello\")\r\nTAG OK\r\n";
  Session s("IMAP4rev1 CONDSTORE", {{std::string(kFetch) + " MODSEQ)", lines}});
  ASSERT_TRUE(s.client);
  auto r = sync(s.io, s.client->fetch_headers("1:2"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Four FETCH lines give two messages: sequence 7 has no UID, and UID 12 brings only flags, which
  // is not a fetched message.
  ASSERT_EQ(r->size(), 2u);
  const FetchedMessage& m = (*r)[0];
  // The server sent 4294967297, which is 2^32 + 1; the expected value is its low 32 bits.
  EXPECT_EQ(m.uid, 1u);
  EXPECT_EQ(m.flags, (std::vector<std::string>{"\\Seen", "$Work"}));
  // 02:44:25 at -0700 is 09:44:25 UTC, in milliseconds.
  EXPECT_EQ(m.internal_date, (model::days_from_civil(1996, 7, 17) * 86400 + 9 * 3600 + 44 * 60 + 25) * 1000);
  EXPECT_EQ(m.size, 2048u);
  EXPECT_EQ(m.modseq, 12u);
  EXPECT_EQ(m.envelope.date, "Wed, 17 Jul 1996 02:23:25 -0700");
  EXPECT_EQ(m.envelope.subject, "H\xC3\xA9llo there");
  EXPECT_EQ(m.envelope.from, (std::vector<model::Addr>{model::Addr::make("Andr\xC3\xA9", "andre@example.com")}));
  // Four entries were sent and two remain. "Team" has a mailbox but no host, which is how an
  // envelope marks the start of a group, and the entry of four NILs marks its end.
  EXPECT_EQ(m.envelope.to, (std::vector<model::Addr>{model::Addr::make("", "bob@example.org"),
                                                     model::Addr::make("", "carol@example.org")}));
  EXPECT_TRUE(m.envelope.reply_to.empty());
  EXPECT_EQ(m.envelope.in_reply_to, "<parent@x>");
  // The Message-ID loses its surrounding spaces and angle brackets, while In-Reply-To above keeps
  // its brackets.
  EXPECT_EQ(m.envelope.message_id, "id@example.com");
  ASSERT_EQ(m.parts.size(), 2u);
  EXPECT_EQ(m.parts[0].encoding, "quoted-printable");
  // Three steps show here: =E9 is decoded from ISO-8859-1 into UTF-8, the "=" at the line end
  // joins the lines, and the two spaces before "tomorrow" shrink to one.
  EXPECT_EQ(m.preview, "Caf\xC3\xA9 au lait, tomorrow");
  EXPECT_EQ((*r)[1].uid, 9u);
  EXPECT_EQ((*r)[1].preview, "");  // its only text part is an attachment
}

// Messages expunged elsewhere and told of within the answer are left out, whether the server
// sent them first as placeholders or in full: by UID (VANISHED) or by the sequence number as
// renumbered by each EXPUNGE before it.
TEST(FetchHeaders, MessagesExpungedDuringTheFetchAreLeftOut) {
  // Builds one FETCH line whose envelope has ten fields, all NIL but the subject. The subject is
  // pasted in as it is, so callers pass either a quoted string or a bare NIL, as in the
  // placeholders.
  const auto fetch = [](std::uint32_t seq, std::uint32_t uid, const char* subject) {
    return fmt::format("* {} FETCH (UID {} FLAGS () ENVELOPE (NIL {} NIL NIL NIL NIL NIL NIL NIL NIL))\r\n", seq, uid,
                       subject);
  };
  struct Case {
    std::string name, answer;
    std::vector<std::uint32_t> want;
  } cases[] = {
      {"VANISHED after placeholders",
       fetch(1, 1, "\"a\"") + fetch(2, 2, "NIL") + fetch(3, 3, "NIL") + fetch(4, 4, "\"d\"") +
           "* VANISHED 2:3\r\nTAG OK [EXPUNGEISSUED] Some messages were already expunged\r\n",
       {1, 4}},
      {"EXPUNGE renumbering",
       fetch(1, 1, "\"a\"") + fetch(2, 2, "\"b\"") + fetch(3, 3, "\"c\"") + "* 2 EXPUNGE\r\n" +
           fetch(3, 5, "\"e\"") + "* 2 EXPUNGE\r\nTAG OK done\r\n",
       {1, 5}},
  };
  // In the second case UIDs 1, 2, 3 hold sequence numbers 1 to 3. The first "2 EXPUNGE" removes
  // UID 2 and moves UID 3 to number 2; UID 5 then arrives as number 3. The second "2 EXPUNGE"
  // therefore removes UID 3, leaving 1 and 5. Without the renumbering it would look for UID 2
  // again.
  for (const auto& c : cases) {
    Session s("IMAP4rev1", {{std::string(kFetch) + ")", c.answer}});
    ASSERT_TRUE(s.client);
    auto r = sync(s.io, s.client->fetch_headers("1:2"));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    std::vector<std::uint32_t> uids;
    for (const auto& m : *r) uids.push_back(m.uid);
    EXPECT_EQ(uids, c.want) << c.name;
  }
}

// A tagged NO fails the call even though a FETCH line came before it, so a caller never takes a
// partial list for a complete one.
TEST(FetchHeaders, NoModseqWithoutCondstoreAndErrorsFailWhole) {
  Session s("IMAP4rev1", {{std::string(kFetch) + ")", "* 1 FETCH (UID 3 MODSEQ (4))\r\nTAG NO gone\r\n"}});
  ASSERT_TRUE(s.client);
  auto r = sync(s.io, s.client->fetch_headers("1:2"));
  EXPECT_EQ(s.last_command(), std::string(kFetch) + ")");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), model::AppError::make(ErrorKind::Server, "imap: NO gone"));
}

TEST(Status, CommandAndCounters) {
  Session with("IMAP4rev1 QRESYNC",
               {{"STATUS \"Entw&APw-rfe\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)",
                 "* STATUS \"Entw&APw-rfe\" (MESSAGES 3 UIDNEXT 10 UIDVALIDITY 4294967297 HIGHESTMODSEQ 77)\r\n"
                 "* status x (MESSAGES 99)\r\nTAG OK\r\n"}});
  ASSERT_TRUE(with.client);
  auto r = sync(with.io, with.client->status("Entw\xC3\xBCrfe"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The fields are messages, next UID, UIDVALIDITY and highest mod-sequence. UIDVALIDITY
  // 4294967297 comes out as 1, its low 32 bits, and the lower-case status line changes nothing.
  EXPECT_EQ(*r, (MailboxStatus{3, 10, 1, 77}));

  Session without("IMAP4rev1", {{"STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY)",
                                 "* STATUS INBOX (MESSAGES 1)\r\n* STATUS Other (MESSAGES 2 UIDNEXT x)\r\nTAG OK\r\n"}});
  ASSERT_TRUE(without.client);
  auto w = sync(without.io, without.client->status("INBOX"));
  ASSERT_TRUE(w.has_value()) << w.error().message;
  // The later line wins although it names another mailbox, so the name in the answer is not
  // compared. The unreadable UIDNEXT and the counters not sent are 0.
  EXPECT_EQ(*w, (MailboxStatus{2, 0, 0, 0}));
}

// A NIL delimiter becomes nullopt, which differs from an empty string and means the server reports
// no hierarchy. Names may come as an atom or a literal, here five bytes with a quote and a space
// inside, and the LSUB line is not taken for a LIST.
TEST(List, DelimiterNilAndNamesAsSent) {
  Session s("IMAP4rev1",
            {{"LIST \"\" \"*\"",
              "* LIST (\\HasNoChildren) \".\" INBOX.Sub\r\n"
              "* LIST (\\Noselect \\HasChildren) NIL Flat\r\n"
              "* LIST (\\HasNoChildren) \"/\" {5}\r\nA\"b c\r\n"
              "* LSUB () \".\" Other\r\n"
              "TAG OK\r\n"}});
  ASSERT_TRUE(s.client);
  auto r = sync(s.io, s.client->list("", "*"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (std::vector<ListedMailbox>{{{"\\HasNoChildren"}, ".", "INBOX.Sub"},
                                           {{"\\Noselect", "\\HasChildren"}, std::nullopt, "Flat"},
                                           {{"\\HasNoChildren"}, "/", "A\"b c"}}));
  // A pattern that cannot be quoted goes as a literal, never pasted into the line.
  auto lit = sync(s.io, s.client->list("", "x\r\n* OK"));
  ASSERT_TRUE(lit.has_value()) << lit.error().message;
  // The pattern is seven bytes long, counting CR and LF, hence {7}. The check ties the command to
  // the position right after the tag; no script entry matches it, so the default OK completes the
  // call.
  EXPECT_EQ(s.last_sent().find("LIST \"\" {7}"), s.last_sent().find(' ') + 1) << s.last_sent();
}

// Tags are removed and a line break element separates words, no text part means an empty preview,
// and base64 is decoded across its line break.
TEST(BuildPreview, PartChoiceAndSkipping) {
  const std::vector<MimePart> html = {{"1", "text/html", "7bit", {}, {}, {}, {}, 0}};
  EXPECT_EQ(build_preview(html, "", "<p>Hi</p><br>there"), "Hi there");
  EXPECT_EQ(build_preview({}, "", "text"), "");
  const std::vector<MimePart> b64 = {{"1", "text/plain", "base64", "utf-8", {}, {}, {}, 0}};
  EXPECT_EQ(build_preview(b64, "content-type: text/plain", "SGVsbG8g\r\nd29ybGQ="), "Hello world");
  // Nested multipart: the second header block is skipped too.
  const std::string nested =
      "--a\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "inner text\r\n--b--";
  const std::vector<MimePart> plain = {{"1.1", "text/plain", "7bit", {}, {}, {}, {}, 0}};
  // This header names no boundary parameter, so the boundary has to be recognised from the body
  // itself.
  EXPECT_EQ(build_preview(plain, "Content-Type: MULTIPART/mixed", nested),
            "inner text");
}

// Writers may put a preamble before the first boundary, at any level: it is never the preview,
// nor is a boundary line or a part's headers.
TEST(BuildPreview, PreamblesAndBoundariesAreSkipped) {
  // The table rows hold references to these two part lists, so both must be declared before the
  // table and outlive it.
  const std::vector<MimePart> plain = {{"1", "text/plain", "7bit", {}, {}, {}, {}, 0}};
  const std::vector<MimePart> qp = {{"1.1", "text/plain", "quoted-printable", "utf-8", {}, {}, {}, 0}};
  struct Case {
    const char* what;
    const std::vector<MimePart>& parts;
    std::string body;
    const char* preview;
  } cases[] = {
      {"preamble", plain, "This is a multi-part message in MIME format.\r\n\r\n--a\r\nContent-Type: text/plain\r\n\r\nHello\r\n--a--",
       "Hello"},
      {"empty preamble line", plain, "\r\n--a\r\nContent-Type: text/plain\r\n\r\nHello\r\n--a--", "Hello"},
      {"nested, both with preambles", qp,
       "Outer preamble.\r\n\r\n--a\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\nInner preamble.\r\n\r\n"
       "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nSee below=\r\n."
       "\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>See below.</p>\r\n--b--",
       "See below."},
      {"LF line ends", plain, "preamble\n\n--a\nContent-Type: text/plain\n\nHello\n--a--", "Hello"},
  };
  // Each row gets the same outer header with boundary a, while its part list decides the decoding.
  // In the nested row the soft line break in "See below=" joins the full stop on the next line,
  // and the text stops before the following boundary, so the HTML alternative does not leak in.
  for (const auto& c : cases) EXPECT_EQ(build_preview(c.parts, "content-type: multipart/mixed; boundary=a", c.body), c.preview) << c.what;
}

}  // namespace
}  // namespace morvane::imap
