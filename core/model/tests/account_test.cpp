/*
 * Pins down how account, settings, window and sync status records look as JSON and which input
 * they accept. Records are written as objects with their keys in a fixed order, and are read back
 * from objects or from arrays whose elements stand in that same order. Most cases compare exact
 * error texts, including the element count at which a short array fails. The shared helpers take a
 * record or a text and the expected message, where nullptr means that reading must succeed.
 */
#include "morvane/model/account.hpp"

#include <gtest/gtest.h>

#include "record_testing.hpp"

namespace morvane::model {
namespace {

using namespace testing;
using json::from_text;
using json::from_value;
using json::Value;

TEST(AccountRecords, RoundTripRandomised) {
  round_trip_randomised<ImapSettings>(31);
  round_trip_randomised<Account>(32);
  round_trip_randomised<AccountAdd>(33);
  round_trip_randomised<AccountUpdate>(34);
  round_trip_randomised<Settings>(35);
  round_trip_randomised<WindowGeometry>(36);
  round_trip_randomised<AccountSyncStatus>(37);
  round_trip_randomised<SyncStatus>(38);
  round_trip_randomised<AboutInfo>(39);
}

// The order matters beyond looks, because the array form assigns elements by position. The records
// are default-built, so the lists also show that absent optionals keep their key.
TEST(AccountRecords, WriteKeysInDeclaredOrder) {
  EXPECT_EQ(keys_of(json::to_string(Account{})),
            "id,email,display_name,server_url,protocol_version,signature_html,sort_order,imap");
  EXPECT_EQ(keys_of(json::to_string(AccountUpdate{})),
            "id,imap,display_name,signature_html,sort_order,password");
  EXPECT_EQ(keys_of(json::to_string(SyncStatus{})), "accounts,cache_bytes,cache_budget");
  EXPECT_EQ(keys_of(json::to_string(AccountSyncStatus{})),
            "account_id,state,last_sync,backfill_done,backfill_total,outbox_pending,message,reason,damaged_store");
  EXPECT_EQ(keys_of(json::to_string(AboutInfo{})),
            "app_version,git_commit,build_date,shell_version,webview_version,os,"
            "eas_protocol_version,server,web_sandbox");
  AboutInfo about;
  // The nested record follows the same rule as the outer one: an absent version is written as
  // null, not left out.
  about.server = AboutServer{"https://x", std::nullopt};
  EXPECT_NE(json::to_string(about).find(R"("server":{"url":"https://x","version":null})"),
            std::string::npos);
}

// Compares the whole text, so a changed default, name or key order shows up here. The budget
// 2147483648 is 2 × 1024 × 1024 × 1024 bytes.
TEST(Settings, DefaultRecordAndItsText) {
  EXPECT_EQ(json::to_string(Settings::defaults()),
            R"({"theme":"system","density":"comfortable","reading_pane":"right",)"
            R"("remote_content":"block","sync_window_days":30,"cache_budget_bytes":2147483648,)"
            R"("data_dir":null,"max_server_requests":3})");
}

// Stored settings are taken whole or not at all: one unreadable member brings back the complete
// default record, with nothing rescued from the rest of the text.
TEST(Settings, StoredTextFallsBackToTheWholeDefault) {
  const std::string good =
      R"({"theme":"dark","density":"compact","reading_pane":"off","remote_content":"allow_all",)"
      R"("sync_window_days":7,"cache_budget_bytes":null,"data_dir":"/d","max_server_requests":9})";
  // The request count 9 must survive reading unchanged, although only 8 would take effect; the
  // limit is applied on use and not on reading.
  Settings want{Theme::Dark, Density::Compact, ReadingPane::Off, RemoteContentPolicy::AllowAll,
                7,           std::nullopt,     "/d",             9};
  EXPECT_EQ(settings_from_stored(good), want);
  // A null budget stays absent; the 2 GiB default belongs to the default record only.
  EXPECT_EQ(json::to_string(want).find(R"("cache_budget_bytes":null)") != std::string::npos, true);

  // The first text fails only for lack of max_server_requests, since the budget and the data
  // directory may be left out. The second fails because variant names are case-sensitive.
  const char* unreadable[] = {
      R"({"theme":"dark","density":"compact","reading_pane":"off","remote_content":"block","sync_window_days":7})",
      R"({"theme":"Dark","density":"compact","reading_pane":"off","remote_content":"block","sync_window_days":7,"max_server_requests":2})",
      "{", "null", "",
  };
  for (const char* t : unreadable) EXPECT_EQ(settings_from_stored(t), Settings::defaults()) << t;
  EXPECT_EQ(settings_from_stored(std::nullopt), Settings::defaults());

  // A budget that is left out is read as absent, just like a null one, and does not pick up the
  // default record's number.
  auto missing_budget = from_text<Settings>(
      R"({"theme":"light","density":"compact","reading_pane":"off","remote_content":"block",)"
      R"("sync_window_days":7,"max_server_requests":2})");
  ASSERT_TRUE(missing_budget.has_value());
  EXPECT_FALSE(missing_budget->cache_budget_bytes);
  EXPECT_FALSE(missing_budget->data_dir);
}

TEST(Settings, ReaderErrors) {
  expect_fails<Settings>(
      R"({"theme":"Dark","density":"compact","reading_pane":"off","remote_content":"block",)"
      R"("sync_window_days":7,"max_server_requests":2})",
      "unknown variant `Dark`, expected one of `system`, `light`, `dark`");
  // A variant without data may also be written as a map with its name as the single key and null
  // as the value.
  auto light = from_value<Theme>(Value::parse(R"({"light":null})"));
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(*light, Theme::Light);
  // With two variants the message joins the names by "or"; the theme above, with three, says
  // "expected one of".
  EXPECT_EQ(from_value<Density>(Value("wide")).error().message,
            "unknown variant `wide`, expected `compact` or `comfortable`");
  // Seven elements leave out only the last one, max_server_requests, which has no default.
  expect_array_prefix(Settings{}, 7, "invalid length 7, expected struct Settings with 8 elements");
  expect_array_too_long(Settings{});
}

// The pairs sit on and just outside both limits: 0 is raised to 1 and 9 is lowered to 8. The
// largest 32-bit number shows that big values do not wrap.
TEST(Settings, MaxServerRequestsIsClampedToOneToEight) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {4294967295u, 8}};
  for (auto [in, want] : cases) {
    Settings s;
    s.max_server_requests = in;
    EXPECT_EQ(effective_max_server_requests(s), want) << in;
  }
}

TEST(ImapSettings, PortDefaultAndArrayBoundaries) {
  // Only the first two members are required in the object form; the port falls back to 993 and the
  // other two stay absent.
  auto o = from_value<ImapSettings>(Value::parse(R"({"enabled":true,"host":"h"})"));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(*o, (ImapSettings{true, "h", 993, std::nullopt, std::nullopt}));

  ImapSettings full{true, "imap.x", 143, "u", "ab"};
  expect_array_prefix(full, 5, nullptr);
  expect_array_prefix(full, 4, nullptr);
  // Leaving out the fifth element is allowed, and the four given ones must still land in their own
  // places, so the port is 143 and not the default.
  auto four = from_text<ImapSettings>(array_text(full, 4));
  ASSERT_TRUE(four.has_value());
  EXPECT_FALSE(four->tls_pin_sha256);
  EXPECT_EQ(four->port, 143);
  expect_array_prefix(full, 3, "invalid length 3, expected struct ImapSettings with 5 elements");
  // With two elements the port takes its default and still counts, so reading fails one place
  // later, at the user name, and reports length 3 just as the three-element case does.
  expect_array_prefix(full, 2, "invalid length 3, expected struct ImapSettings with 5 elements");
  expect_array_prefix(full, 1, "invalid length 1, expected struct ImapSettings with 5 elements");
  expect_array_prefix(full, 0, "invalid length 0, expected struct ImapSettings with 5 elements");
  expect_array_too_long(full);
  // 65536 is one more than an unsigned 16-bit port can hold, and it is refused instead of wrapping
  // to 0.
  expect_fails<ImapSettings>(R"({"enabled":true,"host":"h","port":65536})",
                             "invalid value: integer `65536`, expected u16");
}

TEST(AccountAddAndUpdate, OptionalFieldsAndArrayForms) {
  auto add = from_value<AccountAdd>(Value::parse(R"({"email":"a@b","password":"p"})"));
  ASSERT_TRUE(add.has_value());
  EXPECT_FALSE(add->server_url || add->username);
  expect_fails<AccountAdd>(R"({"email":"a@b"})", "missing field `password`");
  // The object form may leave out the server address and user name, but the array form needs all
  // four places filled.
  expect_fails<AccountAdd>(R"(["a@b","p",null])",
                           "invalid length 3, expected struct AccountAdd with 4 elements");

  auto only_id = from_value<AccountUpdate>(Value::parse(R"({"id":4})"));
  ASSERT_TRUE(only_id.has_value());
  AccountUpdate want;
  want.id = 4;
  EXPECT_EQ(*only_id, want);
  // A null imap and a missing one are read alike, so the record cannot tell them apart.
  auto null_imap = from_value<AccountUpdate>(Value::parse(R"({"id":4,"imap":null})"));
  ASSERT_TRUE(null_imap.has_value());
  EXPECT_FALSE(null_imap->imap);
  // An array of just the id takes imap's default and fails at display_name.
  expect_fails<AccountUpdate>("[4]", "invalid length 2, expected struct AccountUpdate with 6 elements");
  // Here display_name is given, so reading gets one element further and stops at signature_html.
  expect_fails<AccountUpdate>("[4,null,\"n\"]",
                              "invalid length 3, expected struct AccountUpdate with 6 elements");
  expect_fails<AccountUpdate>("[]", "invalid length 0, expected struct AccountUpdate with 6 elements");
}

// The edges may be negative or absent, while the size is unsigned and required.
TEST(WindowGeometry, SignedEdgesUnsignedSizeOptionalPlace) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> x, y;
    std::uint32_t width;
  };
  for (const Case& c : {
           Case{R"({"x":-1200,"y":-5,"width":800,"height":600,"maximized":false})", -1200, -5, 800},
           // Wayland: no place, as null or left out; the size still counts.
           Case{R"({"x":null,"y":null,"width":700,"height":500,"maximized":true})", std::nullopt, std::nullopt, 700},
           Case{R"({"width":640,"height":480,"maximized":false})", std::nullopt, std::nullopt, 640},
       }) {
    SCOPED_TRACE(c.text);
    auto g = from_text<WindowGeometry>(c.text);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->x, c.x);
    EXPECT_EQ(g->y, c.y);
    EXPECT_EQ(g->width, c.width);
    // Edges that were left out are written as null, so the second reading takes the other spelling
    // and must still give an equal record.
    auto back = from_text<WindowGeometry>(json::to_string(*g));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *g);
  }
  EXPECT_EQ(json::to_string(WindowGeometry{std::nullopt, std::nullopt, 1, 2, false}),
            R"({"x":null,"y":null,"width":1,"height":2,"maximized":false})");
  expect_fails<WindowGeometry>(R"({"x":0,"y":0,"height":1,"maximized":true})", "missing field `width`");
  expect_fails<WindowGeometry>(R"({"x":0,"y":0,"width":-1,"height":1,"maximized":true})",
                               "invalid value: integer `-1`, expected u32");
  // Four elements stop short of `maximized`, which has no default.
  expect_array_prefix(WindowGeometry{}, 4,
                      "invalid length 4, expected struct WindowGeometry with 5 elements");
}

// States and problems are written as lower-case names, not numbers. The untouched counters still
// appear as 0 and the untouched optionals as null.
TEST(AccountState, WrittenByName) {
  AccountSyncStatus s;
  s.state = AccountState::Offline;
  s.message = "no route";
  s.reason = AccountProblem::Unreachable;
  EXPECT_EQ(json::to_string(s),
            R"({"account_id":0,"state":"offline","last_sync":null,"backfill_done":0,)"
            R"("backfill_total":0,"outbox_pending":0,"message":"no route","reason":"unreachable","damaged_store":null})");
}

}  // namespace
}  // namespace morvane::model
