// The asset generator as the build runs it: repeated runs, changed folders, bad input.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "morvane/testing/temp_dir.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_EMBED_TOOL[];

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the tests check the generator's status
// before they compare outputs.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The status stays -1 when the command could not be started or did not exit normally, which no
// expected exit code matches.
struct Outcome {
  int status = -1;
  std::string output;  // standard output and error
};

// Goes through the shell, so the paths are single-quoted and must not contain a single quote
// themselves. 2>&1 is needed because the tool reports its failures on standard error, which
// popen() does not capture.
Outcome generate(const fs::path& folder, const fs::path& out) {
  std::string cmd = std::string("'") + MORVANE_EMBED_TOOL + "' --folder '" + folder.string() +
                    "' --source '" + (out / "t.cpp").string() + "' --blob '" +
                    (out / "t.bin").string() + "' --function ns::table --quality 1 2>&1";
  Outcome o;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  // Reads to the end of the pipe before pclose(), so a tool with much to say is neither blocked
  // nor cut off.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) o.output.append(buf, n);
  int st = ::pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

class GeneratorTest : public ::testing::Test {
 protected:
  // Must stay the first member: folder and out are initialised from its path, in order of
  // declaration. GoogleTest builds a new fixture for each test, so no cache passes from one test
  // to another.
  morvane::testing::TempDir tmp;
  fs::path folder = tmp.path() / "dist";
  fs::path out = tmp.path() / "out";
};

TEST_F(GeneratorTest, RerunsTouchNothingUntilTheFolderChanges) {
  write_file(folder / "index.html", "<!doctype html><title>a</title>\n");
  write_file(folder / "assets/a.js", "export const a = 1;\n");
  ASSERT_EQ(generate(folder, out).status, 0);
  const std::string source = read_file(out / "t.cpp"), blob = read_file(out / "t.bin");
  EXPECT_NE(source.find("\"/assets/a.js\""), std::string::npos);
  EXPECT_NE(source.find("namespace ns {"), std::string::npos);

  // Outputs keep their time stamps, so the build compiles nothing again.
  const auto stamp = fs::last_write_time(out / "t.cpp");
  const auto blob_stamp = fs::last_write_time(out / "t.bin");
  // Moving the stamps back an hour makes a rewrite visible even where the file system's clock is
  // coarse: a rewritten file would carry the present time.
  fs::last_write_time(out / "t.cpp", stamp - std::chrono::hours(1));
  fs::last_write_time(out / "t.bin", blob_stamp - std::chrono::hours(1));
  ASSERT_EQ(generate(folder, out).status, 0);
  EXPECT_EQ(fs::last_write_time(out / "t.cpp"), stamp - std::chrono::hours(1));
  EXPECT_EQ(fs::last_write_time(out / "t.bin"), blob_stamp - std::chrono::hours(1));

  // A changed file changes the blob and, through its digest, the source text.
  write_file(folder / "index.html", "<!doctype html><title>b</title>\n");
  ASSERT_EQ(generate(folder, out).status, 0);
  EXPECT_NE(read_file(out / "t.bin"), blob);
  EXPECT_NE(read_file(out / "t.cpp"), source);

  // Added and removed files show in the keys.
  write_file(folder / "fonts/new.woff2", "wOF2....");
  fs::remove(folder / "assets/a.js");
  ASSERT_EQ(generate(folder, out).status, 0);
  const std::string now = read_file(out / "t.cpp");
  EXPECT_NE(now.find("\"/fonts/new.woff2\""), std::string::npos);
  EXPECT_EQ(now.find("\"/assets/a.js\""), std::string::npos);
  // The removed a.js was the only module and the page has no inline script or style, so no policy
  // hash may remain in the source.
  EXPECT_EQ(now.find("'sha256-"), std::string::npos);
}

TEST_F(GeneratorTest, AReusedStreamIsTheSameAsAFreshOne) {
  write_file(folder / "a.txt", std::string(5000, 'a'));
  write_file(folder / "b.txt", std::string(5000, 'b'));
  ASSERT_EQ(generate(folder, out).status, 0);
  // Only b.txt changes, so the second run compresses that one and takes the other from the
  // previous blob by its content digest.
  write_file(folder / "b.txt", std::string(5000, 'c'));
  ASSERT_EQ(generate(folder, out).status, 0);  // a.txt's stream comes from the cache
  const std::string cached = read_file(out / "t.bin");
  // Removes the blob together with its manifest, which forces the next run to compress both files
  // again.
  fs::remove_all(out);
  ASSERT_EQ(generate(folder, out).status, 0);
  EXPECT_EQ(read_file(out / "t.bin"), cached);
}

TEST_F(GeneratorTest, DamagedCacheIsIgnored) {
  write_file(folder / "a.txt", std::string(5000, 'a'));
  ASSERT_EQ(generate(folder, out).status, 0);
  const std::string fresh = read_file(out / "t.bin");
  // The manifest stays and still names the old blob's digest. The mismatch makes the generator
  // drop the whole cache instead of cutting streams out of wrong bytes.
  write_file(out / "t.bin", "truncated");
  ASSERT_EQ(generate(folder, out).status, 0);
  EXPECT_EQ(read_file(out / "t.bin"), fresh);
}

TEST_F(GeneratorTest, BadInvocationsFailWithAReason) {
  Outcome missing = generate(tmp.path() / "no-such-folder", out);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("asset folder not found: "), std::string::npos) << missing.output;
  // The folder is checked before anything is written, so a failed run leaves no source behind for
  // the build to pick up.
  EXPECT_FALSE(fs::exists(out / "t.cpp"));

  // Started by hand because generate() passes the full set of options. Here --source and --blob
  // are absent, and the arguments are rejected before folder x is looked for.
  Outcome usage = {};
  FILE* p = ::popen((std::string("'") + MORVANE_EMBED_TOOL + "' --folder x 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) usage.output.append(buf, n);
  // This is the raw wait status, not an exit code; being nonzero is enough to show failure.
  EXPECT_NE(::pclose(p), 0);
  EXPECT_NE(usage.output.find("usage:"), std::string::npos) << usage.output;
}

}  // namespace
