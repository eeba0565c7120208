// Installing staged bundles: hostile archives against the folder swap, and the manager's install.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "fixture.hpp"
#include "morvane/runtime/trace.hpp"
#include "morvane/updates/bundle.hpp"
#include "peers.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_BROTLI[];
extern const char MORVANE_TEST_DIR[];

namespace morvane::updates {
namespace {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::KeyPair;

// Every path below `dir` with its file contents ("" for folders), for comparing trees.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With ec, a folder that can't be opened gives the end iterator, so the result is an empty map
  // and not an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    // A folder and an empty file both map to "", and permissions aren't recorded, so comparing two
    // trees covers names and contents only.
    out[rel] = it->is_regular_file() ? testing::read_file(it->path()) : std::string();
  }
  return out;
}

// Lists one level only, and sorts because a directory iterator gives no fixed order.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets up an installed 0.1.2 in apps/morvane. The apps folder holds nothing else, and the archives
// are made outside it in root, so a listing of apps shows whatever an install leaves beside the
// program.
class Bundles : public ::testing::Test {
 protected:
  morvane::testing::TempDir root{"morvane-bundle"};
  fs::path apps = root.path() / "apps";
  fs::path prefix = apps / "morvane";

  void SetUp() override {
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "morvane");
    testing::write_file(prefix / "bin" / "morvane", "old program");
    fs::permissions(prefix / "bin" / "morvane", fs::perms::owner_all);
    testing::write_file(prefix / "share" / "morvane" / "asset", "old asset");
    // The marker holds the version; the tests read it to tell which bundle is in place.
    testing::write_file(prefix / kBundleMarker, "0.1.2\n");
  }

  // A tar.br file made by Python's tarfile and the brotli CLI from JSON entries.
  fs::path archive(const std::string& name, const std::string& entries_json) {
    const fs::path out = root.path() / (name + ".tar.br");
    const fs::path json = root.path() / (name + ".json");
    // Written to a file first, so the JSON's own quotes don't have to be escaped for the shell;
    // the quoted $(cat ...) then hands it to the script as one argument.
    testing::write_file(json, entries_json);
    testing::sh(std::string("python3 ") + MORVANE_TEST_DIR + "/make_archive.py \"$(cat " + json.string() + ")\" | " +
                MORVANE_BROTLI + " -q 5 -c > " + out.string());
    return out;
  }

  // The good bundle of 0.1.3, made by GNU tar from a folder.
  fs::path good_archive() {
    const fs::path src = root.path() / "src";
    fs::create_directories(src / "bin");
    fs::create_directories(src / "share" / "morvane" / "deep" / "er");
    testing::write_file(src / "bin" / "morvane", "new program");
    // Sets the executable bit that the swap test looks for after unpacking.
    fs::permissions(src / "bin" / "morvane", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // At 100000 bytes the content fills 196 tar blocks of 512 bytes, the last only in part, so a
    // reader must handle long files and padding.
    testing::write_file(src / "share" / "morvane" / "deep" / "er" / "asset", std::string(100000, 'n'));
    testing::write_file(src / kBundleMarker, "0.1.3\n");
    const fs::path out = root.path() / "good.tar.br";
    // Packing "." makes tar write names such as ./bin/morvane, so this archive also shows that a
    // leading "./" is accepted.
    testing::sh("tar --format=ustar -C " + src.string() + " -cf - . | " + MORVANE_BROTLI + " -q 5 -c > " + out.string());
    return out;
  }

  // Runs install_bundle on an open descriptor, as the folder swap takes no path for the archive.
  // The descriptor stays owned here and is closed after the call, whether the install succeeded or
  // not. Without limits the defaults of BundleLimits apply.
  std::expected<void, std::string> install(const fs::path& file, BundleLimits limits = {}) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    auto r = install_bundle(fd, prefix, limits);
    ::close(fd);
    return r;
  }
};

TEST_F(Bundles, HostileArchivesLeaveTheProgramUntouched) {
  // A program and a marker, the two entries a bundle must have, so that a case which adds one bad
  // entry can fail for that entry alone. Mode 493 is octal 0755 in decimal, since JSON has no
  // octal numbers.
  const std::string program = R"({"name":"bin/morvane","data":"evil","mode":493},{"name":"morvane.bundle","data":"9"})";
  struct Case {
    const char* name;
    std::string entries;
    BundleLimits limits;
    // Just the start of the error is compared, because some texts go on with a path or a system
    // message.
    std::string error_start;
  };
  // Each limit is set so that its case goes just past it. The file "big" has 2000 bytes against
  // 1000; "c" is the third entry against 2; and "evil", "9" and two files of 800 bytes make 4 + 1
  // + 800 + 800 = 1605 bytes against 1500, with neither large file over the total by itself.
  BundleLimits small;
  small.max_file = 1000;
  BundleLimits few;
  few.max_entries = 2;
  BundleLimits total;
  total.max_total = 1500;
  const Case cases[] = {
      {"a parent name", "[" + program + R"(,{"name":"../x","data":"x"}])", {}, "the update archive holds an unsafe name: ../x"},
      {"a parent inside", "[" + program + R"(,{"name":"share/../../x","data":"x"}])", {}, "the update archive holds an unsafe name"},
      {"an absolute name", "[" + program + R"(,{"name":"/etc/x","data":"x"}])", {}, "the update archive holds an unsafe name"},
      {"a symbolic link", "[" + program + R"(,{"name":"share/l","type":"symlink","target":"/etc"}])", {},
       "the update archive holds an entry that is not a file or folder: share/l"},
      {"a hard link", "[" + program + R"(,{"name":"share/h","type":"hardlink","target":"bin/morvane"}])", {},
       "the update archive holds an entry that is not a file or folder"},
      {"a device", "[" + program + R"(,{"name":"share/d","type":"char"}])", {},
       "the update archive holds an entry that is not a file or folder"},
      {"a file over the cap", "[" + program + R"(,{"name":"big","data":")" + std::string(2000, 'x') + R"("}])", small,
       "the update archive holds a file larger than 1000 bytes: big"},
      {"too many entries", "[" + program + R"(,{"name":"c","data":"c"}])", few, "the update archive holds more than 2 entries"},
      {"too many bytes", "[" + program + R"(,{"name":"a","data":")" + std::string(800, 'a') + R"("},{"name":"b","data":")" +
                             std::string(800, 'b') + R"("}])",
       total, "the update archive unpacks to more than 1500 bytes"},
      {"the same name twice", "[" + program + R"(,{"name":"bin/morvane","data":"again"}])", {}, "creating"},
      {"a file where a folder goes", "[" + program + R"(,{"name":"bin/morvane/x","data":"x"}])", {}, "creating"},
      {"no program", R"([{"name":"morvane.bundle","data":"9"}])", {}, "the update bundle has no bin/morvane program"},
      {"no marker", R"([{"name":"bin/morvane","data":"p","mode":493}])", {}, "the update bundle has no morvane.bundle file"},
  };
  // Taken once before the loop: as no case may change the tree, the same snapshot serves for all
  // of them.
  const auto before = tree(prefix);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case an archive file of its own.
    auto r = install(archive("case" + std::to_string(n++), c.entries), c.limits);
    // Has to be an ASSERT, since reading error() from a successful result is undefined.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(tree(prefix), before);
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"morvane"}) << "no unpacked folder left";
    // An entry "../x" unpacked in a folder directly below apps would land in apps/x, which the
    // listing above catches; these two look one level higher and at the absolute target.
    EXPECT_FALSE(fs::exists(root.path() / "x"));
    EXPECT_FALSE(fs::exists("/etc/x"));
  }
}

TEST_F(Bundles, TruncatedOrForeignBytesAreRefused) {
  const auto good = good_archive();
  const std::string bytes = testing::read_file(good);
  // Cutting just three bytes is the subtle case: nearly all of the tar data can still be there,
  // and it is the brotli stream that has no proper end.
  const std::pair<const char*, std::string> cases[] = {
      {"cut in half", bytes.substr(0, bytes.size() / 2)},
      {"cut before the end", bytes.substr(0, bytes.size() - 3)},
      {"not brotli", std::string("plain text, not an archive")},
      {"empty", std::string()},
  };
  const auto before = tree(prefix);
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    // The same file is reused; write_file truncates it, so a shorter case keeps no bytes of the
    // one before.
    const fs::path f = root.path() / "broken.tar.br";
    testing::write_file(f, data);
    auto r = install(f);
    EXPECT_FALSE(r);
    EXPECT_EQ(tree(prefix), before);
    EXPECT_EQ(names_in(apps), std::vector<std::string>{"morvane"});
  }
}

TEST_F(Bundles, AGoodArchiveSwapsTheFoldersAndKeepsTheOldOne) {
  // Taken before the install, to show below that the old folder is kept whole under its new name.
  const auto old_tree = tree(prefix);
  ASSERT_TRUE(install(good_archive())) << "first";
  EXPECT_EQ(testing::read_file(prefix / kBundleMarker), "0.1.3\n");
  EXPECT_EQ(testing::read_file(prefix / "bin" / "morvane"), "new program");
  EXPECT_EQ(testing::read_file(prefix / "share" / "morvane" / "deep" / "er" / "asset"), std::string(100000, 'n'));
  EXPECT_TRUE((fs::status(prefix / "bin" / "morvane").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(tree(apps / "morvane.old"), old_tree);
  EXPECT_EQ(names_in(apps), (std::vector<std::string>{"morvane", "morvane.old"}));
  // The next install replaces the kept folder.
  ASSERT_TRUE(install(good_archive()));
  // The first install left 0.1.2 in morvane.old. Now it holds 0.1.3, the version that was in place
  // before this second install, so the older copy has been replaced and not added to.
  EXPECT_EQ(testing::read_file(apps / "morvane.old" / kBundleMarker), "0.1.3\n");
  EXPECT_EQ(names_in(apps), (std::vector<std::string>{"morvane", "morvane.old"}));
}

TEST_F(Bundles, OnlyAWritableMarkedBundleUpdatesItself) {
  // The prefix is the folder above bin/. The same path gives nothing once the marker is removed,
  // so the layout alone isn't enough.
  EXPECT_EQ(find_bundle_prefix(prefix / "bin" / "morvane"), prefix);
  fs::remove(prefix / kBundleMarker);
  EXPECT_EQ(find_bundle_prefix(prefix / "bin" / "morvane"), std::nullopt);
  EXPECT_EQ(find_bundle_prefix(root.path() / "build" / "morvane"), std::nullopt) << "no bin/ folder";
  EXPECT_EQ(find_bundle_prefix("/usr/bin/morvane"), std::nullopt) << "a package manager's install";
}

// The manager's install with a staged bundle signed by the test key.
class Install : public Bundles {
 protected:
  // Members are initialised in the order they are declared: keys must exist before key is made in
  // it, and f before cache takes its path.
  Fixture f;
  morvane::testing::TempDir keys{"morvane-update-keys"};
  KeyPair key = KeyPair::make(keys.path(), "update");  // made for this test: no key is committed
  // Lies below the app_data_dir that Fixture::options() sets. ready() creates the folder itself,
  // as no download runs here.
  fs::path cache = f.home.path() / "data" / "updates";
  std::vector<runtime::TraceEvent> traced;
  // Guards traced, since an install may run, and trace, on another thread.
  std::mutex mu;
  runtime::TraceSink prev;
  int restarts = 0;

  void SetUp() override {
    // Overriding SetUp hides the one in Bundles, so it must be called here or there would be no
    // installed program to replace.
    Bundles::SetUp();
    // The sink is process-wide and captures this; TearDown puts the former one back before the
    // members it writes to are destroyed.
    prev = runtime::set_trace_sink([this](const runtime::TraceEvent& e) {
      std::lock_guard lock(mu);
      traced.push_back(e);
    });
  }
  void TearDown() override { runtime::set_trace_sink(prev); }

  // Builds on the shared fixture's options but replaces its placeholder key with the real test
  // key. Without an argument the real bundle installer works on prefix; a test that passes its own
  // installer can hold or count the call and leaves the folders alone.
  UpdatesOptions options(Installer installer = {}) {
    auto o = f.options();
    o.settings.pubkey = key.setting();
    auto pk = parse_public_key(o.settings.pubkey);
    EXPECT_TRUE(pk);
    o.installer = installer ? installer : bundle_installer(prefix, *pk, true);
    // Only counts the request, so the test process keeps running.
    o.request_restart = [this] { ++restarts; };
    return o;
  }

  // A manager whose 0.1.3 bundle is staged and ready.
  Updates ready(UpdatesOptions o, const std::string& signed_for = "0.1.3") {
    // Brings the manager to its ready state without any network: the bundle is copied into the
    // cache and signed, then begin_check, announce and set_ready are called in the order a real
    // check would need. The signature covers the bytes as they are now, so a test can change or
    // delete the staged file afterwards.
    auto u = Updates::create(std::move(o));
    fs::create_directories(cache);
    const fs::path staged = cache / "0.1.3.update";
    fs::copy_file(good_archive(), staged, fs::copy_options::overwrite_existing);
    const std::string sig = key.sign(staged, "version:" + signed_for);
    EXPECT_TRUE(u.begin_check());
    EXPECT_TRUE(u.announce("0.1.3"));
    u.set_ready(StagedUpdate{"0.1.3", std::nullopt, "https://h/b", sig, staged});
    return u;
  }

  // Copies the texts under the lock, so a test can compare them in order.
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : traced) out.push_back(e.message);
    return out;
  }
};

TEST_F(Install, RestartInstallsSwapsAndAsksForTheRestart) {
  auto u = ready(options());
  EXPECT_EQ(u.install(true), true);
  EXPECT_EQ(testing::read_file(prefix / kBundleMarker), "0.1.3\n");
  EXPECT_EQ(restarts, 1);
  EXPECT_FALSE(fs::exists(cache / "0.1.3.update")) << "the staged file is removed";
  // The state stays "installing" after success, so the second call below finds nothing ready and
  // returns false, not an error.
  EXPECT_EQ(u.snapshot().state, "installing");
  EXPECT_EQ(messages(), std::vector<std::string>{"updates: installed"});
  EXPECT_EQ(u.install(true), false) << "nothing is ready any more";
}

TEST_F(Install, ASecondConcurrentInstallReturnsFalse) {
  // The two latches fix the order: entered opens once the first install is inside the installer,
  // and release keeps it there until the second call has returned. Without them the calls might
  // simply run one after the other.
  std::latch entered(1), release(1);
  auto o = options([&](const StagedUpdate&, int, bool) -> std::expected<void, std::string> {
    entered.count_down();
    release.wait();
    return {};
  });
  auto u = ready(std::move(o));
  // Starts as false, so the final check proves that the thread stored its own result.
  std::expected<bool, std::string> first = false;
  // The clone shares its state with u, which is how the call on u notices the install running on
  // the other handle. The lambda uses locals by reference, so the thread is joined before they go
  // out of scope.
  std::thread t([&, copy = u.clone()]() mutable { first = copy.install(true); });
  entered.wait();
  EXPECT_EQ(u.install(true), false);
  release.count_down();
  t.join();
  EXPECT_EQ(first, true);
}

TEST_F(Install, AStagedFileDeletedBeforehandFailsAndKeepsTheProgram) {
  auto u = ready(options());
  // Removed after ready(), so the manager still believes that it has a staged bundle.
  fs::remove(cache / "0.1.3.update");
  const auto before = tree(prefix);
  auto r = u.install(true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
  auto s = u.snapshot();
  EXPECT_EQ(s.state, "failed");
  // The state carries this short reason, while the caller gets the detailed system error checked
  // above.
  EXPECT_EQ(s.reason, "installing 0.1.3 failed");
  // A failed install also stamps checked_at, here with the fixed clock.
  EXPECT_EQ(s.checked_at, testing::kNow);
  EXPECT_EQ(tree(prefix), before);
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(messages(), std::vector<std::string>{"updates: install failed"});
  EXPECT_EQ(traced.back().level, runtime::TraceLevel::Warn);
  EXPECT_TRUE(u.begin_check()) << "a failed install allows a new check";
}

TEST_F(Install, TheStagedBytesAreVerifiedAgainBeforeUnpacking) {
  auto u = ready(options());
  // Changed after its download was verified: one byte at the end.
  std::string bytes = testing::read_file(cache / "0.1.3.update");
  // Flips one bit and keeps the length, so a size check could not notice it; the signature has to
  // be checked again at install time.
  bytes.back() ^= 0x01;
  testing::write_file(cache / "0.1.3.update", bytes);
  const auto before = tree(prefix);
  auto r = u.install(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBadSignature);
  EXPECT_EQ(tree(prefix), before);
  // The bytes are refused before anything is unpacked, so neither a new folder nor morvane.old
  // appears.
  EXPECT_EQ(names_in(apps), std::vector<std::string>{"morvane"});
  EXPECT_EQ(u.snapshot().reason, "installing 0.1.3 failed");
  // The refused file is removed as well, so the changed bytes don't stay in the cache.
  EXPECT_FALSE(fs::exists(cache / "0.1.3.update"));
}

TEST_F(Install, AtExitOnlyAReadyUpdateIsInstalledWithoutRelaunch) {
  {
    // set_later postpones the update but leaves it installable at exit. install_on_exit then swaps
    // the folders without asking for a restart, hence the count of 0.
    auto u = ready(options());
    (void)u.set_later();
    u.install_on_exit();
    EXPECT_EQ(testing::read_file(prefix / kBundleMarker), "0.1.3\n");
    EXPECT_EQ(restarts, 0);
  }
  // In these states nothing is staged, so the counting installer must not be called and the state
  // must stay as it was.
  for (const char* st : {"failed", "up_to_date", "disabled", "idle"}) {
    SCOPED_TRACE(st);
    int calls = 0;
    auto o = options([&](const StagedUpdate&, int, bool) -> std::expected<void, std::string> {
      ++calls;
      return {};
    });
    // The shared fixture's environment names an update URL, which would keep a development build
    // enabled, so the lookup is replaced by one that finds nothing.
    if (std::string_view(st) == "disabled") {
      // A development build without an override.
      o.getenv = [](const char*) { return std::optional<std::string>(); };
      o.development_build = true;
    }
    // A new manager starts as "idle", so that case needs no further step.
    auto u = Updates::create(std::move(o));
    if (std::string_view(st) == "failed" || std::string_view(st) == "up_to_date") {
      ASSERT_TRUE(u.begin_check());
      if (std::string_view(st) == "failed") u.set_failed("x");
      else u.set_up_to_date();
    }
    // Confirms that the set-up reached the wanted state; otherwise the checks below could pass for
    // the wrong reason.
    ASSERT_EQ(u.snapshot().state, st);
    u.install_on_exit();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(u.snapshot().state, st);
  }
}

}  // namespace
}  // namespace morvane::updates
