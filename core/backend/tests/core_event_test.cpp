/*
 * Pins the JSON text that events turn into, which readers of the window events depend on. The
 * first test compares whole strings for every variant, so a change in member order, naming or null
 * handling shows up. The second ties the type names to the variant's order, and the third covers a
 * search batch that carries messages.
 */
#include "morvane/backend/core_event.hpp"

#include <gtest/gtest.h>

namespace morvane::backend {
namespace {

using model::AccountProblem;
using model::AccountState;
using model::AppError;
using model::ErrorKind;
using model::SearchBatch;
using model::SearchSource;

TEST(CoreEventJson, EveryVariantIsWrittenWithTypeFirstAndMembersInOrder) {
  // The cases aim at the edges: 18446744073709551615 is the largest 64-bit unsigned value and must
  // keep all its digits, absent optionals are written as null and not left out, and an empty
  // message stays "" instead of becoming null. The escaped text has a quote, a backslash, a
  // newline, a tab and a control character; its expected string is split because a raw literal
  // would keep \xC3\xA9 as typed characters, not as the two UTF-8 bytes.
  struct Case {
    CoreEvent ev;
    std::string json;
  } cases[] = {
      {SyncProgress{3, std::nullopt, 5, 20}, R"({"type":"sync_progress","account_id":3,"folder_id":null,"done":5,"total":20})"},
      {SyncProgress{3, 7, 18446744073709551615u, 0},
       R"({"type":"sync_progress","account_id":3,"folder_id":7,"done":18446744073709551615,"total":0})"},
      {MailNew{2, -4, {10, -11, 12}}, R"({"type":"mail_new","account_id":2,"folder_id":-4,"ids":[10,-11,12]})"},
      {MailNew{2, 4, {}}, R"({"type":"mail_new","account_id":2,"folder_id":4,"ids":[]})"},
      {FolderChanged{1, 9}, R"({"type":"folder_changed","account_id":1,"folder_id":9})"},
      {FoldersChanged{3}, R"({"type":"folders_changed","account_id":3})"},
      {SearchBatch{18446744073709551615u, SearchSource::Server, {}, std::nullopt, -2, true},
       R"({"type":"search_batch","request_id":18446744073709551615,"source":"server","items":[],"total":null,"account_id":-2,"done":true})"},
      {SearchBatch{7, SearchSource::Local, {}, 4294967295u, 1, false},
       R"({"type":"search_batch","request_id":7,"source":"local","items":[],"total":4294967295,"account_id":1,"done":false})"},
      {FetchProgress{99, 1024, 4096}, R"({"type":"fetch_progress","request_id":99,"done":1024,"total":4096})"},
      {OutboxChanged{5, 2}, R"({"type":"outbox_changed","account_id":5,"pending":2})"},
      {DraftConflict{5, 12, -13}, R"({"type":"draft_conflict","account_id":5,"draft_id":12,"copy_id":-13})"},
      {AccountStateChanged{3, AccountState::Syncing, std::nullopt, std::nullopt},
       R"({"type":"account_state","account_id":3,"state":"syncing","message":null,"reason":null})"},
      {AccountStateChanged{3, AccountState::Error, "server said \"no\"\\\n\t\x01 caf\xC3\xA9", AccountProblem::Server},
       R"({"type":"account_state","account_id":3,"state":"error","message":"server said \"no\"\\\n\t\u0001 caf)"
       "\xC3\xA9"
       R"(","reason":"server"})"},
      {AccountStateChanged{3, AccountState::Offline, "", AccountProblem::Unreachable},
       R"({"type":"account_state","account_id":3,"state":"offline","message":"","reason":"unreachable"})"},
      {AppError::cancelled(), R"({"type":"error","kind":"cancelled","message":"cancelled"})"},
      {AppError::make(ErrorKind::Notfound, "account 4"), R"({"type":"error","kind":"notfound","message":"account 4"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.ev), c.json);
}

// Both arrays list the variants in declared order, so position i must match the variant's index
// and its type name. Reordering CoreEvent without the name table fails here.
TEST(CoreEventJson, TypeNamesFollowTheVariantOrder) {
  const char* names[] = {"sync_progress", "mail_new", "folder_changed", "folders_changed", "search_batch",
                         "fetch_progress", "outbox_changed", "draft_conflict", "account_state", "error"};
  CoreEvent samples[] = {SyncProgress{}, MailNew{}, FolderChanged{}, FoldersChanged{}, SearchBatch{},
                         FetchProgress{}, OutboxChanged{}, DraftConflict{}, AccountStateChanged{}, AppError{}};
  for (std::size_t i = 0; i < std::size(samples); ++i) {
    // Checked separately from the name, so a failure tells whether the sample order or the name
    // table is off.
    EXPECT_EQ(samples[i].index(), i);
    EXPECT_EQ(event_type(samples[i]), names[i]);
  }
}

TEST(CoreEventJson, SearchBatchItemsAreMessageSummariesInBatchOrder) {
  model::MessageSummary a;
  a.id = -1;
  a.account_id = 2;
  a.folder_id = 3;
  a.from = model::Addr{std::string("Ann"), "ann@example.org"};
  a.subject = "Hi";
  a.key = "srv-1";
  // b differs from a only in id and key, which is enough to make a swapped order visible.
  model::MessageSummary b = a;
  b.id = 2;
  b.key = model::local_message_key(2);
  CoreEvent ev = SearchBatch{42, SearchSource::Local, {a, b}, 2, 2, false};
  // The expected items come from the same serialiser, so this test covers their embedding and
  // order, not the format of a summary.
  std::string items = "[" + model::json::to_string(a) + "," + model::json::to_string(b) + "]";
  EXPECT_EQ(to_json(ev), R"({"type":"search_batch","request_id":42,"source":"local","items":)" + items +
                             R"(,"total":2,"account_id":2,"done":false})");
  // Makes sure that the negative id really appears in the text; the leading quote keeps
  // "account_id" from matching.
  EXPECT_NE(items.find(R"("id":-1,)"), std::string::npos);
}

}  // namespace
}  // namespace morvane::backend
