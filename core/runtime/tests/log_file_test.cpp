/*
 * Tests a log file sink through what lands on disk: which events are written, how they are
 * escaped, how the files rotate, their permissions, whole lines under concurrency, and the removal
 * of marked passwords. The tests open a LogFile in a temporary directory, write events and read
 * the result back with slurp() and lines_of(). The password test goes through the process-wide
 * trace sink instead of calling write(), because the redaction has to hold on the path from
 * trace() to the file.
 */
#include "morvane/runtime/log_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"

namespace morvane::runtime {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that the bytes come back unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// getline drops the newline and a final one adds no empty entry, so "a\nb\n" gives two lines and
// size() can be compared with the number of events.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file type. A
// failed stat gives 0, which cannot pass for the expected 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(LogLevel, NamesParseAndAnythingElseFallsBackToInfo) {
  // `parsed` is the strict reading, empty for unknown names; `used` is the level that
  // log_level_from settles on for the same input.
  struct Case {
    std::optional<std::string_view> value;
    std::optional<TraceLevel> parsed;
    TraceLevel used;
  };
  const Case cases[] = {
      {"error", TraceLevel::Error, TraceLevel::Error},
      {"WARN", TraceLevel::Warn, TraceLevel::Warn},
      {"warning", TraceLevel::Warn, TraceLevel::Warn},
      {" Debug\n", TraceLevel::Debug, TraceLevel::Debug},
      {"info", TraceLevel::Info, TraceLevel::Info},
      {"", std::nullopt, TraceLevel::Info},
      {"verbose", std::nullopt, TraceLevel::Info},
      {"3", std::nullopt, TraceLevel::Info},
      {std::nullopt, std::nullopt, TraceLevel::Info},
  };
  for (const Case& c : cases) {
    const std::string shown(c.value.value_or("(unset)"));
    // An unset value has no text to parse, so that row checks just the fallback to Info.
    if (c.value) {
      EXPECT_EQ(parse_trace_level(*c.value), c.parsed) << shown;
    }
    EXPECT_EQ(log_level_from(c.value), c.used) << shown;
  }
}

TEST(LogFile, WritesOneEscapedLinePerEventAtOrAboveItsLevel) {
  morvane::testing::TempDir dir("morvane-log");
  auto log = LogFile::open({.path = dir.path() / "morvane.log", .level = TraceLevel::Warn});
  ASSERT_TRUE(log) << log.error();
  (*log)->write({TraceLevel::Info, "engine", "not written", {}});
  (*log)->write({TraceLevel::Debug, "engine", "not written either", {}});
  (*log)->write({TraceLevel::Warn, "engine", "folder sync: bad\nINFO forged line", {{"account", "3"}, {"why", "a b"}}});
  (*log)->write({TraceLevel::Error, "engine::lanes", "task failed", {}});
  const auto lines = lines_of(slurp(dir.path() / "morvane.log"));
  ASSERT_EQ(lines.size(), 2u) << slurp(dir.path() / "morvane.log");
  // The newline in the message arrives as a backslash and an n, so the forged text stays inside
  // the first line. The value with a space is quoted, the plain 3 is not.
  EXPECT_NE(lines[0].find(" WARN engine: folder sync: bad\\nINFO forged line account=3 why=\"a b\""), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" ERROR engine::lanes: task failed"), std::string::npos) << lines[1];
  // A stamp shaped YYYY-MM-DDThh:mm:ss.mmmZ has 24 characters, so its Z sits at index 23. A line
  // too short for that yields '?' and fails the check without being indexed past its end.
  EXPECT_EQ(lines[0].size() > 24 ? lines[0][23] : '?', 'Z') << "an ISO time in UTC starts the line: " << lines[0];
}

TEST(LogFile, RotatesWithinItsBoundAndKeepsTheNewestLines) {
  morvane::testing::TempDir dir("morvane-log");
  const fs::path path = dir.path() / "morvane.log";
  constexpr std::uintmax_t kMax = 400;
  // Two rotated files besides the live one make three in all, hence no ".3" below. A hundred
  // events far exceed 3 x 400 bytes, so the oldest must be discarded.
  auto log = LogFile::open({.path = path, .level = TraceLevel::Debug, .max_bytes = kMax, .rotated = 2});
  ASSERT_TRUE(log) << log.error();
  for (int i = 0; i < 100; ++i) (*log)->write({TraceLevel::Info, "t", "event " + std::to_string(i), {}});
  // A line longer than a whole file is cut, not let through.
  (*log)->write({TraceLevel::Info, "t", std::string(1000, 'x'), {}});
  (*log)->write({TraceLevel::Info, "t", "event last", {}});

  EXPECT_FALSE(fs::exists(dir.path() / "morvane.log.3"));
  std::vector<std::string> all;
  for (const char* name : {"morvane.log.2", "morvane.log.1", "morvane.log"}) {
    const fs::path p = dir.path() / name;
    ASSERT_TRUE(fs::exists(p)) << name;
    EXPECT_LE(fs::file_size(p), kMax) << name;
    EXPECT_EQ(mode_of(p), 0600u) << name;
    for (auto& l : lines_of(slurp(p))) all.push_back(std::move(l));
  }
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.back().find("event last"), std::string::npos);
  // Oldest first across the files, with no event lost between them.
  int prev = -1;
  // The first number still present depends on how much was discarded, so any start is accepted and
  // from there each must be one more than the last. The cut line of x's and "event last" carry no
  // number and are skipped.
  for (const auto& l : all) {
    const auto at = l.find("event ");
    if (at == std::string::npos || l.find("event last") != std::string::npos) continue;
    const int n = std::stoi(l.substr(at + 6));
    if (prev >= 0) {
      EXPECT_EQ(n, prev + 1) << l;
    }
    prev = n;
  }
  // Also fails if no numbered event survived, since prev would still be -1.
  EXPECT_EQ(prev, 99);
}

TEST(LogFile, MakesAnExistingFilePrivateAndRefusesALink) {
  morvane::testing::TempDir dir("morvane-log");
  const fs::path path = dir.path() / "morvane.log";
  // The temporary stream closes at the end of the statement, so the text is on disk before open()
  // runs. The mode is then set explicitly to keep the umask out of the test.
  std::ofstream(path) << "earlier\n";
  fs::permissions(path, fs::perms(0644));
  auto log = LogFile::open({.path = path});
  ASSERT_TRUE(log) << log.error();
  (*log)->write({TraceLevel::Info, "t", "appended", {}});
  EXPECT_EQ(mode_of(path), 0600u);
  const auto lines = lines_of(slurp(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier");

  // The target exists as an ordinary file, which leaves the link itself as the reason for the
  // refusal.
  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "";
  fs::create_symlink(target, dir.path() / "linked.log");
  EXPECT_FALSE(LogFile::open({.path = dir.path() / "linked.log"}));
}

TEST(LogFile, LinesFromManyThreadsStayWhole) {
  morvane::testing::TempDir dir("morvane-log");
  const fs::path path = dir.path() / "morvane.log";
  // 1 MiB allows over 500 bytes for each of the 1800 short lines, so no rotation moves any out of
  // the file that is counted.
  auto log = LogFile::open({.path = path, .max_bytes = 1u << 20});
  ASSERT_TRUE(log) << log.error();
  constexpr int kThreads = 6, kEach = 300;
  {
    // The jthreads join at the end of the block, so the file is read after the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          (*log)->write({TraceLevel::Info, "t", "thread " + std::to_string(t) + " line " + std::to_string(i), {}});
        }
      });
    }
  }
  const auto lines = lines_of(slurp(path));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& l : lines) EXPECT_NE(l.find(" INFO t: thread "), std::string::npos) << l;
}

// The sink as the program installs it: a password marked by the engine never reaches the file,
// whether it comes in a message, in a field or under a field name that names a credential.
TEST(LogFile, AMarkedPasswordNeverReachesTheFile) {
  morvane::testing::TempDir dir("morvane-log");
  const fs::path path = dir.path() / "morvane.log";
  auto log = LogFile::open({.path = path, .level = TraceLevel::Debug});
  ASSERT_TRUE(log) << log.error();
  const std::string password = "s3cret-Hunter2";
  trace_secret(password);
  trace_secret("s3cret");  // a shorter one inside it does not leave the rest of the longer
  // The sink is process-wide; the previous one is put back before the file is read so that later
  // tests do not log here.
  auto prev = set_trace_sink((*log)->sink());
  trace(TraceLevel::Warn, "engine", "login failed for user:" + password + "@host",
        {{"url", "https://user:" + password + "@mail.example"}, {"password", "unmarked-value"},
         {"Authorization", "Basic dXNlcjpwdw=="}});
  trace(TraceLevel::Debug, "engine", password);
  set_trace_sink(prev);
  const std::string text = slurp(path);
  // Searching for the two halves instead of the whole password also catches a partial redaction,
  // where replacing the shorter secret would leave the tail of the longer one.
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("Hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find("unmarked-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("dXNlcjpwdw"), std::string::npos) << text;
  EXPECT_NE(text.find("login failed for user:[redacted]@host"), std::string::npos) << text;
  // The event whose message is nothing but the password is still written, in redacted form.
  EXPECT_EQ(lines_of(text).size(), 2u);
}

}  // namespace
}  // namespace morvane::runtime
