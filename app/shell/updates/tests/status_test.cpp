/*
 * Tests the update manager's state machine, the JSON it shows and publishes, the wording of
 * failures and version comparison. Tests of the manager fill a Fixture, create an Updates from its
 * options, drive it with calls such as begin_check, announce and set_ready, then check snapshot()
 * and often the recorded events. The mode is settled at creation, so the environment has to be
 * filled in before Updates::create. make_in uses the same calls to bring a manager to a named
 * state for the transition tests. The last two tests need no manager.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <thread>

#include "fixture.hpp"
#include "morvane/updates/semver.hpp"
#include "morvane/updates/status.hpp"
#include "morvane/updates/updates.hpp"

namespace morvane::updates {
namespace {

using testing::Fixture;
using testing::kNow;

// One row of the mode table: environment, build kind and presence of a key go in, and the snapshot
// must show state and reason. An empty reason stands for none.
struct ModeCase {
  const char* name;
  std::map<std::string, std::string> env;
  bool development = false;
  bool key = true;
  std::string state;
  std::string reason;
};

// Rows set several switches at once to pin which wins. An override beats test mode, the demo and a
// development build, but not a missing key, and one made of blanks counts as unset. The test and
// demo switches match exactly, so "1 " or "Mock" does not trip them.
TEST(UpdateMode, TheOverrideFirstThenTestModeDemoDevelopmentAndKey) {
  const ModeCase cases[] = {
      {"override in test mode", {{"MORVANE_UPDATE_URL", " https://h/f "}, {"MORVANE_E2E", "1"}}, true, true, "idle", ""},
      {"override with the demo", {{"MORVANE_UPDATE_URL", "https://h/f"}, {"MORVANE_BACKEND", "mock"}}, true, true, "idle", ""},
      {"blank override in test mode", {{"MORVANE_UPDATE_URL", "  \t "}, {"MORVANE_E2E", "1"}}, false, true, "disabled",
       std::string(kOffInTests)},
      {"\"1 \" is not test mode", {{"MORVANE_E2E", "1 "}}, false, true, "idle", ""},
      {"\"true\" is not test mode", {{"MORVANE_E2E", "true"}}, false, true, "idle", ""},
      {"\"01\" is not test mode", {{"MORVANE_E2E", "01"}}, false, true, "idle", ""},
      {"test mode and the demo", {{"MORVANE_E2E", "1"}, {"MORVANE_BACKEND", "mock"}}, false, true, "disabled",
       std::string(kOffInTests)},
      {"the demo", {{"MORVANE_BACKEND", "mock"}}, false, true, "disabled", std::string(kOffWithDemo)},
      {"\"Mock\" is not the demo", {{"MORVANE_BACKEND", "Mock"}}, false, true, "idle", ""},
      {"development build", {}, true, true, "disabled", std::string(kOffInDevelopment)},
      {"no key", {}, false, false, "disabled", std::string(kOffWithoutKey)},
      {"override without a key", {{"MORVANE_UPDATE_URL", "https://h/f"}}, false, false, "disabled",
       std::string(kOffWithoutKey)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.env = c.env;
    auto o = f.options();
    o.development_build = c.development;
    if (!c.key) o.settings.pubkey.clear();
    auto u = Updates::create(std::move(o));
    auto s = u.snapshot();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.reason.value_or(""), c.reason);
    EXPECT_EQ(f.events->size(), 0u) << "nothing is published at creation";
  }
  Fixture f;
  f.env = {{"MORVANE_UPDATE_URL", "  https://h/{{target}}\n"}};
  EXPECT_EQ(Updates::create(f.options()).endpoint_override(), "https://h/{{target}}");
}

// Whole strings are compared, so the order of the keys counts, and a field without a value must
// appear as null and not be left out.
TEST(UpdateStatus, ExactJsonOfDisabledReadyAndFailed) {
  Fixture f;
  f.env = {{"MORVANE_E2E", "1"}};
  auto off = Updates::create(f.options());
  EXPECT_EQ(off.snapshot().serialize(),
            R"({"state":"disabled","current_version":"0.1.2","version":null,"notes":null,)"
            R"("reason":"Updates are off in test runs.","checked_at":null,"later":false,"self_update":true})");

  Fixture g;
  auto u = Updates::create(g.options());
  ASSERT_TRUE(u.begin_check());
  ASSERT_TRUE(u.announce("0.1.3"));
  u.set_ready(StagedUpdate{"0.1.3", std::nullopt, "https://h/u", "sig", "/x"});
  EXPECT_EQ(u.snapshot().serialize(),
            R"({"state":"ready","current_version":"0.1.2","version":"0.1.3","notes":null,"reason":null,)"
            R"("checked_at":1765800000123,"later":false,"self_update":true})");
  EXPECT_EQ(g.events->last(), u.snapshot().serialize()) << "the event carries the same JSON";

  u.set_failed("the update feed could not be read");
  EXPECT_EQ(u.snapshot().serialize(),
            R"({"state":"failed","current_version":"0.1.2","version":null,"notes":null,)"
            R"("reason":"the update feed could not be read","checked_at":1765800000123,"later":false,"self_update":true})");
  // The snapshot keeps the reason as given; escaping happens only in serialize(). The raw string
  // below therefore looks for a backslash before the quote and a backslash with an n for the line
  // break.
  u.set_failed("quote \" and line\nbreak");
  EXPECT_EQ(*u.snapshot().reason, "quote \" and line\nbreak");
  EXPECT_NE(u.snapshot().serialize().find(R"("quote \" and line\nbreak")"), std::string::npos);
}

// Brings a fresh manager into the named state.
Updates make_in(Fixture& f, const std::string& state, bool self_update = true) {
  if (state == "disabled") f.env = {{"MORVANE_E2E", "1"}};
  auto u = Updates::create(f.options(self_update));
  if (state == "disabled" || state == "idle") return u;
  EXPECT_TRUE(u.begin_check());
  if (state == "checking") return u;
  if (state == "up_to_date") {
    u.set_up_to_date();
  } else if (state == "failed") {
    u.set_failed("boom");
  } else if (state == "available") {
    EXPECT_FALSE(Updates::create(f.options(false)).announce("x")) << "announce answers self_update";
    // Only a manager without self-update stops at available, so the first one is replaced. The new
    // one starts idle and needs its own begin_check.
    u = Updates::create(f.options(false));
    EXPECT_TRUE(u.begin_check());
    u.announce("0.1.3");
  } else {
    // With self-update on, announce moves on to downloading, and this branch stops there unless
    // ready was asked for.
    u.announce("0.1.3");
    if (state == "ready") u.set_ready(StagedUpdate{"0.1.3", "notes", "https://h/u", "sig", "/x"});
  }
  return u;
}

// A refused begin_check leaves the state alone but still publishes, so each call adds exactly one
// event whatever the answer.
TEST(UpdateTransitions, BeginCheckInEveryStatePublishesEitherWay) {
  const std::pair<const char*, bool> cases[] = {
      {"disabled", false}, {"idle", true},       {"checking", false}, {"up_to_date", true},
      {"downloading", false}, {"ready", false}, {"available", true},  {"failed", true},
  };
  for (const auto& [from, begins] : cases) {
    SCOPED_TRACE(from);
    Fixture f;
    auto u = make_in(f, from);
    ASSERT_EQ(u.snapshot().state, from);
    const auto before = f.events->size();
    EXPECT_EQ(u.begin_check(), begins);
    EXPECT_EQ(u.snapshot().state, begins ? "checking" : from);
    EXPECT_EQ(f.events->size(), before + 1);
  }
  // Installing: asked from inside the installer, while the install holds the state.
  Fixture f;
  // The lambda below captures u by reference, so when the installer runs it reaches the manager
  // assigned later from these options, the one doing the install, and not this first one.
  auto u = make_in(f, "ready");
  std::filesystem::create_directories(f.home.path() / "data" / "updates");
  const auto file = f.home.path() / "data" / "updates" / "0.1.3.update";
  { std::ofstream(file) << "x"; }
  auto o = f.options();
  // Empty until the installer runs, so a skipped installer fails the check below and is not taken
  // for a refused begin_check.
  std::optional<bool> during;
  std::string state_during;
  o.installer = [&](const StagedUpdate&, int, bool) -> std::expected<void, std::string> {
    during = u.begin_check();
    state_during = u.snapshot().state;
    return {};
  };
  u = Updates::create(std::move(o));
  ASSERT_TRUE(u.begin_check());
  u.announce("0.1.3");
  u.set_ready(StagedUpdate{"0.1.3", std::nullopt, "https://h/u", "sig", file});
  EXPECT_EQ(u.install(false), true);
  EXPECT_EQ(during, false);
  EXPECT_EQ(state_during, "installing");
}

// The clock reads now by reference, so the test moves time by assigning to it. Finishing a check
// at 5 records 5, starting the next at 6 keeps 5, announce then records 6, and set_ready at 7
// still shows 6.
TEST(UpdateTransitions, CheckedAtSetOnlyByTheStatesThatRecordIt) {
  Fixture f;
  std::int64_t now = 5;
  auto o = f.options();
  o.now_ms = [&] { return now; };
  auto u = Updates::create(std::move(o));
  ASSERT_TRUE(u.begin_check());
  EXPECT_EQ(u.snapshot().checked_at, std::nullopt);
  u.set_up_to_date();
  EXPECT_EQ(u.snapshot().checked_at, 5);
  now = 6;
  ASSERT_TRUE(u.begin_check());
  EXPECT_EQ(u.snapshot().checked_at, 5) << "Checking keeps it";
  u.announce("0.1.3");
  EXPECT_EQ(u.snapshot().checked_at, 6);
  now = 7;
  u.set_ready(StagedUpdate{"0.1.3", "n", "https://h/u", "s", "/x"});
  EXPECT_EQ(u.snapshot().checked_at, 6) << "Ready keeps it";
  EXPECT_EQ(u.snapshot().notes, "n");

  // A clock before 1970 gives 0.
  Fixture g;
  auto p = g.options();
  p.now_ms = [] { return std::int64_t{-42}; };
  auto v = Updates::create(std::move(p));
  v.set_failed("x");
  EXPECT_EQ(v.snapshot().checked_at, 0);
}

// Outside ready the call must change nothing, so the returned snapshot equals the earlier one, yet
// one event is still published.
TEST(UpdateTransitions, SetLaterOnlyInReadyAndAlwaysPublishes) {
  for (const char* from : {"idle", "failed", "up_to_date", "checking", "disabled", "available"}) {
    SCOPED_TRACE(from);
    Fixture f;
    auto u = make_in(f, from);
    const auto before_status = u.snapshot();
    const auto before = f.events->size();
    EXPECT_EQ(u.set_later(), before_status);
    EXPECT_EQ(f.events->size(), before + 1);
  }
  Fixture f;
  auto u = make_in(f, "ready");
  auto s = u.set_later();
  EXPECT_EQ(s.state, "ready");
  EXPECT_TRUE(s.later);
  // A new ready update clears it again.
  UpdateState st;
  st.value = state::Ready{"1.0.0", "n"};
  // begin_install hands out the version once, moving Ready to Installing; a second call finds no
  // Ready state and returns nothing.
  EXPECT_EQ(st.begin_install(), "1.0.0");
  EXPECT_TRUE(st.is<state::Installing>());
  EXPECT_EQ(st.begin_install(), std::nullopt);
}

// The clones act on one shared state, so a single begin_check of the eight may find it idle. The
// seven refused calls publish as well, which makes eight events.
TEST(UpdateTransitions, EightThreadsBeginCheckOnlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    auto u = Updates::create(f.options());
    std::atomic<int> won{0};
    std::barrier start(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, copy = u.clone()]() mutable {
        // Holds each thread until all eight have arrived, so that thread start-up does not space
        // the calls out.
        start.arrive_and_wait();
        if (copy.begin_check()) ++won;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(won.load(), 1);
    EXPECT_EQ(f.events->size(), 8u);
    EXPECT_EQ(f.events->last(), u.snapshot().serialize()) << "the last event carries the newest state";
  }
}

// For HTTP failures the first flag means a timeout, the second a failed connection, and the number
// is the status. They are tried in that order, so both flags with 503 read as a timeout. The
// failure's own text is shown only for other(), cut to 160 characters.
TEST(UpdateErrorText, KindsInTheirOrder) {
  UpdateFailure timeout_and_connect{UpdateFailure::Kind::Http, "t", true, true, 503};
  UpdateFailure connect_and_status{UpdateFailure::Kind::Http, "c", false, true, 503};
  UpdateFailure status{UpdateFailure::Kind::Http, "s", false, false, 503};
  UpdateFailure other_http = UpdateFailure::of(UpdateFailure::Kind::Http, "o");
  const std::string long_text = std::string(150, 'a') + std::string(50, 'b');
  std::string scalars;
  // Each is two bytes in UTF-8, so 200 of them are 400 bytes, and a cut at 160 bytes would leave
  // only 80 of them.
  for (int i = 0; i < 200; ++i) scalars += "\xC3\xA9";  // é
  const std::pair<UpdateFailure, std::string> cases[] = {
      {UpdateFailure::feed("bad json"), "the update feed could not be read"},
      {timeout_and_connect, "the update server did not answer in time"},
      {connect_and_status, "no connection to the update server"},
      {status, "the update server answered 503"},
      {other_http, "the update server could not be reached"},
      {UpdateFailure::platform("p"), "no update for this platform in the feed"},
      {UpdateFailure::signature("The update was signed for version 1"), "the update's signature did not verify"},
      {UpdateFailure::other("disk full"), "disk full"},
      {UpdateFailure::other(long_text), long_text.substr(0, 160)},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(update_error_text(failure), text);
  const auto cut = update_error_text(UpdateFailure::other(scalars));
  EXPECT_EQ(cut.size(), 320u) << "160 scalar values, not bytes";
}

// Numeric parts compare as numbers, so 0.10.0 beats 0.9.0 and rc.2 comes before rc.10. A
// pre-release ranks below its release, a numeric identifier below a word, and a shorter list below
// a longer one that starts the same.
TEST(SemanticVersions, PrecedenceAndBuildMetadata) {
  const std::tuple<const char*, const char*, int> cases[] = {
      {"0.1.3", "0.1.2", 1},         {"0.1.2", "0.1.2", 0},          {"0.1.1", "0.1.2", -1},
      {"1.0.0", "0.99.99", 1},       {"0.10.0", "0.9.0", 1},          {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1}, {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0-alpha.1", "1.0.0-alpha", 1},
      {"0.1.2+build.5", "0.1.2", 0}, {"0.1.2+b", "0.1.2+a", 0},
  };
  for (const auto& [a, b, want] : cases) {
    SCOPED_TRACE(std::string(a) + " vs " + b);
    auto va = parse_version(a), vb = parse_version(b);
    ASSERT_TRUE(va && vb);
    const auto got = compare_versions(*va, *vb);
    EXPECT_EQ(got < 0 ? -1 : got > 0 ? 1 : 0, want);
  }
  // Refused are missing or empty parts, leading zeros, a v or blank in front, and slashes, which
  // keeps pieces of a path out of a parsed version.
  for (const char* bad : {"", "1.2", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.3-a..b",
                          "1.2.3/../../x", "1.2.3-a/b", " 1.2.3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
  EXPECT_EQ(parse_version("1.2.3-rc.1+sha.5")->text(), "1.2.3-rc.1+sha.5");
}

}  // namespace
}  // namespace morvane::updates
