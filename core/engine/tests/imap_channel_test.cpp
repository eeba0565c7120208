// The IMAP channel's server-side changes, body and part fetch, mailbox paths and sync-task rules
// against a scripted TLS server on loopback.
#include <gtest/gtest.h>
#include <gmime/gmime.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <random>

#include "morvane/runtime/trace.hpp"
#include "morvane/store/folders.hpp"

#include "fake_server.hpp"
#include "imap_channel/imap_fetch.hpp"
#include "imap_channel/imap_moves.hpp"
#include "imap_channel/imap_rows.hpp"
#include "imap_channel/imap_sync_task.hpp"
#include "store_fixture.hpp"

namespace morvane::engine {
namespace {

namespace asio = boost::asio;
using namespace imap::testing;
using namespace boost::asio::experimental::awaitable_operators;
using model::AppError;
using model::ErrorKind;
using model::FolderKind;

const TestCert& leaf() {
  static const TestCert ca = make_ca();
  static const TestCert c = make_leaf(ca, "IP:127.0.0.1");
  return c;
}

// A scripted server answering by exact command text ("TAG" becomes the tag; unknown commands
// get OK), a channel to it and a store with an inbox and Projects/Reports.
class Scripted : public testing::StoreFixture {
 protected:
  // May be called again within one test, as BodyEdgeCases does for each case: emplace replaces the
  // server, the channel is new and therefore starts without a session, and the folders are
  // upserted again.
  void start(std::string caps, std::map<std::string, Reply> script) {
    script_ = std::move(script);
    server_.emplace(io_, leaf(), "* OK ready\r\n",
                    [this](const std::string& tag, const std::string& cmd) {
                      // The script is looked up when a command arrives, so a test may change
                      // script_ after start() and the next command sees it. The reply is a copy,
                      // which keeps the placeholder in the script for a repeated command.
                      auto it = script_.find(cmd);
                      Reply r = it == script_.end() ? Reply{"TAG OK done\r\n"} : it->second;
                      // Each search begins at the front again, so the loop ends only because the
                      // client's tag does not itself contain "TAG". The replacement also reaches
                      // into literals, where it could change the length already announced.
                      for (std::size_t p; (p = r.bytes.find("TAG")) != std::string::npos;) r.bytes.replace(p, 3, tag);
                      return r;
                    },
                    "* CAPABILITY " + caps + "\r\n");
    imap::ImapConnectConfig c;
    c.host = "127.0.0.1";
    c.port = server_->port();
    c.username = "u";
    c.password = "p";
    // The certificate is generated by the test itself, so the channel is given its fingerprint to
    // recognise it by.
    c.tls_pin_sha256 = leaf().sha256_hex;
    // Must stay well above the 200 ms timer in CancelledPartFetchLeavesNoStaleBytes, or the read
    // timeout could end that stalled fetch before the timer does.
    c.read_timeout = std::chrono::milliseconds(2000);
    channel_ = std::make_shared<ImapChannel>(c);
    // The third value is the parent's id: Reports has parent "2", which gives it the path
    // Projects/Reports. The tests rely on the ids coming back in this order: folders_[0] is the
    // inbox, [1] Projects, [2] Reports.
    auto ids = store::write_upsert_folders(*store_, {{"1", "Inbox", "0", 2, FolderKind::Inbox},
                                                     {"2", "Projects", "0", 12, FolderKind::User},
                                                     {"3", "Reports", "2", 12, FolderKind::User}});
    ASSERT_TRUE(ids) << ids.error().message;
    folders_ = *ids;
  }
  // The commands received after the log-in, without tags.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& l : server_->received()) {
      // Drops everything up to the first space, which is the tag. A line without a space is kept
      // whole, because npos + 1 wraps to 0.
      std::string c = l.substr(l.find(' ') + 1);
      // The log-in exchange is left out, but the LIST for the delimiter stays in. A LIST in an
      // expected command list therefore marks a new connection.
      if (!c.starts_with("LOGIN") && c != "CAPABILITY" && !c.starts_with("ENABLE")) out.push_back(c);
    }
    return out;
  }
  std::size_t count_prefix(std::string_view prefix) const {
    std::size_t n = 0;
    // Each match adds 1 through the bool. End a mailbox prefix with its closing quote: SELECT
    // "Projects" does not count SELECT "Projects/Reports", while the same text without the quote
    // would.
    for (const auto& c : commands()) n += c.starts_with(prefix);
    return n;
  }
  // Runs `body` with the Operations session held.
  template <class T, class F>
  T with_client(F body) {
    // T has to be a Result type, because a session that fails to open is returned as model::fail.
    // The closure is a temporary that lives until sync returns, so its references to body and the
    // fixture hold for the whole coroutine.
    return sync(io_, [&]() -> asio::awaitable<T> {
      auto g = co_await open_session(*channel_, SessionKind::Operations);
      if (!g) co_return model::fail(g.error());
      co_return g->discard_on_error(co_await body(g->client()));
    }());
  }

  // Members are destroyed in reverse order, so the channel and the server go before the script the
  // handler reads and before the io_context their sockets run on. Keep this order.
  asio::io_context io_;
  std::map<std::string, Reply> script_;
  std::optional<FakeServer> server_;
  std::shared_ptr<ImapChannel> channel_;
  std::vector<std::int64_t> folders_;
};

TEST(ImapUidSets, OrderKeptAndLinesBounded) {
  const std::vector<std::uint32_t> uids = {7, 3, 12};
  EXPECT_EQ(uid_set_texts(uids), (std::vector<std::string>{"7,3,12"}));
  // "7,3" fills the limit of 3 characters exactly. The next item starts a new set, and "12" is not
  // cut although the set before it is full.
  EXPECT_EQ(uid_set_texts(uids, 3), (std::vector<std::string>{"7,3", "12"}));
  // The empty item between the two commas disappears, and a range counts as one item: "1:5,9" is 5
  // characters, and adding ",10" would make 8.
  EXPECT_EQ(split_uid_set_text("1:5,,9,10", 5), (std::vector<std::string>{"1:5,9", "10"}));
  std::vector<std::uint32_t> many;
  // The UIDs run downwards, so a hidden sort would show. All have ten digits, so 3000 of them with
  // commas need 32,999 characters and cannot fit one command line.
  for (std::uint32_t u = 4'000'000'000u; many.size() < 3000; u -= 7) many.push_back(u);
  const auto sets = uid_set_texts(many);
  ASSERT_GT(sets.size(), 1u);
  std::string joined;
  for (const auto& s : sets) {
    EXPECT_LE(s.size(), kMaxUidSetText);
    joined += (joined.empty() ? "" : ",") + s;
  }
  // Reading the joined sets back must give the same sequence, which proves that no UID was lost,
  // repeated or moved at a boundary between two sets.
  EXPECT_EQ(ordered_uids(joined, SIZE_MAX), many);
}

TEST(ImapUidSets, CopyuidPairs) {
  // The lines are given without "* " or tag. In the first case 304,319:320 expands to 304, 319,
  // 320 and is paired by position with 3956 to 3958. Pairs from several lines are appended in line
  // order, and lines without a complete COPYUID code add nothing.
  struct Case {
    std::vector<std::string> lines;
    std::vector<UidPair> want;
  } cases[] = {
      {{"OK [COPYUID 38505 304,319:320 3956:3958] Done"}, {{304, 3956}, {319, 3957}, {320, 3958}}},
      {{"OK [COPYUID 9 7,3 101:102]"}, {{7, 101}, {3, 102}}},
      {{"OK [COPYUID 9 1:4 20:21]"}, {{1, 20}, {2, 21}}},  // the shorter list ends the pairs
      {{"OK [COPYUID 9 1:2]", "OK [COPYUID 9 1 2 3]", "3 EXPUNGE"}, {}},
      {{"OK [COPYUID 1 5 6", "OK [COPYUID 2 8 9]"}, {{5, 6}, {8, 9}}},  // unclosed code: to the end
      {{"OK [COPYUID 1 1:4294967295 1:4294967295]"}, {}},               // beyond any move: capped below
  };
  for (auto& k : cases) {
    auto got = copyuid_pairs(k.lines);
    // The ranges in this case would expand to more than four billion pairs. Only the cap of
    // 1,000,000 is checked, and the empty want list of the case is not used.
    if (k.lines[0].find("4294967295") != std::string::npos) {
      EXPECT_EQ(got.size(), 1'000'000u);
      continue;
    }
    EXPECT_EQ(got, k.want) << k.lines[0];
  }
}

TEST_F(Scripted, MoveWithMoveGivesTheServersPairs) {
  // The first answer spreads its pairs over an untagged OK and the tagged completion, with an
  // EXPUNGE between them. Both codes have to be read to get all three pairs.
  start("IMAP4rev1 MOVE UIDPLUS",
        {{"UID MOVE 7,3,12 \"Archive\"",
          {"* OK [COPYUID 9 7,3 101:102] Moved\r\n* 3 EXPUNGE\r\nTAG OK [COPYUID 9 12 103] Done\r\n"}},
         {"UID MOVE 1 \"Gone\"", {"TAG NO [TRYCREATE] no such mailbox\r\n"}}});
  auto pairs = with_client<model::Result<std::vector<UidPair>>>(
      [](imap::ImapClient& c) { std::vector<std::uint32_t> u{7, 3, 12};
        return move_uids(c, std::move(u), "Archive"); });
  ASSERT_TRUE(pairs) << pairs.error().message;
  EXPECT_EQ(*pairs, (std::vector<UidPair>{{7, 101}, {3, 102}, {12, 103}}));
  auto refused = with_client<model::Result<std::vector<UidPair>>>(
      [](imap::ImapClient& c) { std::vector<std::uint32_t> u{1};
        return move_uids(c, std::move(u), "Gone"); });
  ASSERT_FALSE(refused);
  // The server's own text, response code included, follows "imap: " in the error, so callers can
  // still see TRYCREATE.
  EXPECT_EQ(refused.error(), (AppError{ErrorKind::Server, "imap: NO [TRYCREATE] no such mailbox"}));
}

TEST_F(Scripted, MoveWithoutMoveCopiesMarksAndExpungesExactlyThose) {
  // Only the COPY is scripted, because its COPYUID supplies the pairs. The STORE and the EXPUNGE
  // get the default OK.
  start("IMAP4rev1 UIDPLUS", {{"UID COPY 7,3 \"Archive\"", {"TAG OK [COPYUID 9 7,3 101:102] Done\r\n"}}});
  auto pairs = with_client<model::Result<std::vector<UidPair>>>(
      [](imap::ImapClient& c) { std::vector<std::uint32_t> u{7, 3};
        return move_uids(c, std::move(u), "Archive"); });
  ASSERT_TRUE(pairs) << pairs.error().message;
  EXPECT_EQ(*pairs, (std::vector<UidPair>{{7, 101}, {3, 102}}));
  // The order protects the messages: the copy has to succeed before the originals are marked and
  // removed. UID EXPUNGE names the same set, so other messages already marked \Deleted in the
  // mailbox stay.
  EXPECT_EQ(commands(), (std::vector<std::string>{"LIST \"\" \"\"", "UID COPY 7,3 \"Archive\"",
                                                  "UID STORE 7,3 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 7,3"}));
}

TEST_F(Scripted, LongMovesAreSplitAndPairsCollectedFromEveryPart) {
  std::vector<std::uint32_t> uids;
  // Ten-digit UIDs make the text long: 1500 of them with commas come to 16,499 characters, which
  // the default limit splits into three sets.
  for (std::uint32_t u = 1'000'000'001; uids.size() < 1500; ++u) uids.push_back(u);
  const auto sets = uid_set_texts(uids);
  ASSERT_EQ(sets.size(), 3u);
  std::map<std::string, Reply> script;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // The UIDs are consecutive, so first:last describes the whole set. The destination UIDs of set
    // i start at 10 + i * 1000, that is 10, 1010 and 2010. They do not overlap, because a line
    // below 8192 bytes holds fewer than 1000 ten-digit UIDs.
    const auto first = ordered_uids(sets[i], SIZE_MAX);
    script["UID MOVE " + sets[i] + " \"A\""] = {fmt::format("TAG OK [COPYUID 1 {}:{} {}:{}]\r\n", first.front(),
                                                            first.back(), 10 + i * 1000,
                                                            10 + i * 1000 + first.size() - 1)};
  }
  start("IMAP4rev1 MOVE", script);
  auto pairs = with_client<model::Result<std::vector<UidPair>>>(
      [&](imap::ImapClient& c) { return move_uids(c, uids, "A"); });
  ASSERT_TRUE(pairs) << pairs.error().message;
  ASSERT_EQ(pairs->size(), uids.size());
  EXPECT_EQ(pairs->front(), (UidPair{1'000'000'001, 10}));
  // This looks at the raw lines, tag and command words included, and the 2 stands for the CRLF.
  for (const auto& l : server_->received()) EXPECT_LT(l.size() + 2, 8192u);
}

TEST_F(Scripted, WithoutUidplusNothingIsChanged) {
  // With neither MOVE nor UIDPLUS the only way to remove a message is a plain EXPUNGE, which takes
  // every message marked \Deleted in the mailbox.
  start("IMAP4rev1", {});
  auto moved = with_client<model::Result<std::vector<UidPair>>>(
      [](imap::ImapClient& c) { std::vector<std::uint32_t> u{5};
        return move_uids(c, std::move(u), "Archive"); });
  auto deleted = with_client<model::Result<void>>([](imap::ImapClient& c) { std::vector<std::uint32_t> u{5};
        return expunge_uids(c, std::move(u)); });
  for (const AppError& e : {moved.error(), deleted.error()})
    EXPECT_EQ(e, (AppError{ErrorKind::Server, "imap: the server cannot expunge single messages"}));
  // The refusal has to come before the first UID command. Otherwise a refused move would leave a
  // copy in the target, or a refused delete would leave its mark on the message.
  EXPECT_EQ(count_prefix("UID"), 0u);
}

TEST_F(Scripted, ExpungeAndFlags) {
  start("IMAP4rev1 UIDPLUS", {{"UID STORE 9 +FLAGS.SILENT (\\Deleted)", {"TAG NO read-only\r\n"}}});
  auto ok = with_client<model::Result<void>>([](imap::ImapClient& c) { std::vector<std::uint32_t> u{4, 2};
        return expunge_uids(c, std::move(u)); });
  ASSERT_TRUE(ok) << ok.error().message;
  // The STORE for message 9 is answered NO, so no UID EXPUNGE 9 may follow. with_client then
  // discards the session, which is why the flag change below begins with a second LIST.
  auto refused = with_client<model::Result<void>>([](imap::ImapClient& c) { std::vector<std::uint32_t> u{9};
        return expunge_uids(c, std::move(u)); });
  ASSERT_FALSE(refused);
  auto flags = with_client<model::Result<void>>(
      [](imap::ImapClient& c) { std::vector<std::string> f{"\\Seen", "\\Flagged"};
        // The false asks for removal and turns into -FLAGS.SILENT. The set text is sent as given
        // and the flags keep their order.
        return store_uid_flags(c, "4,2", false, std::move(f));
      });
  ASSERT_TRUE(flags) << flags.error().message;
  EXPECT_EQ(commands(), (std::vector<std::string>{"LIST \"\" \"\"", "UID STORE 4,2 +FLAGS.SILENT (\\Deleted)",
                                                  "UID EXPUNGE 4,2", "UID STORE 9 +FLAGS.SILENT (\\Deleted)",
                                                  "LIST \"\" \"\"", "UID STORE 4,2 -FLAGS.SILENT (\\Seen \\Flagged)"}));
}

TEST_F(Scripted, PathsUseTheListedDelimiter) {
  start("IMAP4rev1", {{"LIST \"\" \"\"", {"* LIST (\\Noselect) \".\" \"\"\r\nTAG OK\r\n"}}});
  // Before any connection the path is built with "/", and that cached path is dropped once
  // the server names its own delimiter.
  EXPECT_EQ(mailbox_for_folder(*channel_, *store_, folders_[2]).value(), "Projects/Reports");
  // Opening the session is enough: the LIST "" "" sent on connecting brings the "." that replaces
  // the assumed "/".
  auto g = sync(io_, open_session(*channel_, SessionKind::Sync));
  ASSERT_TRUE(g) << g.error().message;
  EXPECT_EQ(channel_->delimiter(), ".");
  EXPECT_EQ(mailbox_for_folder(*channel_, *store_, folders_[2]).value(), "Projects.Reports");
  // The inbox is addressed by its reserved IMAP name and not by the stored display name "Inbox".
  EXPECT_EQ(mailbox_for_folder(*channel_, *store_, folders_[0]).value(), "INBOX");
}

// Three alternatives: part 1 is plain text in ISO-8859-1, part 2 is HTML marked as an attachment,
// and part 3 is the HTML to show. Taking the first HTML part without looking at its disposition
// would choose part 2.
const std::string kAlternative =
    "(UID 7 BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"iso-8859-1\") NIL NIL \"quoted-printable\" 12 1 NIL NIL NIL)"
    "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"base64\" 8 1 NIL (\"attachment\" (\"filename\" \"a.html\")) NIL)"
    "(\"text\" \"html\" NIL NIL NIL \"base64\" 8 1 NIL NIL NIL) \"alternative\" (\"boundary\" \"b\") NIL NIL))";

TEST_F(Scripted, BodyTakesHtmlFirstAndSkipsAttachments) {
  // The structure answer starts with a FETCH for UID 6, as a server may send data for other
  // messages at any time. Its plain part must not be taken for message 7.
  start("IMAP4rev1",
        {{"UID FETCH 7 (UID BODYSTRUCTURE)", {"* 1 FETCH (UID 6 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 1 1))\r\n"
                                              "* 2 FETCH " + kAlternative + "\r\nTAG OK\r\n"}},
         {"UID FETCH 7 (UID BODY.PEEK[3])", {"* 2 FETCH (UID 7 BODY[3] {10}\r\nPGI+aGk8Lw\r\n)\r\nTAG OK\r\n"}},
         {"UID FETCH 7 (UID BODY.PEEK[1])", {"* 2 FETCH (UID 7 BODY[1] {13}\r\ncaf=E9 =\r\nok!)\r\nTAG OK\r\n"}}});
  auto body = sync(io_, fetch_message_body(*channel_, *store_, folders_[0], 7));
  ASSERT_TRUE(body) << body.error().message;
  // The literal holds ten base64 characters without the closing padding. The last two still have
  // to yield the seventh byte when the part ends.
  EXPECT_EQ(body->html, "<b>hi</");
  // =E9 is é in the part's charset ISO-8859-1 and becomes the two UTF-8 bytes C3 A9. The "=" at
  // the line end is a soft break, so "ok!" continues the same line.
  EXPECT_EQ(body->text, "caf\xC3\xA9 ok!");
  const auto cmds = commands();
  std::vector<std::string> fetches;
  for (const auto& c : cmds)
    if (c.starts_with("UID FETCH") || c.starts_with("SELECT")) fetches.push_back(c);
  // Selected once: the later holders find the mailbox still selected read-write.
  EXPECT_EQ(fetches, (std::vector<std::string>{"SELECT \"INBOX\"", "UID FETCH 7 (UID BODYSTRUCTURE)",
                                               "UID FETCH 7 (UID BODY.PEEK[3])", "UID FETCH 7 (UID BODY.PEEK[1])"}));
}

TEST_F(Scripted, BodyEdgeCases) {
  const std::string plain = "(UID 7 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 0 0 NIL NIL NIL))";
  // With close set, the server drops the connection after the part's bytes and sends no
  // completion. The want field tells three outcomes apart: an error, a success without a text part
  // (empty optional), and a text that may be the empty string.
  struct Case {
    std::string name;
    std::string structure;  // the FETCH line of the structure step
    std::string part;       // the answer to the part fetch, before the completion
    bool close;
    model::Result<std::optional<std::string>> want;  // the text body
  } cases[] = {
      {"empty literal", plain, "* 1 FETCH (UID 7 BODY[1] {0}\r\n)\r\n", false, std::optional<std::string>("")},
      // A server may send a small part as a quoted string in place of a literal.
      {"quoted string", plain, "* 1 FETCH (UID 7 BODY[1] \"hi\")\r\n", false, std::optional<std::string>("hi")},
      {"dropped mid-literal", plain, "* 1 FETCH (UID 7 BODY[1] {50}\r\nonly a bit", true,
       model::fail(AppError{ErrorKind::Network, "imap: connection closed mid-literal"})},
      {"expunged", "(UID 7 FLAGS ())", "", false, model::fail(AppError::not_found("message not on the server"))},
      {"attachments only",
       "(UID 7 BODYSTRUCTURE (\"application\" \"pdf\" NIL NIL NIL \"base64\" 4 NIL (\"attachment\" NIL) NIL))", "",
       false, std::optional<std::string>()},
  };
  // Each case gets its own server and channel through start(), so a session discarded by one case
  // cannot affect the next.
  for (const auto& k : cases) {
    start("IMAP4rev1", {{"UID FETCH 7 (UID BODYSTRUCTURE)", {"* 1 FETCH " + k.structure + "\r\nTAG OK\r\n"}},
                        {"UID FETCH 7 (UID BODY.PEEK[1])", {k.part + (k.close ? "" : "TAG OK\r\n"), k.close}}});
    auto body = sync(io_, fetch_message_body(*channel_, *store_, folders_[0], 7));
    if (!k.want) {
      ASSERT_FALSE(body) << k.name;
      EXPECT_EQ(body.error(), k.want.error()) << k.name;
      // This also covers the expunged message, where the server answered properly: an error result
      // of either sort leaves the slot without a client.
      EXPECT_FALSE(channel_->slot(SessionKind::Operations).client) << k.name << ": the session is discarded";
    } else {
      ASSERT_TRUE(body) << k.name << ": " << body.error().message;
      EXPECT_EQ(body->text, *k.want) << k.name;
      EXPECT_FALSE(body->html) << k.name;
    }
  }
}

TEST(ImapMemorySink, KeepsUpToTheCap) {
  // With a cap of 5, "abc" fits and "defg" adds only "de". Writes beyond the cap still report
  // success, so the writer can carry on to the end of its data, and truncated() is the only sign
  // of the loss.
  MemorySink sink(5);
  ASSERT_TRUE(sink.write("abc"));
  EXPECT_FALSE(sink.truncated());
  ASSERT_TRUE(sink.write("defg"));
  ASSERT_TRUE(sink.write("h"));
  EXPECT_EQ(sink.bytes(), "abcde");
  EXPECT_TRUE(sink.truncated());
}

TEST_F(Scripted, CancelledPartFetchLeavesNoStaleBytes) {
  // The first connection sends half of part 2 and stalls; the next one must answer part 1 with
  // its own bytes, never with the rest of part 2.
  start("IMAP4rev1", {});
  // The literal announces 20 bytes and delivers 10, and the connection stays open, so the fetch
  // waits for the rest until it is cancelled.
  script_["UID FETCH 7 (UID BODY.PEEK[2])"] = {"* 1 FETCH (UID 7 BODY[2] {20}\r\n0123456789"};
  script_["UID FETCH 7 (UID BODY.PEEK[1])"] = {"* 1 FETCH (UID 7 BODY[1] {5}\r\nright)\r\nTAG OK\r\n"};
  imap::MimePart p2{"2", "application/octet-stream", "7bit", {}, {}, {}, {}, 20};
  imap::MimePart p1{"1", "text/plain", "7bit", {}, {}, {}, {}, 5};
  run(io_, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MemorySink first(100);
    asio::steady_timer timer(ex, std::chrono::milliseconds(200));
    std::function<void(std::uint64_t)> none;
    // The || finishes with whichever side completes first and cancels the other. Index 1 is the
    // timer, so the fetch was stopped from outside in the middle of its literal.
    auto r = co_await (fetch_part(*channel_, *store_, folders_[0], 7, p2, first, none) ||
                       timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // The bytes that did arrive were passed on at once and were not held back until the literal
    // was complete.
    EXPECT_EQ(first.bytes(), "0123456789");
    MemorySink second(100);
    auto n = co_await fetch_part(*channel_, *store_, folders_[0], 7, p1, second, none);
    EXPECT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(second.bytes(), "right");
  });
  // The second connection shows that the session with the half-read literal was given up. On the
  // old one, the next ten bytes would still count as part 2.
  EXPECT_EQ(server_->connections(), 2);
}

// GMime's reading of a transfer-encoded text.
std::string gmime_decode(const std::string& encoded, GMimeContentEncoding encoding) {
  // The static initialiser runs g_mime_init once, before the first GMime object is made, however
  // often this function is called.
  static const bool init = (g_mime_init(), true);
  (void)init;
  GMimeStream* mem = g_mime_stream_mem_new();
  GMimeStream* filtered = g_mime_stream_filter_new(mem);
  // FALSE selects decoding; TRUE would make the same filter encode.
  GMimeFilter* decoder = g_mime_filter_basic_new(encoding, FALSE);
  g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), decoder);
  g_mime_stream_write(filtered, encoded.data(), encoded.size());
  // The filter may still hold bytes of an unfinished group, so the flush has to come before the
  // memory stream is read.
  g_mime_stream_flush(filtered);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  // The byte array belongs to the memory stream, so its content is copied before the references
  // are released.
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(decoder);
  g_object_unref(filtered);
  g_object_unref(mem);
  return out;
}

// 5 MiB parts whose encoded text breaks anywhere: base64 in lines of uneven length (quads split
// over lines), quoted-printable with an escape at most places and soft breaks between; the
// literal reaches the decoder in reads that cut it at arbitrary points. The decoded bytes equal
// GMime's decoding of the same text.
TEST_F(Scripted, LargeEncodedPartsDecodeAsGmimeDoes) {
  // The fixed seed makes each run use the same bytes and the same line breaks, so a failure can be
  // repeated.
  std::mt19937 rng(9);
  std::string raw(5u << 20, '\0');
  // About a quarter of the bytes are drawn from printable ASCII and the others from the whole byte
  // range, so the quoted-printable text mixes literal characters with escapes.
  for (auto& c : raw) c = static_cast<char>(rng() % 4 == 0 ? ' ' + rng() % 95 : rng());
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  std::string quads;
  // Three bytes are packed into 24 bits and cut into four 6-bit indexes. The 5,242,880 bytes leave
  // a remainder of 2, so the last group has n = 2 and ends in a single "=".
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, raw.size() - i);
    std::uint32_t v = std::uint32_t(std::uint8_t(raw[i])) << 16;
    if (n > 1) v |= std::uint32_t(std::uint8_t(raw[i + 1])) << 8;
    if (n > 2) v |= std::uint8_t(raw[i + 2]);
    quads += kB64[(v >> 18) & 63];
    quads += kB64[(v >> 12) & 63];
    quads += n > 1 ? kB64[(v >> 6) & 63] : '=';
    quads += n > 2 ? kB64[v & 63] : '=';
  }
  // Lines of 1 to 76 characters ignore the groups of four, so a decoder has to carry a partial
  // group across a line break.
  for (std::size_t at = 0; at < quads.size();) {
    const std::size_t len = std::min<std::size_t>(1 + rng() % 76, quads.size() - at);
    b64 += quads.substr(at, len) + "\r\n";
    at += len;
  }
  std::string qp;
  std::size_t column = 0;
  for (const char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    // Space, CR and LF are escaped along with "=", which becomes =3D. The only real line breaks in
    // the text are therefore soft ones, and no line ends in a bare space.
    const std::string piece = (u >= 33 && u <= 126 && u != '=') ? std::string(1, c) : fmt::format("={:02X}", u);
    // The piece is measured before it is added, so an escape is not split by a soft break. The
    // limit of 75 leaves room for the "=" within the 76 columns that quoted-printable allows.
    // About one break in 50 pieces is random, to vary the line lengths.
    if (column + piece.size() > 75 || rng() % 50 == 0) {
      qp += "=\r\n";
      column = 0;
    }
    qp += piece;
    column += piece.size();
  }
  // The scripted server writes its tag over every "TAG"; a line break splits each one, which
  // both decoders skip.
  const auto split_tags = [](std::string& text, std::string_view line_break) {
    for (std::size_t p = 0; (p = text.find("TAG", p)) != std::string::npos; p += 3)
      text.insert(p + 1, line_break);
  };
  // This must run before the literal's size is taken below, since the inserted breaks lengthen the
  // text. Each encoding needs its own break: a bare CRLF in quoted-printable would decode to a
  // real line end.
  split_tags(b64, "\r\n");
  split_tags(qp, "=\r\n");

  struct Case {
    const char* encoding;
    const std::string& text;
    GMimeContentEncoding gmime;
  } cases[] = {{"base64", b64, GMIME_CONTENT_ENCODING_BASE64},
               {"quoted-printable", qp, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE}};
  for (const auto& k : cases) {
    start("IMAP4rev1", {});
    // The tripled braces print one literal brace around the number, as in {123}. The announced
    // size is that of the encoded text.
    script_["UID FETCH 7 (UID BODY.PEEK[2])"] = {
        fmt::format("* 1 FETCH (UID 7 BODY[2] {{{}}}\r\n", k.text.size()) + k.text + ")\r\nTAG OK\r\n"};
    imap::MimePart part{"2", "application/octet-stream", k.encoding, {}, {}, {}, {}, k.text.size()};
    MemorySink sink(kMaxBodyPartBytes);
    std::function<void(std::uint64_t)> none;
    auto n = sync(io_, fetch_part(*channel_, *store_, folders_[0], 7, part, sink, none));
    ASSERT_TRUE(n) << k.encoding << ": " << n.error().message;
    const std::string peer = gmime_decode(k.text, k.gmime);
    // This checks the test's own encoders: a different length here points to the generated input
    // and not to the channel's decoder.
    EXPECT_EQ(peer.size(), raw.size()) << k.encoding << ": GMime read the input differently";
    // The fetch returns the number of decoded bytes, not the size of the literal.
    EXPECT_EQ(*n, sink.bytes().size()) << k.encoding;
    EXPECT_EQ(sink.bytes().size(), peer.size()) << k.encoding;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 5 MiB.
    EXPECT_TRUE(sink.bytes() == peer) << k.encoding << ": the decoded bytes differ from GMime's";
  }
}

TEST(ImapSyncRules, SwitchToImap) {
  // Inbox and User folders switch at any count once a window is set. With window 0 the count has
  // to exceed the threshold: 5001 switches, 5000 does not. Drafts ignore the window and follow the
  // count alone. Outbox, Calendar, Contacts and Tasks stay as they are even with 9000 messages.
  struct Case {
    FolderKind kind;
    std::uint32_t messages, window;
    bool want;
  } cases[] = {
      {FolderKind::Inbox, 200, 30, true},      {FolderKind::Inbox, 200, 0, false},
      {FolderKind::Inbox, 5001, 0, true},      {FolderKind::Inbox, 5001, 30, true},
      {FolderKind::Inbox, 5000, 0, false},     {FolderKind::Drafts, 200, 30, false},
      {FolderKind::Drafts, 5001, 0, true},     {FolderKind::User, 1, 7, true},
      {FolderKind::Outbox, 9000, 30, false},   {FolderKind::Calendar, 9000, 30, false},
      {FolderKind::Contacts, 9000, 30, false}, {FolderKind::Tasks, 9000, 30, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(should_switch_to_imap(k.kind, k.messages, k.window, 5000), k.want)
        << static_cast<int>(k.kind) << " " << k.messages << " " << k.window;
}

TEST(ImapSyncRules, UnchangedAndBackoff) {
  // The cursor holds UIDVALIDITY 5, HIGHESTMODSEQ 10, the back-fill mark 1 and the last UID 100. A
  // status matches when its next UID is 101, one above the last, and the other two values are
  // equal. The message count, 0 here, plays no part.
  const ImapCursor c{5, 10, 1, 100};
  EXPECT_TRUE(folder_unchanged({0, 101, 5, 10}, c));
  EXPECT_FALSE(folder_unchanged({0, 102, 5, 10}, c));
  EXPECT_FALSE(folder_unchanged({0, 101, 6, 10}, c));
  EXPECT_FALSE(folder_unchanged({0, 101, 5, 11}, c));

  ImapSyncRunner runner({});
  std::vector<long> delays;
  // Three failures give 5, 10 and 20 s; the clean pass gives 60 and clears the count. The next
  // failures start at 5 again, and the fourth in a row gives 30 where doubling would give 40.
  for (bool failed : {true, true, true, false, true, true, true, true, true, true, true})
    delays.push_back(static_cast<long>(runner.next_delay(failed).count()));
  EXPECT_EQ(delays, (std::vector<long>{5, 10, 20, 60, 5, 10, 20, 30, 30, 30, 30}));
}

// The runner over scripted folders: an unchanged, fully back-filled folder costs one STATUS;
// a failing folder does not keep the others from syncing.
TEST_F(Scripted, RunnerProbesUnchangedFoldersAndGoesOnAfterAFailure) {
  start("IMAP4rev1 CONDSTORE",
        {{"STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)",
          {"* STATUS INBOX (MESSAGES 100 UIDNEXT 101 UIDVALIDITY 5 HIGHESTMODSEQ 10)\r\nTAG OK\r\n"}},
         {"SELECT \"Projects\" (CONDSTORE)", {"TAG NO [NONEXISTENT] gone\r\n"}},
         {"SELECT \"Projects/Reports\" (CONDSTORE)",
          {"* 0 EXISTS\r\n* OK [UIDVALIDITY 3] x\r\n* OK [UIDNEXT 1] x\r\n* OK [HIGHESTMODSEQ 4] x\r\nTAG OK\r\n"}}});
  for (std::size_t i = 0; i < 3; ++i) {
    store::SyncState st;
    st.sync_key = "imap";
    // The inbox cursor agrees with the scripted STATUS: last UID 100 against UIDNEXT 101. The zero
    // cursors match no server state and send the runner straight to SELECT.
    st.cursor = i == 0 ? "imap:5:10:1:100" : "imap:0:0:0:0";
    ASSERT_TRUE(store::write_save_sync_state(*store_, folders_[i], st));
  }
  auto lanes = Lanes::build();
  ASSERT_TRUE(lanes);
  std::vector<backend::CoreEvent> events;
  ImapRunnerDeps deps;
  deps.account_id = 1;
  deps.store = store_;
  deps.channel = channel_;
  deps.lanes = *lanes;
  deps.emit = [&](backend::CoreEvent e) { events.push_back(std::move(e)); };
  // Each call returns a new mutex, so the runner does not wait for anyone here.
  deps.folder_lock = [](std::int64_t) { return std::make_shared<runtime::AsyncMutex>(); };
  ImapSyncRunner runner(std::move(deps));
  std::vector<runtime::TraceEvent> passes;
  std::mutex traced_mu;
  runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    // The lock guards the list in case trace lines arrive from another thread.
    std::lock_guard lock(traced_mu);
    if (e.message.starts_with("IMAP pass")) passes.push_back(e);
  });
  auto result = sync(io_, runner.pass(0));
  // The sink refers to locals of this test, so it is removed before the first ASSERT that could
  // leave the function.
  runtime::set_trace_sink({});
  EXPECT_TRUE(result.failed);
  // One line for the pass, with the counts of the ActiveSync pass's line: the unchanged inbox
  // and Reports synced, Projects failed.
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].message, "IMAP pass failed");
  std::vector<std::string> names;
  for (const auto& [k, v] : passes[0].fields) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"account", "folders", "items", "errors", "ms"}));
  const auto field = [&](std::string_view name) {
    for (const auto& [k, v] : passes[0].fields)
      if (k == name) return v;
    return std::string();
  };
  EXPECT_EQ(field("account"), "1");
  EXPECT_EQ(field("folders"), "2/3");
  EXPECT_EQ(field("items"), "0");
  EXPECT_EQ(field("errors"), "1");
  // This counts the folders the pass went through, the failed one included, unlike the 2 in the
  // trace field "2/3".
  EXPECT_EQ(result.folders, 3u);
  EXPECT_EQ(count_prefix("STATUS"), 1u);
  EXPECT_EQ(count_prefix("SELECT \"INBOX\""), 0u);
  EXPECT_EQ(count_prefix("SELECT \"Projects/Reports\""), 1u);
  auto reports = store::sync_state(*store_, folders_[2]);
  ASSERT_TRUE(reports);
  // UIDVALIDITY 3 and HIGHESTMODSEQ 4 come from the SELECT answer. The 1 marks the back-fill as
  // finished, and the last UID is UIDNEXT 1 minus one, which is 0.
  EXPECT_EQ(reports->cursor, "imap:3:4:1:0");
  // Only Reports is announced: neither the unchanged inbox nor the failed Projects produces an
  // event.
  EXPECT_EQ(events, (std::vector<backend::CoreEvent>{backend::FolderChanged{1, folders_[2]},
                                                     backend::SyncProgress{1, folders_[2], 0, 0}}));
  // The failed SELECT answered NONEXISTENT: its cached path is gone.
  EXPECT_FALSE(channel_->cached_mailbox(folders_[1]));
  EXPECT_TRUE(channel_->cached_mailbox(folders_[2]));
}

// The task's rhythm: a folder that keeps failing makes the passes wait 5, 10, then 20 s, and
// every one of those passes still synchronises the other folders; a clean pass waits 60 s and
// starts the back-off over.
TEST_F(Scripted, AFailingFolderBacksOffWhileTheOthersStillSync) {
  const Reply reports_selected{
      "* 0 EXISTS\r\n* OK [UIDVALIDITY 3] x\r\n* OK [UIDNEXT 1] x\r\n* OK [HIGHESTMODSEQ 4] x\r\nTAG OK\r\n"};
  start("IMAP4rev1 CONDSTORE",
        {{"STATUS \"INBOX\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)",
          {"* STATUS INBOX (MESSAGES 100 UIDNEXT 101 UIDVALIDITY 5 HIGHESTMODSEQ 10)\r\nTAG OK\r\n"}},
         {"STATUS \"Projects/Reports\" (MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ)",
          {"* STATUS \"Projects/Reports\" (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 3 HIGHESTMODSEQ 4)\r\nTAG OK\r\n"}},
         {"SELECT \"Projects\" (CONDSTORE)", {"TAG NO [UNAVAILABLE] try later\r\n"}},
         {"SELECT \"Projects/Reports\" (CONDSTORE)", reports_selected}});
  for (std::size_t i = 0; i < 3; ++i) {
    store::SyncState st;
    st.sync_key = "imap";
    st.cursor = i == 0 ? "imap:5:10:1:100" : "imap:0:0:0:0";
    ASSERT_TRUE(store::write_save_sync_state(*store_, folders_[i], st));
  }
  auto lanes = Lanes::build();
  ASSERT_TRUE(lanes);
  ImapRunnerDeps deps;
  deps.account_id = 1;
  deps.store = store_;
  deps.channel = channel_;
  deps.lanes = *lanes;
  deps.emit = [](backend::CoreEvent) {};
  deps.folder_lock = [](std::int64_t) { return std::make_shared<runtime::AsyncMutex>(); };
  ImapSyncRunner runner(std::move(deps));
  // Reports is selected in the first pass, where its cursor is all zeros, and only probed with
  // STATUS once the saved cursor matches. The sum of both therefore grows by one in each pass.
  const auto reports_visits = [&] {
    return count_prefix("SELECT \"Projects/Reports\"") + count_prefix("STATUS \"Projects/Reports\"");
  };
  for (std::size_t n = 1; n <= 3; ++n) {
    auto result = sync(io_, runner.pass(0));
    EXPECT_TRUE(result.failed) << "pass " << n;
    // Call next_delay exactly once per pass, because each call with a failure moves the back-off
    // on. The shift gives 5, 10 and 20.
    EXPECT_EQ(runner.next_delay(result.failed), std::chrono::seconds(5 << (n - 1))) << "pass " << n;
    EXPECT_EQ(count_prefix("SELECT \"Projects\""), n) << "the failing folder is tried in every pass";
    EXPECT_EQ(count_prefix("STATUS \"INBOX\""), n) << "the inbox is still looked at in pass " << n;
    EXPECT_EQ(reports_visits(), n) << "Reports is still synchronised in pass " << n;
  }
  EXPECT_EQ(store::sync_state(*store_, folders_[2]).value().cursor, "imap:3:4:1:0");
  // The running server picks up the new answer at the next SELECT, so the same runner keeps its
  // failure count into the clean pass.
  script_["SELECT \"Projects\" (CONDSTORE)"] = reports_selected;
  auto clean = sync(io_, runner.pass(0));
  EXPECT_FALSE(clean.failed);
  EXPECT_EQ(runner.next_delay(clean.failed), std::chrono::seconds(60));
  script_["SELECT \"Projects\" (CONDSTORE)"] = {"TAG NO [UNAVAILABLE] try later\r\n"};
  // The clean pass saved a real cursor for Projects, which would lead to a STATUS first. Setting
  // it back to zeros makes the runner select the folder again and meet the refusal.
  store::SyncState again;
  again.sync_key = "imap";
  again.cursor = "imap:0:0:0:0";
  ASSERT_TRUE(store::write_save_sync_state(*store_, folders_[1], again));
  auto failed_again = sync(io_, runner.pass(0));
  EXPECT_TRUE(failed_again.failed);
  EXPECT_EQ(runner.next_delay(failed_again.failed), std::chrono::seconds(5)) << "the back-off starts over";
}

}  // namespace
}  // namespace morvane::engine
