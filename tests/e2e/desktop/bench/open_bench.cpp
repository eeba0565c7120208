// Opening a large message end to end: the real morvane on its engine under Xvfb, driven by
// WebDriver, with one account whose Inbox goes over IMAP to a private dovecot on loopback (its
// ActiveSync address is a closed port). The Inbox holds five copies of each message, so that
// every timed open is a first one: its body is fetched from the server, parsed, sanitised, made
// into the display document, sent over the bridge and laid out and painted in the reading pane.
// - Ours: from the mouse-down on the message's row in the list to the first frame painted after
//   the body's frame has loaded (its images included). Beside it, from the same mouse-down: the
//   core's answer reaching the page (the reader's own timing, which includes its 25 ms wait
//   before it asks), the body's frame in the page, the frame loaded; and the same message opened
//   again with its body in the store (no fetch).
// - The floor: a bare WebKitGTK view (bench/shell_start/bare_webview.cpp) loading the same HTML
//   from a file, unsanitised, from the navigation (the view's load call) to the first frame
//   painted after its load event. Its copy of the HTML has two additions: a content policy that
//   keeps remote images out, as the program's frame does with remote content blocked, and a
//   script that records that frame. For the inline-image message the images are files beside
//   the HTML, each cid: reference rewritten to its file, a folder of them for each run (each run
//   of ours loads images it has not loaded before). Beside that floor, printed but not in the
//   ratio: the same page with its images over a custom scheme of the bare view, read and handed
//   over on its main thread when asked, which is WebKit's own cost of those requests.
// Both views are warm (started before the first run). The ratio is the floor's time over ours.
// Once a message has painted, nothing on screen changes: the CPU its web process uses from 5 s to
// 15 s after the first open's paint of each message, in clock ticks, is printed beside the bare
// view's over the same span after its own paint. And a window mid-sync (an account whose server
// takes the connection and never answers): its web process's ticks over 10 s while the account
// shows as syncing.
// A body not shown whole (its text short, an inline image not loaded) fails the benchmark: that
// is a fault of the program, not a time.
// The messages come from the sanitiser's corpus: newsletters of 2 MB and 5 MB, and 200 inline
// images (small generated JPEGs of 320×240) in a multipart/related message.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base64_lines.hpp"
#include "corpus.hpp"
#include "dovecot_harness.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/stores.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"
#include "session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using morvane::e2e::ShellSession;
using morvane::engine::testing::base64_lines;

constexpr int kRuns = 5;  // timed opens per message, each of a copy not opened before
constexpr int kImages = 200;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr const char* kSpacer = "Open bench spacer";

struct Message {
  std::string name;     // as printed
  std::string subject;  // of every copy, with " #<copy>" after it
  std::string html;
  std::vector<std::pair<std::string, std::string>> images;  // content id, JPEG bytes
};

std::string jpeg(int seed) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 320, 240);
  const int stride = gdk_pixbuf_get_rowstride(p);
  guchar* px = gdk_pixbuf_get_pixels(p);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) {
      guchar* c = px + y * stride + x * 3;
      c[0] = static_cast<guchar>(x + seed * 7);
      c[1] = static_cast<guchar>(y * 2 + seed);
      c[2] = static_cast<guchar>((x ^ y) + seed * 13);
    }
  gchar* buf = nullptr;
  gsize len = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(p, &buf, &len, "jpeg", nullptr, "quality", "85", nullptr))
    out.assign(buf, len);
  g_free(buf);
  g_object_unref(p);
  return out;
}

// The content ids the HTML refers to, in order.
std::vector<std::string> cid_refs(const std::string& html) {
  std::vector<std::string> ids;
  for (std::size_t at = html.find("src=\"cid:"); at != std::string::npos; at = html.find("src=\"cid:", at)) {
    at += 9;
    ids.push_back(html.substr(at, html.find('"', at) - at));
  }
  return ids;
}

std::vector<Message> messages() {
  namespace corpus = morvane::bench::corpus;
  std::vector<Message> out;
  out.push_back({"2 MB HTML", "Open bench newsletter 2 MB", corpus::newsletter(502, 2000000), {}});
  out.push_back({"5 MB HTML", "Open bench newsletter 5 MB", corpus::newsletter(505, 5000000), {}});
  Message images{"200 inline images", "Open bench 200 inline images", corpus::inline_images(507, kImages), {}};
  int n = 0;
  for (const auto& id : cid_refs(images.html)) images.images.emplace_back(id, jpeg(n++));
  out.push_back(std::move(images));
  return out;
}

std::string rfc822(const Message& m, int copy, std::time_t when) {
  char date[64];
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string out = "From: \"Bench Sender\" <sender@example.com>\r\nTo: bench@example.com\r\nSubject: " + m.subject +
                    " #" + std::to_string(copy) + "\r\nDate: " + date + "\r\nMessage-ID: <open-" +
                    std::to_string(when) + "-" + std::to_string(copy) + "@example.com>\r\nMIME-Version: 1.0\r\n";
  const std::string html_part = "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                base64_lines(m.html);
  if (m.images.empty()) return out + html_part;
  out += "Content-Type: multipart/related; boundary=\"REL\"; type=\"text/html\"\r\n\r\n--REL\r\n" + html_part;
  int n = 0;
  for (const auto& [id, bytes] : m.images) {
    const std::string file = "image" + std::to_string(n++) + ".jpg";
    out += "--REL\r\nContent-Type: image/jpeg; name=\"" + file + "\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-ID: <" + id + ">\r\nContent-Disposition: inline; filename=\"" + file + "\"\r\n\r\n" +
           base64_lines(bytes);
  }
  return out + "--REL--\r\n";
}

// The floor's copy of the HTML: no remote loads (the policy of the program's frame, less its own
// origins) in standards mode as there, the painted frame recorded, cid: images from the files
// of run `run` named by their position, beside the page or, with `scheme`, over the bare
// view's scheme.
constexpr const char* kFloorScheme = "floor://localhost/";

std::string floor_images(int run) { return "img-" + std::to_string(run) + "/"; }

std::string floor_html(const Message& m, int run, bool scheme) {
  std::string html = m.html;
  int n = 0;
  const std::string folder = (scheme ? kFloorScheme : "") + floor_images(run);
  for (const auto& [id, bytes] : m.images) {
    const std::string ref = "cid:" + id;
    if (auto at = html.find(ref); at != std::string::npos)
      html.replace(at, ref.size(), folder + std::to_string(n) + ".jpg");
    ++n;
  }
  std::string head =
      "<!DOCTYPE html><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "img-src data: file: floor:; "
      "style-src 'unsafe-inline'; script-src 'unsafe-inline'\">"
      "<script>addEventListener('load', () => requestAnimationFrame(() => setTimeout(() => "
      "{ window.__painted = performance.now(); }, 0)));</script>";
  // A file:// page's type is sniffed from its first 256 bytes: past them, an XHTML doctype in
  // the message does not make the page XML (the program's frame parses it as HTML).
  head.resize(std::max<std::size_t>(head.size(), 512) + 1, ' ');
  head.back() = '\n';
  return head + html;
}

// A file of its own for each run, so that each is a new load (the type of a file:// page is
// taken from its name, so the runs cannot differ by a query).
std::string floor_page(std::size_t index, int run, bool scheme) {
  return std::to_string(index) + "-" + std::to_string(run) + (scheme ? "-scheme" : "") + ".html";
}

// The last `lines` lines of a log, for a failure's message.
std::string tail_of(const fs::path& p, std::size_t lines) {
  std::ifstream in(p);
  std::vector<std::string> last;
  for (std::string l; std::getline(in, l);) {
    last.push_back(l);
    if (last.size() > lines) last.erase(last.begin());
  }
  std::string out;
  for (const auto& l : last) out += "\n  " + l;
  return out;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The reading pane's points of one open, from the mouse-down on a row of the list (its capture
// runs before the list's own handler): the body frame's element in the page, its load event (its
// images loaded), and the first frame painted after that. The frame has an origin of its own, so
// the page sees only its element, its load and its messages: an open is painted only once the
// frame's own document has also said it started (its "ready", which WebKit may hand the page
// after the frame's load), which an emptied frame never says.
constexpr const char* kRecorder = R"(
  const rec = window.__open = {down: 0, frame: 0, ready: false, loaded: 0, painted: 0, el: null};
  const afterPaint = (f) => requestAnimationFrame(() => setTimeout(f, 0));
  const rows = '[role=listbox][aria-label=Messages] [role=option]';
  document.addEventListener('mousedown', (e) => {
    if (rec.down === 0 && e.target.closest && e.target.closest(rows)) rec.down = performance.now();
  }, true);
  new MutationObserver(() => {
    const f = document.querySelector('iframe.mv-body-frame');
    if (f && f !== rec.el && rec.down > 0 && rec.frame === 0) { rec.el = f; rec.frame = performance.now(); }
  }).observe(document.body, {subtree: true, childList: true});
  window.addEventListener('message', (e) => {
    if (rec.el && e.source === rec.el.contentWindow && e.data && e.data.morvane === 'frame' && e.data.kind === 'ready')
      rec.ready = true;
  });
  document.addEventListener('load', (e) => {
    if (e.target !== rec.el || rec.loaded > 0) return;
    rec.loaded = performance.now();
    afterPaint(() => { rec.painted = performance.now(); });
  }, true);
  return true;)";

// Run inside the body frame (entered by WebDriver) right after its paint: its web fonts' states
// then, and a watch that notes, in the frame's clock, when none is loading any more. WebKit
// reports "error" also for a face whose file is still on its way once the face's block period is
// over (it is painted in a fallback and swapped in when the file is there), and its fonts' ready
// promise may already have been kept: a face has failed only if it is not loaded 10 s after the
// paint.
constexpr const char* kFrameFaces = R"(
  const statuses = () => [...document.fonts].map((x) => x.status).filter((x) => x !== 'unloaded');
  const used = statuses();
  const w = window.__faces = {start: performance.now(), loaded: used.filter((x) => x === 'loaded').length,
                              pending: used.filter((x) => x !== 'loaded').length, failed: 0, settled: 0};
  const settle = () => {
    const late = statuses().filter((x) => x !== 'loaded').length;
    if (late > 0 && performance.now() - w.start < 10000) return setTimeout(settle, 10);
    w.failed = late;
    w.settled = performance.now();
  };
  settle();
  return true;)";

// The row whose subject is `arguments[0]` among the rows the list has drawn, or null; with
// `arguments[1]` >= 0 the list is first scrolled to that many of its heights from the top.
constexpr const char* kFindRow = R"(
  const list = document.querySelector('[role=listbox][aria-label=Messages]');
  let scroller = list;
  while (scroller && scroller.scrollHeight <= scroller.clientHeight) scroller = scroller.parentElement;
  if (arguments[1] >= 0 && scroller) scroller.scrollTop = arguments[1] * scroller.clientHeight;
  return [...list.querySelectorAll('[role=option]')].find((r) => r.textContent.includes(arguments[0])) || null;)";

// Clears the points; the frame shown now is not the next one.
constexpr const char* kArm = R"(
  Object.assign(window.__open, {down: 0, frame: 0, ready: false, loaded: 0, painted: 0,
                                el: document.querySelector('iframe.mv-body-frame')});
  return true;)";

// Run inside the body frame: what it shows, its text's length, its images, those decoded and those
// that failed.
constexpr const char* kShown = R"(
  const d = document;
  const imgs = [...d.images];
  return [d.body ? d.body.innerText.length : 0, imgs.length, imgs.filter((i) => i.complete && i.naturalWidth > 0).length,
          imgs.filter((i) => i.complete && i.naturalWidth === 0).length];)";

struct Open {
  double painted = 0, answer = 0, frame = 0, loaded = 0;  // ms after the mouse-down
  std::int64_t text = 0, images = 0, decoded = 0;
  // The frame's web fonts: loaded and still loading just after the paint (one WebDriver round
  // trip), and those that failed once none was loading any more, `settled` ms after the paint.
  std::int64_t faces_loaded = 0, faces_pending = 0, faces_failed = 0;
  double settled = 0;
  std::chrono::steady_clock::time_point painted_at;  // when the paint was seen here
};

struct Harness {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
  std::unique_ptr<morvane::imap::testing::DovecotServer> dovecot;
  std::unique_ptr<ShellSession> ours, floor;
  std::vector<Message> messages;
  fs::path floor_dir;
};

// An account of `server_url` (with `imap` when given) whose Inbox is stored as a folder list
// stores it, in the data folder of `home`, and the program started on it showing its message
// list; the account's id in `account`. Empty, or why not.
std::string start_program(const fs::path& home, const std::string& server_url,
                          const std::optional<morvane::model::ImapSettings>& imap, std::unique_ptr<ShellSession>& out,
                          std::int64_t& account) {
  const fs::path data = home / "data";
  {
    auto db = morvane::store::AppDb::open(data);
    if (!db) return db.error().message;
    morvane::model::Account a;
    a.email = std::string(kUser) + "@example.com";
    a.server_url = server_url;
    a.imap = imap;
    auto id = (*db)->add_account(a, std::nullopt);
    if (!id) return id.error().message;
    account = *id;
  }
  {
    morvane::store::StoreOptions options;
    options.background = false;
    auto stores = morvane::store::Stores::open_all(data, options);
    if (!stores) return stores.error().message;
    auto folders = morvane::store::write_upsert_folders(*(*stores)->all().back(),
                                                        {{"1", "Inbox", "0", 2, morvane::model::FolderKind::Inbox}});
    if (!folders) return folders.error().message;
  }
  auto env = morvane::e2e::shell_environment(home);
  std::erase(env, std::string("MORVANE_BACKEND=mock"));
  env.push_back("MORVANE_DATA_DIR=" + data.string());
  out = std::make_unique<ShellSession>(home, morvane::e2e::kShellBinary, std::vector<std::string>{"--automation"}, env,
                                       home / "program.log");
  if (!out->failure().empty()) return "the program: " + out->failure();
  if (!out->wait_until("document.querySelector('[role=listbox][aria-label=Messages]')", 60s))
    return "the program showed no message list";
  return {};
}

std::string set_up(Harness& h) {
  if (auto why = morvane::e2e::rerun_under_display(morvane::e2e::kShellBinary); !why.empty()) return why;
  if (::geteuid() != 0) return "the private dovecot needs root";
  if (auto why = morvane::imap::testing::DovecotServer::unavailable_reason(); !why.empty()) return why;
  h.work = std::make_unique<morvane::testing::TempDir>("morvane-open");
  h.messages = messages();
  std::string why;
  h.dovecot = morvane::imap::testing::DovecotServer::start({{kUser, kPassword}}, &why);
  if (!h.dovecot) return "dovecot: " + why;
  // Newest first in the list: the spacer on top, then each message's copies.
  const std::time_t now = std::time(nullptr);
  std::uint32_t uid = 0;
  for (int copy = kRuns; copy >= 1; --copy)
    for (const auto& m : h.messages) {
      const std::time_t when = now - 3600 + static_cast<std::time_t>(uid) * 10;
      h.dovecot->add_message(kUser, ++uid, rfc822(m, copy, when));
      h.dovecot->set_message_time(kUser, uid, when);
    }
  h.dovecot->add_message(kUser, ++uid, "From: sender@example.com\r\nTo: bench@example.com\r\nSubject: " +
                                           std::string(kSpacer) + "\r\nMIME-Version: 1.0\r\n"
                                           "Content-Type: text/plain\r\n\r\nBetween two opens.\r\n");
  h.dovecot->set_message_time(kUser, uid, now - 60);
  const std::uint32_t total = uid;

  // The account as set-up leaves it with IMAP on, and its Inbox as a folder list stores it; the
  // password is given to the running program (its secrets are in memory).
  const fs::path home = h.work->path() / "ours";
  morvane::model::ImapSettings imap;
  imap.enabled = true;
  imap.host = "127.0.0.1";
  imap.port = h.dovecot->port();
  imap.username = kUser;
  imap.tls_pin_sha256 = h.dovecot->leaf().sha256_hex;
  std::int64_t account = 0;
  if (auto why = start_program(home, "https://127.0.0.1:9/Microsoft-Server-ActiveSync", imap, h.ours, account);
      !why.empty())
    return why;
  const json updated = h.ours->invoke("account_update", {{"req", {{"id", account}, {"password", kPassword}}}});
  if (updated.size() != 2 || updated[0] != "ok") return "account_update: " + updated.dump();
  const std::string all = std::to_string(total);
  if (!h.ours->wait_until("document.querySelector('[role=listbox][aria-label=Messages]').getAttribute('data-total') === '" +
                              all + "'",
                          60s))
    return "the Inbox did not show its " + all + " messages from the server; the list: " +
           h.ours->execute("const l = document.querySelector('[role=listbox][aria-label=Messages]'); "
                           "return [l && l.getAttribute('aria-busy'), l && l.getAttribute('data-total'), "
                           "document.title, document.querySelector('main') ? "
                           "document.querySelector('main').innerText.slice(0, 300) : null];")
               .value.dump() +
           "; the program's log:" + tail_of(home / "program.log", 25);
  if (!h.ours->execute(kRecorder).ok()) return "the recorder did not install";

  h.floor_dir = h.work->path() / "floor-pages";
  for (std::size_t i = 0; i < h.messages.size(); ++i) {
    const Message& m = h.messages[i];
    for (int run = 1; run <= kRuns; ++run) {
      write_file(h.floor_dir / floor_page(i, run, false), floor_html(m, run, false));
      if (m.images.empty()) continue;
      write_file(h.floor_dir / floor_page(i, run, true), floor_html(m, run, true));
      for (std::size_t k = 0; k < m.images.size(); ++k)
        write_file(h.floor_dir / floor_images(run) / (std::to_string(k) + ".jpg"),
                   m.images[k].second);
    }
  }
  write_file(h.floor_dir / "blank.html", "<!doctype html><title>blank</title>");
  h.floor = std::make_unique<ShellSession>(
      h.work->path() / "floor", MORVANE_BARE_WEBVIEW,
      std::vector<std::string>{"file://" + (h.floor_dir / "blank.html").string(),
                               "--scheme-dir=" + h.floor_dir.string()});
  if (!h.floor->failure().empty()) return "the bare view: " + h.floor->failure();
  return {};
}

Harness& harness() {
  static Harness h = [] {
    Harness r;
    try {
      r.skip = set_up(r);
    } catch (const std::exception& e) {
      r.skip = std::string("set-up: ") + e.what();
    }
    if (!r.skip.empty()) {
      // The program and the server end before their folder goes.
      r.ours.reset();
      r.floor.reset();
      r.dovecot.reset();
    }
    return r;
  }();
  return h;
}

// Runs `script` inside the body frame of the last open, entered by WebDriver's frame switch (its
// own origin keeps the page's scripts out), and comes back to the page. Reading the frame from the
// page's own scripts is no stand-in even where its origin allows it: a frame of the page's origin
// read that way (its fonts, images and text) kept the web process busy at rest for tens of
// seconds after a 5 MB message, and the ticks counted were the bench's own.
morvane::e2e::WireReply in_body_frame(ShellSession& s, const std::string& script) {
  auto frame = s.execute("return window.__open.el;");
  if (!frame.ok() || !frame.value.is_object()) return frame.ok() ? morvane::e2e::WireReply{404, "no body frame"} : frame;
  auto entered = s.post("/frame", {{"id", frame.value}});
  if (!entered.ok()) return entered;
  auto r = s.execute(script);
  s.post("/frame/parent", json::object());
  return r;
}

// Clicks the row of `subject` and waits for its body to be painted; the points, or why not.
std::string open_row(ShellSession& s, const std::string& subject, Open& out) {
  // The list draws only the rows near its view: scrolled through, half a view at a time.
  auto row = s.execute(kFindRow, json::array({subject, -1}));
  for (int step = 0; step < 12 && row.ok() && !row.value.is_object(); ++step) {
    s.execute(kFindRow, json::array({subject, step * 0.5}));
    std::this_thread::sleep_for(150ms);
    row = s.execute(kFindRow, json::array({subject, -1}));
  }
  if (!row.ok() || !row.value.is_object() || !row.value.contains(morvane::e2e::kElementKey))
    return "no row \"" + subject + "\" in the list";
  // A drawn row may lie outside the view (the list draws a few beyond it): brought into the
  // middle, then found again, as the list may have drawn it anew.
  s.execute("arguments[0].scrollIntoView({block: 'center'});", json::array({row.value}));
  std::this_thread::sleep_for(150ms);
  row = s.execute(kFindRow, json::array({subject, -1}));
  if (!row.ok() || !row.value.is_object() || !row.value.contains(morvane::e2e::kElementKey))
    return "the row \"" + subject + "\" went from the list";
  if (!s.execute(kArm).ok()) return "the recorder is gone";
  const std::string id = row.value[morvane::e2e::kElementKey].get<std::string>();
  auto click = s.post("/element/" + id + "/click", json::object());
  if (!click.ok()) return "the click on \"" + subject + "\" failed: " + click.error();
  const bool painted = s.wait_until("window.__open.painted > 0 && window.__open.ready", 60s);
  out.painted_at = std::chrono::steady_clock::now();
  if (!painted) {
    auto err = s.execute("const e = document.querySelector('.mv-reader [role=alert], .mv-reader .mv-error'); "
                         "const r = window.__open; "
                         "return [e ? e.textContent : null, r.down > 0, r.frame > 0, r.ready, r.loaded > 0];");
    return "\"" + subject + "\" was not painted within 60 s" +
           (err.ok() ? " (pane, mouse-down seen, frame, frame ready, loaded: " + err.value.dump() + ")" : "");
  }
  // The faces as the frame has them now, a WebDriver round trip after the paint, then their
  // settling, both read in the frame.
  auto at_paint = s.execute("return performance.now() - window.__open.painted;");
  if (!at_paint.ok() || !in_body_frame(s, kFrameFaces).ok()) return "the body frame of \"" + subject + "\" could not be entered";
  morvane::e2e::WireReply faces;
  for (int i = 0; i < 600; ++i) {
    faces = in_body_frame(s, "const w = window.__faces; return [w.loaded, w.pending, w.failed, w.settled - w.start];");
    if (!faces.ok() || faces.value[3].get<double>() >= 0) break;
    std::this_thread::sleep_for(100ms);
  }
  if (!faces.ok() || faces.value[3].get<double>() < 0)
    return "the fonts of \"" + subject + "\" were still loading 60 s after the paint";
  auto rec = s.execute("const r = window.__open; const p = window.__morvanePerf; "
                       "return [r.down, r.frame, r.loaded, r.painted, p ? p.lastOpenMs : -1];");
  auto shown = in_body_frame(s, kShown);
  if (!rec.ok() || !shown.ok()) return "the page's points could not be read";
  const double down = rec.value[0].get<double>();
  out.frame = rec.value[1].get<double>() - down;
  out.loaded = rec.value[2].get<double>() - down;
  out.painted = rec.value[3].get<double>() - down;
  out.answer = rec.value[4].get<double>();
  out.faces_loaded = faces.value[0].get<std::int64_t>();
  out.faces_pending = faces.value[1].get<std::int64_t>();
  out.faces_failed = faces.value[2].get<std::int64_t>();
  out.settled = at_paint.value.get<double>() + faces.value[3].get<double>();
  out.text = shown.value[0].get<std::int64_t>();
  out.images = shown.value[1].get<std::int64_t>();
  out.decoded = shown.value[2].get<std::int64_t>();
  return {};
}

// The floor's load of its page of message `index` for run `run`: ms from the navigation to its
// painted frame. A page painted without all its inline images is not a time.
std::string floor_load(Harness& h, std::size_t index, int run, bool scheme, double& ms,
                       std::int64_t& text) {
  ShellSession& s = *h.floor;
  const std::string url = "file://" + (h.floor_dir / floor_page(index, run, scheme)).string();
  if (!s.post("/url", {{"url", url}}).ok()) return "the bare view did not load " + url;
  if (!s.wait_until("window.__painted > 0", 60s)) {
    auto state = s.execute("return [location.href, document.readyState, document.contentType, document.documentElement ? document.documentElement.outerHTML.slice(0, 200) : null];");
    return "the bare view did not paint " + url + ": " + (state.ok() ? state.value.dump() : state.error());
  }
  auto r = s.execute(
      "return [window.__painted, document.body ? document.body.innerText.length : 0, "
      "[...document.images].filter((i) => i.complete && i.naturalWidth > 0).length];");
  if (!r.ok()) return "the bare view's time could not be read";
  ms = r.value[0].get<double>();
  text = r.value[1].get<std::int64_t>();
  const auto images = r.value[2].get<std::int64_t>();
  // Only the inline images are the page's own (the newsletters' remote ones are kept out).
  const auto& own = h.messages[index].images;
  if (!own.empty() && images != static_cast<std::int64_t>(own.size()))
    return "the bare view painted " + url + " with " + std::to_string(images) + " of " +
           std::to_string(own.size()) + " images";
  return {};
}

// A process's or thread's name, parent and CPU time in clock ticks (user and system) from its
// stat file: "pid (name) state ppid ... utime stime", fields 4, 14 and 15; the name may hold spaces.
struct ProcStat {
  pid_t parent = 0;
  std::string name;
  std::int64_t ticks = 0;
};

std::optional<ProcStat> read_stat(const fs::path& file) {
  std::ifstream in(file);
  std::string stat;
  std::getline(in, stat);
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return std::nullopt;
  return ProcStat{static_cast<pid_t>(std::stol(fields[1])), stat.substr(open + 1, close - open - 1),
                  std::stoll(fields[11]) + std::stoll(fields[12])};
}

// The CPU time, in clock ticks, the web processes started under the program `binary` with the
// data folder `data_home` have used so far: those of its descendants whose name is WebKit's web
// process (the network process and the program itself are not counted). With `threads`, each of
// their threads' ticks too, by "pid/name of the thread".
std::int64_t web_ticks(const fs::path& data_home, const std::string& binary,
                       std::map<std::string, std::int64_t>* threads = nullptr) {
  std::map<pid_t, ProcStat> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string id = entry.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = read_stat(entry.path() / "stat")) all[std::stoi(id)] = *stat;
  }
  const auto roots = morvane::e2e::shell_processes(data_home, binary);
  auto under_root = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      if (std::find(roots.begin(), roots.end(), pid) != roots.end()) return true;
      auto it = all.find(pid);
      if (it == all.end()) return false;
      pid = it->second.parent;
    }
    return false;
  };
  std::int64_t sum = 0;
  for (const auto& [pid, p] : all)
    if (p.name.starts_with("WebKitWebProces") && under_root(p.parent)) {
      sum += p.ticks;
      if (!threads) continue;
      for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
        if (auto stat = read_stat(task.path() / "stat")) (*threads)[std::to_string(pid) + "/" + stat->name] += stat->ticks;
    }
  return sum;
}

constexpr auto kRestAfterPaint = 5s;
constexpr auto kRestSpan = 10s;

// The ticks of those web processes over kRestSpan, from kRestAfterPaint after `painted`; in
// `busiest`, their threads that used most of them.
std::int64_t rest_ticks(const fs::path& data_home, const std::string& binary,
                        std::chrono::steady_clock::time_point painted, std::string& busiest) {
  std::this_thread::sleep_until(painted + kRestAfterPaint);
  std::map<std::string, std::int64_t> before, after;
  const std::int64_t from = web_ticks(data_home, binary, &before);
  std::this_thread::sleep_for(kRestSpan);
  const std::int64_t to = web_ticks(data_home, binary, &after);
  std::vector<std::pair<std::int64_t, std::string>> used;
  for (const auto& [name, ticks] : after) used.emplace_back(ticks - before[name], name);
  std::sort(used.rbegin(), used.rend());
  busiest.clear();
  for (std::size_t k = 0; k < used.size() && k < 3 && used[k].first > 0; ++k)
    busiest += (busiest.empty() ? "" : ", ") + used[k].second + " " + std::to_string(used[k].first);
  if (busiest.empty()) busiest = "none";
  return to - from;
}

// What still changes in the program's window at rest, in the page and in the body frame (entered
// by WebDriver): the running animations, each as the class of its element, and over one second the
// DOM changes and, in the page, the messages from the frame.
constexpr const char* kRestProbe = R"(
  const running = document.getAnimations().filter((a) => a.playState === 'running')
    .map((a) => (a.effect && a.effect.target ? (a.effect.target.getAttribute('class') || a.effect.target.tagName) : '?'));
  const probe = window.__restProbe = {running: running.join(', ') || 'none', changes: 0, messages: 0};
  probe.observer = new MutationObserver((list) => { probe.changes += list.length; });
  probe.observer.observe(document, {subtree: true, childList: true, attributes: true, characterData: true});
  probe.count = () => { probe.messages++; };
  window.addEventListener('message', probe.count);
  return true;)";
constexpr const char* kRestRead = R"(
  const p = window.__restProbe;
  p.observer.disconnect();
  window.removeEventListener('message', p.count);
  return [p.running, p.changes, p.messages];)";

std::string at_rest_changes(ShellSession& s) {
  const bool page = s.execute(kRestProbe).ok();
  const bool frame = page && in_body_frame(s, kRestProbe).ok();
  std::this_thread::sleep_for(1s);
  auto in_page = s.execute(kRestRead);
  auto in_frame = frame ? in_body_frame(s, kRestRead) : morvane::e2e::WireReply{};
  if (!page || !in_page.ok()) return "the page did not answer: " + in_page.error();
  std::string out = "animations running: " + in_page.value[0].get<std::string>() + "; in 1 s: DOM changes in the page " +
                    in_page.value[1].dump() + ", messages from the frame " + in_page.value[2].dump();
  if (!in_frame.ok()) return out + "; the body frame did not answer";
  return out + "; in the frame: animations running: " + in_frame.value[0].get<std::string>() + ", DOM changes " +
         in_frame.value[1].dump();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The range over the median, in per cent.
double spread(const std::vector<double>& v) {
  if (v.empty()) return 0;
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  const double m = median(v);
  return m > 0 ? (*hi - *lo) / m * 100 : 0;
}

void BM_OpenMessage(benchmark::State& state, std::size_t index) {
  Harness& h = harness();
  if (!h.skip.empty()) return state.SkipWithError(h.skip.c_str());
  const Message& m = h.messages[index];
  for (auto _ : state) {
    std::vector<double> ours, floor, answer, frame, loaded, again, scheme_floor, in_frame;
    std::vector<double> swapped;  // ms from the paint to the last face in, of opens painted with one loading
    std::int64_t failed_faces = 0;  // web fonts that failed to load, in every open
    std::int64_t floor_text = 0;
    Open last;
    for (int run = 1; run <= kRuns; ++run) {
      Open first, stored, spacer;
      const std::string subject = m.subject + " #" + std::to_string(run);
      std::string why = open_row(*h.ours, subject, first);
      // The first open's web process at rest, then the bare view's after the same page.
      const bool rest = run == 1;
      std::int64_t ours_rest = -1, floor_rest = -1;
      std::string changes, ours_threads, floor_threads;
      if (why.empty() && rest) {
        ours_rest = rest_ticks(h.ours->data_home(), morvane::e2e::kShellBinary, first.painted_at, ours_threads);
        changes = at_rest_changes(*h.ours);
      }
      // The same message again with its body in the store, after another one in between.
      if (why.empty()) why = open_row(*h.ours, kSpacer, spacer);
      if (why.empty()) why = open_row(*h.ours, subject, stored);
      double floor_ms = 0;
      if (why.empty()) why = floor_load(h, index, run, false, floor_ms, floor_text);
      if (why.empty() && rest)
        floor_rest = rest_ticks(h.floor->data_home(), MORVANE_BARE_WEBVIEW, std::chrono::steady_clock::now(),
                                floor_threads);
      if (rest && why.empty())
        std::printf("at rest after the paint of %s: the web process used %lld ticks of %lld per %lld s, from %lld s "
                    "after the paint (threads: %s; %s); the bare view's %lld\n",
                    m.name.c_str(), static_cast<long long>(ours_rest),
                    static_cast<long long>(::sysconf(_SC_CLK_TCK) * kRestSpan.count()),
                    static_cast<long long>(kRestSpan.count()), static_cast<long long>(kRestAfterPaint.count()),
                    ours_threads.c_str(), changes.c_str(), static_cast<long long>(floor_rest));
      double scheme_ms = 0;
      std::int64_t scheme_text = 0;
      if (why.empty() && !m.images.empty())
        why = floor_load(h, index, run, true, scheme_ms, scheme_text);
      // A body cut short or images missing is a fault of the program, not a time.
      if (why.empty() && (first.text < 1000 || first.decoded != static_cast<std::int64_t>(m.images.size()))) {
        // Counted again once decoding has caught up, so that only images that failed remain.
        std::this_thread::sleep_for(3s);
        auto settled = in_body_frame(*h.ours, kShown);
        why = subject + ": the pane shows " + std::to_string(first.text) + " characters and " +
              std::to_string(first.decoded) + " of " + std::to_string(m.images.size()) + " images when painted, " +
              (settled.ok() ? settled.value[2].dump() + " decoded and " + settled.value[3].dump() + " failed to load" : "")
              + " 3 s later; a fault of the program, not timed";
      }
      if (!why.empty()) return state.SkipWithError(why.c_str());
      ours.push_back(first.painted);
      floor.push_back(floor_ms);
      answer.push_back(first.answer);
      frame.push_back(first.frame);
      loaded.push_back(first.loaded);
      in_frame.push_back(first.painted - first.frame);
      if (first.faces_pending > 0) swapped.push_back(first.settled);
      for (const Open* o : {&first, &spacer, &stored}) failed_faces += o->faces_failed;
      again.push_back(stored.painted);
      if (!m.images.empty()) scheme_floor.push_back(scheme_ms);
      last = first;
    }
    for (int run = 0; run < kRuns; ++run) morvane::bench::report("open " + m.name + " vs bare webview", floor[run] / ours[run]);
    state.SetIterationTime(median(ours) / 1000);
    state.counters["ours_ms"] = median(ours);
    state.counters["floor_ms"] = median(floor);
    std::printf("open %s (%zu bytes of HTML): ours median %.0f ms (spread %.0f%%), floor median %.0f ms (spread "
                "%.0f%%), %d runs\n",
                m.name.c_str(), m.html.size(), median(ours), spread(ours), median(floor), spread(floor), kRuns);
    std::printf("  ours after the mouse-down (medians): the core's answer in the page %.0f ms, the body's frame in "
                "the page %.0f ms, its load %.0f ms, painted %.0f ms; opened again with the body stored %.0f ms\n",
                median(answer), median(frame), median(loaded), median(ours), median(again));
    // The frame's own part, from its element in the page (its navigation starts there) to its
    // paint: the span the floor's time covers. Its load event is not comparable: the frame's
    // font sheets hold its first layout until after it, the floor lays out while it parses.
    std::printf("  the body's frame from in the page to painted: median %.0f ms (spread %.0f%%), the floor's whole "
                "load %.0f ms; web fonts at the paint: %lld loaded, %lld still loading (last open); painted with "
                "one still loading in %zu of %d opens, all in a median %.0f ms after the paint; %lld failed to load in "
                "all opens\n",
                median(in_frame), spread(in_frame), median(floor), static_cast<long long>(last.faces_loaded),
                static_cast<long long>(last.faces_pending), swapped.size(), kRuns,
                swapped.empty() ? 0.0 : median(swapped), static_cast<long long>(failed_faces));
    std::printf("  shown: ours %lld characters and %lld of %lld images loaded (remote ones are blocked); the floor %lld "
                "characters\n",
                static_cast<long long>(last.text), static_cast<long long>(last.decoded),
                static_cast<long long>(last.images), static_cast<long long>(floor_text));
    if (!scheme_floor.empty())
      std::printf(
          "  the floor with its images over the bare view's own scheme: median %.0f ms (spread "
          "%.0f%%)\n",
          median(scheme_floor), spread(scheme_floor));
  }
}

// A window mid-sync, at rest otherwise: the program on an account whose server takes the
// connection and never answers (a listening socket nobody accepts from), so that the account shows
// as syncing for as long as its request waits. Its web process's ticks over kRestSpan, from
// kRestAfterPaint after the syncing state is shown, beside the bare view's over the same span.
void BM_RestMidSync(benchmark::State& state) {
  Harness& h = harness();
  if (!h.skip.empty()) return state.SkipWithError(h.skip.c_str());
  // One program at a time: a second start hands over to the running one.
  h.ours.reset();
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(silent, 16) != 0 ||
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return state.SkipWithError("no listening socket");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{silent};
  const fs::path home = h.work->path() / "mid-sync";
  std::unique_ptr<ShellSession> s;
  std::int64_t account = 0;
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/Microsoft-Server-ActiveSync";
  if (auto why = start_program(home, url, std::nullopt, s, account); !why.empty())
    return state.SkipWithError(why.c_str());
  s->invoke("account_update", {{"req", {{"id", account}, {"password", kPassword}}}});
  s->invoke("sync_now", json::object());
  constexpr const char* kSyncing = "document.querySelector('[data-account-state] .mv-spin') !== null";
  if (!s->wait_until(kSyncing, 60s))
    return state.SkipWithError(("the account never showed as syncing; the status bar: " +
                                s->execute("const b = document.querySelector('.mv-status'); return b ? b.textContent : null;")
                                    .value.dump())
                                   .c_str());
  const auto shown = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::this_thread::sleep_until(shown + kRestAfterPaint);
    const std::int64_t ours0 = web_ticks(home, morvane::e2e::kShellBinary);
    const std::int64_t floor0 = web_ticks(h.floor->data_home(), MORVANE_BARE_WEBVIEW);
    std::this_thread::sleep_for(kRestSpan);
    const std::int64_t ours = web_ticks(home, morvane::e2e::kShellBinary) - ours0;
    const std::int64_t floor = web_ticks(h.floor->data_home(), MORVANE_BARE_WEBVIEW) - floor0;
    const auto still = s->execute(std::string("return ") + kSyncing + ";");
    state.SetIterationTime(static_cast<double>(ours) / static_cast<double>(::sysconf(_SC_CLK_TCK)));
    state.counters["ticks"] = static_cast<double>(ours);
    std::printf("mid-sync window at rest: the web process used %lld ticks per %lld s, from %lld s after the syncing "
                "state was shown (still syncing at the end: %s); the bare view's %lld over the same span\n",
                static_cast<long long>(ours), static_cast<long long>(kRestSpan.count()),
                static_cast<long long>(kRestAfterPaint.count()), still.ok() ? still.value.dump().c_str() : "?",
                static_cast<long long>(floor));
  }
}

void register_all() {
  static const char* const kNames[] = {"2MB", "5MB", "200-inline-images"};
  for (std::size_t i = 0; i < 3; ++i)
    benchmark::RegisterBenchmark((std::string("BM_OpenMessage/") + kNames[i]).c_str(),
                                 [i](benchmark::State& s) { BM_OpenMessage(s, i); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);
}
const int registered = (register_all(), 0);
BENCHMARK(BM_RestMidSync)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
