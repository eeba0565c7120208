/*
 * Checks how mail folders, messages, attachments and pages are written as JSON and read back, and
 * how stored codes and names turn into enumerations. The record tests go from random round trips
 * to the order of keys and then to exact text, where empty fields must still appear. The
 * conversion tests fix which stored values fall back to a default, in contrast to the JSON reader,
 * which reports an unknown name.
 */
#include "morvane/model/mail.hpp"

#include <gtest/gtest.h>

#include "record_testing.hpp"

namespace morvane::model {
namespace {

using namespace testing;

TEST(MailRecords, RoundTripRandomised) {
  round_trip_randomised<Folder>(21);
  round_trip_randomised<MessageSummary>(22);
  round_trip_randomised<MessageAttachment>(23);
  round_trip_randomised<MessageContent>(24, 60);
  round_trip_randomised<Page<MessageSummary>>(25, 40);
}

TEST(MailRecords, WriteKeysInDeclaredOrder) {
  // Default records are used, so this also shows that keys with empty values are written.
  EXPECT_EQ(keys_of(json::to_string(Folder{})), "id,account_id,parent_id,name,kind,unread,total");
  EXPECT_EQ(keys_of(json::to_string(MessageAttachment{})), "id,name,mime,size,inline,content_id");
  EXPECT_EQ(keys_of(json::to_string(MessageContent{})),
            "summary,to,cc,bcc,reply_to,html,text,attachments,remote_content_blocked,remote_content_allowed,meeting,"
            "body_pending");
  EXPECT_EQ(keys_of(json::to_string(Page<MessageSummary>{})), "total,items");
}

TEST(MessageSummary, AlwaysWritesItsSeventeenKeys) {
  MessageSummary m;
  m.id = 42;
  m.account_id = 1;
  m.folder_id = 7;
  // An empty name is written as null, not as an empty string.
  m.from = Addr::make("", "a@b.c");
  m.subject = "Hi \"you\"";
  m.date = -5;
  // The largest unsigned 64-bit value must come out in full, which a signed or floating-point path
  // would spoil.
  m.size = 18446744073709551615ull;
  m.key = local_message_key(42);
  EXPECT_EQ(json::to_string(m),
            R"({"id":42,"account_id":1,"folder_id":7,"from":{"name":null,"email":"a@b.c"},)"
            R"("to_preview":"","subject":"Hi \"you\"","preview":"","date":-5,"read":false,)"
            R"("flagged":false,"has_attachments":false,"importance":"normal",)"
            R"("size":18446744073709551615,"conversation_id":null,"last_verb":null,)"
            R"("keywords":[],"key":"local:42"})");
  m.last_verb = LastVerb::ReplyToAll;
  m.keywords = {"a", "b"};
  auto text = json::to_string(m);
  // The closing brace in the searched text ties these keys to the end of the record.
  EXPECT_NE(text.find(R"("last_verb":"reply_to_all","keywords":["a","b"])"), std::string::npos);
}

TEST(MessageSummary, KeyIsServerIdOrLocalRowId) {
  // The row id is used only when there is no server id; the "local:" prefix marks such keys.
  EXPECT_EQ(message_key(std::nullopt, 42), "local:42");
  EXPECT_EQ(message_key("5:17", 42), "5:17");
  EXPECT_EQ(local_message_key(-3), "local:-3");
}

TEST(MailEnums, StoredCodesAndNamesFallBack) {
  struct VerbCase {
    std::optional<std::int64_t> code;
    std::optional<LastVerb> want;
  };
  // No code, 0 and numbers outside 1 to 3 all give no verb, so an unexpected stored value is not
  // an error.
  const VerbCase verbs[] = {{std::nullopt, std::nullopt},    {0, std::nullopt},
                            {1, LastVerb::ReplyToSender},    {2, LastVerb::ReplyToAll},
                            {3, LastVerb::Forward},          {4, std::nullopt},
                            {-1, std::nullopt}};
  for (const auto& c : verbs) EXPECT_EQ(last_verb_from_code(c.code), c.want);
  for (auto v : {LastVerb::ReplyToSender, LastVerb::ReplyToAll, LastVerb::Forward})
    EXPECT_EQ(last_verb_from_code(last_verb_code(v)), v);

  // 0 is low and 2 is high; codes outside the known range, such as 5 and -1, read as normal.
  EXPECT_EQ(importance_from_code(0), Importance::Low);
  EXPECT_EQ(importance_from_code(2), Importance::High);
  EXPECT_EQ(importance_from_code(5), Importance::Normal);
  EXPECT_EQ(importance_from_code(-1), Importance::Normal);
  EXPECT_EQ(importance_code(Importance::High), 2);

  // Stored names are matched by exact case, so "Inbox" falls back to User just like an empty name.
  EXPECT_EQ(folder_kind_from_stored("contacts"), FolderKind::Contacts);
  EXPECT_EQ(folder_kind_from_stored("tasks"), FolderKind::Tasks);
  EXPECT_EQ(folder_kind_from_stored("Inbox"), FolderKind::User);
  EXPECT_EQ(folder_kind_from_stored(""), FolderKind::User);

  // Reading from JSON is stricter than reading stored codes: an unknown name is an error with no
  // fallback.
  EXPECT_EQ(json::from_text<Importance>(R"("urgent")").error().message,
            "unknown variant `urgent`, expected one of `low`, `normal`, `high`");
}

TEST(Folder, TopLevelAndKind) {
  // The values are given by position, so this line depends on the order of the members. A folder
  // without a parent writes parent_id as null.
  Folder f{3, 1, std::nullopt, "Contacts", FolderKind::Contacts, 0, 12};
  EXPECT_EQ(json::to_string(f),
            R"({"id":3,"account_id":1,"parent_id":null,"name":"Contacts","kind":"contacts",)"
            R"("unread":0,"total":12})");
}

TEST(MessageContent, EmptyMessageWritesNullsAndEmptyLists) {
  MessageContent c;
  auto text = json::to_string(c);
  // The searched text starts at the comma after the summary, whose own form is covered above.
  EXPECT_NE(text.find(R"(,"to":[],"cc":[],"bcc":[],"reply_to":[],"html":null,"text":null,)"
                      R"("attachments":[],"remote_content_blocked":false,"remote_content_allowed":false,"meeting":null,)"
                      R"("body_pending":false})"),
            std::string::npos)
      << text;
}

TEST(Page, TotalAndItems) {
  EXPECT_EQ(json::to_string(Page<MessageSummary>{}), R"({"total":0,"items":[]})");
  Page<MessageSummary> p;
  // The total is independent of the items held: 120 in all, with 50 on this page, and both must
  // survive the round trip.
  p.total = 120;
  p.items.resize(50);
  auto back = json::from_text<Page<MessageSummary>>(json::to_string(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->total, 120u);
  EXPECT_EQ(back->items.size(), 50u);
}

}  // namespace
}  // namespace morvane::model
