// Message opening and an attachment download over ActiveSync against a real SOGo on loopback:
// a message synchronised without its body is fetched through ItemOperations and stored, a 10 MiB
// base64 attachment lands in the blob cache byte for byte, with the server stopped a message
// whose body came whole with the sync opens from the store, a move of 250 messages goes
// through in batches and ends once, when the server has moved them all, and attachments show
// the size of their content.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <random>
#include <thread>

#include "morvane/store/message_content.hpp"

#include "activesync/eas_sync.hpp"
#include "base64_lines.hpp"
#include "eas_engine_fixture.hpp"
#include "sogo_engine.hpp"

namespace morvane::engine {
namespace {

namespace fs = std::filesystem;
using sogo::SogoHarness;
using testing::base64_lines;

// 10 MiB, or 10 485 760 bytes, counted before base64. The comparison at the end of the download
// test is against this raw size.
constexpr std::size_t kAttachmentBytes = std::size_t{10} << 20;

// Fixture for tests that put mail into bench's mailbox over LMTP and then read it through an
// engine of their own. start_bench_user must run before anything that touches engine, rt, account
// or the store. The tests share one mailbox user, so each subject carries the process id and a
// word of its own, and a test looks only for its own subjects.
class SogoReading : public sogo::SogoSuite<testing::EasEngineTest> {
 protected:
  // An engine for the harness user "bench" (no other test reads its mailbox) on the harness.
  void start_bench_user() {
    // The account goes into the data directory before an engine starts on that directory, since
    // runtime() is then asked for it by id. An ASSERT here leaves only this helper, so callers
    // must check HasFatalFailure() before they use engine or rt.
    data = dir.path() / "sogo";
    auto id = sogo::add_account(*harness, data, "bench", "", secrets.get());
    ASSERT_TRUE(id) << id.error().message;
    account = *id;
    auto e = sogo::start_engine(*harness, data, secrets);
    ASSERT_TRUE(e) << e.error().message;
    engine = *e;
    auto r = engine->runtime(account);
    ASSERT_TRUE(r) << r.error().message;
    rt = *r;
  }

  // start_bench_user and the bring-up; the inbox's id (0 on a failure, recorded).
  std::int64_t bring_up_inbox() {
    start_bench_user();
    if (HasFatalFailure()) return 0;
    auto up = run(eas_bring_up(engine, rt));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // an id. The streamed error() is evaluated only when the check fails, so it is not read from a
    // successful result.
    EXPECT_TRUE(up) << up.error().message;
    auto inbox = store::folder_id_by_kind(st(), model::FolderKind::Inbox);
    EXPECT_TRUE(up && inbox && *inbox);
    // Three layers are tested in turn: the bring-up, the lookup, and the optional inside it, which
    // is empty when no such folder is known. Only then does **inbox give the id.
    return up && inbox && *inbox ? **inbox : 0;
  }

  // A sync of the folder, then its stored messages by subject.
  std::map<std::string, std::int64_t> sync_by_subject(std::int64_t folder) {
    std::map<std::string, std::int64_t> ids;
    // The wait is set at 200 seconds because one of the callers has a message with a 25 MiB
    // attachment in the mailbox.
    auto synced = run(sync_folder(engine, rt, folder), std::chrono::seconds(200));
    EXPECT_TRUE(synced) << synced.error().message;
    auto all = store::message_ids_after(st(), folder, std::nullopt, 10'000);
    EXPECT_TRUE(all) << all.error().message;
    for (const auto m : all.value_or(std::vector<std::int64_t>{})) {
      // A message whose summary can't be read is left out, and of two with the same subject the
      // later one in the list wins. Callers check contains() before they index the map, as
      // operator[] on a missing subject would insert id 0.
      if (auto s = store::message_summary(st(), m)) ids[s->subject] = m;
    }
    return ids;
  }
};

TEST_F(SogoReading, ABodyAndALargeAttachmentComeThroughItemOperations) {
  std::string content(kAttachmentBytes, '\0');
  // A fixed seed gives the same bytes on each run. The cast keeps the low byte of each draw, so
  // the content covers zero bytes and line breaks too, which a text-mode or string-terminated copy
  // would damage.
  std::mt19937_64 gen(5);
  for (auto& c : content) c = static_cast<char>(gen());
  const std::string subject = fmt::format("Quarterly {}", ::getpid());
  // The closing boundary follows the base64 text directly, so base64_lines has to end its output
  // with a line break. Otherwise the delimiter would not stand at the start of a line and the part
  // would not end there.
  const std::string message =
      "From: Bob <bob@example.org>\r\nTo: " + SogoHarness::address("bench") + "\r\nSubject: " + subject +
      "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <q" + std::to_string(::getpid()) +
      "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
      "--OUTER\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>The <b>figures</b> are attached.</p>\r\n"
      "--OUTER\r\nContent-Type: application/octet-stream; name=\"figures.bin\"\r\n"
      "Content-Disposition: attachment; filename=\"figures.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      base64_lines(content) + "--OUTER--\r\n";
  // The first three characters of the LMTP reply are its status code, and 250 means the message
  // was accepted. Delivery comes before the sync, so the first sync already has the message to
  // find.
  ASSERT_EQ(sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address("bench"), message).substr(0, 3), "250");
  start_bench_user();
  if (HasFatalFailure()) return;

  auto up = run(eas_bring_up(engine, rt));
  ASSERT_TRUE(up) << up.error().message;
  auto found = store::folder_id_by_kind(st(), model::FolderKind::Inbox);
  ASSERT_TRUE(found) << found.error().message;
  const auto inbox = *found;
  ASSERT_TRUE(inbox);
  auto synced = run(sync_folder(engine, rt, *inbox));
  ASSERT_TRUE(synced) << synced.error().message;
  std::optional<std::int64_t> id;
  auto ids = store::message_ids_after(st(), *inbox, std::nullopt, 10'000);
  ASSERT_TRUE(ids) << ids.error().message;
  for (const auto m : *ids) {
    auto summary = store::message_summary(st(), m);
    if (summary && summary->subject == subject) id = m;
  }
  ASSERT_TRUE(id) << "the delivered message was not synchronised";
  // What the sync kept of the body goes: the opening must fetch it whole.
  auto dropped = st().write(store::WriteQueue::Foreground, false, [m = *id](store::Connection& c) -> model::Result<void> {
    auto q = c.prepare_cached("DELETE FROM bodies WHERE message_id = ?1");
    if (!q) return std::unexpected(store::map_sql_error(q.error()));
    if (auto b = (*q)->bind_all(m); !b) return std::unexpected(store::map_sql_error(b.error()));
    if (auto e = (*q)->exec(); !e) return std::unexpected(store::map_sql_error(e.error()));
    return {};
  });
  ASSERT_TRUE(dropped) << dropped.error().message;

  auto opened = run(engine->message_get(account, *id));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(opened->html);
  EXPECT_NE(opened->html->find("<b>figures</b>"), std::string::npos);
  // Read from the store and not from the reply: message_get could return the html without having
  // kept it, and html_path is set only if it did.
  auto stored = store::message_detail(st(), *id);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->html_path) << "the fetched body was not stored";
  ASSERT_EQ(opened->attachments.size(), 1u);

  // Subscribed before the download starts, so that progress events sent during it are in the queue
  // when it is drained afterwards.
  auto events = engine->subscribe();
  const std::int64_t att = opened->attachments[0].id;
  auto path = run(engine->attachment_path(account, *id, att), std::chrono::seconds(120));
  ASSERT_TRUE(path) << path.error().message;
  std::ifstream in(*path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), content.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two strings of
  // 10 MiB.
  EXPECT_TRUE(got == content) << "the cached blob differs from the original";
  bool progress = false;
  for (const auto& ev : testing::drain(events)) {
    if (const auto* fp = std::get_if<backend::FetchProgress>(&ev)) {
      // Progress is reported under the attachment's id, which is how a listener can match it to
      // the attachment it asked for.
      EXPECT_EQ(fp->request_id, static_cast<std::uint64_t>(att));
      progress = true;
    }
  }
  EXPECT_TRUE(progress);
  // A finished download leaves no partial file behind: the tmp directory is either empty or was
  // not created at all.
  const fs::path tmp = st().dir() / "tmp";
  EXPECT_TRUE(!fs::exists(tmp) || fs::is_empty(tmp));
}

TEST_F(SogoReading, WithTheServerStoppedASyncedBodyOpensAndAMissingOneWaitsForTheServer) {
  const auto pid = std::to_string(::getpid());
  const auto deliver = [&](const std::string& subject, const std::string& body) {
    const std::string message = "From: Ann <ann@example.org>\r\nTo: " + SogoHarness::address("bench") +
                                "\r\nSubject: " + subject + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" +
                                subject.substr(0, 1) + pid + "@example.org>\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body;
    return sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address("bench"), message).substr(0, 3);
  };
  std::string long_body;
  for (int i = 0; i < 40; ++i) long_body += fmt::format("Line {} of the minutes, past what a list preview holds.\r\n", i);
  const std::string short_subject = "Short " + pid, long_subject = "Minutes " + pid;
  ASSERT_EQ(deliver(short_subject, "See you at 3. -- Ann\r\n"), "250");
  ASSERT_EQ(deliver(long_subject, long_body), "250");
  const std::int64_t inbox = bring_up_inbox();
  // HasFailure and not HasFatalFailure: bring_up_inbox reports its own failures through EXPECT,
  // which are not fatal.
  if (HasFailure()) return;
  auto ids = sync_by_subject(inbox);
  ASSERT_TRUE(ids.contains(short_subject) && ids.contains(long_subject)) << "the delivered mail was not synchronised";
  // SOGo sends plain bodies whole, past the size asked for: both are stored.
  for (const auto& subject : {short_subject, long_subject}) {
    auto detail = store::message_detail(st(), ids[subject]);
    ASSERT_TRUE(detail);
    EXPECT_TRUE(detail->text_path) << subject << ": the whole body of the sync was not stored";
  }
  // The long one's goes again, as for mail stored before bodies came with the sync.
  auto dropped = st().write(store::WriteQueue::Foreground, false, [m = ids[long_subject]](store::Connection& c) -> model::Result<void> {
    if (auto e = c.exec(fmt::format("DELETE FROM bodies WHERE message_id = {}", m)); !e)
      return std::unexpected(store::map_sql_error(e.error()));
    return {};
  });
  ASSERT_TRUE(dropped) << dropped.error().message;

  // A failed ASSERT returns from the test at once, so the destructor starts nginx again if it is
  // still down; otherwise the harness would stay without its front end. The flag is set only after
  // a stop that worked and cleared only after a start that worked.
  struct Restart {
    const SogoHarness& h;
    bool down = false;
    ~Restart() {
      if (down) h.nginx("start");
    }
  } restart{*harness};
  ASSERT_EQ(harness->nginx("stop"), 0) << harness->log_tail();
  restart.down = true;

  auto whole = run(engine->message_get(account, ids[short_subject]));
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_TRUE(whole->text);
  EXPECT_NE(whole->text->find("See you at 3. -- Ann"), std::string::npos) << *whole->text;
  EXPECT_FALSE(whole->body_pending);
  auto cut = run(engine->message_get(account, ids[long_subject]));
  ASSERT_TRUE(cut) << cut.error().message;
  // Opening without the server is still a success: the result carries the summary with its
  // preview, no text, and body_pending to say that the body has yet to come.
  EXPECT_TRUE(cut->body_pending);
  EXPECT_FALSE(cut->text);
  EXPECT_NE(cut->summary.preview.find("Line 0 of the minutes"), std::string::npos) << cut->summary.preview;

  ASSERT_EQ(harness->nginx("start"), 0) << harness->log_tail();
  restart.down = false;
  auto back = run(engine->message_get(account, ids[long_subject]));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->body_pending);
  // The fetched body may come as plain text or as html, so either is accepted and searched for the
  // last line.
  ASSERT_TRUE(back->html || back->text);
  const std::string shown = back->text ? *back->text : *back->html;
  EXPECT_NE(shown.find("Line 39 of the minutes"), std::string::npos) << shown;
}

TEST_F(SogoReading, AMoveOfTwoHundredFiftyMessagesEndsOnceWithEveryOneMoved) {
  constexpr int kCount = 250;
  const auto pid = std::to_string(::getpid());
  for (int i = 0; i < kCount; ++i) {
    const std::string subject = fmt::format("Batch {} {}", pid, i);
    const std::string message = "From: Ann <ann@example.org>\r\nTo: " + SogoHarness::address("bench") +
                                "\r\nSubject: " + subject + "\r\nMessage-ID: <b" + std::to_string(i) + "." + pid +
                                "@example.org>\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    ASSERT_EQ(sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address("bench"), message).substr(0, 3), "250");
  }
  start_bench_user();
  if (HasFatalFailure()) return;
  auto up = run(eas_bring_up(engine, rt));
  ASSERT_TRUE(up) << up.error().message;
  auto inbox = store::folder_id_by_kind(st(), model::FolderKind::Inbox);
  auto junk = store::folder_id_by_kind(st(), model::FolderKind::Junk);
  ASSERT_TRUE(inbox && *inbox && junk && *junk);
  const auto batch_in = [&](std::int64_t folder) {
    auto synced = run(sync_folder(engine, rt, folder), std::chrono::seconds(120));
    EXPECT_TRUE(synced) << synced.error().message;
    std::vector<std::int64_t> out;
    // The space after the process id matters: without it, process 12 would also pick up the mail
    // of process 123.
    for (const auto m : store::message_ids_after(st(), folder, std::nullopt, 100'000).value_or(std::vector<std::int64_t>{})) {
      auto s = store::message_summary(st(), m);
      if (s && s->subject.starts_with("Batch " + pid + " ")) out.push_back(m);
    }
    return out;
  };
  const auto ids = batch_in(**inbox);
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCount));

  // Subscribed after the first sync and drained before the syncs below, so the list holds the
  // events of the move alone.
  auto events = engine->subscribe();
  auto moved = run(engine->messages_move({account, ids, **junk}), std::chrono::seconds(300));
  ASSERT_TRUE(moved) << moved.error().message;
  std::vector<std::int64_t> changed;
  for (const auto& ev : testing::drain(events)) {
    if (const auto* f = std::get_if<backend::FolderChanged>(&ev)) changed.push_back(f->folder_id);
  }
  // The whole list is compared: one event for the source folder, then one for the target. An event
  // for each batch would make it longer and fail here.
  EXPECT_EQ(changed, (std::vector<std::int64_t>{**inbox, **junk}));
  // The server agrees: a sync of each folder finds them all in Junk, once, and none in the inbox.
  EXPECT_TRUE(batch_in(**inbox).empty());
  EXPECT_EQ(batch_in(**junk).size(), static_cast<std::size_t>(kCount));
}

// The size a card shows, as the reading pane writes it.
std::string shown_size(std::uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  double v = static_cast<double>(n);
  const char* units[] = {"KB", "MB", "GB", "TB"};
  std::size_t u = 0;
  // The first division is unconditional, as n is at least 1024 here, and u stops at TB. For 25
  // MiB, v goes from 25600 to 25 and u from KB to MB, giving "25 MB". Values under 10 keep one
  // decimal: 5000 bytes are 4.88 and show as "4.9 KB".
  for (v /= 1024; v >= 1024 && u + 1 < std::size(units); ++u) v /= 1024;
  return v < 10 ? fmt::format("{:.1f} {}", v, units[u]) : fmt::format("{:.0f} {}", v, units[u]);
}

// SOGo gives an attachment's encoded size (base64's third more) where the content's belongs.
// Once one fetched part has shown it, the cards show the content's sizes: of the messages
// stored, and of those that come with later syncs; a text part's figure stays as given.
TEST_F(SogoReading, AttachmentsShowTheirContentsSizeOnceAPartHasShownHowTheServerCounts) {
  const auto pid = std::to_string(::getpid());
  const auto deliver = [&](const std::string& subject, const std::vector<std::pair<std::string, std::size_t>>& files) {
    std::string message = "From: Bob <bob@example.org>\r\nTo: " + SogoHarness::address("bench") + "\r\nSubject: " +
                          subject + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + subject.substr(0, 5) +
                          pid + "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
                          "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nAttached.\r\n";
    // One generator runs through all files of a message, so two attachments of the same mail
    // differ in content.
    std::mt19937_64 gen(files.size());
    for (const auto& [name, size] : files) {
      std::string content(size, '\0');
      for (auto& c : content) c = static_cast<char>(gen());
      message += "--B\r\nContent-Type: application/octet-stream; name=\"" + name +
                 "\"\r\nContent-Disposition: attachment; filename=\"" + name +
                 "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_lines(content);
    }
    message += "--B\r\nContent-Type: text/csv; name=\"t.csv\"\r\nContent-Disposition: attachment; filename=\"t.csv\"\r\n"
               "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
    // Rows 0 to 9 take 13 bytes as encoded and rows 10 to 99 take 14, together 1390 bytes or "1.4
    // KB". Decoded they would be 990 bytes and show as "990 B", so the card tells which of the two
    // sizes is in use.
    for (int i = 0; i < 100; ++i) message += "caf=C3=A9;" + std::to_string(i) + "\r\n";
    message += "--B--\r\n";
    return sogo::lmtp_deliver(harness->port("LMTP_PORT"), SogoHarness::address("bench"), message).substr(0, 3);
  };
  const std::string small = "Photo " + pid, large = "Video " + pid, later = "Slides " + pid;
  ASSERT_EQ(deliver(small, {{"photo.bin", 200 * 1024}}), "250");
  ASSERT_EQ(deliver(large, {{"video.bin", std::size_t{25} << 20}}), "250");
  const std::int64_t inbox = bring_up_inbox();
  if (HasFailure()) return;
  // What the card and the line under the cards show, by attachment name.
  const auto cards = [&](std::int64_t id) {
    std::map<std::string, std::string> out;
    auto opened = run(engine->message_get(account, id));
    EXPECT_TRUE(opened) << opened.error().message;
    if (!opened) return out;
    std::uint64_t total = 0;
    for (const auto& a : opened->attachments) {
      out[a.name] = shown_size(a.size);
      total += a.size;
    }
    // The total adds the byte counts and is rounded once, not summed from the rounded figures. Its
    // key can't clash with the file names used here.
    out["(total)"] = shown_size(total);
    return out;
  };
  auto ids = sync_by_subject(inbox);
  ASSERT_TRUE(ids.contains(small) && ids.contains(large)) << "the delivered mail was not synchronised";

  auto photo = run(engine->message_get(account, ids[small]));
  ASSERT_TRUE(photo) << photo.error().message;
  // Found by name, since the message also carries t.csv and the order of the attachments is not
  // relied on.
  const auto it = std::ranges::find(photo->attachments, std::string("photo.bin"), &model::MessageAttachment::name);
  ASSERT_NE(it, photo->attachments.end());
  // This download is what shows how the server counts: the decoded part has 204800 bytes, while
  // its base64 text alone has 273068. It must come before the cards are compared.
  auto path = run(engine->attachment_path(account, ids[small], it->id), std::chrono::seconds(120));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(fs::file_size(*path), 200u * 1024);

  using Cards = std::map<std::string, std::string>;
  EXPECT_EQ(cards(ids[small]), (Cards{{"photo.bin", "200 KB"}, {"t.csv", "1.4 KB"}, {"(total)", "201 KB"}}));
  // The video is never downloaded, so its 25 MB can only come from applying what the photo showed
  // to a message already stored.
  EXPECT_EQ(cards(ids[large]), (Cards{{"video.bin", "25 MB"}, {"t.csv", "1.4 KB"}, {"(total)", "25 MB"}}));

  // Delivered after the photo was fetched, so these sizes have to be right from the sync that
  // brings them. At 5000 bytes, notes.bin would show about 6.5 KB if its encoded size were kept.
  ASSERT_EQ(deliver(later, {{"slides.bin", std::size_t{3} << 20}, {"notes.bin", 5000}}), "250");
  ids = sync_by_subject(inbox);
  ASSERT_TRUE(ids.contains(later)) << "the later mail was not synchronised";
  EXPECT_EQ(cards(ids[later]),
            (Cards{{"slides.bin", "3.0 MB"}, {"notes.bin", "4.9 KB"}, {"t.csv", "1.4 KB"}, {"(total)", "3.0 MB"}}));
}

}  // namespace
}  // namespace morvane::engine
