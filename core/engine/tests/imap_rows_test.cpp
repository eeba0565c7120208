/*
 * Pins down how IMAP data becomes store rows and how a folder row becomes a mailbox path. The
 * message tests take the sample from fetched(), change the fields under test and compare the row
 * that fetch_item_to_message_row builds. The attachment reference, search date and path tests are
 * tables of inputs with their expected results. The last test needs a real store, because it
 * checks when mailbox_for_folder answers from the channel's cache and when it reads the folder
 * tree again.
 */
#include "imap_channel/imap_rows.hpp"

#include <gtest/gtest.h>

#include "morvane/imap/formats.hpp"

#include "store_fixture.hpp"

namespace morvane::engine {
namespace {

using model::AppError;
using model::FolderKind;
using model::LastVerb;

// Flags, parts, bcc and the envelope date stay unset, so a test that depends on one of them sets
// it itself. Two senders are given on purpose, as a row has room for one.
imap::FetchedMessage fetched() {
  imap::FetchedMessage m;
  m.uid = 4021;
  m.size = 9000;
  m.envelope.subject = "Quarterly";
  m.envelope.from = {model::Addr::make("Ann", "ann@example.org"), model::Addr::make("", "b@example.org")};
  m.envelope.to = {model::Addr::make("", "t1@example.org"), model::Addr::make("T2", "t2@example.org")};
  m.envelope.cc = {model::Addr::make("", "c@example.org")};
  m.envelope.reply_to = {model::Addr::make("", "r@example.org")};
  m.envelope.message_id = "abc@example.org";
  m.preview = "Hello there";
  m.internal_date = 1'700'000'000'000;
  return m;
}

TEST(ImapRows, FetchedMessageAsRow) {
  auto m = fetched();
  // Mixed spellings show that \Seen is matched without regard to case. The two system flags become
  // booleans and must not turn up again among the keywords, which keep their order and spelling.
  m.flags = {"\\SEEN", "$Label1", "\\Flagged", "Work"};
  imap::MimePart text{"1", "text/plain", "7bit", "utf-8", std::nullopt, std::nullopt, std::nullopt, 100};
  imap::MimePart pdf{"2", "application/pdf", "base64", std::nullopt, "r.pdf", std::nullopt, "attachment", 4000};
  // No disposition is given here, unlike the PDF, yet the row must mark this image as inline.
  imap::MimePart logo{"3", "image/png", "base64", std::nullopt, "logo.png", "logo@x", std::nullopt, 800};
  m.parts = {text, pdf, logo};
  const auto row = fetch_item_to_message_row(m);
  EXPECT_EQ(row.server_id, "4021");
  // The first of the two senders wins.
  EXPECT_EQ(row.from, model::Addr::make("Ann", "ann@example.org"));
  EXPECT_EQ(row.to, m.envelope.to);
  EXPECT_EQ(row.cc, m.envelope.cc);
  EXPECT_TRUE(row.bcc.empty());
  EXPECT_EQ(row.reply_to, m.envelope.reply_to);
  EXPECT_EQ(row.subject, "Quarterly");
  EXPECT_EQ(row.preview, "Hello there");
  EXPECT_EQ(row.message_id_hdr, "abc@example.org");
  EXPECT_EQ(row.date, 1'700'000'000'000);
  EXPECT_EQ(row.size, 9000);
  EXPECT_TRUE(row.read);
  EXPECT_TRUE(row.flagged);
  EXPECT_EQ(row.keywords, (std::vector<std::string>{"$Label1", "Work"}));
  EXPECT_EQ(row.last_verb, std::nullopt);
  EXPECT_EQ(row.importance, model::Importance::Normal);
  EXPECT_FALSE(row.conversation_id);
  // Three parts give two attachments, since the plain text is the body. This must be an ASSERT
  // because the next lines index the vector.
  ASSERT_EQ(row.attachments.size(), 2u);
  EXPECT_EQ(row.attachments[0].file_reference, "imap:2:base64");
  // A full base64 line is 76 characters plus CRLF, 78 octets that carry 57 bytes: 4000 * 57 / 78 =
  // 2923, rounded down.
  EXPECT_EQ(row.attachments[0].size, 2923);  // 4,000 octets of base64 lines, less their line breaks
  EXPECT_TRUE(row.attachments[1].inline_);
  EXPECT_TRUE(row.has_attachments);

  // Only inline attachments: none counts.
  m.parts = {text, logo};
  EXPECT_FALSE(fetch_item_to_message_row(m).has_attachments);

  // Nothing in the envelope: empty values.
  imap::FetchedMessage bare;
  const auto empty = fetch_item_to_message_row(bare);
  // The sender list is empty here, so the conversion must not read its first element.
  EXPECT_EQ(empty.from, model::Addr{});
  EXPECT_EQ(empty.message_id_hdr, std::nullopt);
  EXPECT_EQ(empty.date, 0);
  EXPECT_FALSE(empty.read);
}

TEST(ImapRows, LastVerbFromFlags) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<LastVerb> verb;
  };
  // An answer outranks a forward when both flags are present. \Answered matches in either case,
  // while $Forwarded must be spelled exactly so.
  const Case cases[] = {
      {{"\\Answered", "$Forwarded"}, LastVerb::ReplyToSender},
      {{"\\answered"}, LastVerb::ReplyToSender},
      {{"$Forwarded"}, LastVerb::Forward},
      {{"$forwarded"}, std::nullopt},
      {{"\\Seen"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = fetched();
    m.flags = c.flags;
    // The failure message reads the first flag, so a new case needs at least one.
    EXPECT_EQ(fetch_item_to_message_row(m).last_verb, c.verb) << c.flags.front();
  }
}

TEST(ImapRows, DateFromEnvelopeWithoutInternaldate) {
  // 09:15 at +0100 is 08:15 UTC. The envelope spellings below must give this same instant.
  const auto want = imap::parse_internaldate("3-Mar-2026 09:15:00 +0100");
  ASSERT_TRUE(want);
  struct Case {
    std::optional<std::string> date;
    std::int64_t ms;
  };
  // The weekday may be missing, and extra blanks or a trailing comment do no harm. Without a zone
  // or with an unknown month the date is 0, not a guess.
  const Case cases[] = {
      {"Tue, 3 Mar 2026 09:15:00 +0100", *want},
      {"3 Mar 2026 09:15:00 +0100", *want},
      {"Tue,  3  Mar 2026 09:15:00 +0100 (CET)", *want},
      {"Tue, 3 Mar 2026 09:15:00", 0},
      {"Tue, 3 Foo 2026 09:15:00 +0100", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto m = fetched();
    // The sample carries an internal date, which has to go before the envelope date can be tested
    // as the source.
    m.internal_date.reset();
    m.envelope.date = c.date;
    EXPECT_EQ(fetch_item_to_message_row(m).date, c.ms) << c.date.value_or("(none)");
  }
}

TEST(ImapRows, AttachmentReferences) {
  using Ref = std::optional<std::pair<std::string, std::string>>;
  // Only the first two colons separate, so a later one stays in the encoding: "x-uuencode:odd". An
  // empty encoding is accepted, but its colon must be there, and the prefix is case-sensitive.
  const std::pair<const char*, Ref> cases[] = {
      {"imap:1.2:base64", Ref{{"1.2", "base64"}}},
      {"imap:2:", Ref{{"2", ""}}},
      {"imap:2:x-uuencode:odd", Ref{{"2", "x-uuencode:odd"}}},
      {"imap:2", std::nullopt},
      {"IMAP:2:base64", std::nullopt},
      {"imap", std::nullopt},
      {"eas:2:base64", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_imap_ref(text), want) << text;
}

TEST(ImapRows, SearchDates) {
  // Input is in seconds, while a row's date is in milliseconds. Days before 1970 must round down:
  // -1 / 86400 truncates to 0, which would give 1-Jan-1970 instead of 31-Dec-1969. -86400 is still
  // that day, and -86401 is the day before.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1-Jan-1970"},
      {951'782'400, "29-Feb-2000"},
      {1'772'496'000, "3-Mar-2026"},
      {-1, "31-Dec-1969"},
      {-86'400, "31-Dec-1969"},
      {-86'401, "30-Dec-1969"},
  };
  for (const auto& [seconds, want] : cases) EXPECT_EQ(imap_date(seconds), want) << seconds;
}

store::FolderRow folder(std::int64_t id, std::optional<std::int64_t> parent, std::string name,
                        FolderKind kind = FolderKind::User) {
  store::FolderRow f;
  f.id = id;
  f.parent_id = parent;
  f.name = std::move(name);
  f.kind = kind;
  return f;
}

TEST(ImapRows, MailboxPathsFromTheTree) {
  // Folder 1 is a top-level inbox with a local name, 5 has a parent that does not exist, 6 is of
  // inbox kind but nested, and 7 and 8 are each other's parent.
  const std::vector<store::FolderRow> tree = {
      folder(1, std::nullopt, "Posteingang", FolderKind::Inbox),
      folder(2, std::nullopt, "Projects"),
      folder(3, 2, "Reports"),
      folder(4, 1, "Lists"),
      folder(5, 99, "Orphan"),
      folder(6, 2, "Incoming", FolderKind::Inbox),
      folder(7, 8, "Loop"),
      folder(8, 7, "Back"),
  };
  // Only a top-level inbox becomes INBOX, for its children too; the nested one keeps its name.
  // With its parent missing, a folder's path starts at the folder itself.
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "INBOX"}, {3, "Projects/Reports"}, {4, "INBOX/Lists"}, {5, "Orphan"}, {6, "Projects/Incoming"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(mailbox_path_in(tree, id).value(), want) << id;
  EXPECT_EQ(mailbox_path_in(tree, 3, ".").value(), "Projects.Reports");
  // An unknown folder is an error, whereas an unknown parent is not.
  EXPECT_EQ(mailbox_path_in(tree, 42).error(), AppError::not_found("folder"));
  EXPECT_TRUE(mailbox_path_in(tree, 7).has_value());  // a damaged tree ends, it does not hang
}

class ImapMailboxes : public testing::StoreFixture {};

TEST_F(ImapMailboxes, CacheFollowsTheStore) {
  // A parent is named by its server id, here "p" from the same batch, and "0" means top level. The
  // ids come back in the order of the input.
  auto ids = store::write_upsert_folders(*store_, {{"in", "Inbox", "0", 2, FolderKind::Inbox},
                                                   {"p", "Projects", "0", 12, FolderKind::User},
                                                   {"r", "Reports", "p", 12, FolderKind::User}});
  ASSERT_TRUE(ids) << ids.error().message;
  ASSERT_EQ(ids->size(), 3u);
  ImapChannel channel(imap::ImapConnectConfig{});
  EXPECT_EQ(mailbox_for_folder(channel, *store_, (*ids)[0]).value(), "INBOX");
  EXPECT_EQ(mailbox_for_folder(channel, *store_, (*ids)[2]).value(), "Projects/Reports");
  EXPECT_EQ(channel.cached_mailbox((*ids)[2]), "Projects/Reports");

  // An unknown id is an error and is not cached; once the folder exists it is found.
  const auto missing = (*ids)[2] + 1;
  EXPECT_EQ(mailbox_for_folder(channel, *store_, missing).error(), AppError::not_found("folder"));
  EXPECT_FALSE(channel.cached_mailbox(missing));
  auto more = store::write_upsert_folders(*store_, {{"a", "Archive", "0", 12, FolderKind::User}});
  ASSERT_TRUE(more);
  ASSERT_EQ(more->front(), missing);
  EXPECT_EQ(mailbox_for_folder(channel, *store_, missing).value(), "Archive");

  // A cached entry answers without the store; forgetting it reads the store again.
  channel.cache_mailbox((*ids)[1], "Stale");
  EXPECT_EQ(mailbox_for_folder(channel, *store_, (*ids)[1]).value(), "Stale");
  channel.forget_mailbox((*ids)[1]);
  EXPECT_EQ(mailbox_for_folder(channel, *store_, (*ids)[1]).value(), "Projects");
  channel.cache_mailbox((*ids)[1], "Stale");
  channel.clear_mailboxes();
  EXPECT_EQ(mailbox_for_folder(channel, *store_, (*ids)[1]).value(), "Projects");
}

}  // namespace
}  // namespace morvane::engine
