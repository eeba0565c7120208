/*
 * Checks how message text reaches the full-text index: first the plain conversions from HTML,
 * address JSON and MIME, then batches run on a real store in a temporary directory. The store
 * opens with background work off, so indexing advances just when a test asks for it. A batch takes
 * headers first and turns to the body queue once no header is pending. A message's fts_state goes
 * to 1 with its header and to 2 with its body.
 */
#include "morvane/store/fts_index.hpp"

#include <gtest/gtest.h>

#include "morvane/store/blobs.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

// A complete tag leaves one space, so that the words around it stay apart; script and head
// elements go with their content. An unclosed style drops the rest: "a<style>p{}" keeps "a".
// Lowercase &lt; gives a literal '<', while &LT; and &#60; end up as a space.
TEST(HtmlToIndexText, Cases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a &amp; b", "a & b"},
      {"x&nbsp;y", "x y"},
      {"AT&T", "AT&T"},
      {"&LT;", " "},
      {"&#60;", " "},
      {"&#39;&apos;&quot;&lt;&gt;", "''\"<>"},
      {"<script>x()</script>hello", " hello"},
      {"<SCRIPT>x()</Script>hello", " hello"},
      {"a<style>p{}", "a"},
      {"a <b", "a "},
      {"<b>word</b>", " word "},
      {"<head><title>t</title></head>body", " body"},
      {"<header>Kept</header> text", " Kept  text"},  // a header element is not the head
      {"<head", ""},
      {"<headx>t", " t"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(html_to_index_text(in), want) << in;
}

TEST(AddressesText, Lists) {
  EXPECT_EQ(addresses_text(R"([{"name":"Ann","email":"a@x.org"},{"email":"b@x.org"}])"), "Ann a@x.org  b@x.org");
  EXPECT_EQ(addresses_text("not json"), "");
  EXPECT_EQ(addresses_text("[]"), "");
}

std::optional<std::string> mime(const std::string& text) {
  return mime_body_text(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(MimeBodyText, FirstTextElseHtml) {
  const std::string alt =
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=E9 plain\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>html part</p>\r\n--b--\r\n";
  // The quoted-printable =E9 is one Latin-1 byte and must come out as the two UTF-8 bytes c3 a9.
  EXPECT_EQ(mime(alt), "caf\xc3\xa9 plain");
  const std::string html_only =
      "MIME-Version: 1.0\r\nContent-Type: text/html\r\n\r\n<b>only</b> html";
  EXPECT_EQ(mime(html_only), " only  html");
  // The plain part holds two spaces and nothing else; it counts as no text, so the HTML part is
  // taken.
  const std::string blank_text =
      "MIME-Version: 1.0\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\n\r\n  \r\n--b\r\nContent-Type: text/html\r\n\r\n<i>x</i>\r\n--b--\r\n";
  EXPECT_EQ(mime(blank_text), " x ");
  const std::string attachment_only =
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\nfile\r\n--b--\r\n";
  EXPECT_EQ(mime(attachment_only), std::nullopt);
  EXPECT_EQ(mime(""), std::nullopt);
}

// tmp is declared before store, so the store is destroyed first and its directory outlasts it.
struct FtsIndexFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store;
  void SetUp() override {
    StoreOptions o;
    o.background = false;
    auto s = Store::open(5, tmp.path() / "s", o);
    ASSERT_TRUE(s) << s.error().message;
    store = *s;
    exec("INSERT INTO folders(id, name, kind) VALUES (1, 'Inbox', 'inbox')");
  }
  void exec(const std::string& sql) {
    auto r = store->write(WriteQueue::Foreground, false,
                          [sql](Connection& c) -> model::Result<void> { return mapped(c.exec(sql)); });
    ASSERT_TRUE(r) << r.error().message;
  }
  std::int64_t q(const std::string& sql) {
    auto lease = store->reader_pool().lease();
    auto r = lease->conn().query_int(sql);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : -1;
  }
  std::string body_of(std::int64_t id) {
    auto lease = store->reader_pool().lease();
    auto st = lease->conn().prepare("SELECT coalesce(body, '<null>') FROM messages_fts WHERE rowid = ?1");
    (void)st->bind_all(id);
    auto r = st->query_row([](Statement& s) { return s.get<std::string>(0); });
    return r ? *r : "<none>";
  }
  // Writes the blob file first, then the blob row, the bodies row that names its hash and the
  // queue entry in one job.
  void add_body(std::int64_t id, const std::string& kind, const std::string& content) {
    const std::vector<std::uint8_t> bytes(content.begin(), content.end());
    auto blob = write_blob(BlobDirs{store->blobs_dir(), store->blobs_tmp_dir()}, bytes_source(bytes), false);
    ASSERT_TRUE(blob);
    auto r = store->write(WriteQueue::Foreground, false, [&](Connection& c) -> model::Result<void> {
      if (auto u = upsert_blob_row(c, blob->hash, blob->size); !u) return mapped(DbResult<void>(std::unexpected(u.error())));
      auto st = c.prepare("INSERT OR REPLACE INTO bodies(message_id, kind, blob_hash, fetched_at) VALUES (?1, ?2, ?3, 0)");
      (void)st->bind_all(id, kind, blob->hash);
      if (auto x = st->exec(); !x) return mapped(DbResult<void>(std::unexpected(x.error())));
      return mapped(c.exec("INSERT OR IGNORE INTO fts_body_queue(message_id) VALUES (" + std::to_string(id) + ")"));
    });
    ASSERT_TRUE(r) << r.error().message;
  }
  // Returns how many entries the batch handled, or 999 after a failure, a number no test here
  // expects.
  std::size_t pass(unsigned batch = 400) {
    auto r = fts_index_batch(*store, batch);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : 999;
  }
};

TEST_F(FtsIndexFixture, HeaderPassesThenTheBodyQueue) {
  EXPECT_EQ(pass(), 0u);
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
       "INSERT INTO messages(id, folder_id, subject, from_email, date) SELECT i, 1, 'subject ' || i, 'a@x.org', i FROM n");
  exec("INSERT INTO message_details(message_id, to_json, cc_json) VALUES "
       "(1, '[]', '[{\"name\":\"Carol\",\"email\":\"c@x.org\"}]'), (2, 'not json', '[]')");
  // Queued before the first header pass, yet it has to wait: 1000 headers take passes of 400, 400
  // and 200, and the last one doesn't fill its spare 200 places from the body queue.
  add_body(3, "text", "plain words");
  EXPECT_EQ(pass(), 400u);
  EXPECT_EQ(pass(), 400u);
  EXPECT_EQ(pass(), 200u);
  EXPECT_EQ(q("SELECT count(*) FROM messages WHERE fts_state = 1"), 1000);
  EXPECT_EQ(q("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'recipients : carol'"), 1);
  EXPECT_EQ(pass(), 1u);  // the body queue now
  EXPECT_EQ(body_of(3), "plain words");
  EXPECT_EQ(q("SELECT fts_state FROM messages WHERE id = 3"), 2);
  EXPECT_EQ(pass(), 0u);
}

TEST_F(FtsIndexFixture, HeaderJobLeavesRowsIndexedOrDeletedSinceTheyWereRead) {
  exec("INSERT INTO messages(id, folder_id, subject, from_email, date) VALUES (1, 1, 'one', 'a@x.org', 1), "
       "(2, 1, 'two', 'a@x.org', 2), (3, 1, 'three', 'a@x.org', 3)");
  const std::vector<FtsHeaderRow> read{{1, "one", "a", "", ""}, {2, "two", "a", "", ""}, {3, "three", "a", "", ""}};
  // Between the read and the job: row 2 deleted, row 3 indexed with its body.
  exec("DELETE FROM messages WHERE id = 2");
  exec("INSERT INTO messages_fts(rowid, subject, sender, recipients, preview, body) VALUES (3, 'three', 'a', '', '', 'kept')");
  exec("UPDATE messages SET fts_state = 2 WHERE id = 3");
  // The job gets rows read earlier and must check them again inside the write. Row 2 is gone and
  // row 3 already has its body, so one row is written; overwriting row 3 would lose "kept" and set
  // its state back to 1.
  auto n = store->write(WriteQueue::Foreground, false, [&](Connection& c) { return fts_index_headers_job(c, read); });
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(q("SELECT count(*) FROM messages_fts"), 2);
  EXPECT_EQ(q("SELECT fts_state FROM messages WHERE id = 1"), 1);
  EXPECT_EQ(q("SELECT fts_state FROM messages WHERE id = 3"), 2);
  EXPECT_EQ(body_of(3), "kept");
  EXPECT_EQ(body_of(2), "<none>");
}

TEST_F(FtsIndexFixture, BodiesChoiceCutsReindexingAndOrphans) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6) "
       "INSERT INTO messages(id, folder_id, subject, from_email, date) SELECT i, 1, 's', 'a@x.org', i FROM n");
  EXPECT_EQ(pass(), 6u);
  add_body(1, "html", "<p>from html</p>");
  add_body(1, "text", "from text");
  add_body(2, "html", "<b>bold</b>");
  add_body(2, "mime", "MIME-Version: 1.0\r\n\r\nx");
  // The cut comes at 262144 bytes: 262143 letters plus c3, the first half of the two-byte
  // character. The stray c3 is then replaced by U+FFFD, three bytes long, which makes 262146.
  std::string big(262143, 'a');
  big += "\xc3\xa9";  // split by the cut
  big += std::string(40000, 'b');
  add_body(3, "text", big);
  add_body(4, "text", "gone soon");
  exec("INSERT INTO fts_body_queue(message_id) VALUES (999)");  // an orphan
  {
    // Remove message 4's blob file: indexed without body.
    auto lease = store->reader_pool().lease();
    auto st = lease->conn().prepare("SELECT blob_hash FROM bodies WHERE message_id = 4");
    auto hash = st->query_row([](Statement& s) { return s.get<std::string>(0); });
    ASSERT_TRUE(hash);
    std::filesystem::remove(blob_path(BlobDirs{store->blobs_dir(), store->blobs_tmp_dir()}, *hash));
  }
  EXPECT_EQ(pass(), 5u);  // four bodies and the orphan
  EXPECT_EQ(body_of(1), "from text");
  EXPECT_EQ(body_of(2), " bold ");  // html wins over mime
  const auto b3 = body_of(3);
  EXPECT_EQ(b3.size(), 262143u + 3u);
  EXPECT_EQ(b3.substr(262143), "\xef\xbf\xbd");
  // With the file missing, the message keeps its header entry at state 1 and its queue entry is
  // still removed.
  EXPECT_EQ(body_of(4), "<null>");
  EXPECT_EQ(q("SELECT fts_state FROM messages WHERE id = 4"), 1);
  EXPECT_EQ(q("SELECT count(*) FROM fts_body_queue"), 0);

  // Re-queued at state 2: one entry, the new text.
  add_body(1, "text", "second version");
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(body_of(1), "second version");
  EXPECT_EQ(q("SELECT count(*) FROM messages_fts WHERE rowid = 1"), 1);

  exec("DELETE FROM messages WHERE id IN (1, 2, 5)");
  // FTS5 makes this statement fail if the index and its content disagree. The deletes alone must
  // have removed the index rows of 1, 2 and 5, as no pass runs in between; 3, 4 and 6 remain.
  exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)");
  EXPECT_EQ(q("SELECT count(*) FROM messages_fts"), 3);
}

TEST_F(FtsIndexFixture, MimeBodiesAreCutAtACharacterBoundary) {
  exec("INSERT INTO messages(id, folder_id, subject, from_email, date) VALUES (1, 1, 's', 'a', 1)");
  // The two-byte character would end at byte 262145, past the cut, so it is dropped whole. A body
  // of kind text gets a replacement character at the same place instead.
  std::string text(262143, 'a');
  text += "\xc3\xa9tail";
  add_body(1, "mime", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\n" + text);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(body_of(1), std::string(262143, 'a'));
}

TEST_F(FtsIndexFixture, SmallBatchesReadOneBody) {
  exec("INSERT INTO messages(id, folder_id, subject, from_email, date) VALUES (1, 1, 's', 'a', 1), (2, 1, 's', 'a', 2)");
  // The same batch size buys fewer bodies than headers: 7 takes both headers in one pass, but just
  // one body per pass. A share rounded down to zero would leave the queue stuck.
  EXPECT_EQ(pass(7), 2u);
  add_body(1, "text", "one");
  add_body(2, "text", "two");
  EXPECT_EQ(pass(7), 1u);
  EXPECT_EQ(pass(7), 1u);
  EXPECT_EQ(pass(7), 0u);
}

}  // namespace
}  // namespace morvane::store
