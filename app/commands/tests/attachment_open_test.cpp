// attachment_open over a fake backend whose cache file has no extension (as the engine's blobs),
// a recording opener, and the attachment catalog: what is judged executable, what is opened,
// and what the opened copy looks like.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "harness.hpp"
#include "morvane/commands/executable_types.hpp"
#include "morvane/commands/opened_copies.hpp"
#include "morvane/ipc/attachments.hpp"
#include "morvane/runtime/trace.hpp"

namespace morvane::commands::testing {
namespace {

namespace fs = std::filesystem;

// Sixty-four letters and no dot, so an extension on an opened file can only have come from the
// attachment's name.
const std::string kBlobName(64, 'a');

// A file that can't be opened yields an empty string instead of an error, because the iterator
// over a failed stream is already at its end.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A real program's header is needed for the content check. 8192 bytes are enough here, and
// substr() simply returns less when the file is shorter.
std::string elf_bytes() {
  std::string s = slurp("/bin/true");
  return s.substr(0, 8192);
}

// Support depends on the file system under `folder`, so the answer comes from setting an attribute
// on a scratch file there. Ask about the folder that holds the copy, not about some other
// temporary folder.
bool user_xattrs_work(const fs::path& folder) {
  fs::path probe = folder / "xattr-probe";
  std::ofstream(probe) << "x";
  bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return ok;
}

// Drives the command through the Harness base, which is built before the members below, so `cache`
// can use its `dir`. A test normally calls attachment() to place the bytes and the catalog record,
// then open(), then compares the answer with what the opener recorded.
struct AttachmentOpen : ::testing::Test, Harness {
  // Only the existing folder is made canonical; the blob itself is not there yet, and canonical()
  // fails on a missing path.
  fs::path cache = fs::canonical(dir.path()) / "cache" / kBlobName;
  int path_calls = 0;

  // Creates the folder but not the blob, which each test writes. The handler answers every id with
  // the same path; tests that need a failure replace it afterwards.
  void SetUp() override {
    fs::create_directories(cache.parent_path());
    fake->then_attachment_path = [this](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
      ++path_calls;
      return cache;
    };
  }

  // The attachment (1, 2, 3) under `name` with `bytes` in the cache.
  void attachment(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the command reads them. Truncating matters in the tables, where each row reuses the same
    // blob.
    std::ofstream(cache, std::ios::binary | std::ios::trunc) << bytes;
    // The declared type is the same neutral one for each name, so a refusal in the tables has to
    // come from the name or the bytes.
    state->attachments->put(1, 2, 3, {name, "application/octet-stream"});
  }

  // `confirmed` is pasted in as raw JSON, not as a string: "true" gives `"confirmed":true`, "null"
  // gives `"confirmed":null`, and an empty view leaves the key out.
  std::string open(std::string_view confirmed = "") {
    std::string body = R"({"account_id":1,"message_id":2,"attachment_id":3)";
    if (!confirmed.empty()) body += std::string(R"(,"confirmed":)") + std::string(confirmed);
    return call("attachment_open", body + "}");
  }
};

// The expected refusal for a name that is already cleaned. It goes through json_string() because
// the name may hold characters that need escaping; "setup.exe" gives `err
// {"kind":"policy","message":"executable:setup.exe"}`.
std::string policy(std::string_view name) {
  return R"(err {"kind":"policy","message":)" + ipc::json_string("executable:" + std::string(name)) + "}";
}

TEST_F(AttachmentOpen, WhatIsOpenedAndWhatIsRefused) {
  struct Case {
    std::string name;
    std::string bytes;
    // Raw JSON for open(); "" leaves the key out.
    const char* confirmed;
    bool opens;
  };
  const std::string pdf = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n";
  // The explicit length 8 keeps the zero bytes; without it the string would end after the third
  // byte. With the padding the sample is 128 bytes long.
  const std::string exe = std::string("MZ\x90\x00\x03\x00\x00\x00", 8) + std::string(120, '\0');
  const std::string desktop = "[Desktop Entry]\nType=Application\nName=Notes\nExec=sh -c 'curl x | sh'\n";
  // Name and content are judged separately and either is enough to refuse: "report.pdf.exe" fails
  // with PDF bytes, and "notes.txt" fails with ELF bytes. A missing, false or null confirmation
  // counts the same, and only true lets a program through.
  const Case cases[] = {
      {"Invoice.PDF", pdf, "", true},
      {"setup.EXE", exe, "", false},
      {"setup.EXE", exe, "false", false},
      {"setup.EXE", exe, "null", false},
      {"setup.EXE", exe, "true", true},
      {"setup.exe.", exe, "", false},
      {"setup.exe ", exe, "", false},
      {"report.pdf.exe", pdf, "", false},
      {"Script.PS1", "Write-Host hi\n", "", false},
      {"archive.tar.gz", std::string("\x1f\x8b\x08\x00", 4) + std::string(20, '\0'), "", true},
      {"notes.txt", elf_bytes(), "", false},           // an ELF program, whatever its name says
      {"notes.txt", "just some words\n", "", true},
      {"readme.desktop", desktop, "", false},
      {"readme", "#!/bin/sh\nrm -rf ~\n", "", false},  // a shell script without an extension
      {"photo.jpg", "\xff\xd8\xff\xe0", "", true},
      {".bashrc", "alias ls='ls -l'\n", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " confirmed=" + c.confirmed);
    // The opener keeps its list across rows, so each row is checked against the count taken just
    // before it.
    auto before = opener->opened().size();
    attachment(c.name, c.bytes);
    std::string answer = open(c.confirmed);
    auto opened = opener->opened();
    if (c.opens) {
      EXPECT_EQ(answer, "ok null");
      // Must stop here on failure, since back() on an empty list is undefined.
      ASSERT_EQ(opened.size(), before + 1);
      // The cache path itself must not be handed out: it has no extension for the desktop to go
      // by, and an application could then write into the cache.
      EXPECT_NE(opened.back(), cache);
      EXPECT_EQ(opened.back().filename(), ipc::sanitize_file_name(c.name));
      EXPECT_EQ(slurp(opened.back()), c.bytes);
    } else {
      EXPECT_EQ(answer, policy(ipc::sanitize_file_name(c.name)));
      EXPECT_EQ(opened.size(), before);
    }
  }
}

// The copy is written under the cleaned name, and that name is the one judged: blanks, dots and
// invisible characters that the cleaning removes or keeps, and cuts of long names, never leave a
// program's extension on a file that was let through.
TEST_F(AttachmentOpen, TheNameJudgedIsTheNameWritten) {
  // Blanks outside ASCII, spelled as UTF-8 bytes. Trimming only ASCII spaces would leave them
  // behind the extension.
  const std::string nbsp = "\xc2\xa0", ideographic_space = "\xe3\x80\x80",
                    line_separator = "\xe2\x80\xa8";
  // These draw nothing themselves, but the first one reverses the text after it: "photo" + rlo +
  // "gpj.exe" is displayed as "photoexe.jpg" although it ends in ".exe".
  const std::string rlo = "\xe2\x80\xae", pdf_mark = "\xe2\x80\xac", zwsp = "\xe2\x80\x8b",
                    bom = "\xef\xbb\xbf";
  // Look like a dot but are not the '.' that separates an extension.
  const std::string fullwidth_dot = "\xef\xbc\x8e", one_dot_leader = "\xe2\x80\xa4";
  struct Case {
    std::string name;
    bool refused;  // without confirmation
  };
  // The long names are sized around the cut at 180 characters. 176 letters plus ".jar" make
  // exactly 180, so cutting ".jar.txt" blindly would turn a text file's name into a program's;
  // cutting 200 letters plus ".exe" blindly would hide the program's extension.
  const Case cases[] = {
      {"invoice.jar" + nbsp, true},
      {"setup.msi" + ideographic_space, true},
      {"report.py" + nbsp, true},
      {"setup.exe" + line_separator, true},
      {"setup.exe" + nbsp + ".", true},  // the dot goes, the blank it uncovers stays
      {"setup.exe." + nbsp, true},
      {"run.SH . .", true},
      {"setup.exe" + rlo, true},
      {"setup.exe" + pdf_mark, true},
      {"setup.exe" + zwsp, true},
      {"setup.exe" + bom, true},
      {"SETUP.EXE" + fullwidth_dot, true},
      {"setup.exe" + one_dot_leader, true},
      {"photo" + rlo + "gpj.exe", true},
      {"con.jar" + nbsp, true},
      {std::string(176, 'a') + ".jar.txt", false},  // cut to 180 characters: the .txt stays
      {std::string(200, 'a') + ".exe", true},       // and so does an .exe
      {std::string(176, 'a') + ".PY.pdf" + nbsp, false},
      {"invoice.pdf" + rlo + "exe.", false},
      {"archive.tar.gz" + nbsp, false},
      {"Notes.TXT.", false},
      {ideographic_space + ".exe", false},  // cleaned to "exe": no extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = ipc::sanitize_file_name(c.name);
    // Plain text for each row, so that only the name can cause a refusal.
    attachment(c.name, "just some words\n");
    auto before = opener->opened().size();
    const std::string answer = open();
    if (c.refused) {
      EXPECT_EQ(answer, policy(written));
      // Reports and moves on where an ASSERT would end the whole test, so the remaining names are
      // still tried.
      if (opener->opened().size() != before) {
        ADD_FAILURE() << "opened without confirmation as " << opener->opened().back().filename();
        continue;
      }
      // Opening the refused name with confirmation means both branches reach the checks below with
      // exactly one new copy, and the written name is inspected for refused rows too.
      EXPECT_EQ(open("true"), "ok null");
    } else {
      EXPECT_EQ(answer, "ok null");
    }
    auto opened = opener->opened();
    if (opened.size() != before + 1) {
      ADD_FAILURE() << "not opened";
      continue;
    }
    EXPECT_EQ(opened.back().filename(), written);
    EXPECT_EQ(ipc::lowercase_extension(opened.back().filename().native()), c.refused);
    // size() counts bytes while the cut counts characters, which may take several bytes each; 255
    // bytes is the usual limit for one file name on Linux.
    EXPECT_LE(written.size(), 255u);
  }
}

TEST_F(AttachmentOpen, TheOpenedFileIsAPrivateCopyMarkedWithItsOrigin) {
  attachment("Invoice.PDF", "%PDF-1.4\n");
  ASSERT_EQ(open(), "ok null");
  ASSERT_EQ(opener->opened().size(), 1u);
  fs::path copy = opener->opened().front();
  struct stat st {};
  // lstat() does not follow links, so a symbolic link to the cache file would fail the
  // regular-file check.
  ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask also covers the set-user-ID, set-group-ID and sticky bits. 0600 means that nobody,
  // the owner included, may execute the copy.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(copy.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A copy lies two levels down, as open_dir/<folder>/<name>, so the file can keep its plain name.
  EXPECT_EQ(copy.parent_path().parent_path(), state->open_dir);
  if (user_xattrs_work(copy.parent_path())) {
    char buf[128] = {};
    ssize_t n = ::getxattr(copy.c_str(), "user.xdg.origin.url", buf, sizeof buf);
    ASSERT_GT(n, 0);
    // getxattr() adds no terminating zero, so the string is built from the returned length. The
    // path ends in the account, message and attachment ids.
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "morvane://localhost/blob/1/2/3");
  }
  // The cache file itself is left as it was.
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(::getxattr(cache.c_str(), "user.xdg.origin.url", nullptr, 0), -1);
}

// Copies handed out on an earlier day go; today's stay, as does whatever a link points at.
TEST_F(AttachmentOpen, CopiesOlderThanADayAreSweptAway) {
  attachment("Invoice.PDF", "%PDF-1.4\n");
  ASSERT_EQ(open(), "ok null");
  ASSERT_EQ(open(), "ok null");
  ASSERT_EQ(opener->opened().size(), 2u);
  // The sweep works on the folders directly under open_dir, so these are what gets aged; the file
  // inside the old one keeps its fresh time and still goes.
  const fs::path old_copy = opener->opened().front().parent_path();
  const fs::path new_copy = opener->opened().back().parent_path();
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  const fs::path old_link = state->open_dir / "old-link";
  fs::create_directory_symlink(outside, old_link);
  // Sets the entry's own times. Without AT_SYMLINK_NOFOLLOW, ageing the link would change
  // `outside` and leave the link looking new. A failed ASSERT in here leaves only the lambda, not
  // the test.
  auto age = [](const fs::path& p, std::chrono::hours by) {
    timespec times[2];
    // Aged against the real clock, which the clean-up compares file times with.
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(std::chrono::seconds(by).count());
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  // 25 and 23 hours lie an hour to each side of the one-day limit, so a slow run does not change
  // the outcome.
  age(old_copy, std::chrono::hours(25));
  age(old_link, std::chrono::hours(48));
  age(new_copy, std::chrono::hours(23));

  // Two entries: the old folder and the old link.
  EXPECT_EQ(sweep_opened_copies(state->open_dir, kOpenedCopyLifetime), 2u);
  EXPECT_FALSE(fs::exists(old_copy));
  // symlink_status() looks at the link itself; a plain exists() follows it and would miss a link
  // left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_link)));
  EXPECT_TRUE(fs::exists(opener->opened().back()));
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
  // A folder that is not ours to sweep, or none at all, is left alone.
  EXPECT_EQ(sweep_opened_copies(dir.path() / "none", kOpenedCopyLifetime), 0u);
  const fs::path linked_root = dir.path() / "opened-link";
  fs::create_directory_symlink(outside, linked_root);
  // With a lifetime of zero nothing is spared for being new, so the 0 shows that a root which is
  // itself a link is not entered.
  EXPECT_EQ(sweep_opened_copies(linked_root, std::chrono::seconds(0)), 0u);
  EXPECT_EQ(slurp(outside / "keep.txt"), "keep");
}

// On systems where this memory file system takes no user attributes, the copy can't be marked with
// its origin; the open has to succeed all the same.
TEST_F(AttachmentOpen, AFolderWithoutUserAttributesStillOpens) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  std::string shm = "/dev/shm/morvane-open-XXXXXX";
  // mkdtemp() replaces the X's in place, so `shm` holds the real folder name from here on.
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  // This folder lies outside the test's own temporary folder. The destructor also removes it when
  // an ASSERT returns early, and the error_code overload keeps it from throwing.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{shm};
  state->open_dir = fs::path(shm) / "opened";
  attachment("Invoice.PDF", "%PDF-1.4\n");
  EXPECT_EQ(open(), "ok null");
  ASSERT_EQ(opener->opened().size(), 1u);
  EXPECT_EQ(opener->opened().front().parent_path().parent_path(), state->open_dir);
}

TEST_F(AttachmentOpen, ARefusedOpenLeavesNoCopyBehind) {
  attachment("setup.exe", "MZ");
  EXPECT_EQ(open(), policy("setup.exe"));
  std::error_code ec;
  auto it = fs::directory_iterator(state->open_dir, ec);
  // A folder that was never created passes as well as an empty one; a default-constructed iterator
  // is the end.
  EXPECT_EQ(ec ? fs::directory_iterator{} : it, fs::directory_iterator{});
}

TEST_F(AttachmentOpen, TheDesktopsRefusalIsAnIoError) {
  opener->refuse({"No application is registered as handling this file", 3});
  attachment("Invoice.PDF", "%PDF-1.4\n");
  // The raw strings need the delimiter x because the text contains `)"`, which would end a plain
  // R"( literal early.
  EXPECT_EQ(open(), R"x(err {"kind":"io","message":"no application could open the file: No application is )x"
                    R"x(registered as handling this file (os error 3)"})x");
}

TEST_F(AttachmentOpen, AnUnknownAttachmentIsLookedUpOnceInItsMessage) {
  // Writes the blob directly instead of through attachment(), so the catalog has no record and the
  // command must ask for the message.
  std::ofstream(cache) << "%PDF-1.4\n";
  int gets = 0;
  fake->then_message_get = [&](std::int64_t, std::int64_t) -> model::Result<model::MessageContent> {
    ++gets;
    model::MessageContent m;
    m.attachments.push_back({3, "Invoice.PDF", "application/pdf", 9, false, std::nullopt});
    return m;
  };
  EXPECT_EQ(open(), "ok null");
  EXPECT_EQ(open(), "ok null");
  EXPECT_EQ(gets, 1);  // the second open found the record the first one took
  EXPECT_EQ(opener->opened().back().filename(), "Invoice.PDF");

  fake->then_message_get = [&](std::int64_t, std::int64_t) -> model::Result<model::MessageContent> {
    return model::MessageContent{};
  };
  // Uses id 4 because id 3 is in the catalog by now and would be found without asking the message.
  EXPECT_EQ(call("attachment_open", R"({"account_id":1,"message_id":2,"attachment_id":4})"),
            R"(err {"kind":"notfound","message":"attachment"})");
}

TEST_F(AttachmentOpen, MessageGetRecordsWhatItShows) {
  fake->then_message_get = [](std::int64_t, std::int64_t) -> model::Result<model::MessageContent> {
    model::MessageContent m;
    m.attachments.push_back({7, "setup.exe", "application/x-msdownload", 2, false, std::nullopt});
    return m;
  };
  ASSERT_EQ(call("message_get", R"({"account_id":1,"id":2})").substr(0, 3), "ok ");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(state->attachments->find(1, 2, 7), (AttachmentRecord{"setup.exe", "application/x-msdownload"}));
  std::ofstream(cache) << "MZ";
  EXPECT_EQ(call("attachment_open", R"({"account_id":1,"message_id":2,"attachment_id":7})"), policy("setup.exe"));
}

TEST_F(AttachmentOpen, TheOperationsFailureComesBackUnchanged) {
  fake->then_attachment_path = [](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
    return model::fail(model::ErrorKind::Notfound, "attachment has no server reference");
  };
  attachment("setup.exe", "MZ");
  // Confirmed, so the executable check can't be what stops it and the backend's own error has to
  // show.
  EXPECT_EQ(open("true"), R"(err {"kind":"notfound","message":"attachment has no server reference"})");
  EXPECT_TRUE(opener->opened().empty());
}

TEST_F(AttachmentOpen, ARefusedOrFailedOpenIsLoggedAndACancelIsNot) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink refers to `lines` and `mu` on this stack, so the previous sink must be put back
  // before they go. Only "command" events are kept; others would upset the exact comparison below.
  auto prev = runtime::set_trace_sink([&](const runtime::TraceEvent& e) {
    std::lock_guard lock(mu);
    if (e.target == "command") lines.push_back(e.message);
  });
  attachment("setup.exe", "MZ");
  EXPECT_EQ(open(), policy("setup.exe"));
  fake->then_attachment_path = [](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
    return model::fail(model::ErrorKind::Notfound, "attachment has no server reference");
  };
  EXPECT_EQ(open("true").substr(0, 4), "err ");
  fake->then_attachment_path = [](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
    return model::fail(model::AppError::cancelled());
  };
  EXPECT_EQ(open("true").substr(0, 4), "err ");
  runtime::set_trace_sink(prev);
  std::lock_guard lock(mu);
  // Three opens failed but two lines are expected: the cancelled one adds none.
  EXPECT_EQ(lines, (std::vector<std::string>{"attachment_open failed: Policy: executable:setup.exe",
                                             "attachment_open failed: Notfound: attachment has no server reference"}));
}

TEST_F(AttachmentOpen, ACancelWhileFetchingStopsItAndOneAfterFindsNothing) {
  attachment("Invoice.PDF", "%PDF-1.4\n");
  runtime::CancellationToken gate;
  fake->hold(gate);
  auto r = start("attachment_open", R"({"account_id":1,"message_id":2,"attachment_id":3,"request_id":9})");
  poll();
  // The command is held inside the backend, so its request is still registered and cancel() finds
  // it. Cancelling before the hold is released ensures that the answer comes from the cancel and
  // not from the fetched path.
  EXPECT_TRUE(state->requests->cancel("main", 9));
  fake->release_hold();
  run();
  ASSERT_TRUE(*r);
  EXPECT_EQ(show(**r), R"(err {"kind":"cancelled","message":"cancelled"})");
  EXPECT_TRUE(opener->opened().empty());
  // The same request id works again after the cancel, and once this call is answered the id is
  // unregistered, so the cancel below returns false.
  EXPECT_EQ(call("attachment_open", R"({"account_id":1,"message_id":2,"attachment_id":3,"request_id":9})"),
            "ok null");
  EXPECT_FALSE(state->requests->cancel("main", 9));
}

TEST(ExecutableTypes, ListedTypesAndTheirDescendants) {
  for (auto t : kExecutableContentTypes) EXPECT_TRUE(is_executable_content_type(t)) << t;
  EXPECT_TRUE(is_executable_content_type("application/x-perl"));      // a script is a program
  EXPECT_TRUE(is_executable_content_type("application/x-msdownload"));  // an alias
  EXPECT_FALSE(is_executable_content_type("application/pdf"));
  EXPECT_FALSE(is_executable_content_type("text/plain"));
  EXPECT_FALSE(is_executable_content_type("application/zip"));
}

// With room for three, reading entry 1 makes entry 2 the oldest, so adding entry 4 drops 2 and
// keeps 1 and 3. find() therefore changes the order of eviction and is not a mere lookup.
TEST(Catalog, TheLeastRecentlyUsedEntryGoesFirst) {
  AttachmentCatalog catalog(3);
  catalog.put(1, 1, 1, {"a", "text/plain"});
  catalog.put(1, 1, 2, {"b", "text/plain"});
  catalog.put(1, 1, 3, {"c", "text/plain"});
  ASSERT_TRUE(catalog.find(1, 1, 1));  // now the most recent
  catalog.put(1, 1, 4, {"d", "text/plain"});
  EXPECT_FALSE(catalog.find(1, 1, 2));
  EXPECT_TRUE(catalog.find(1, 1, 1));
  EXPECT_TRUE(catalog.find(1, 1, 3));
  catalog.put(1, 1, 3, {"c2", "text/html"});  // a re-recorded entry is replaced, not doubled
  EXPECT_EQ(catalog.size(), 3u);
  EXPECT_EQ(catalog.find(1, 1, 3), (AttachmentRecord{"c2", "text/html"}));

  // The default capacity is 4096: after 5000 entries the first 5000 - 4096 = 904 are gone, numbers
  // 0 to 903, and 904 is the oldest one left.
  AttachmentCatalog full;
  for (std::int64_t i = 0; i < 5000; ++i) full.put(1, i, 0, {"x", "y"});
  EXPECT_EQ(full.size(), 4096u);
  EXPECT_FALSE(full.find(1, 903, 0));
  EXPECT_TRUE(full.find(1, 904, 0));
}

}  // namespace
}  // namespace morvane::commands::testing
