/*
 * Runs the message content calls against a real store in a temporary folder: remote content
 * settings, small lookups, batch reads of places, and message details with their bodies and
 * attachments. The tests seed rows with raw SQL through the fixture's exec, then call the function
 * under test and compare whole results, so the ids in the SQL are the ids expected later. Bodies
 * and attachments go in through the store's own calls instead, because they create blob files and
 * move the evictable byte count as well as rows. The detail test depends on its order, since the
 * byte totals and the closing row counts add up all that came before.
 */
#include "morvane/store/message_content.hpp"

#include <gtest/gtest.h>

#include "morvane/store/open.hpp"
#include "temp_dir.hpp"

namespace morvane::store {
namespace {

using model::Result;

// Each test gets its own folder and a store opened for account 8 without maintenance, so no
// background work changes rows or byte counts between a write and its check.
struct ContentFixture : ::testing::Test {
  testing::TempDir tmp;
  std::shared_ptr<Store> store = *Store::open(8, store_dir(tmp.path(), 8), testing::without_maintenance());

  // Runs raw SQL as one foreground write. The lambda holds its own copy of the text, and the
  // returned 0 only fills the Result. A failed ASSERT here ends this helper, not the calling test.
  void exec(std::string sql) {
    auto r = store->write(WriteQueue::Foreground, false, [sql](Connection& c) -> Result<int> {
      if (auto e = c.exec(sql); !e) return std::unexpected(map_sql_error(e.error()));
      return 0;
    });
    ASSERT_TRUE(r) << r.error().message;
  }
};

// Three rows drive the table: a domain row with a leading "@", an address row that contradicts it,
// and a row whose key has no "@" at all.
TEST_F(ContentFixture, RemoteContentPrefersTheAddressThenTheDomainCaseInsensitively) {
  ASSERT_TRUE(write_set_remote_content(*store, "@example.org", true));
  ASSERT_TRUE(write_set_remote_content(*store, "no@example.org", false));
  ASSERT_TRUE(write_set_remote_content(*store, "solo", true));
  struct Case {
    const char* sender;
    bool allowed;
  };
  const Case cases[] = {
      {"  Ann@Example.ORG \t", true},   // the domain row
      {"NO@example.org", false},       // the address row wins over the domain
      {"x@y@EXAMPLE.org", true},       // the part after the last "@"
      {"someone@other.org", false},    // no row
      {" SOLO ", true},                // no "@": the address key alone
      {"example.org", false},
      {"\u00c9mile@example.org", true},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_content_allowed(*store, c.sender), Result<bool>(c.allowed)) << c.sender;
  // Writing the same key again replaces its value, so the address that was refused above is now
  // allowed.
  ASSERT_TRUE(write_set_remote_content(*store, "no@example.org", true));
  EXPECT_EQ(remote_content_allowed(*store, "no@example.org"), Result<bool>(true));
}

TEST_F(ContentFixture, SmallMessageReads) {
  exec("INSERT INTO folders(id, name, kind) VALUES (1, 'F', 'inbox'), (2, 'G', 'user')");
  // Server id 'a' exists in both folders, so a lookup by server id must also use the folder: 'a'
  // in folder 2 is message 4, not 3. Message 9 has no server id but still appears in the id
  // listing.
  exec("INSERT INTO messages(id, folder_id, server_id, date, subject) VALUES (3, 1, 'a', 1, 'S'), (5, 1, 'b', 2, ''), "
       "(9, 1, NULL, 3, ''), (4, 2, 'a', 4, '')");
  auto s = message_summary(*store, 3);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->subject, "S");
  // No inserted row names an account; the 8 is the id the store was opened with.
  EXPECT_EQ(s->account_id, 8);
  auto missing = message_summary(*store, 77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "not found");
  EXPECT_EQ(message_id_by_server_id(*store, 2, "a"), Result<std::optional<std::int64_t>>(4));
  EXPECT_EQ(message_id_by_server_id(*store, 2, "b"), Result<std::optional<std::int64_t>>(std::nullopt));
  // Ids come in ascending order, start strictly after the given id, and stop at the limit: a limit
  // of 2 gives 3 and 5, and after 5 only 9 is left. A limit of 0 gives an empty list, not an
  // error.
  EXPECT_EQ(message_ids_after(*store, 1, std::nullopt, 2), Result<std::vector<std::int64_t>>({3, 5}));
  EXPECT_EQ(message_ids_after(*store, 1, 5, 10), Result<std::vector<std::int64_t>>(std::vector<std::int64_t>{9}));
  EXPECT_EQ(message_ids_after(*store, 1, std::nullopt, 0), Result<std::vector<std::int64_t>>({}));
}

TEST_F(ContentFixture, PlacesOfABatchInOneReadFollowTheIds) {
  exec("INSERT INTO folders(id, server_id, name, kind) VALUES (1, 'srv-in', 'F', 'inbox'), (2, NULL, 'L', 'user')");
  exec("INSERT INTO messages(id, folder_id, server_id, date, read, flagged) VALUES (3, 1, '17', 1, 1, 0), "
       "(5, 1, NULL, 2, 0, 1), (4, 2, 'x', 3, 0, 0)");
  // Five ids go in and four places come out. The answer keeps the order of the request rather than
  // that of the table.
  auto places = message_places(*store, std::vector<std::int64_t>{4, 77, 3, 5, 3});
  ASSERT_TRUE(places) << places.error().message;
  struct Want {
    std::int64_t id, folder;
    std::optional<std::string> sid, folder_sid;
    bool read, flagged;
  };
  const Want want[] = {
      {4, 2, "x", std::nullopt, false, false},  // a folder without a server id
      {3, 1, "17", "srv-in", true, false},       // 77 has no row and is left out
      {5, 1, std::nullopt, "srv-in", false, true},
      {3, 1, "17", "srv-in", true, false},  // a repeated id repeats
  };
  // Fatal, because the loop below indexes want by the position in places.
  ASSERT_EQ(places->size(), std::size(want));
  for (std::size_t i = 0; i < places->size(); ++i) {
    const auto& p = (*places)[i];
    const auto& w = want[i];
    EXPECT_EQ(std::tuple(p.id, p.folder_id, p.server_id, p.folder_server_id, p.read, p.flagged),
              std::tuple(w.id, w.folder, w.sid, w.folder_sid, w.read, w.flagged))
        << i;
  }
  // An empty batch succeeds with an empty list.
  auto none = message_places(*store, std::vector<std::int64_t>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Views the characters without copying them, so the text must outlive the span; string literals
// do. The terminating zero is not counted, which the byte totals below rely on.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(ContentFixture, DetailReadsRowsToleratesBadJsonAndSkipsMissingFiles) {
  exec("INSERT INTO folders(id, name, kind, local) VALUES (1, 'F', 'inbox', 0), (2, 'L', 'user', 1)");
  exec("INSERT INTO messages(id, folder_id, server_id, date, message_id_hdr) VALUES (3, 1, 'a', 1, '<m@x>'), "
       "(4, 1, 'b', 2, NULL), (5, 2, NULL, 3, NULL)");
  // One row covers the ways a JSON column can be unusable: not JSON, valid JSON with trailing
  // text, and a literal null. None of them may fail the read.
  exec("INSERT INTO message_details(message_id, to_json, cc_json, bcc_json, reply_to_json, meeting_json, headers_json) "
       "VALUES (3, '[{\"name\":null,\"email\":\"t@x\"}]', 'not json', '[] x', 'null', 'null', 'null')");
  // Inserted as 8 then 7; the detail lists 7 first.
  exec("INSERT INTO attachments(id, message_id, name, file_reference) VALUES (8, 3, 'b.bin', 'r8'), (7, 3, 'a.txt', NULL)");

  auto html = attach_body(*store, 3, BodyKind::Html, bytes_source(bytes("<p>one</p>")), false);
  ASSERT_TRUE(html) << html.error().message;
  // A second HTML body for the same message replaces the first as the one read back, yet the first
  // blob's bytes stay in the evictable total.
  auto html2 = attach_body(*store, 3, BodyKind::Html, bytes_source(bytes("<p>two</p>")), true);
  ASSERT_TRUE(html2);
  auto text = attach_body(*store, 3, BodyKind::Text, bytes_source(bytes("plain")), false);
  ASSERT_TRUE(text);
  auto cached = cache_attachment(*store, 8, bytes_source(bytes("attachment bytes")));
  ASSERT_TRUE(cached) << cached.error().message;
  // Two HTML bodies of 10 bytes, the text of 5 and the attachment of 16 make 41.
  EXPECT_EQ(store->evictable_bytes().load(), 10u + 10u + 5u + 16u);
  // Removes only the file; the text body's row stays, so the detail has to notice that the file is
  // missing.
  std::filesystem::remove(blob_path({store->blobs_dir(), store->blobs_tmp_dir()}, text->hash));

  auto d = message_detail(*store, 3);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->server_id, "a");
  EXPECT_FALSE(d->local);
  EXPECT_EQ(d->message_id_hdr, "<m@x>");
  EXPECT_EQ(d->to, (std::vector<model::Addr>{model::Addr::make("", "t@x")}));
  EXPECT_TRUE(d->cc.empty());
  EXPECT_TRUE(d->bcc.empty());
  EXPECT_TRUE(d->reply_to.empty());
  EXPECT_FALSE(d->meeting);
  // A stored JSON null gives an optional that holds a null value, while message 4, without a
  // details row, gives an empty optional.
  ASSERT_TRUE(d->headers);
  EXPECT_TRUE(d->headers->is_null());
  ASSERT_EQ(d->attachments.size(), 2u);
  EXPECT_EQ(d->attachments[0].id, 7);
  EXPECT_FALSE(d->attachments[0].cached_path);
  EXPECT_EQ(d->attachments[1].cached_path, *cached);
  ASSERT_TRUE(d->html_path);
  EXPECT_EQ(*d->html_path, blob_path({store->blobs_dir(), store->blobs_tmp_dir()}, html2->hash));
  EXPECT_FALSE(d->text_path);  // its file is gone
  EXPECT_FALSE(d->mime_path);

  auto plain = message_detail(*store, 4);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->to.empty());
  EXPECT_FALSE(plain->headers);
  auto gone = message_detail(*store, 99);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "not found");

  // A body for an unknown message is refused, and its byte does not enter the total checked below.
  auto mime_missing = attach_body(*store, 99, BodyKind::Mime, bytes_source(bytes("x")), false);
  ASSERT_FALSE(mime_missing);
  EXPECT_EQ(mime_missing.error().kind, model::ErrorKind::Notfound);
  auto local_mime = attach_body(*store, 5, BodyKind::Mime, bytes_source(bytes("From: a\r\n\r\nbody")), false);
  ASSERT_TRUE(local_mime) << local_mime.error().message;
  EXPECT_EQ(store->evictable_bytes().load(), 41u);  // a local folder's blob is not evictable

  auto no_att = cache_attachment(*store, 404, bytes_source(bytes("zzz")));
  ASSERT_FALSE(no_att);
  EXPECT_EQ(no_att.error().kind, model::ErrorKind::Notfound);
  EXPECT_EQ(no_att.error().message, "attachment");

  // Packs three counts into one number: 2 body rows give 200, 2 queued messages give 20, and blobs
  // of 3 bytes would show in the last digit.
  auto counts = store->write(WriteQueue::Foreground, false, [](Connection& c) -> Result<std::int64_t> {
    return mapped(c.query_int("SELECT (SELECT count(*) FROM bodies WHERE message_id = 3) * 100 + "
                              "(SELECT count(*) FROM fts_body_queue) * 10 + "
                              "(SELECT count(*) FROM blobs WHERE size = 3)"));
  });
  EXPECT_EQ(counts, Result<std::int64_t>(220));  // html and text rows; messages 3 and 5 queued; no row for "zzz"
}

}  // namespace
}  // namespace morvane::store
