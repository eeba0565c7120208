/*
 * Exercises small engine helpers: parsers for cursors and numbers, error builders, text and id
 * collectors, import checks and the folder-change events. The plain tests run tables of literal
 * input against expected values. Tests on the StoreLookups fixture first write rows with the
 * store's own functions, then read them back through the lookups, using the folder ids the fixture
 * saved in SetUp. The last test starts an engine on a temporary directory and compares what a
 * subscriber receives.
 */
#include "sync_lookups.hpp"

#include <gtest/gtest.h>

#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/folders.hpp"

#include "engine_utils.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "store_fixture.hpp"

namespace morvane::engine {
namespace {

using model::AppError;
using model::ErrorKind;

TEST(ImapCursor, Parsing) {
  struct Case {
    const char* text;
    std::optional<ImapCursor> cursor;
  };
  // The prefix is matched with its case, and each number may carry one plus sign but no minus or
  // space. Fewer than four numbers fail, while a fifth is ignored. The first number must fit 32
  // bits, so 4294967296 is refused; the second has 64 bits, so 18446744073709551615 passes and one
  // more fails.
  const Case cases[] = {
      {"imap:5:100:41:40", ImapCursor{5, 100, 41, 40}},
      {"imap:+5:100:41:40", ImapCursor{5, 100, 41, 40}},
      {"imap:5:100:41", std::nullopt},
      {"imap:5:100:41:40:9", ImapCursor{5, 100, 41, 40}},
      {"imap:4294967296:1:1:1", std::nullopt},
      {"imap:1:18446744073709551615:1:1", ImapCursor{1, 18446744073709551615u, 1, 1}},
      {"imap:1:18446744073709551616:1:1", std::nullopt},
      {"imap:0:0:0:0", ImapCursor{0, 0, 0, 0}},
      {"imap:", std::nullopt},
      {"imap", std::nullopt},
      {"IMAP:1:1:1:1", std::nullopt},
      {"imap:-1:1:1:1", std::nullopt},
      {"imap:+:1:1:1", std::nullopt},
      {"imap::1:1:1", std::nullopt},
      {"imap:1: 1:1:1", std::nullopt},
      {"imap:1:1:1:1x", std::nullopt},
      {"imap:++1:1:1:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_imap_cursor(c.text), c.cursor) << c.text;
}

TEST(EngineErrors, ImapAndRequireTexts) {
  // Each pair is the produced error, then the expected one. Both IMAP builders add the same "imap:
  // " prefix, so the kind alone tells a refused command from a broken connection. The require_
  // functions turn an empty optional into an error whose kind depends on what was absent.
  const std::pair<AppError, AppError> cases[] = {
      {imap_error("NO [ALERT] full"), {ErrorKind::Server, "imap: NO [ALERT] full"}},
      {imap_io_error("connection reset"), {ErrorKind::Network, "imap: connection reset"}},
      {require_event_series(std::nullopt).error(), {ErrorKind::Notfound, "event series"}},
      {require_server_item(std::nullopt).error(), {ErrorKind::Invalid, "local item"}},
      {require_server_id(std::nullopt).error(), {ErrorKind::Invalid, "item has no server id"}},
      {require_account(std::nullopt).error(), {ErrorKind::Notfound, "account"}},
      {AppError::not_found("message part not on the server"), {ErrorKind::Notfound, "message part not on the server"}},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(require_server_id(std::string("s")).value(), "s");
  store::AccountRow row;
  row.account.id = 4;
  row.username = "user";
  row.imap_json = "{}";
  // An absent row gives an empty result here, not the Notfound error that require_account makes of
  // it.
  EXPECT_EQ(take_account(row)->id, 4);
  EXPECT_FALSE(take_account(std::nullopt));
}

TEST(EngineUtils, ParseU32Text) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> value;
  };
  // 4294967295 is the largest value accepted. The twenty-digit case exceeds 64 bits as well, so an
  // overflow check that let a 64-bit sum wrap round could miss it. Leading zeros are fine, a lone
  // sign is not, and absent text gives an absent value.
  const Case cases[] = {
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"+7", 7u},  {"-7", std::nullopt},
      {"", std::nullopt},          {"+", std::nullopt},          {"-", std::nullopt}, {" 7", std::nullopt},
      {"7 ", std::nullopt},        {std::nullopt, std::nullopt}, {"0007", 7u}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u32_text(c.text), c.value) << c.text.value_or("(none)");
}

TEST(EngineUtils, Texts) {
  // Empty pieces are kept, so n separators give n + 1 pieces: ":" gives two empty ones, and empty
  // text gives one, not none.
  EXPECT_EQ(split_to_vec("a::b", ':'), (std::vector<std::string_view>{"a", "", "b"}));
  EXPECT_EQ(split_to_vec("", ':'), std::vector<std::string_view>{""});
  EXPECT_EQ(split_to_vec(":", ':'), (std::vector<std::string_view>{"", ""}));
  std::string base64;
  for (int i = 0; i < 3; ++i) base64 += std::string(76, 'A' + i) + "\r\n";
  // Space, tab, form feed, CR and LF go, but the vertical tab stays. std::isspace counts that one
  // as white space, so it cannot stand in for the helper's own test.
  EXPECT_EQ(strip_ascii_whitespace(base64 + " \t\f\v"), std::string(76, 'A') + std::string(76, 'B') +
                                                            std::string(76, 'C') + "\v");

  model::Contact card;
  card.first_name = "Ann";
  EXPECT_EQ(collect_name_parts(card), std::vector<std::string>{"Ann"});
  EXPECT_TRUE(collect_name_parts(model::Contact{}).empty());
  // An empty address still yields a pair, so the result keeps one entry for each input, whereas an
  // empty name part is left out above.
  const std::vector<std::string> emails = {"a@x", ""};
  EXPECT_EQ(collect_address_pairs(emails),
            (std::vector<model::Addr>{{std::nullopt, "a@x"}, {std::nullopt, ""}}));

  std::vector<model::MessageAttachment> atts(4);
  atts[0] = {1, "a", "image/png", 0, true, "<Part1.ABC>"};
  atts[1] = {2, "b", "image/png", 0, true, std::nullopt};
  atts[2] = {3, "c", "image/png", 0, true, "<<x>>"};
  atts[3] = {4, "d", "image/png", 0, true, "part1.abc"};
  // Keys lose their angle brackets, doubled ones too, and become lower case. "<Part1.ABC>" and
  // "part1.abc" therefore meet in one key, where the later attachment, 4, wins. Attachment 2 has
  // no content id and gets no entry.
  EXPECT_EQ(collect_cid_urls(atts, 7, 9), (sanitize::ContentIdMap{{"part1.abc", "morvane://localhost/blob/7/9/4"},
                                                                    {"x", "morvane://localhost/blob/7/9/3"}}));

  std::unordered_set<std::int64_t> set;
  const std::vector<std::int64_t> ids = {3, 3, 4};
  extend_id_set(set, ids);
  extend_id_set(set, std::vector<std::int64_t>{4, 5});
  EXPECT_EQ(set, (std::unordered_set<std::int64_t>{3, 4, 5}));

  std::vector<calendar::Override> overrides(4);
  for (int i = 0; i < 4; ++i) {
    // Even indexes get 20 and odd ones 10, so removing 10 must drop both matches, at 1 and 3, and
    // leave starts 0 and 2 in their order.
    overrides[i].recurrence_id = i % 2 ? 10 : 20;
    overrides[i].start = i;
  }
  remove_exception(overrides, 10);
  ASSERT_EQ(overrides.size(), 2u);
  EXPECT_EQ(overrides[0].start, 0);
  EXPECT_EQ(overrides[1].start, 2);
}

class StoreLookups : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The ids come back in the order the folders were given, which is what the indexing below
    // relies on. If the write fails, the fatal assertion also keeps the test body from running.
    auto ids = store::write_upsert_folders(*store_, {{"cal", "Calendar", "0", 8, model::FolderKind::Calendar},
                                                     {"con", "Contacts", "0", 9, model::FolderKind::Contacts}});
    ASSERT_TRUE(ids);
    calendar_ = (*ids)[0];
    contacts_ = (*ids)[1];
  }
  // Gives the new row's id, or 0 after a recorded failure; EXPECT is used because ASSERT needs a
  // function returning void. Passing no server id makes a contact known only locally.
  std::int64_t add_contact(std::string name, std::vector<std::string> emails, std::optional<std::string> server) {
    model::Contact c;
    c.folder_id = contacts_;
    c.display_name = std::move(name);
    c.emails = std::move(emails);
    auto w = store::write_upsert_contact(*store_, c, std::move(server));
    EXPECT_TRUE(w) << w.error().message;
    return w ? w->id : 0;
  }
  std::int64_t calendar_ = 0, contacts_ = 0;
};

TEST_F(StoreLookups, ServerRefsAndUids) {
  model::Event e;
  e.folder_id = calendar_;
  e.uid = "uid-1";
  e.subject = "s";
  auto ev = store::write_upsert_event(*store_, e, "srv-1", store::SeriesColumns{}, std::nullopt);
  ASSERT_TRUE(ev) << ev.error().message;
  EXPECT_EQ(event_server_ref(*store_, ev->id).value(), (ServerRef{calendar_, "srv-1"}));
  // An id without a row is an error, while a row without a server id, like the local contact
  // below, succeeds with an empty one.
  EXPECT_EQ(event_server_ref(*store_, 999).error(),
            (AppError{ErrorKind::Notfound, "event: query returned no rows"}));
  const auto local = add_contact("Local", {}, std::nullopt);
  EXPECT_EQ(contact_server_ref(*store_, local).value(), (ServerRef{contacts_, std::nullopt}));
  EXPECT_EQ(contact_server_ref(*store_, 999).error(),
            (AppError{ErrorKind::Notfound, "contact: query returned no rows"}));
  EXPECT_EQ(event_uid_exists(*store_, "uid-1").value(), true);
  EXPECT_EQ(event_uid_exists(*store_, "uid-2").value(), false);
  model::Event other;
  other.uid = "uid-1";
  model::Event missing;
  missing.uid = "uid-9";
  const std::vector<model::Event> preview = {other, missing};
  // The answers line up with the preview by position. The previewed events set nothing but a uid,
  // so the uid alone decides.
  EXPECT_EQ(check_event_uids_exist(*store_, preview), (std::vector<bool>{true, false}));
}

TEST_F(StoreLookups, ImportDuplicates) {
  // The stored address differs in case from the imported one both before and after the @, so the
  // match needs case ignored throughout.
  add_contact("Ann Smith", {"Ann@Example.com"}, "c1");
  add_contact("Bob", {}, "c2");
  auto card = [](std::string name, std::vector<std::string> emails) {
    model::Contact c;
    c.display_name = std::move(name);
    c.emails = std::move(emails);
    return c;
  };
  const std::vector<model::Contact> imported = {
      card("Someone", {"x@y", "ann@EXAMPLE.com"}),  // the second address is stored
      card("Ann Smith", {"other@example.com"}),     // an address decides, not the name
      card("Bob", {}),                              // no address: the name
      card("bob", {}),                              // names compare exactly
      card("", {}),                                 // nothing to compare: never a duplicate
      card("Ann", {"ann@example"}),                 // a prefix is not the address
      card("", {""}),
  };
  EXPECT_EQ(collect_import_items(*store_, imported),
            (std::vector<bool>{true, false, true, false, false, false, false}));
}

TEST(EngineUtils, ImportEventsCarryTheTarget) {
  // Series "a" falls on 5, 12 and 19 January, and EXDATE removes the 5th. The imported event must
  // therefore start on the 12th, not at DTSTART.
  const std::string ics =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n"
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Weekly\r\n"
      "DTSTART:20260105T090000Z\r\nDTEND:20260105T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
      "EXDATE:20260105T090000Z\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:b\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Once\r\n"
      "DTSTART:20260301T120000Z\r\nDTEND:20260301T130000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto parsed = calendar::parse_ics(ics, {});
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->series.size(), 2u);
  // With no folder chosen, folder_id comes out as 0, while the account id is copied into every
  // event.
  const auto events = collect_import_events(parsed->series, 4, std::nullopt);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].uid, "a");
  EXPECT_EQ(events[0].start, 1768208400000);  // 12 January 09:00 UTC: the first date left
  EXPECT_EQ(events[1].subject, "Once");
  for (const auto& e : events) {
    EXPECT_EQ(e.account_id, 4);
    EXPECT_EQ(e.folder_id, 0);
  }
  EXPECT_TRUE(collect_import_events({}, 1, 2).empty());
}

TEST(EmitFolderChanged, OnePerDistinctIdAscending) {
  // Declared before the engine, so the directory is destroyed after it.
  morvane::testing::TempDir dir{"morvane-emit"};
  EngineConfig config;
  config.data_dir = dir.path();
  config.secrets = std::make_shared<MemorySecrets>();
  auto engine = Engine::start(config);
  ASSERT_TRUE(engine) << engine.error().message;
  auto rx = (*engine)->subscribe();
  // The repeated 7 is reported once and 3 comes first; the empty list below must add nothing. The
  // whole received list is compared, so an extra event fails too.
  emit_folder_changed_each(**engine, 4, std::vector<std::int64_t>{7, 3, 7});
  emit_folder_changed_each(**engine, 4, {});
  std::vector<backend::CoreEvent> got;
  while (auto e = rx.try_recv()) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<backend::CoreEvent>{backend::FolderChanged{4, 3}, backend::FolderChanged{4, 7}}));
  (*engine)->shutdown();
}

}  // namespace
}  // namespace morvane::engine
