// Import and export against real stores and a scripted ActiveSync endpoint; exported files are
// read back by libical and python3-vobject.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "morvane/calendar/ics.hpp"
#include "morvane/store/events.hpp"
#include "morvane/store/reads.hpp"

#include "pim/pim_files.hpp"
#include "pim_fixture.hpp"

#ifdef MORVANE_HAVE_LIBICAL
#include <libical/ical.h>
#endif

namespace morvane::engine {
namespace {

using model::DuplicatePolicy;
using model::ErrorKind;
using model::ImportKind;
using model::ImportPreview;
using testing::PimEngineTest;

// Builds a one-hour event in March 2026: day 3 runs from 20260303T090000Z to 20260303T100000Z. The
// day must be a valid day of March, since it is only padded to two digits, and uid and summary go
// in exactly as given, without escaping.
std::string vevent(const std::string& uid, const std::string& summary, int day) {
  char start[32];
  char end[32];
  std::snprintf(start, sizeof start, "202603%02dT090000Z", day);
  std::snprintf(end, sizeof end, "202603%02dT100000Z", day);
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end +
         "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n";
}

// Each event must already end in CRLF, as vevent() leaves it, because nothing is put between them.
std::string calendar_of(const std::vector<std::string>& events) {
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//Test//EN\r\n";
  for (const auto& e : events) out += e;
  return out + "END:VCALENDAR\r\n";
}

// Binary mode keeps CRLF as it is, so results can be compared byte for byte. A file that cannot be
// opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. If the call
// fails, the zeroed struct gives mode 0 besides the failed expectation.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Gives each test one calendar folder and one contacts folder, whose row ids are what previews are
// expected to propose as targets. Helpers put input files on disk, plant rows directly in the
// store and count rows, so a test can compare the state before and after an import.
class ImportExport : public PimEngineTest {
 protected:
  void SetUp() override {
    PimEngineTest::SetUp();
    start_pim();
    calendar = folder("cal", model::FolderKind::Calendar, 8);
    contacts = folder("con", model::FolderKind::Contacts, 9);
  }

  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the path is returned. Writing the same name again replaces the file.
  std::filesystem::path file(const std::string& name, const std::string& text) {
    const auto p = dir.path() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // A failed import is reported here and yields an empty preview, so the calling test runs on and
  // its later checks may fail as well.
  ImportPreview preview_of(const std::filesystem::path& p) {
    auto pv = op(engine->import_file(p.string()));
    EXPECT_TRUE(pv) << pv.error().message;
    return pv ? *pv : ImportPreview{};
  }

  // An event stored as the sync stores one.
  std::int64_t stored_event(const std::string& uid, const std::string& summary, std::optional<std::string> server_id) {
    // The row goes straight into the store, past the engine, so no command reaches the scripted
    // server and sent() shows only what the import itself does.
    auto parsed = calendar::parse_ics(calendar_of({vevent(uid, summary, 2)}), {});
    EXPECT_TRUE(parsed && parsed->series.size() == 1);
    const calendar::Series& s = parsed->series[0];
    store::SeriesColumns cols;
    // Span and series text both come from the one parsed series, so the columns agree with each
    // other.
    cols.span_start = s.span().start;
    cols.span_end = s.span().end;
    calendar::WriteOptions o;
    cols.series_json = calendar::write_ics(std::span<const calendar::Series>(&s, 1), o);
    auto w = store::write_upsert_event(st(), calendar::series_for_event(s, account, calendar), std::move(server_id), cols,
                                       std::nullopt);
    EXPECT_TRUE(w) << w.error().message;
    // On failure the id is 0, after the expectation above has recorded the error.
    return w ? w->id : 0;
  }

  // An empty param selects the overload without a bound value, so an empty string cannot be bound
  // through this helper. A failed read gives -1, which no count(*) can return, so it cannot pass
  // for a real result.
  std::int64_t count(std::string_view sql, const std::string& param = "") {
    auto lease = st().reader_pool().lease();
    EXPECT_TRUE(lease);
    auto n = param.empty() ? store::read_integer(lease->conn(), sql) : store::read_integer(lease->conn(), sql, param);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
  std::int64_t events_with_uid(const std::string& uid) { return count("SELECT count(*) FROM events WHERE uid = ?1", uid); }
  std::int64_t events() { return count("SELECT count(*) FROM events"); }

  // Where the engine keeps the source text of a preview until its commit has finished; the file is
  // named after the preview id.
  std::filesystem::path kept(const ImportPreview& p) { return data / "imports" / (p.preview_id + ".src"); }

  std::int64_t calendar = 0;
  std::int64_t contacts = 0;
};

TEST_F(ImportExport, ImportFileChoosesTheKindAndRefusesWhatIsNotAPlainFileOfBoundedSize) {
  const std::string ics = calendar_of({vevent("u1@x", "One", 3)});
  const auto fifo = dir.path() / "pipe.ics";
  // Opening a FIFO for reading normally blocks until a writer appears, so an import that did not
  // recognise it could hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "folder.vcf");
  const auto big = dir.path() / "big.ics";
  {
    std::ofstream(big) << "";
    // Truncating upwards sets the length to 65 * 1048576 = 68157440 bytes without writing any
    // data, one MiB over the limit.
    ASSERT_EQ(::truncate(big.c_str(), (off_t{65} << 20)), 0);
  }
  struct Case {
    const char* name;
    std::filesystem::path path;
    model::Result<ImportKind> expected;
  };
  // The order of checks shows in two rows: notes.txt is readable and fails on its extension, while
  // missing.txt, with the same wrong extension, fails with the read error. So the file is read
  // before the extension is judged.
  const std::vector<Case> cases = {
      {"upper-case extension", file("CAL.ICS", ics), ImportKind::Ics},
      {"vcard", file("people.Vcf", "BEGIN:VCARD\r\nFN:A\r\nEND:VCARD\r\n"), ImportKind::Vcf},
      {"other extension, read first", file("notes.txt", ics),
       model::fail(ErrorKind::Invalid, "only .ics and .vcf files can be imported")},
      {"missing file", dir.path() / "missing.txt", model::fail(ErrorKind::Io, "No such file or directory")},
      {"fifo", fifo, model::fail(ErrorKind::Io, "not a regular file")},
      {"folder", dir.path() / "folder.vcf", model::fail(ErrorKind::Io, "not a regular file")},
      {"65 MiB", big, model::fail(ErrorKind::Io, "the file is larger than 64 MiB")},
      {"not UTF-8", file("bad.ics", "BEGIN:VCALENDAR\r\nSUMMARY:\xff\xfe\r\n"),
       model::fail(ErrorKind::Io, "stream did not contain valid UTF-8")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pv = op(engine->import_file(c.path.string()));
    // The expected Result serves both outcomes: a value is the kind the preview must have, an
    // error is the exact failure.
    if (c.expected) {
      ASSERT_TRUE(pv) << pv.error().message;
      EXPECT_EQ(pv->kind, *c.expected);
    } else {
      // Compares the whole error, message included, so rewording a message in the engine breaks
      // this test.
      EXPECT_EQ(pv, std::unexpected(c.expected.error()));
    }
  }
}

TEST_F(ImportExport, APreviewProposesTheFirstAccountMarksDuplicatesAndKeepsTheTextPrivately) {
  stored_event("dup@x", "Already here", std::nullopt);
  const std::string text = calendar_of({vevent("new@x", "New", 3), vevent("dup@x", "Again", 4)});
  const ImportPreview p = preview_of(file("two.ics", text));
  // The id is 32 lower-case hexadecimal digits, the form that import_commit insists on when it
  // looks a preview up.
  EXPECT_TRUE(std::regex_match(p.preview_id, std::regex("[0-9a-f]{32}"))) << p.preview_id;
  EXPECT_EQ(p.kind, ImportKind::Ics);
  EXPECT_EQ(p.target_account_id, account);
  EXPECT_EQ(p.target_folder_id, calendar);
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[0].subject, "New");
  EXPECT_EQ(p.events[0].account_id, account);
  EXPECT_EQ(p.events[0].folder_id, calendar);
  // The flags run parallel to p.events: new@x is unknown, while dup@x was stored above. The UID
  // decides, since the titles "Already here" and "Again" differ.
  EXPECT_EQ(p.event_duplicates, (std::vector<bool>{false, true}));
  EXPECT_EQ(p.duplicate_policy, DuplicatePolicy::Skip);
  // The kept copy equals the input byte for byte, line endings included, and only the owner can
  // read it or list its folder.
  EXPECT_EQ(slurp(kept(p)), text);
  EXPECT_EQ(mode_of(data / "imports"), 0700u);
  EXPECT_EQ(mode_of(kept(p)), 0600u);
  // Importing the same file again makes a separate preview with its own id.
  EXPECT_NE(preview_of(file("two.ics", text)).preview_id, p.preview_id);
}

TEST_F(ImportExport, SkipImportsNothingAndAFinishedPreviewIsExpired) {
  stored_event("a@x", "A", std::nullopt);
  stored_event("b@x", "B", std::nullopt);
  ImportPreview p = preview_of(file("both.ics", calendar_of({vevent("a@x", "A", 3), vevent("b@x", "B", 4)})));
  ASSERT_EQ(p.event_duplicates, (std::vector<bool>{true, true}));
  // Skip is the policy a preview starts with, so with both events marked as duplicates the commit
  // succeeds, counts 0 and sends nothing.
  EXPECT_EQ(op(engine->import_commit(p)), 0u);
  EXPECT_TRUE(sent().empty());
  // Finishing removes the kept source, even when nothing was imported, which is why the second
  // commit finds no preview.
  EXPECT_FALSE(std::filesystem::exists(kept(p)));
  EXPECT_EQ(op(engine->import_commit(p)).error(), model::AppError::not_found("import preview expired"));
}

TEST_F(ImportExport, UpdateChangesTheStoredEventAndCopyAddsOneUnderANewUid) {
  // The server id lets the update go out as a Change to an existing item.
  const std::int64_t id = stored_event("same@x", "Old title", "srv-old");
  ImportPreview p = preview_of(file("upd.ics", calendar_of({vevent("same@x", "New title", 5)})));
  ASSERT_EQ(p.event_duplicates, (std::vector<bool>{true}));
  p.duplicate_policy = DuplicatePolicy::Update;
  p.events.clear();  // what the caller carries back is not what is imported
  auto n = op(engine->import_commit(p));
  ASSERT_TRUE(n) << n.error().message << fake->dump();
  EXPECT_EQ(*n, 1u);
  // The update keeps the same row: still one event with this UID, and the row read back by its old
  // id has the new title and a raised revision.
  EXPECT_EQ(events_with_uid("same@x"), 1);
  auto ev = store::get_event(st(), id);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->subject, "New title");
  EXPECT_EQ(ev->rev, 2u);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].kind, "Change");
  EXPECT_EQ(s[0].id, "srv-old");

  ImportPreview c = preview_of(file("copy.ics", calendar_of({vevent("same@x", "Copied", 6)})));
  c.duplicate_policy = DuplicatePolicy::Copy;
  ASSERT_EQ(op(engine->import_commit(c)), 1u);
  // The copy's UID is the old one plus "-copy-" and a suffix, so the exact match still counts 1
  // and only the LIKE query finds the copy.
  EXPECT_EQ(events_with_uid("same@x"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE uid LIKE 'same@x-copy-%'"), 1);
  s = sent();
  // sent() accumulates over the test, so the Add follows the earlier Change at index 1. Its id i0
  // comes from the event's place in the import, as the copy has no server id yet.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].kind, "Add");
  EXPECT_EQ(s[1].id, "i0");
  EXPECT_EQ(s[1].collection, "cal");
}

TEST_F(ImportExport, ACommitThatFailsHalfwayGoesOnBehindWhatItImportedWhenRetried) {
  std::vector<std::string> five;
  for (int i = 0; i < 5; ++i) five.push_back(vevent("e" + std::to_string(i) + "@x", "E" + std::to_string(i), 10 + i));
  const ImportPreview p = preview_of(file("five.ics", calendar_of(five)));
  // The third command is refused, so e0 and e1 are stored and e2 fails. That is why two events are
  // expected after the first attempt.
  refuse_command(3);
  auto first = op(engine->import_commit(p));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::Server);
  EXPECT_EQ(events(), 2);
  EXPECT_TRUE(std::filesystem::exists(kept(p))) << "the source stays for the retry";

  auto again = op(engine->import_commit(p));
  ASSERT_TRUE(again) << again.error().message;
  // The retry reports all 5 events, counting the two from the failed attempt, though it only had
  // three left to import.
  EXPECT_EQ(*again, 5u);
  EXPECT_EQ(events(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(events_with_uid("e" + std::to_string(i) + "@x"), 1) << i;
  std::vector<std::string> ids;
  for (const auto& s : sent()) ids.push_back(s.id);
  // Ids follow the place in the file, not in the attempt: the retry begins at the third event and
  // sends it as i2. Starting over would repeat i0 and i1 here.
  EXPECT_EQ(ids, (std::vector<std::string>{"i0", "i1", "i2", "i3", "i4"}));
  EXPECT_FALSE(std::filesystem::exists(kept(p)));
  // Once the import is complete, no row under the import. prefix may remain in kv.
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key LIKE 'import.%'"), 0);
}

TEST_F(ImportExport, OnlyPreviewIdsOfOurOwnFormAreLookedUp) {
  ImportPreview p = preview_of(file("one.ics", calendar_of({vevent("one@x", "One", 3)})));
  // A file in the imports folder under a name that is not an id of ours.
  std::filesystem::copy_file(kept(p), data / "imports" / "plain.src");
  std::filesystem::copy_file(kept(p), data / "imports" / (std::string(32, 'A') + ".src"));
  // Files exist for "plain" and for the 32 upper-case letters, so those two are refused for their
  // form and not for want of a file. The id with an added "0" is one digit too long.
  for (const std::string& id : std::vector<std::string>{"../x", "plain", std::string(32, 'A'), p.preview_id + "0", ""}) {
    SCOPED_TRACE(id);
    ImportPreview q = p;
    q.preview_id = id;
    EXPECT_EQ(op(engine->import_commit(q)).error(), model::AppError::not_found("import preview expired"));
  }
  // With an account but no folder the folder is asked for; with neither, the account is asked for
  // first.
  ImportPreview q = p;
  q.target_folder_id.reset();
  EXPECT_EQ(op(engine->import_commit(q)).error(), model::AppError::invalid("choose a folder"));
  q.target_account_id.reset();
  EXPECT_EQ(op(engine->import_commit(q)).error(), model::AppError::invalid("choose an account"));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ImportExport, ContactsImportThroughTheServerAndUpdateChangesTheMatchingOne) {
  // The stored contact and the card differ in name and in the letter case of the address, so the
  // match must come from the email compared without regard to case. The postal address is there to
  // show what an update leaves alone.
  model::Contact ann;
  ann.account_id = account;
  ann.folder_id = contacts;
  ann.display_name = "Ann";
  ann.emails = {"Ann@Example.com"};
  ann.addresses = {model::PostalAddress{"home", "Main St 1", "Town", {}, {}, {}}};
  auto stored = store::write_upsert_contact(st(), ann, std::string("srv-ann"));
  ASSERT_TRUE(stored);
  const std::string vcf =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nEMAIL:ann@example.com\r\nNOTE:met in May\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Cy\r\nTEL;TYPE=CELL:123\r\nEND:VCARD\r\n";
  ImportPreview p = preview_of(file("people.vcf", vcf));
  EXPECT_EQ(p.target_folder_id, contacts);
  ASSERT_EQ(p.contacts.size(), 2u);
  // The second card has no email and matches nothing, so the Update policy adds it as a new
  // contact.
  EXPECT_EQ(p.contact_duplicates, (std::vector<bool>{true, false}));
  p.duplicate_policy = DuplicatePolicy::Update;
  // The count covers one update and one addition, and the store then holds two contacts, not
  // three.
  ASSERT_EQ(op(engine->import_commit(p)), 2u);
  auto page = store::contacts_page(st(), std::nullopt, std::nullopt, 0, 10);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->total, 2u);
  auto a = store::get_contact(st(), stored->id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->display_name, "Ann Lee");
  EXPECT_EQ(a->notes, "met in May");
  EXPECT_EQ(a->addresses, ann.addresses) << "what the vCard does not say stays";
  EXPECT_EQ(a->rev, 2u);
  const auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].kind, "Change");
  EXPECT_EQ(s[0].id, "srv-ann");
  EXPECT_EQ(s[1].kind, "Add");
  // New contacts carry a client id made of c and digits, unlike the i ids of imported events.
  EXPECT_TRUE(std::regex_match(s[1].id, std::regex("c[0-9]+"))) << s[1].id;
}

// An update takes every field the card says, the name parts, addresses and lists included, and
// keeps those it does not say.
TEST_F(ImportExport, AnUpdateTakesEveryFieldTheCardSays) {
  // Nearly every field holds an old value that the card replaces, so a field the update forgot
  // would show it. Only office has no counterpart in the card and must survive.
  model::Contact old;
  old.account_id = account;
  old.folder_id = contacts;
  old.display_name = "Ann Lee";
  old.emails = {"ann@example.com"};
  old.name_prefix = "Ms";
  old.name_suffix = "Sr";
  old.nickname = "Annie";
  old.website = "https://old.example";
  old.anniversary = "2001-01-01";
  old.addresses = {model::PostalAddress{"home", "Old St 1", "Oldtown", {}, {}, {}}};
  old.categories = {"Old"};
  old.im = {"aim:old"};
  old.office = "Room 1";
  auto stored = store::write_upsert_contact(st(), old, std::string("srv-ann"));
  ASSERT_TRUE(stored);
  const std::string vcf =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann Lee\r\nN:Lee;Ann;;Dr;Jr\r\nEMAIL:ann@example.com\r\n"
      "NICKNAME:Nan\r\nURL:https://new.example\r\nANNIVERSARY:2010-06-12\r\n"
      "ADR;TYPE=WORK:;;Work Rd 2;Newtown;;12345;France\r\nCATEGORIES:Family,Work\r\nX-AIM:ann.lee\r\n"
      "END:VCARD\r\n";
  ImportPreview p = preview_of(file("ann.vcf", vcf));
  ASSERT_EQ(p.contact_duplicates, (std::vector<bool>{true}));
  p.duplicate_policy = DuplicatePolicy::Update;
  ASSERT_EQ(op(engine->import_commit(p)), 1u);
  auto a = store::get_contact(st(), stored->id);
  ASSERT_TRUE(a);
  // Starts from the row read back, so only the fields assigned below are really checked. A further
  // field needs its own line here to be covered.
  model::Contact want = *a;
  want.name_prefix = "Dr";
  want.name_suffix = "Jr";
  want.nickname = "Nan";
  want.website = "https://new.example";
  want.anniversary = "2010-06-12";
  // ADR has seven parts split by semicolons. The first two are empty, then come street and town,
  // an empty region, the postal code and the country; the empty region stays unset.
  want.addresses = {model::PostalAddress{"work", "Work Rd 2", "Newtown", {}, "12345", "France"}};
  want.categories = {"Family", "Work"};
  // Lists are replaced, not merged: the old entry is gone and the X-AIM value is stored as
  // written, without a prefix.
  want.im = {"ann.lee"};
  want.office = "Room 1";
  EXPECT_EQ(*a, want);
}

TEST_F(ImportExport, WithoutAnAccountThePreviewHasNoTarget) {
  // The fixture's engine already has an account, so it is stopped and one on an empty data folder
  // takes its place.
  stop_engine();
  const auto empty = dir.path() / "empty-data";
  std::filesystem::create_directories(empty);
  EngineConfig c;
  c.data_dir = empty;
  c.secrets = secrets;
  c.start_tasks = false;
  auto e = Engine::start(std::move(c));
  ASSERT_TRUE(e) << e.error().message;
  engine = *e;
  auto p = run(engine->import_file(file("x.ics", calendar_of({vevent("x@x", "X", 3)})).string()));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_FALSE(p->target_account_id);
  EXPECT_FALSE(p->target_folder_id);
  // With no account there is nothing to compare with, so the flags are an empty list and not one
  // false per event. Code that reads them must not assume the two lists have equal length.
  EXPECT_TRUE(p->event_duplicates.empty());
  EXPECT_EQ(p->events.size(), 1u);
  // Such a preview can be shown but not committed until a target is chosen.
  EXPECT_EQ(run(engine->import_commit(*p)).error(), model::AppError::invalid("choose an account"));
}

#ifdef MORVANE_HAVE_LIBICAL
// The VEVENT UIDs libical reads from the text, and its PRODID.
std::pair<std::vector<std::string>, std::string> libical_read(const std::string& text) {
  std::vector<std::string> uids;
  std::string prodid;
  icalcomponent* root = icalparser_parse_string(text.c_str());
  // Text that libical cannot parse gives no UIDs and the marker "unparsed", so the comparison in
  // the caller fails readably.
  if (!root) return {uids, "unparsed"};
  if (icalproperty* p = icalcomponent_get_first_property(root, ICAL_PRODID_PROPERTY)) prodid = icalproperty_get_prodid(p);
  for (icalcomponent* c = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); c;
       c = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    // Strings from libical belong to the component tree. They are copied into std::string here,
    // before icalcomponent_free releases the tree.
    uids.push_back(icalcomponent_get_uid(c));
  }
  icalcomponent_free(root);
  return {uids, prodid};
}
#endif

// Runs python3-vobject over the file: one line per card, "FN|first email|TEL types".
std::string vobject_read(const std::filesystem::path& p) {
  // The script reads fn and email from each card without a fallback, so a card lacking either ends
  // in a Python error. A card without TEL gives an empty last column.
  const std::string script =
      "import sys, vobject\n"
      "for c in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):\n"
      "    tel = c.contents.get('tel', [])\n"
      "    print(c.fn.value + '|' + c.email.value + '|' + ','.join(t.params['TYPE'][0] for t in tel))\n";
  const std::filesystem::path py = p.parent_path() / "read_cards.py";
  std::ofstream(py) << script;
  // Standard error is merged into the output, so a Python traceback lands in the compared text and
  // shows why a check failed.
  const std::string cmd = std::string(MORVANE_SYSTEM_PYTHON) + " " + py.string() + " " + p.string() + " 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

TEST_F(ImportExport, ExportsAreReadByOtherCalendarAndCardReaders) {
  const std::int64_t e1 = stored_event("one@x", "One", std::nullopt);
  const std::int64_t e2 = stored_event("two@x", "Two; with, marks", std::nullopt);
  // Inserted by plain SQL without any calendar text, unlike the rows from stored_event(), to see
  // how the export treats such an event.
  auto bare = st().write(store::WriteQueue::Foreground, false, [](store::Connection& c) -> model::Result<std::int64_t> {
    if (!c.exec("INSERT INTO events(folder_id, uid, subject, start, end, span_start, rev) SELECT id, 'bare@x', 'Bare', 0, 1, 0, 1 "
                "FROM folders WHERE server_id = 'cal'")) {
      return model::fail(ErrorKind::Io, "insert");
    }
    return c.last_insert_rowid();
  });
  ASSERT_TRUE(bare);

  const auto dest = dir.path() / "out.ics";
  std::ofstream(dest) << "old content";
  model::ExportReq req;
  // The bare event stands in the middle, so the test shows that it is left out without stopping
  // the one after it. The others keep the order of the request.
  req.items = {{account, e1}, {account, *bare}, {account, e2}};
  req.dest_path = dest.string();
  auto exported = op(engine->export_events(req));
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(*exported, dest.string());
  const std::string ics = slurp(dest);
#ifdef MORVANE_HAVE_LIBICAL
  const auto [uids, prodid] = libical_read(ics);
  EXPECT_EQ(uids, (std::vector<std::string>{"one@x", "two@x"})) << ics;
  EXPECT_EQ(prodid, "-//Orvix//Morvane//EN");
#else
  EXPECT_NE(ics.find("UID:two@x"), std::string::npos);
#endif
  std::vector<std::string> left;
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) left.push_back(f.path().filename().string());
  // No .part file may stay behind in the folder once the export has succeeded.
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const auto& n) { return n.ends_with(".part"); }), 0);

  // A single unknown item fails the whole request, and the earlier export must remain at the
  // destination unchanged.
  req.items.push_back({account, 999999});
  EXPECT_EQ(op(engine->export_events(req)).error(), model::AppError::not_found("not found"));
  EXPECT_EQ(slurp(dest), ics) << "a failed export leaves the file as it was";
  req.items = {{account, e1}};
  // The missing parent folder is not created; the export fails with an Io error.
  req.dest_path = (dir.path() / "no-such-folder" / "x.ics").string();
  EXPECT_EQ(op(engine->export_events(req)).error().kind, ErrorKind::Io);

  model::Contact a;
  a.account_id = account;
  a.folder_id = contacts;
  // The comma and the quotes must survive the round trip through the card, since a comma has to be
  // escaped in vCard text.
  a.display_name = "Ann, \"the\" Lee";
  a.emails = {"ann@example.com"};
  a.phones = {model::Phone{"mobile", "1"}, model::Phone{"work", "2"}};
  model::Contact b = a;
  b.display_name = "Bea";
  b.emails = {"bea@example.com"};
  b.phones = {};
  const auto ca = store::write_upsert_contact(st(), a, std::nullopt);
  const auto cb = store::write_upsert_contact(st(), b, std::nullopt);
  ASSERT_TRUE(ca && cb);
  model::ExportReq creq;
  creq.items = {{account, ca->id}, {account, cb->id}};
  creq.dest_path = (dir.path() / "cards.vcf").string();
  ASSERT_EQ(op(engine->export_contacts(creq)), creq.dest_path);
  // The phone labels come back as the types MOBILE and WORK in stored order, and the card without
  // phones ends in an empty column.
  EXPECT_EQ(vobject_read(creq.dest_path), "Ann, \"the\" Lee|ann@example.com|MOBILE,WORK\nBea|bea@example.com|\n");
}

TEST_F(ImportExport, SingleExportsGoToNewPrivateFilesAndFollowNoPlantedLink) {
  const std::int64_t ev = stored_event("single@x", "Single", std::nullopt);
  model::Contact c;
  c.account_id = account;
  c.folder_id = contacts;
  c.display_name = "Solo";
  const auto cw = store::write_upsert_contact(st(), c, std::nullopt);
  ASSERT_TRUE(cw);

  // Someone else's link at the name the file once had in the shared temporary folder.
  const auto victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "precious";
  const auto tmp = std::filesystem::temp_directory_path();
  const auto planted_event = tmp / ("morvane-event-" + std::to_string(account) + "-" + std::to_string(ev) + ".ics");
  const auto planted_contact = tmp / ("morvane-contact-" + std::to_string(account) + "-" + std::to_string(cw->id) + ".vcf");
  // create_symlink fails if the name already exists, so anything left at these names is cleared
  // first.
  std::filesystem::remove(planted_event);
  std::filesystem::remove(planted_contact);
  std::filesystem::create_symlink(victim, planted_event);
  std::filesystem::create_symlink(victim, planted_contact);

  struct Case {
    const char* name;
    std::function<model::Result<std::string>()> run;
    std::string must_hold;
  };
  // The exports are held as callables so that the loop can run each twice. The lambdas capture by
  // reference and must not outlive this test.
  const std::vector<Case> cases = {
      {"event", [&] { return op(engine->export_event(account, ev)); }, "UID:single@x"},
      {"contact", [&] { return op(engine->export_contact(account, cw->id)); }, "FN:Solo"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto first = k.run();
    auto second = k.run();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_NE(*first, *second) << "each export has a name of its own";
    const std::filesystem::path p(*first);
    // The files belong in the data folder's own exports directory, not in the shared temporary
    // one, and both directory and file are open to the owner only.
    EXPECT_EQ(p.parent_path(), data / "exports");
    EXPECT_EQ(mode_of(p.parent_path()), 0700u);
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_NE(slurp(p).find(k.must_hold), std::string::npos);
  }
  // Writing through either link would have replaced this text.
  EXPECT_EQ(slurp(victim), "precious");
  // An unknown event in a known account gives the plain message, while an unknown account is named
  // in its own error.
  EXPECT_EQ(op(engine->export_event(account, 424242)).error(), model::AppError::not_found("not found"));
  EXPECT_EQ(op(engine->export_contact(account + 9, 1)).error(), model::AppError::not_found("account " + std::to_string(account + 9)));
  // The links lie outside the test's own directory, so they are removed by hand.
  std::filesystem::remove(planted_event);
  std::filesystem::remove(planted_contact);
}

}  // namespace
}  // namespace morvane::engine
