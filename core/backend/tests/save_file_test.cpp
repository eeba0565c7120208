/*
 * Runs save_file against real temporary folders and checks the resulting folder contents. A test
 * seeds entries through write, calls save_file with a callback that fills a file descriptor
 * through put, then compares the folder with what was there before. Because snapshot captures
 * names as well as contents, a stray extra entry fails a test just as a damaged file does. The
 * naming rule behind SaveMode::NewName is also checked on its own, without touching the disk.
 */
#include "morvane/backend/save_file.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "morvane/testing/temp_dir.hpp"

namespace morvane::backend {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// next line runs. An existing file is truncated.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Every entry of the folder, files with their content and folders as "<dir>".
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Directory iteration order is unspecified; the sorted map makes two snapshots comparable with
  // ==.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename().string()] = e.is_directory() ? "<dir>" : read(e.path());
  return out;
}

model::Result<void> put(int fd, const std::string& text) {
  // The count is cast to the signed type so that a -1 from write compares as a mismatch.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return model::fail(model::AppError::from_errno(errno));
  return {};
}

TEST(SaveFile, NumberedNames) {
  // The number goes before the last dot, so only ".gz" counts as the extension of
  // "archive.tar.gz". A leading dot starts no extension, and a trailing dot stays at the end.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar (2).gz"},
      {"Makefile", "Makefile (2)"},
      {".bashrc", ".bashrc (2)"},
      {"notes.", "notes (2)."},
  };
  for (const auto& [name, numbered] : cases) EXPECT_EQ(numbered_name(name, 2), numbered) << name;
}

TEST(SaveFile, ANewNameNeverChangesWhatIsThere) {
  struct Case {
    const char* what;
    std::vector<std::string> files;    // there before, each with the content "old <name>"
    std::vector<std::string> folders;  // there before
    std::string name;                  // asked for
    std::string written;               // the name that gets the new content
  };
  // In the last case 2, 3 and 5 are taken by files and 4 by a folder, so the first free number is
  // 6: folders block a name just as files do.
  const Case cases[] = {
      {"free name", {"other.txt"}, {}, "report.pdf", "report.pdf"},
      {"existing file", {"Makefile"}, {}, "Makefile", "Makefile (2)"},
      {"existing folder", {}, {"build.sh"}, "build.sh", "build (2).sh"},
      {"with extension", {"package.json"}, {}, "package.json", "package (2).json"},
      {"dotfile", {".profile"}, {}, ".profile", ".profile (2)"},
      {"many clashes",
       {"a.txt", "a (2).txt", "a (3).txt", "a (5).txt"},
       {"a (4).txt"},
       "a.txt",
       "a (6).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    morvane::testing::TempDir dir{"morvane-save"};
    for (const auto& f : c.files) write(dir.path() / f, "old " + f);
    for (const auto& f : c.folders) fs::create_directory(dir.path() / f);
    auto before = snapshot(dir.path());

    auto saved = save_file(dir.path() / c.name, SaveMode::NewName, [](int fd) { return put(fd, "new"); });
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(*saved, dir.path() / c.written);

    auto after = snapshot(dir.path());
    // Erasing the new entry must remove exactly one; what remains must then equal the earlier
    // snapshot, old contents included.
    EXPECT_EQ(after.erase(c.written), 1u);
    EXPECT_EQ(after, before);
    EXPECT_EQ(read(dir.path() / c.written), "new");
  }
}

TEST(SaveFile, ReplaceOverwritesAndNeverFollowsALink) {
  morvane::testing::TempDir dir{"morvane-save"};
  // The old content is longer than "new", so a write without truncation would leave a visible
  // tail.
  write(dir.path() / "out.pdf", "a longer, older content");
  write(dir.path() / "victim", "keep");
  fs::create_symlink(dir.path() / "victim", dir.path() / "link.pdf");
  for (const char* name : {"out.pdf", "link.pdf"}) {
    auto saved = save_file(dir.path() / name, SaveMode::Replace, [](int fd) { return put(fd, "new"); });
    ASSERT_TRUE(saved) << name;
    EXPECT_EQ(read(dir.path() / name), "new");
  }
  // The link itself must have been replaced by a regular file, with its former target untouched.
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link.pdf"));
  EXPECT_EQ(read(dir.path() / "victim"), "keep");
}

// The callback writes some bytes before failing, so the old content must survive in Replace mode,
// and neither mode may leave a partial or numbered file behind.
TEST(SaveFile, AFailedFillLeavesTheFolderAsItWas) {
  for (SaveMode mode : {SaveMode::Replace, SaveMode::NewName}) {
    morvane::testing::TempDir dir{"morvane-save"};
    write(dir.path() / "x.bin", "old");
    auto saved = save_file(dir.path() / "x.bin", mode, [](int fd) -> model::Result<void> {
      (void)put(fd, "partial");
      return model::fail(model::AppError::from_errno(ENOSPC));
    });
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, model::ErrorKind::Io);
    EXPECT_EQ(snapshot(dir.path()), (std::map<std::string, std::string>{{"x.bin", "old"}}));
  }
}

}  // namespace
}  // namespace morvane::backend
