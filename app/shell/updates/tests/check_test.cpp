// Checks and downloads against nginx over HTTPS on 127.0.0.1, trusted through an added CA.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "fixture.hpp"
#include "https_server.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/updates/check.hpp"

namespace morvane::updates {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using testing::Fixture;
using testing::KeyPair;

// The error code makes a missing directory read as empty instead of throwing. Sorting is needed
// because directory iteration has no defined order.
std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs real checks end to end: a test writes a feed and files under the server's www directory,
// manager() builds an Updates aimed at it, and run() drives one check to its final status. Member
// order matters, since the server uses `root` and the key uses `keys`.
class Check : public ::testing::Test {
 protected:
  morvane::testing::TempDir root{"morvane-check"};
  testing::HttpsServer server{root.path()};
  morvane::testing::TempDir keys{"morvane-update-keys"};
  KeyPair key = KeyPair::make(keys.path(), "update");  // made for this test: no key is committed
  Fixture f;
  asio::io_context io;
  // 300,003 bytes with a distinct tail, so a download cut short would not compare equal.
  std::string bundle = std::string(300000, 'b') + "end";

  void SetUp() override {
    ASSERT_TRUE(server.up()) << server.error_log();
    testing::write_file(server.www() / "bundle", bundle);
  }

  // The signature text of the served bundle, signed for `version`, a platform and a file name.
  std::string signature(const std::string& version, const std::string& platform = "linux-x86_64",
                        const std::string& file = "bundle") {
    // The signed comment binds version, platform and file name. The refusal cases below change one
    // of these at a time while the bytes stay valid.
    return key.sign(server.www() / "bundle", "version:" + version + " platform:" + platform + " file:" + file);
  }

  void feed(const std::string& json) { testing::write_file(server.www() / "feed.json", json); }

  // The Windows entry comes first and has an unusable address and signature, so picking the wrong
  // platform could not end in "ready".
  std::string platform_feed(const std::string& version, const std::string& url, const std::string& sig) {
    return R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z","platforms":{)" +
           R"("windows-x86_64":{"url":"https://127.0.0.1:1/x","signature":"x"},)" + R"("linux-x86_64":{"url":")" +
           url + R"(","signature":")" + sig + R"("}}})";
  }

  Updates manager(const std::string& endpoint_path, const std::string& version = "0.1.2", bool self_update = true) {
    // A full address is used as it stands, which lets a case pass a plain http one; a path is
    // joined to the test server's address.
    f.env = {{"MORVANE_UPDATE_URL", endpoint_path.starts_with("http") ? endpoint_path : server.url(endpoint_path)}};
    auto o = f.options(self_update);
    o.current_version = version;
    // The override set above turns updates on only together with a key, so the public half of the
    // test key is needed here.
    o.settings.pubkey = key.setting();
    return Updates::create(std::move(o));
  }

  CheckEnv env() {
    CheckEnv e;
    e.executor = io.get_executor();
    // The server's certificate comes from a test CA, which the client must be told to accept.
    e.extra_ca_pem = server.ca_pem();
    e.timeout = std::chrono::seconds(20);
    return e;
  }

  UpdateStatus run(Updates u, CheckEnv e) { return morvane::testing::run_on(io, check_and_report(std::move(u), e)); }
  UpdateStatus run(Updates u) { return run(std::move(u), env()); }
  // create() appends "updates" to the app data directory, so this has to match that path.
  fs::path cache() { return f.home.path() / "data" / "updates"; }
};

TEST_F(Check, FeedOutcomes) {
  const std::string sig = signature("0.1.3");
  struct Case {
    const char* name;
    std::string feed;  // empty: none written
    std::string path;
    std::string current = "0.1.2";
    std::string state, reason;
  };
  // The feed file outlives its row, so rows without feed text use other paths. The "newer build"
  // row compares 0.1.2+9 with 0.1.2+1: build is left out of the order, so they are equal and
  // nothing is offered.
  const Case cases[] = {
      {"204", "", "/none", "0.1.2", "up_to_date", ""},
      {"404", "", "/missing.json", "0.1.2", "failed", "the update feed could not be read"},
      {"the same version", platform_feed("0.1.2", server.url("/bundle"), sig), "/feed.json", "0.1.2", "up_to_date", ""},
      {"a lower version", platform_feed("0.1.1", server.url("/bundle"), sig), "/feed.json", "0.1.2", "up_to_date", ""},
      {"only a newer build", platform_feed("0.1.2+9", server.url("/bundle"), sig), "/feed.json", "0.1.2+1",
       "up_to_date", ""},
      {"no entry for this platform",
       R"({"version":"0.1.3","platforms":{"windows-x86_64":{"url":"https://h/x","signature":"s"}}})", "/feed.json",
       "0.1.2", "failed", "no update for this platform in the feed"},
      {"not JSON", "<html>", "/feed.json", "0.1.2", "failed", "the update feed could not be read"},
      {"no version", R"({"url":"https://h/x","signature":"s"})", "/feed.json", "0.1.2", "failed",
       "the update feed could not be read"},
      {"an unreadable pub_date", R"({"version":"0.1.3","pub_date":"soon","url":"https://h/x","signature":"s"})",
       "/feed.json", "0.1.2", "failed", "the update feed could not be read"},
      {"no url without platforms", R"({"version":"0.1.3","signature":"s"})", "/feed.json", "0.1.2", "failed",
       "the update feed could not be read"},
      {"a redirect to the feed is followed", "", "/to-feed", "0.1.2", "up_to_date", ""},
      {"an http override", "", server.http_url("/none"), "0.1.2", "failed",
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).starts_with("a redirect")) {
      // This row's own feed text is empty, so the redirect's target is written here with the
      // version already installed, which should end as up to date.
      feed(platform_feed("0.1.2", server.url("/bundle"), sig));
    } else if (!c.feed.empty()) {
      feed(c.feed);
    }
    // Requests add up over the rows, so the http row compares with the count from before its own
    // run.
    const auto requests_before = server.requests().size();
    auto s = run(manager(c.path, c.current));
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.reason.value_or(""), c.reason);
    // The time of the check is recorded for failures as well as for successes.
    EXPECT_EQ(s.checked_at, testing::kNow);
    EXPECT_TRUE(files_in(cache()).empty()) << "nothing staged";
    if (std::string_view(c.name) == "an http override") {
      EXPECT_EQ(server.requests().size(), requests_before);
    }
  }
}

TEST_F(Check, AGoodReleaseIsStagedByteForByte) {
  feed(platform_feed("0.1.3", server.url("/bundle"), signature("0.1.3")));
  auto u = manager("/feed.json");
  // The clone shares its record with `u`, which lets the last lines of the test run a second check
  // against the same ready state.
  auto s = run(u.clone());
  EXPECT_EQ(s.state, "ready") << s.reason.value_or("");
  EXPECT_EQ(s.version, "0.1.3");
  EXPECT_EQ(s.notes, "Fixes");
  EXPECT_FALSE(s.later);
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{"0.1.3.update"});
  EXPECT_EQ(testing::read_file(cache() / "0.1.3.update"), bundle);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(fs::status(cache() / "0.1.3.update").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Every state on the way was published, the last one being the answer.
  std::vector<std::string> states;
  for (const auto& [name, json] : f.events->sent) {
    EXPECT_EQ(name, "app://update");
    states.push_back(model::json::from_text<UpdateStatus>(json)->state);
  }
  // Compared before the second run, because begin_check() publishes even when it refuses and could
  // lengthen the list.
  EXPECT_EQ(states, (std::vector<std::string>{"checking", "downloading", "ready"}));
  // A ready update starts no further check and makes no request.
  const auto n = server.requests(2).size();
  EXPECT_EQ(run(u.clone()).state, "ready");
  // An unchanged count shows the second run stopped before contacting the server.
  EXPECT_EQ(server.requests().size(), n);
}

TEST_F(Check, TopLevelUrlAndSignatureWithoutPlatforms) {
  // With no "platforms" object, the address and signature are read from the top level. This feed
  // has no notes, so they must come back unset rather than empty.
  feed(R"({"version":"0.1.3","url":")" + server.url("/bundle") + R"(","signature":")" + signature("0.1.3") + R"("})");
  auto s = run(manager("/feed.json"));
  EXPECT_EQ(s.state, "ready") << s.reason.value_or("");
  EXPECT_EQ(s.notes, std::nullopt);
}

TEST_F(Check, PlaceHoldersAreFilledInBothForms) {
  // Two place holders are in plain braces and two in percent-encoded ones, as an address may hold
  // either. The plus of the version has to arrive as %2B, since a bare plus in a query is often
  // read as a space.
  auto s = run(manager("/none?v={{current_version}}&t=%7B%7Btarget%7D%7D&a={{arch}}&b=%7B%7Bbundle_type%7D%7D",
                       "0.1.2-rc.1+build.7"));
  EXPECT_EQ(s.state, "up_to_date");
  // An assertion rather than an expectation, because back() on an empty list is undefined.
  ASSERT_EQ(server.requests(1).size(), 1u);
  EXPECT_EQ(server.requests().back(), "/none?v=0.1.2-rc.1%2Bbuild.7&t=linux-x86_64&a=x86_64&b=tar.br");
}

TEST_F(Check, RefusedDownloadsLeaveNothingBehind) {
  // "other" is one byte longer than the signed bundle. "renamed" has identical bytes, so its
  // refusal can come only from the file name in the signed comment.
  testing::write_file(server.www() / "other", bundle + "x");
  testing::write_file(server.www() / "renamed", bundle);
  const std::string sig = signature("0.1.3");
  struct Case {
    const char* name;
    std::string url;
    std::string sig;
    // 512 << 20 is 536,870,912 bytes, far above the 300,003-byte bundle, so the cap matters only
    // in the row that sets 1000.
    std::uint64_t cap = std::uint64_t{512} << 20;
    std::string reason;
  };
  const Case cases[] = {
      {"an http download", server.http_url("/bundle"), sig, std::uint64_t{512} << 20,
       "the update's download address must use `https`"},
      {"a redirect to http", server.url("/to-http"), sig, std::uint64_t{512} << 20,
       "`Download request failed with status: 302 Found`"},
      {"over the cap", server.url("/bundle"), sig, 1000, "the update is larger than 1000 bytes"},
      {"another file", server.url("/other"), sig, std::uint64_t{512} << 20, "the update's signature did not verify"},
      {"signed for another version", server.url("/bundle"), signature("0.1.4"), std::uint64_t{512} << 20,
       "the update's signature did not verify"},
      {"signed for another platform", server.url("/bundle"), signature("0.1.3", "windows-x86_64"),
       std::uint64_t{512} << 20, "the update's signature did not verify"},
      {"signed for another file name", server.url("/bundle"), signature("0.1.3", "linux-x86_64", "bundle-debug"),
       std::uint64_t{512} << 20, "the update's signature did not verify"},
      {"the same bytes under another name", server.url("/renamed"), sig, std::uint64_t{512} << 20,
       "the update's signature did not verify"},
      {"a download answered 404", server.url("/gone"), sig, std::uint64_t{512} << 20,
       "`Download request failed with status: 404 Not Found`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0.1.3 is above the manager's default 0.1.2, so the rows get past the version comparison and
    // fail at the download or its verification.
    feed(platform_feed("0.1.3", c.url, c.sig));
    auto e = env();
    e.max_download = c.cap;
    const auto before = server.requests().size();
    auto s = run(manager("/feed.json"), e);
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.reason.value_or(""), c.reason);
    EXPECT_TRUE(files_in(cache()).empty()) << "no partial or staged file";
    // Counts are relative to `before` because the server's list keeps growing from row to row.
    const auto reqs = server.requests(before + 1);
    if (std::string_view(c.name) == "an http download") {
      EXPECT_EQ(reqs.size(), before + 1) << "only the feed";
    }
    if (std::string_view(c.name) == "a redirect to http") {
      EXPECT_EQ(reqs.size(), before + 2) << "the feed and the redirect, nothing over http";
    }
  }
}

// The test process's peak resident size is reset to its current size, and read back.
struct ResidentPeak {
  // On Linux, writing 5 to clear_refs resets the peak resident size, VmHWM. The flush makes a
  // refused write show in the stream state, and so in the result.
  static bool reset() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }
  // `field` includes its colon, and one more character is skipped after it. stoul passes over the
  // leading blanks and stops before "kB". A missing field reads as 0.
  static std::size_t kib(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field)) return std::stoul(line.substr(field.size() + 1));
    }
    return 0;
  }
};

TEST_F(Check, ALargeDownloadIsWrittenAsItArrivesWithBoundedMemory) {
  // 96 MiB of varied bytes, written without holding them.
  const fs::path big = server.www() / "big";
  {
    std::ofstream out(big, std::ios::binary);
    // The 7 extra bytes keep block borders off even sizes; 96 blocks make 100,663,968 bytes.
    std::string block((std::size_t{1} << 20) + 7, '\0');
    std::uint32_t x = 7;
    for (int i = 0; i < 96; ++i) {
      // The top byte of a wrapping 32-bit generator with a fixed start value, so the file is the
      // same on each run and does not repeat block by block.
      for (char& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  feed(platform_feed("0.1.3", server.url("/big"), key.sign(big, "version:0.1.3 platform:linux-x86_64 file:big")));
  auto pool = std::make_shared<runtime::BlockingPool>("test-updates", 1);
  auto e = env();
  e.blocking = pool;
  // Reset after the file is written and signed, so the memory used for that does not count toward
  // the peak.
  ASSERT_TRUE(ResidentPeak::reset());
  const std::size_t before = ResidentPeak::kib("VmRSS:");
  auto s = run(manager("/feed.json"), e);
  const std::size_t peak = ResidentPeak::kib("VmHWM:");
  EXPECT_EQ(s.state, "ready") << s.reason.value_or("");
  EXPECT_EQ(files_in(cache()), std::vector<std::string>{"0.1.3.update"});
  // cmp runs as a separate process, so neither file is loaded into this one.
  EXPECT_NO_THROW(testing::sh("cmp -s " + big.string() + " " + (cache() / "0.1.3.update").string()));
  // The values are in KiB, so 16 << 10 is 16 MiB, well below the 96 MiB file. The min keeps the
  // unsigned difference from wrapping: a peak of 5000 with 6000 before gives 0.
  EXPECT_LT(peak - std::min(peak, before), std::size_t{16} << 10) << "KiB of resident growth";
}

TEST_F(Check, AFailedWriteFailsTheCheckAndStagesNothing) {
  // Files of this process may not grow past 1 MiB for the test: writes then fail with EFBIG.
  testing::write_file(server.www() / "big", std::string(std::size_t{3} << 20, 'q'));
  // File and signature are made before the limit is lowered, as this 3 MiB file would itself
  // exceed it.
  feed(platform_feed("0.1.3", server.url("/big"), key.sign(server.www() / "big", "version:0.1.3 platform:linux-x86_64 file:big")));
  // Writing inline and writing on the pool are separate set-ups, and both must report the error
  // and clean up.
  for (const bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "on the blocking pool" : "inline");
    auto pool = std::make_shared<runtime::BlockingPool>("test-updates", 1);
    auto e = env();
    if (on_pool) e.blocking = pool;
    auto u = manager("/feed.json");
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    // Only the soft limit drops. The hard limit stays, so the old value can be restored without
    // privileges.
    small.rlim_cur = std::size_t{1} << 20;
    // SIGXFSZ ends the process by default; ignored, it lets the write return EFBIG. It must be in
    // place before the limit is.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto s = run(u.clone(), e);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler go back before the expectations, so neither a failing check nor the next
    // round runs under them.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.reason.value_or(""), "writing the update: File too large");
    EXPECT_TRUE(files_in(cache()).empty()) << "no partial or staged file";
  }
}

TEST_F(Check, AFeedOverItsCapIsUnreadable) {
  feed(platform_feed("0.1.3", server.url("/bundle"), signature("0.1.3")));
  auto e = env();
  // The feed is longer than 100 bytes, so an otherwise valid document is refused for its size
  // alone.
  e.max_feed = 100;
  auto s = run(manager("/feed.json"), e);
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.reason, "the update feed could not be read");
}

TEST_F(Check, NoSelfUpdateAnnouncesAvailableAndDownloadsNothing) {
  feed(platform_feed("0.1.3", server.url("/bundle"), signature("0.1.3")));
  // With self_update false, announce() chooses Available instead of Downloading and tells the
  // caller not to fetch.
  auto s = run(manager("/feed.json", "0.1.2", false));
  EXPECT_EQ(s.state, "available");
  EXPECT_EQ(s.version, "0.1.3");
  EXPECT_FALSE(s.self_update);
  // The single request is the one for the feed.
  EXPECT_EQ(server.requests(1).size(), 1u);
}

TEST_F(Check, CheckNowWhileCheckingOrDisabledMakesNoRequest) {
  auto u = manager("/none");
  // Puts the record into Checking by hand, so the run below meets a check already under way.
  ASSERT_TRUE(u.begin_check());
  EXPECT_EQ(run(u.clone()).state, "checking");
  // Replaces the whole environment. The update address has to go, because an override is
  // considered before test mode and would hide the reason expected here.
  f.env = {{"MORVANE_E2E", "1"}};
  auto off = Updates::create(f.options());
  auto s = run(off);
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.reason, std::string(kOffInTests));
  // Covers both runs, the busy one and the disabled one.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Check, AFailedCheckIsTracedAndAllowsANewOne) {
  std::vector<runtime::TraceEvent> traced;
  std::mutex mu;
  // The sink is process-wide, so the earlier one is kept and put back. The mutex guards the list
  // in case events come from another thread.
  auto prev = runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    std::lock_guard lock(mu);
    traced.push_back(e);
  });
  auto u = manager("/missing.json");
  EXPECT_EQ(run(u.clone()).state, "failed");
  feed(platform_feed("0.1.3", server.url("/bundle"), signature("0.1.3")));
  // The endpoint is fixed when a manager is created, so reading another feed takes a new one.
  u = manager("/feed.json");
  EXPECT_EQ(run(u.clone()).state, "ready");
  // Restored before `traced` is read: the sink refers to locals of this test, and the loop below
  // reads the list without the lock.
  runtime::set_trace_sink(prev);
  std::vector<std::string> messages;
  for (const auto& e : traced) {
    EXPECT_EQ(e.target, "morvane_lib::updates");
    messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"updates: check failed; retrying at the next interval",
                                                "updates: new version announced", "updates: downloaded and verified"}));
}

// A clock that jumps to each deadline and records it; each check lasts 20 minutes.
class FakeClock : public CheckClock {
 public:
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  std::vector<std::chrono::steady_clock::duration> waits;  // deadline - start of the run
  // Initialised from `t`, so it must stay declared after it.
  std::chrono::steady_clock::time_point start = t;
  int sleeps_left = 3;

  std::chrono::steady_clock::time_point now() override { return t; }
  asio::awaitable<bool> sleep_until(std::chrono::steady_clock::time_point deadline) override {
    // Three sleeps succeed and the fourth returns false, which ends the schedule and lets io.run()
    // return.
    if (sleeps_left-- == 0) co_return false;
    waits.push_back(deadline - start);
    // A deadline already past leaves the time alone, so the clock cannot run backwards.
    t = std::max(t, deadline);
    co_return true;
  }
};

TEST(CheckSchedule, TenSecondsThenSixHoursAfterEachCheckEnds) {
  using namespace std::chrono;
  asio::io_context io;
  auto clock = std::make_shared<FakeClock>();
  std::vector<steady_clock::duration> checks_started;
  auto check = [&]() -> asio::awaitable<void> {
    checks_started.push_back(clock->t - clock->start);
    // The check moves the clock itself, which tells an interval counted from the end of a check
    // apart from one counted from its start.
    clock->t += minutes(20);
    co_return;
  };
  bool ended = false;
  // The handler runs when the schedule's coroutine finishes, so `ended` shows it stopped instead
  // of staying suspended.
  asio::co_spawn(io, run_update_checks(check, clock), [&](std::exception_ptr) { ended = true; });
  io.run();
  ASSERT_TRUE(ended);
  const steady_clock::duration six_h = hours(6), twenty = minutes(20);
  // Measured from the start, the waits end at 10 s, then 6 h 20 min 10 s, then 12 h 40 min 10 s:
  // each check's 20 minutes are added before the next six hours.
  EXPECT_EQ(clock->waits, (std::vector<steady_clock::duration>{seconds(10), seconds(10) + twenty + six_h,
                                                               seconds(10) + 2 * (twenty + six_h)}));
  // One check per completed sleep; the refused fourth sleep starts none.
  EXPECT_EQ(checks_started.size(), 3u);
}

TEST(Endpoint, FillPlaceHolders) {
  // The architecture is the part of the target after "linux-". Escaping goes byte by byte: the
  // control byte becomes %01, and the two UTF-8 bytes of one character become %C3%A9.
  EXPECT_EQ(fill_endpoint("https://h/{{target}}/{{arch}}/{{current_version}}/%7B%7Bbundle_type%7D%7D/latest.json",
                          "1.0.0+\x01\xC3\xA9", "linux-x86_64"),
            "https://h/linux-x86_64/x86_64/1.0.0%2B%01%C3%A9/tar.br/latest.json");
}

}  // namespace
}  // namespace morvane::updates
