// The appliers of Sync answers on a real account store: partial and flag-only changes, new-mail
// announcements, all-or-nothing writes, calendar and contact items.
#include <gtest/gtest.h>

#include <mutex>

#include "morvane/runtime/trace.hpp"
#include "morvane/store/contacts.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/open.hpp"

#include "activesync/sync_apply.hpp"
#include "eas_engine_fixture.hpp"

#ifdef MORVANE_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace morvane::engine {
namespace {

using namespace testing;
using model::FolderKind;
namespace em = eas::tags::email;

// Builds a Sync item from bare property nodes, for the partial email changes and for calendar and
// contact items. The nodes keep their order, and nothing is filled in: a change holds just the
// elements its test names, which is what partial changes depend on.
eas::SyncItem item(std::string server_id, std::vector<eas::Node> data) {
  Element app(as::ApplicationData);
  for (auto& n : data) app.push(std::move(n));
  return {std::move(server_id), std::move(app)};
}

// The application data of a complete, unread message: subject, sender, date and Read "0". It suits
// an Add; tests of partial changes use item() so that the missing elements stay missing.
Element mail(std::string subject, std::string from, std::string date) {
  return Element(as::ApplicationData)
      .with_text(em::Subject, subject)
      .with_text(em::From, from)
      .with_text(em::DateReceived, date)
      .with_text(em::Read, "0");
}

class Appliers : public EasEngineTest {
 protected:
  void SetUp() override {
    EasEngineTest::SetUp();
    // No server is reached: the appliers only write the store.
    start("https://127.0.0.1:9/Microsoft-Server-ActiveSync");
    folder_ = add_folder("inbox", "Inbox", FolderKind::Inbox, 2);
  }
  // Runs the email applier as the end of one Sync exchange. `before` is a copy and takes the
  // answer's key first, so the state handed on already holds the new key; an answer with an empty
  // key keeps the old one. With `before` at "k1" and an answer of "k2", "k2" is what gets stored.
  // The back-fill count comes from that same state, so a test picks back-fill or later mail
  // through `backfill_done` and `last_sync`.
  model::Result<void> apply(const eas::SyncResponse& answer, store::SyncState before) {
    before.sync_key = answer.sync_key.empty() ? before.sync_key : answer.sync_key;
    return apply_email_sync_batch(*engine, *rt, folder_, answer, before, count_backfill(before, answer));
  }
  // Stores m1 and m2 as a later (not back-fill) answer would.
  void seed() {
    eas::SyncResponse a;
    a.sync_key = "k1";
    a.adds = {{"m1", mail("Hello", "Ann <ann@example.com>", "2026-03-01T10:00:00.000Z")},
              {"m2", mail("Second", "Bob <bob@example.com>", "2026-03-02T10:00:00.000Z")}};
    // A count above zero marks the back-fill as past; a default state would make these two Adds
    // part of it.
    store::SyncState s;
    s.backfill_done = 5;
    ASSERT_TRUE(apply(a, s));
  }
  // Reads a message back by its server id. The function returns a value, so it can't use ASSERT: a
  // missing message is reported and the lookup goes on with id 0.
  model::MessageSummary stored(const std::string& sid) {
    auto id = store::message_id_by_server_id(st(), folder_, sid).value();
    EXPECT_TRUE(id) << sid;
    return store::message_summary(st(), id.value_or(0)).value();
  }
  // Changes the database file through a connection of its own, past the appliers. A trigger made
  // here belongs to the schema, so it also fires for the store's own writes.
  void sql(std::string_view text) {
    auto conn = store::open_connection(st().db_path());
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->exec(text));
  }
  std::int64_t folder_ = 0;
};

TEST_F(Appliers, AReadOnlyChangeSetsTheFlagAndRewritesNothingElse) {
  seed();
  // The local subject differs from the seeded "Hello", so a rewrite of the row from mail data
  // would show, while an update of the flag alone leaves it.
  sql("UPDATE messages SET subject = 'Kept locally' WHERE server_id = 'm1'");
  eas::SyncResponse a;
  a.sync_key = "k2";
  a.changes = {item("m1", {Element::leaf(em::Read, "1")}), item("absent", {Element::leaf(em::Read, "1")})};
  store::SyncState s;
  s.backfill_done = 2;
  ASSERT_TRUE(apply(a, s));
  const auto m1 = stored("m1");
  EXPECT_TRUE(m1.read);
  EXPECT_FALSE(m1.flagged);
  EXPECT_EQ(m1.subject, "Kept locally");
  // A flag-only change of an unknown message makes no row, as it has no content to store, yet the
  // key still moves on to "k2".
  EXPECT_FALSE(store::message_id_by_server_id(st(), folder_, "absent").value());
  EXPECT_EQ(store::sync_state(st(), folder_).value().sync_key, "k2");
}

TEST_F(Appliers, APartialChangeKeepsWhatItDoesNotCarry) {
  seed();
  const auto before = stored("m1");
  eas::SyncResponse a;
  a.sync_key = "k2";
  // The change of m9 carries a Subject besides Read, so it isn't flag-only and there is something
  // to store. That sets it apart from "absent" in the previous test, which carried Read alone and
  // was dropped.
  a.changes = {item("m1", {Element::leaf(em::Subject, "Renamed")}),
               item("m9", {Element::leaf(em::Subject, "Unknown here"), Element::leaf(em::Read, "1")})};
  store::SyncState s;
  s.backfill_done = 2;
  ASSERT_TRUE(apply(a, s));
  const auto after = stored("m1");
  EXPECT_EQ(after.subject, "Renamed");
  EXPECT_EQ(after.from, before.from);
  EXPECT_EQ(after.date, before.date);
  EXPECT_EQ(after.read, before.read);
  // A change of a message that is not stored is taken as an Add.
  EXPECT_EQ(stored("m9").subject, "Unknown here");
}

// Three answers in a row: a first page with more to come, the first answer on a new key, and one
// after two messages were counted. The subscription comes before them all, so an announcement from
// either of the first two would be caught.
TEST_F(Appliers, ABackFillAnnouncesNothingAndALaterAnswerOnlyTheNewMail) {
  auto events = engine->subscribe();
  eas::SyncResponse fill;
  fill.sync_key = "k1";
  fill.more_available = true;
  fill.adds = {{"m1", mail("One", "a@example.com", "2026-03-01T10:00:00.000Z")}};
  ASSERT_TRUE(apply(fill, {}));
  eas::SyncResponse first;  // the first answer after a new key: still back-fill
  first.sync_key = "k2";
  first.adds = {{"m2", mail("Two", "a@example.com", "2026-03-01T11:00:00.000Z")}};
  store::SyncState fresh;
  fresh.sync_key = "k1";
  ASSERT_TRUE(apply(first, fresh));
  for (const auto& ev : drain(events)) {
    EXPECT_FALSE(std::holds_alternative<backend::MailNew>(ev)) << backend::to_json(ev);
  }
  eas::SyncResponse later;
  later.sync_key = "k3";
  // m1 is already stored, so its repeated Add must not be announced again; of the two Adds, m3
  // alone is new.
  later.adds = {{"m1", mail("One", "a@example.com", "2026-03-01T10:00:00.000Z")},
                {"m3", mail("Three", "a@example.com", "2026-03-01T12:00:00.000Z")}};
  store::SyncState counted;
  counted.backfill_done = 2;
  ASSERT_TRUE(apply(later, counted));
  const auto got = drain(events);
  std::vector<backend::MailNew> news;
  for (const auto& ev : got) {
    if (const auto* m = std::get_if<backend::MailNew>(&ev)) news.push_back(*m);
  }
  ASSERT_EQ(news.size(), 1u);
  // The event names messages by their store id, not their server id, so the expected value is
  // looked up after the apply.
  EXPECT_EQ(news[0], (backend::MailNew{account, folder_, {stored("m3").id}}));
}

TEST_F(Appliers, TheFirstMailOfAFolderFoundEmptyIsAnnounced) {
  auto events = engine->subscribe();
  // The back-fill found nothing: the exchange on the new key completed, and nothing was counted.
  store::SyncState empty;
  empty.sync_key = "k1";
  // This is what tells a folder found empty from one still being filled. `fresh` in the previous
  // test also has a key and a zero count, but no `last_sync`, and its mail stays silent.
  empty.last_sync = 1'700'000'000'000;
  eas::SyncResponse arrived;
  arrived.sync_key = "k2";
  arrived.adds = {{"m1", mail("First", "a@example.com", "2026-03-01T10:00:00.000Z")}};
  ASSERT_TRUE(apply(arrived, empty));
  std::vector<backend::MailNew> news;
  for (const auto& ev : drain(events))
    if (const auto* m = std::get_if<backend::MailNew>(&ev)) news.push_back(*m);
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(news[0], (backend::MailNew{account, folder_, {stored("m1").id}}));
}

TEST_F(Appliers, DeletionsOfBothListsGoWithTheRowsAndTheKey) {
  seed();
  eas::SyncResponse a;
  a.sync_key = "k2";
  a.deletes = {"m1"};
  // A soft delete means the item left the synced range rather than the mailbox. The local row goes
  // all the same, as the server sends no further changes for it.
  a.soft_deletes = {"m2"};
  store::SyncState s;
  s.backfill_done = 2;
  ASSERT_TRUE(apply(a, s));
  EXPECT_FALSE(store::message_id_by_server_id(st(), folder_, "m1").value());
  EXPECT_FALSE(store::message_id_by_server_id(st(), folder_, "m2").value());
}

// A fault injected into the removal step: the new row and the new key must not commit
// without the removal, or the server's deletion would be lost for good.
TEST_F(Appliers, AFailedRemovalLeavesNeitherTheRowsNorTheKey) {
  seed();
  // ABORT undoes just the failing statement and leaves an open transaction open. So m3 and "k2"
  // stay out because the applier gives up the whole batch, not because SQLite drops it by itself.
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'injected'); END");
  eas::SyncResponse a;
  a.sync_key = "k2";
  a.adds = {{"m3", mail("Three", "a@example.com", "2026-03-03T10:00:00.000Z")}};
  a.deletes = {"m1"};
  store::SyncState s;
  s.sync_key = "k1";
  s.backfill_done = 2;
  ASSERT_TRUE(store::write_save_sync_state(st(), folder_, s));
  auto r = apply(a, s);
  ASSERT_FALSE(r);
  // Checks that the failure is the trigger's; another error would leave the same rows behind and
  // prove nothing about the removal step.
  EXPECT_NE(r.error().message.find("injected"), std::string::npos) << r.error().message;
  EXPECT_FALSE(store::message_id_by_server_id(st(), folder_, "m3").value());
  EXPECT_TRUE(store::message_id_by_server_id(st(), folder_, "m1").value());
  EXPECT_EQ(store::sync_state(st(), folder_).value().sync_key, "k1");
}

// Covers both sides of the choice that sends a change down the flag-only path. Empty data and bare
// text count as flag-only, since no other element is present; a single Subject next to Read is
// enough to refuse it.
TEST(FlagOnlyChange, OnlyTheFiveFlagElementsCount) {
  const Element read = Element(as::ApplicationData).with_text(em::Read, "1");
  EXPECT_TRUE(is_flag_only_change(read));
  EXPECT_TRUE(is_flag_only_change(Element(as::ApplicationData)));
  EXPECT_TRUE(is_flag_only_change(Element(as::ApplicationData)
                                      .with(Element(em::Categories))
                                      .with(Element(em::Flag))
                                      .with_text(22, 0x0B, "1")
                                      .with_text(22, 0x0C, "2026-03-01T10:00:00.000Z")
                                      .with("text is not an element")));
  EXPECT_FALSE(is_flag_only_change(Element(read).with_text(em::Subject, "x")));
}

TEST_F(Appliers, ABadCalendarItemIsTracedOnceAndTheGoodOneStored) {
  const auto cal = add_folder("cal", "Calendar", FolderKind::Calendar, 8);
  std::mutex mu;
  std::vector<runtime::TraceEvent> warnings;
  // The sink holds references to `mu` and `warnings`, so it must be taken out before they go out
  // of scope. The lock covers traces that come from other threads.
  runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    std::lock_guard lock(mu);
    if (e.level == runtime::TraceLevel::Warn) warnings.push_back(e);
  });
  auto c = [](std::uint8_t t, const char* v) { return eas::Node(Element::leaf(4, t, v)); };
  eas::SyncResponse a;
  a.sync_key = "c2";
  // The bad item comes first, with a start that can't be read as a time, so the good one is stored
  // only if the applier carries on after a failure.
  a.adds = {item("bad", {c(0x26, "Broken"), c(0x27, "not a time"), c(0x12, "20260310T100000Z"), c(0x28, "u-bad")}),
            item("good", {c(0x26, "Standup"), c(0x27, "20260310T090000Z"), c(0x12, "20260310T093000Z"),
                          c(0x28, "u-good")})};
  store::SyncState s;
  s.sync_key = "c2";
  // Called without the apply() helper, so the test itself puts the answer's key into the state to
  // be saved.
  auto r = apply_calendar_sync_batch(*engine, *rt, cal, a, s);
  // Stands before the first ASSERT, which would return from the test and leave the sink pointing
  // at dead locals.
  runtime::set_trace_sink({});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(warnings.size(), 1u);
  // rfind from position 0 can match only at the start, which makes this a prefix check; the reason
  // after the colon is left open.
  EXPECT_EQ(warnings[0].message.rfind("calendar item bad not mapped: ", 0), 0u) << warnings[0].message;
  // The key advances although one item was skipped, so a single unreadable item doesn't hold up
  // the folder.
  EXPECT_EQ(store::sync_state(st(), cal).value().sync_key, "c2");

  auto conn = store::open_connection(st().db_path());
  ASSERT_TRUE(conn);
  auto q = conn->prepare("SELECT server_id, subject, series_json FROM events ORDER BY id");
  ASSERT_TRUE(q);
  std::vector<std::pair<std::string, std::string>> rows;
  std::string text;
  while (q->step().value_or(false)) {
    rows.emplace_back(q->get<std::string>(0).value(), q->get<std::string>(1).value());
    text = q->get<std::string>(2).value();
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"good", "Standup"}}));
#ifdef MORVANE_HAVE_LIBICAL
  icalcomponent* parsed = icalparser_parse_string(text.c_str());
  ASSERT_NE(parsed, nullptr) << text;
  // libical can return a component for damaged text and record the damage as error properties, so
  // a non-null result alone doesn't show that the text is valid.
  EXPECT_EQ(icalcomponent_count_errors(parsed), 0) << text;
  icalcomponent* ev = icalcomponent_get_first_component(parsed, ICAL_VEVENT_COMPONENT);
  ASSERT_NE(ev, nullptr);
  EXPECT_STREQ(icalcomponent_get_summary(ev), "Standup");
  EXPECT_STREQ(icalcomponent_get_uid(ev), "u-good");
  // Frees the whole tree. `ev` and the strings read from it belong to `parsed` and end with it.
  icalcomponent_free(parsed);
#else
  EXPECT_NE(text.find("SUMMARY:Standup"), std::string::npos) << text;
#endif

  eas::SyncResponse gone;
  gone.sync_key = "c3";
  gone.deletes = {"good"};
  s.sync_key = "c3";
  ASSERT_TRUE(apply_calendar_sync_batch(*engine, *rt, cal, gone, s));
  // `conn` is separate from the store's connections, so the count covers what the applier has
  // committed.
  auto n = conn->prepare("SELECT count(*) FROM events");
  ASSERT_TRUE(n && n->step().value_or(false));
  EXPECT_EQ(n->get<std::int64_t>(0).value(), 0);
}

TEST_F(Appliers, ContactsAreStoredAndRemovedWithTheKey) {
  const auto book = add_folder("book", "Contacts", FolderKind::Contacts, 9);
  auto c = [](std::uint8_t t, const char* v) { return eas::Node(Element::leaf(1, t, v)); };
  eas::SyncResponse a;
  a.sync_key = "b1";
  // The values come back as contact fields: "Ann", sent under 0x1F, is read below as `first_name`.
  a.adds = {item("p1", {c(0x1F, "Ann"), c(0x29, "Lee"), c(0x1B, "ann@example.com")})};
  store::SyncState s;
  s.sync_key = "b1";
  ASSERT_TRUE(apply_contacts_sync_batch(*engine, *rt, book, a, s));
  auto page = store::contacts_page(st(), book, std::nullopt, 0, 10).value();
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].first_name, std::optional<std::string>("Ann"));
  EXPECT_EQ(store::sync_state(st(), book).value().sync_key, "b1");
  eas::SyncResponse gone;
  gone.sync_key = "b2";
  // Removal goes through the soft-delete list here, where the calendar test uses `deletes`; the
  // contact must leave the page either way.
  gone.soft_deletes = {"p1"};
  s.sync_key = "b2";
  ASSERT_TRUE(apply_contacts_sync_batch(*engine, *rt, book, gone, s));
  EXPECT_TRUE(store::contacts_page(st(), book, std::nullopt, 0, 10).value().items.empty());
}

}  // namespace
}  // namespace morvane::engine
