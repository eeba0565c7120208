/*
 * Checks the helpers that handle attachment names and files: spotting risky extensions, decoding
 * percent escapes, cleaning file names, making unique stage names and recording a file's origin.
 * Most tests run a table of inputs against exact outputs, many of them with raw UTF-8 bytes. The
 * origin test works on a real temporary directory, and the last test pins the JSON form of a
 * licence entry.
 */
#include "morvane/ipc/attachments.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace morvane::ipc {
namespace {

TEST(RiskyExtension, Table) {
  struct Case {
    const char* path;
    bool risky;
  };
  // Only the last extension counts, after dots, blanks and invisible marks at the end are dropped:
  // "setup.exe . ." is judged as "setup.exe". The match ignores case but must be whole, so
  // "a.exe1" passes. A name that starts with its only dot has no extension. One literal is split
  // in two because a hex escape would otherwise swallow the "e" that follows it.
  const Case cases[] = {
      {"Setup.EXE", true},
      {"archive.tar.gz", false},
      {"README", false},
      {".bashrc", false},
      {"/tmp/x/..", false},
      {"name.", false},
      {"invoice.pdf.exe", true},
      {"invoice.exe.pdf", false},
      {"SHORTCUT.LNK", true},
      {"a.exe1", false},
      {"a.msi0", false},
      {"/home/u/dir.exe/file", false},
      {"/home/u/run.sh", true},
      {"setup.exe.", true},
      {"setup.exe . .", true},
      {"setup.exe.txt.", false},
      {"x.APPREF-MS", true},
      {"x.\xff\xfe", false},
      {"", false},
      {".exe", false},
      {".exe.", false},
      // Blanks of every kind, dots and their look-alikes, and invisible marks at the end.
      {"invoice.jar\xc2\xa0", true},
      {"setup.msi\xe3\x80\x80", true},
      {"report.py\xc2\xa0.", true},
      {"setup.exe\xe2\x80\xae", true},  // right-to-left override
      {"setup.exe\xe2\x81\xa9", true},  // pop directional isolate
      {"setup.exe\xe2\x80\x8b", true},  // zero-width space
      {"setup.exe\xef\xbb\xbf", true},  // byte-order mark
      {"setup.exe\xef\xbc\x8e", true},  // fullwidth full stop
      {"setup.exe\xe3\x80\x82", true},  // ideographic full stop
      {"notes.txt\xc2\xa0", false},
      {"photo\xe2\x80\xaegpj.exe", true},  // shown as photoexe.jpg, still an exe
      {"photo\xe2\x80\xae"
       "exe.jpg",
       false},                         // shown as photogpj.exe, an image
      {"\xc2\xa0.exe\xc2\xa0", true},  // not a dot file: a blank comes first
      {"a.exe\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase_extension(c.path), c.risky) << c.path;
}

TEST(RiskyExtension, EveryListedExtensionInMixedCase) {
  // The set drops duplicates, so equal sizes prove that no extension is listed twice.
  std::set<std::string_view> distinct(RISKY_EXTENSIONS.begin(), RISKY_EXTENSIONS.end());
  EXPECT_EQ(distinct.size(), RISKY_EXTENSIONS.size());
  for (auto ext : RISKY_EXTENSIONS) {
    std::string mixed(ext);
    // Raises every second character, so "exe" becomes "ExE"; digits are left as they are.
    for (std::size_t i = 0; i < mixed.size(); i += 2)
      if (mixed[i] >= 'a' && mixed[i] <= 'z') mixed[i] = static_cast<char>(mixed[i] - 32);
    EXPECT_TRUE(lowercase_extension("file." + mixed)) << mixed;
    EXPECT_TRUE(lowercase_extension("file." + std::string(ext))) << ext;
    EXPECT_FALSE(lowercase_extension("file." + std::string(ext) + "0")) << ext;
  }
}

TEST(PercentDecode, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // An escape without two hex digits stays as written, and '+' does not become a space. Decoded
  // bytes that are not valid UTF-8 become U+FFFD: the cut-off sequence %E2%82 gives a single one,
  // and the x after %C3 survives. A decoded %2f yields a real slash, so the result may hold path
  // separators.
  const Case cases[] = {
      {"Caf%C3%A9%20menu.pdf", "Café menu.pdf"},
      {"100%.txt", "100%.txt"},
      {"50%2", "50%2"},
      {"a%2fb", "a/b"},
      {"a+b", "a+b"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%C3x", "\xEF\xBF\xBDx"},
      {"%zz%4", "%zz%4"},
      {"%41%42", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Forbidden and control characters become '_' first, then outer blanks go, then outer dots. That
  // order explains why a final newline ends up as '_' and why ". x ." keeps its inner blanks.
  // Names left empty, and device names such as NUL, get the prefix "attachment_". The part before
  // the first dot decides, so nul.tar.gz is prefixed while CONSOLE is not.
  const Case cases[] = {
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"  ..name..  ", "name"},
      {"....", "attachment_"},
      {"   ", "attachment_"},
      {"", "attachment_"},
      {"NUL", "attachment_NUL"},
      {"con.txt", "attachment_con.txt"},
      {"nul.tar.gz", "attachment_nul.tar.gz"},
      {"com4.log", "attachment_com4.log"},
      {"com5.log", "com5.log"},
      {"CONSOLE", "CONSOLE"},
      {"CON1", "CON1"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..", "attachment_"},
      {"tab\there\n", "tab_here_"},
      {"\xc2\xa0 Résumé.pdf \xe3\x80\x80", "Résumé.pdf"},
      {"a\xc2\x85"
       "b",
       "a_b"},
      {". x .", " x "},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, LengthLimits) {
  EXPECT_EQ(sanitize_file_name(std::string(300, 'a')), std::string(180, 'a'));

  // A name cut to 180 characters keeps its last extension, never an inner one.
  struct Cut {
    std::string in, out;
  };
  // With ".exe" kept, 176 letters remain of 200, since 176 + 4 = 180. A tail of 100 letters is too
  // long to be kept as an extension, so that name is simply cut. The added prefix counts too: 15 +
  // 162 + 3 = 180.
  const Cut cuts[] = {
      {std::string(176, 'a') + ".jar.txt", std::string(176, 'a') + ".txt"},
      {std::string(200, 'a') + ".exe", std::string(176, 'a') + ".exe"},
      {std::string(170, 'a') + ".exe.PDF\xc2\xa0\xc2\xa0",
       std::string(170, 'a') + ".exe.PDF"},  // 178: no cut
      {std::string(90, 'a') + ".exe." + std::string(100, 'b'),
       std::string(90, 'a') + ".exe." + std::string(85, 'b')},
      {"con." + std::string(200, 'x') + ".sh", "attachment_con." + std::string(162, 'x') + ".sh"},
  };
  for (const auto& c : cuts) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;

  // 170 three-byte characters and ".pdf": 180 characters but 514 bytes; the stem is cut at a
  // character boundary and the extension kept.
  std::string wide;
  for (int i = 0; i < 170; ++i) wide += "\xe6\x96\x87";
  std::string out = sanitize_file_name(wide + ".pdf");
  EXPECT_LE(out.size(), 255u);
  EXPECT_EQ(out.substr(out.size() - 4), ".pdf");
  // A stem length divisible by 3 shows that no three-byte character was split.
  EXPECT_EQ((out.size() - 4) % 3, 0u);
  // 83 characters give 253 bytes; one more would give 256 and pass the limit of 255.
  EXPECT_EQ(out.size(), 83u * 3 + 4);

  std::string four;
  for (int i = 0; i < 100; ++i) four += "\xf0\x9f\x98\x80";
  out = sanitize_file_name(four);
  // 63 characters of four bytes make 252; a 64th would make 256. The 100 characters are within the
  // character limit, so only the byte limit cuts here.
  EXPECT_EQ(out.size(), 252u);
}

TEST(UniqueStageName, DistinctAcrossEightThreads) {
  constexpr int kThreads = 8, kPer = 125000;
  // Sized before the threads start, so each thread fills its own inner vector and needs no lock.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      names[t].reserve(kPer);
      for (int i = 0; i < kPer; ++i) names[t].push_back(unique_stage_name());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : names)
    for (auto& n : v) {
      // The dash must be looked up before the name is moved into the set.
      auto dash = n.find('-');
      ASSERT_NE(dash, std::string::npos);
      ASSERT_GT(dash, 0u);
      all.insert(std::move(n));
    }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads) * kPer);
}

TEST(ZoneIdentifier, RecordsTheOriginWhereSupportedAndNeverFails) {
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char dir_tmpl[] = "/tmp/ipc-zone-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_tmpl), nullptr);
  std::filesystem::path dir(dir_tmpl);
  auto file = dir / "opened.txt";
  { std::ofstream(file) << "x"; }

  write_zone_identifier(file, "morvane://localhost/blob/1/2/3");
  // The second call shows that an existing record can be written again.
  write_zone_identifier(file, "morvane://localhost/blob/1/2/3");
  write_zone_identifier(dir / "missing.txt", "x");  // ignored
  // Where the file system has no alternate streams, using that name would leave a stray file
  // beside the attachment.
  EXPECT_FALSE(std::filesystem::exists(dir / "opened.txt:Zone.Identifier"));

  char buf[256];
  ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", buf, sizeof buf);
  // Some file systems refuse user attributes, and then there is nothing to compare. The directory
  // is removed first because GTEST_SKIP returns from the test.
  if (n < 0 && (errno == ENOTSUP || errno == EPERM)) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no user extended attributes on /tmp";
  }
  ASSERT_GE(n, 0);
  // getxattr returns a length and adds no terminator, so the string is built from both.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "morvane://localhost/blob/1/2/3");
  std::filesystem::remove_all(dir);
}

TEST(LicenceEntry, Serialize) {
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((LicenceEntry{"a", "MIT", std::nullopt}.serialize()),
            R"({"name":"a","licence":"MIT","text":null})");
  EXPECT_EQ((LicenceEntry{"a\x01", "MIT", "t\n"}.serialize()),
            R"({"name":"a\u0001","licence":"MIT","text":"t\n"})");
}

}  // namespace
}  // namespace morvane::ipc
