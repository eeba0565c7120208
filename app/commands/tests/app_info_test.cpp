// app_about, licences_list and app_print: what the program fills in over the backend's record,
// how licence files become entries and in what order, and that a print is handed over for the
// calling window only and answered once it is over.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "morvane_build_commit.hpp"

namespace morvane::commands::testing {
namespace {

namespace fs = std::filesystem;

// What git says is checked out in the source tree the program was built from ("" when the tree
// is not a git checkout).
std::string source_commit() {
  std::string out;
  if (FILE* p = ::popen("git -C '" MORVANE_TEST_SOURCE_DIR "' rev-parse --short=12 HEAD 2>/dev/null", "r")) {
    char buf[128];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(AppAbout, TheCommitIsTheSourceTreesOrSaysPlainlyThereWasNone) {
  Harness h;
  h.fake->then_app_about = []() -> model::Result<model::AboutInfo> {
    return model::AboutInfo{"9", "abc", "yesterday", "shell", "webview", "windows x86_64", "14.1", std::nullopt, std::nullopt};
  };
  const std::string answer = h.call("app_about", "{}");
  ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
  const std::string commit = nlohmann::json::parse(answer.substr(3)).at("git_commit");
  if (const std::string head = source_commit(); head.empty()) {
    EXPECT_EQ(commit, "not recorded (built outside a git checkout)");
  } else {
    // Changes not committed yet are owned up to.
    EXPECT_TRUE(commit == head || commit == head + "-modified") << commit << " is not " << head;
  }
}

TEST(AppAbout, TheProgramsSixFieldsReplaceWhateverTheBackendSaid) {
  Harness h;
  h.state->shell_version = "WebKitGTK 2.40.5";
  int asked = 0;
  h.state->webview_version = [&] { return "2.42." + std::to_string(asked++); };
  h.fake->then_app_about = []() -> model::Result<model::AboutInfo> {
    model::AboutInfo a{"9", "abc", "yesterday", "shell", "webview", "windows x86_64", "14.1",
                       model::AboutServer{"https://eas.example.org/", std::nullopt}, "on"};
    return a;
  };
#if !defined(__x86_64__)
  GTEST_SKIP() << "the expected architecture below is x86_64";
#endif
  const std::string os = R"("os":"linux x86_64")";
  const std::string expected_head =
      R"(ok {"app_version":"0.1.2","git_commit":")" + std::string(MORVANE_BUILD_COMMIT) +
      R"(","build_date":"2026-10-30T01:26:42Z","shell_version":"WebKitGTK 2.40.5",)";
  const std::string first = h.call("app_about", R"({"request_id":5})");
  // The sandbox's state is the program's to tell; until the shell says, it is not known.
  h.state->web_sandbox = "off: bubblewrap cannot make its namespaces";
  const std::string second = h.call("app_about", "{}");
  EXPECT_EQ(first, expected_head + R"("webview_version":"2.42.0",)" + os +
                       R"(,"eas_protocol_version":"14.1","server":{"url":"https://eas.example.org/","version":null},)"
                       R"("web_sandbox":null})");
  EXPECT_EQ(second, expected_head + R"("webview_version":"2.42.1",)" + os +
                        R"(,"eas_protocol_version":"14.1","server":{"url":"https://eas.example.org/","version":null},)"
                        R"("web_sandbox":"off: bubblewrap cannot make its namespaces"})");
  // Never registered: a request_cancel finds nothing to cancel.
  EXPECT_EQ(h.state->requests->size(), 0u);

  h.fake->then_app_about = []() -> model::Result<model::AboutInfo> {
    return model::fail(model::ErrorKind::Io, "disk I/O error");
  };
  EXPECT_EQ(h.call("app_about", "{}"), R"(err {"kind":"io","message":"disk I/O error"})");
}

TEST(AppAbout, ARequestCancelCannotReachIt) {
  Harness h;
  runtime::CancellationToken gate;
  h.fake->hold(gate);
  auto about = h.start("app_about", R"({"request_id":5})");
  h.poll();
  auto cancel = h.start("request_cancel", R"({"request_id":5})");
  h.poll();
  EXPECT_EQ(show(**cancel), "ok false");
  EXPECT_FALSE(*about);
  h.fake->release_hold();
  h.run();
  ASSERT_TRUE(*about);
  EXPECT_TRUE((*about)->ok);
}

struct Licences : ::testing::Test, Harness {
  fs::path res = dir.path() / "res";
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((res / rel).parent_path());
    std::ofstream(res / rel, std::ios::binary) << text;
  }
  ipc::Value list() {
    const std::string r = call("licences_list", "{}");
    EXPECT_EQ(r.substr(0, 3), "ok ") << r;
    return ipc::Value::parse(r.substr(3));
  }
};

TEST_F(Licences, FileNamesGiveNameAndLicenceAndTheListIsSortedIgnoringCaseAndFolder) {
  state->resource_dir = res;
  write("fonts-licences/zlib.txt", "z");
  write("fonts-licences/Apache.txt", "a");
  write("fonts-licences/Noto_Sans__OFL-1.1.txt", "ofl");
  write("licences/MIT__Expat.txt", "mit");
  write("licences/Some_Lib.txt", "some");
  write("licences/A__B__C.txt", "abc");
  write("licences/README.md", "skip");
  write("licences/ReadMe.txt", "skip");
  write("licences/readme", "skip");
  write("licences/.gitkeep", "");
  write("licences/README.en.md", "kept");
  write("licences/sub/Inner__X.txt", "not descended");
  write("fonts-licences/mit.txt", "second mit");  // equal when lower-cased: "licences" first
  write("licences/\xC3\x89" "clair.txt", "e");       // lower-cased to U+00E9: after every ASCII name
  fs::create_symlink("/etc/passwd", res / "licences" / "Linked__X.txt");

  std::vector<std::string> got;
  for (const auto& e : list())
    got.push_back(e["name"].get<std::string>() + "|" + e["licence"].get<std::string>() + "|" +
                  e["text"].get<std::string>());
  const std::vector<std::string> expected = {
      "A|B__C|abc",   "Apache|see text|a",  "MIT|Expat|mit",         "mit|see text|second mit",
      "Noto Sans|OFL-1.1|ofl", "README.en|see text|kept", "Some_Lib|see text|some", "zlib|see text|z",
      "\xC3\x89" "clair|see text|e",
  };
  EXPECT_EQ(got, expected);
}

TEST_F(Licences, TextsAreCutAndDecodedLossily) {
  state->resource_dir = res;
  std::string big(600000, 'x');
  big[524287] = '\xE2';  // a sequence the limit cuts in two
  big[524288] = '\x82';
  write("licences/Big__Big.txt", big);
  write("licences/Latin1__L.txt", std::string("caf\xE9 ok"));
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  const std::string text = l[0]["text"].get<std::string>();
  EXPECT_EQ(text.size(), 524287u + 3u);
  EXPECT_EQ(text.substr(524287), "\xEF\xBF\xBD");
  EXPECT_EQ(l[1]["text"], "caf\xEF\xBF\xBD ok");
}

TEST_F(Licences, MissingFoldersGiveAnEmptyListAndNoResourceFolderAnError) {
  state->resource_dir = res;
  EXPECT_EQ(call("licences_list", "{}"), "ok []");
  state->resource_dir.reset();
  EXPECT_EQ(call("licences_list", "{}"), R"(err {"kind":"io","message":"the resource folder could not be found"})");
}

// The answer comes once the shell says the print is over, from whatever thread it says it: the
// page keeps its print document until the answer, and the view renders the pages after the
// request. A print that failed, or that the shell dropped untold, answers an error.
TEST(AppPrint, HandsTheCallingWindowToTheShellAndAnswersOnceThePrintIsOver) {
  Harness h;
  std::vector<std::string> asked;
  std::vector<std::thread> printers;
  h.state->print = [&](const std::string& window, std::function<void(std::optional<std::string>)> done) {
    asked.push_back(window);
    if (window == "dropped") return;
    printers.emplace_back([window, done = std::move(done)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done(window == "failing" ? std::optional<std::string>("the printer is out of paper") : std::nullopt);
    });
  };
  EXPECT_EQ(h.call("app_print", "{}", "main"), "ok null");
  EXPECT_EQ(h.call("app_print", "{}", "message-1-42"), "ok null");
  EXPECT_EQ(h.call("app_print", "{}", "failing"), R"(err {"kind":"io","message":"the printer is out of paper"})");
  EXPECT_EQ(h.call("app_print", "{}", "dropped"), R"(err {"kind":"io","message":"the print was dropped unfinished"})");
  EXPECT_EQ(asked, (std::vector<std::string>{"main", "message-1-42", "failing", "dropped"}));
  for (auto& t : printers) t.join();
}

}  // namespace
}  // namespace morvane::commands::testing
