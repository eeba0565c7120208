/*
 * Checks the JSON text that the response writers produce for the front-end. Small records are
 * compared with the whole expected string, which fixes key order, nulls and escaping; larger ones
 * are checked by fragments, by parsing, or by reading them back with from_json_value and comparing
 * with the original. The writers give a WriteResult, which ok() unwraps for the tests. The Reply
 * test at the end follows such results, and errors, through a Resolver to the Reply that the
 * caller gets.
 */
#include "morvane/ipc/writers.hpp"

#include <gtest/gtest.h>

#include "morvane/ipc/records.hpp"

namespace morvane::ipc {
namespace {

using namespace morvane::model;
using model::json::Value;

// Unwraps a result that should have succeeded. On failure it records the reason and returns an
// empty string, so the test goes on without dereferencing a missing value.
std::string ok(const WriteResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error().reason;
  return r ? *r : std::string{};
}

TEST(Writers, FoldersAndOutbox) {
  EXPECT_EQ(ok(folder_list_response_json({})), "[]");
  EXPECT_EQ(ok(outbox_list_response_json({})), "[]");

  std::vector<Folder> folders = {
      {1, 2, std::nullopt, "Inbox", FolderKind::Inbox, 3, 40},
      {5, 2, 1, "People", FolderKind::Contacts, 0, 7},
  };
  // An absent parent_id is written as null and the key stays in place; the list keeps the order of
  // the vector.
  EXPECT_EQ(
      ok(folder_list_response_json(folders)),
      R"([{"id":1,"account_id":2,"parent_id":null,"name":"Inbox","kind":"inbox","unread":3,"total":40},)"
      R"({"id":5,"account_id":2,"parent_id":1,"name":"People","kind":"contacts","unread":0,"total":7}])");

  // The first subject holds characters that JSON must escape; the second holds Greek, Chinese and
  // the byte 0x7f, which are written as they are.
  std::vector<OutboxEntry> outbox = {
      {2, 9, "Line\nTab\t\"q\" \x01", OutboxState::Retrying, 3, std::nullopt, std::nullopt, std::nullopt},
      {2, 10, "Καλημέρα 你好 \x7f", OutboxState::Failed, 5, 1700000000000, "550 rejected", std::nullopt},
  };
  // Ordinary literals instead of raw ones, because \x7f has to be the byte itself; in a raw string
  // it would be four characters.
  EXPECT_EQ(
      ok(outbox_list_response_json(outbox)),
      "[{\"account_id\":2,\"draft_id\":9,\"subject\":\"Line\\nTab\\t\\\"q\\\" \\u0001\",\"state\":"
      "\"retrying\",\"attempts\":3,\"next_attempt\":null,\"error\":null,\"sending_since\":null},"
      "{\"account_id\":2,\"draft_id\":10,\"subject\":\"Καλημέρα 你好 \x7f\",\"state\":\"failed\","
      "\"attempts\":5,\"next_attempt\":1700000000000,\"error\":\"550 rejected\",\"sending_since\":null}]");
}

TEST(Writers, SettingsAboutAndSmallRecords) {
  Settings s;
  s.density = Density::Comfortable;
  // Emptied so that both keys are expected as null. The fields not set here, such as the 30 days
  // and the 3 requests, come from the defaults of Settings, so changing a default changes the
  // expected text.
  s.cache_budget_bytes.reset();
  s.data_dir.reset();
  std::string text = ok(settings_response_json(s));
  EXPECT_EQ(
      text,
      R"({"theme":"system","density":"comfortable","reading_pane":"right","remote_content":"block",)"
      R"("sync_window_days":30,"cache_budget_bytes":null,"data_dir":null,"max_server_requests":3})");
  // Reading back also shows that null returns as an empty optional.
  auto back = from_json_value<Settings>(Value::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);

  AboutInfo about{"1.2.0", "abc123", "2026-12-01", "2.1", "2.42", "linux", "16.1", std::nullopt, std::nullopt};
  EXPECT_EQ(
      ok(about_info_response_json(about)),
      R"({"app_version":"1.2.0","git_commit":"abc123","build_date":"2026-12-01","shell_version":"2.1",)"
      R"("webview_version":"2.42","os":"linux","eas_protocol_version":"16.1","server":null,"web_sandbox":null})");
  // With a server set, its own empty version must still appear as null inside the nested object.
  about.server = AboutServer{"https://mail.example.org", std::nullopt};
  EXPECT_NE(ok(about_info_response_json(about))
                .find(R"("server":{"url":"https://mail.example.org","version":null})"),
            std::string::npos);

  EXPECT_EQ(ok(send_queued_response_json(3, -4)), R"({"account_id":3,"draft_id":-4})");
  // The revision is the largest 64-bit unsigned value; passing it through a signed integer or a
  // double would change the digits.
  EXPECT_EQ(ok(draft_save_result_response_json({7, 18446744073709551615u, -1, std::nullopt})),
            R"({"id":7,"revision":18446744073709551615,"saved_at":-1,"conflict_copy_id":null})");

  // The counts 5, 9 and 2 all differ, so swapping two of these fields in the writer would show.
  SyncStatus st{
      {{1, AccountState::Offline, std::nullopt, 5, 9, 2, "no route", AccountProblem::Unreachable, std::nullopt}},
      1024, std::nullopt};
  EXPECT_EQ(
      ok(sync_status_response_json(st)),
      R"({"accounts":[{"account_id":1,"state":"offline","last_sync":null,"backfill_done":5,)"
      R"("backfill_total":9,"outbox_pending":2,"message":"no route","reason":"unreachable","damaged_store":null}],)"
      R"("cache_bytes":1024,"cache_budget":null})");

  std::vector<RecipientSuggestion> sug = {
      {Addr{std::nullopt, "a@b.c"}, SuggestionSource::Contact, 4}};
  EXPECT_EQ(ok(suggestion_list_response_json(sug)),
            R"([{"addr":{"name":null,"email":"a@b.c"},"source":"contact","account_id":4}])");

  std::vector<LicenceEntry> lic = {{"fmt", "MIT", std::nullopt}, {"x", "BSD", "Text \"here\""}};
  EXPECT_EQ(
      ok(licence_list_response_json(lic)),
      R"([{"name":"fmt","licence":"MIT","text":null},{"name":"x","licence":"BSD","text":"Text \"here\""}])");
}

TEST(Writers, ImportPreviewReadsBack) {
  ImportPreview p;
  p.preview_id = "pv-1";
  p.kind = ImportKind::Vcf;
  Contact c;
  c.display_name = "Ann";
  p.contacts.push_back(c);
  p.contact_duplicates = {true};
  p.duplicate_policy = DuplicatePolicy::Update;
  std::string text = ok(import_preview_response_json(p));
  // rfind with position 0 can match only at the start, so this tests a prefix. The contact that
  // follows is left to the read-back below.
  EXPECT_EQ(text.rfind(R"({"preview_id":"pv-1","kind":"vcf","events":[],"contacts":[{)", 0), 0u)
      << text;
  // The fragment ends with the closing brace of the record, and its one duplicate flag goes with
  // the one contact.
  EXPECT_NE(
      text.find(
          R"("warnings":[],"event_duplicates":[],"contact_duplicates":[true],"duplicate_policy":"update",)"
          R"("target_account_id":null,"target_folder_id":null})"),
      std::string::npos)
      << text;
  auto back = from_json_value<ImportPreview>(Value::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(Writers, PageKeepsTotalAndOrder) {
  Page<MessageSummary> page;
  // More than the 50 items added, so a writer that put the item count in total would fail.
  page.total = 120;
  for (int i = 0; i < 50; ++i) {
    MessageSummary m;
    m.id = 1000 - i;
    page.items.push_back(m);
  }
  std::string text = ok(message_page_response_json(page));
  EXPECT_EQ(text.rfind(R"({"total":120,"items":[{"id":1000,)", 0), 0u);
  Value v = Value::parse(text);
  ASSERT_EQ(v["items"].size(), 50u);
  // Ids run down from 1000, so the last item, index 49, must be 1000 - 49 = 951.
  EXPECT_EQ(v["items"][49]["id"], 951);
}

TEST(Writers, DraftReadsBack) {
  Draft d;
  d.id = 3;
  d.account_id = 1;
  // The quotes in the name and the control character in the subject need escaping, so equality at
  // the end depends on writer and reader undoing each other.
  d.to = {Addr{"Ann \"A\"", "ann@example.org"}};
  d.subject = "Re: \x01 test";
  d.html = "<p>x</p>";
  d.mode = ComposeMode::ReplyAll;
  d.revision = 12;
  std::string text = ok(draft_response_json(d));
  auto back = from_json_value<Draft>(Value::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(ok(draft_list_response_json({})), "[]");
}

TEST(Writers, StringResults) {
  EXPECT_EQ(ok(text_response_json("C:\\tmp\\a\"b")), R"("C:\\tmp\\a\"b")");
  EXPECT_EQ(ok(path_response_json("/home/u/Café.pdf")), "\"/home/u/Café.pdf\"");
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The writer returns an error for such a
  // path instead of replacing the bytes.
  auto bad = path_response_json(std::string("/tmp/\xff\xfe.pdf"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(write_error_json(bad.error()),
            R"("JSON error: path contains invalid UTF-8 characters")");
  EXPECT_EQ(integer_response_json(42), "42");
  EXPECT_EQ(null_response_json(), "null");
  EXPECT_EQ(bool_response_json(false), "false");
}

}  // namespace
}  // namespace morvane::ipc

#include "morvane/ipc/reply.hpp"

namespace morvane::ipc {
namespace {

// Sends four kinds of answer and compares the Reply of each. Write and argument errors arrive as
// JSON strings, while an AppError arrives as an object with kind and message.
TEST(Reply, FormsOfEachAnswer) {
  std::vector<Reply> got;
  // A Resolver takes one answer only, so each case gets a fresh one. All of them append to got,
  // which puts the replies in the order of the calls.
  auto resolver = [&] { return Resolver([&](Reply r) { got.push_back(std::move(r)); }); };
  auto r1 = resolver();
  answer(r1, folder_list_response_json({}));
  auto r2 = resolver();
  // 0xc3 opens a two-byte UTF-8 sequence and nothing follows it, so the writer fails and answer
  // must turn that into a rejection.
  answer(r2, path_response_json(std::string("\xc3")));
  auto r3 = resolver();
  answer_error(r3, model::AppError::cancelled());
  auto r4 = resolver();
  answer_arg_error(r4, "invalid args `req` for command `account_add`: missing field `email`");
  // Stops the test if a reply is absent, since the checks below index got directly.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].json, "[]");
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].json, R"("JSON error: path contains invalid UTF-8 characters")");
  EXPECT_FALSE(got[2].ok);
  EXPECT_EQ(got[2].json, R"({"kind":"cancelled","message":"cancelled"})");
  EXPECT_FALSE(got[3].ok);
  EXPECT_EQ(got[3].json,
            R"("invalid args `req` for command `account_add`: missing field `email`")");
}

}  // namespace
}  // namespace morvane::ipc
