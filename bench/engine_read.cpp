// Reading mail through the engine: attachment_path of a 100 MiB base64 attachment over the IMAP
// road (part fetch into the account's tmp folder, then into the blob cache) against curl's
// imaps:// fetch of the same part into a file, both from one private dovecot on loopback in the
// same run; over the ActiveSync road (ItemOperations from SOGo on loopback) against curl posting
// the same request bytes and writing the answer into a file; and message_get over stored HTML bodies of 10 KB to 2 MB (sanitised on the CPU
// pool), with its p50 and p99. The attachment side also reports its peak memory growth.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/eas/wbxml.hpp"
#include "morvane/engine/engine.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "activesync/eas_sync.hpp"
#include "dovecot_harness.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "sogo_harness.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;
using imap::testing::DovecotServer;
using eas::integration::SogoHarness;

// Size of the attachment once decoded. The encoded part is larger: 57 raw bytes become a line of
// 78 bytes with its CRLF, about 143.5 million bytes in total. Checks and throughput figures use
// the decoded size.
constexpr std::size_t kPartBytes = 100u * 1024 * 1024;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";

// The message: a short text part and a 100 MiB attachment in base64 lines of 76.
void write_big_message(std::FILE* f) {
  // The attachment is the second part of the multipart body. The "imap:2:base64" reference and
  // curl's SECTION=2 both depend on that position.
  std::fputs("From: big@example.com\r\nTo: bench@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
             "--B\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
             "--B\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n",
             f);
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The fixed seed makes every call write identical bytes, so both rigs carry the same attachment.
  // It must not be zero, because this shift-and-xor generator would then stay at zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::string line;
  for (std::size_t done = 0; done < kPartBytes;) {
    // The last line is shorter: 104,857,600 bytes are 1,839,607 full lines of 57 and one byte
    // over, which is written as two characters and "==".
    const std::size_t n = std::min<std::size_t>(57, kPartBytes - done);
    unsigned char raw[57];
    for (std::size_t k = 0; k < n; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      raw[k] = static_cast<unsigned char>(x);
    }
    line.clear();
    for (std::size_t k = 0; k < n; k += 3) {
      const std::size_t m = std::min<std::size_t>(3, n - k);
      // Packs up to three bytes into 24 bits, highest first, and cuts them into four 6-bit
      // indexes. The bytes 4D 61 6E give TWFu. Missing bytes count as zero here and show up as "="
      // below.
      const std::uint32_t v = (std::uint32_t(raw[k]) << 16) | (m > 1 ? std::uint32_t(raw[k + 1]) << 8 : 0u) |
                              (m > 2 ? raw[k + 2] : 0u);
      line += kA[(v >> 18) & 63];
      line += kA[(v >> 12) & 63];
      line += m > 1 ? kA[(v >> 6) & 63] : '=';
      line += m > 2 ? kA[v & 63] : '=';
    }
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), f);
    done += n;
  }
  // The closing delimiter must start a line. The CRLF written after the last base64 line sees to
  // that.
  std::fputs("--B--\r\n", f);
}

using morvane::bench::status_kib;

// What both roads have: a folder, the engine with one account, the message and its attachment,
// and curl's handle.
struct RigBase {
  explicit RigBase(const char* name) : dir(name) {}
  // The members of the derived rig, its server among them, are already destroyed when this body
  // runs, so it may use only what RigBase holds. The engine is shut down while the account runtime
  // is still held, then both references are dropped. The folder goes last, because dir is the
  // first member.
  ~RigBase() {
    if (easy) curl_easy_cleanup(easy);
    if (eng) eng->shutdown();
    rt.reset();
    eng.reset();
  }
  RigBase(const RigBase&) = delete;
  RigBase& operator=(const RigBase&) = delete;
  // Returns void, so a void function can write "return fail(...)" to record the reason and leave
  // in one statement.
  void fail(std::string why) { error = std::move(why); }
  // The error must be tested as well as the ids: a set-up step can fail after message has been
  // set, for example while the HTML bodies are being stored.
  bool ready() const { return rt && message && error.empty(); }

  // Runs a coroutine on a lane and blocks the calling thread until it ends; an exception from the
  // coroutine comes out of get(). Call it from the benchmark thread, since waiting on a lane's own
  // worker would hold up that lane. The engine must have been started.
  template <class T>
  T run(asio::awaitable<T> op, engine::LaneId lane = engine::lane::search) {
    return asio::co_spawn(eng->lanes().executor(lane), std::move(op), asio::use_future).get();
  }
  // Forgets the cached blob, so the next attachment_path downloads again.
  void uncache() {
    // The detail is read afresh because the cached path appears only after a download. Only the
    // file is removed here, not the store's record of it. If the detail cannot be read or nothing
    // is cached, this does nothing.
    auto d = store::message_detail(*rt->store, message);
    if (d && d->attachments.at(0).cached_path) fs::remove(*d->attachments.at(0).cached_path);
  }

  morvane::testing::TempDir dir;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<engine::AccountRuntime> rt;
  // Zero stands for "not set up yet"; ready() relies on that for message.
  std::int64_t account = 0, message = 0, attachment = 0;
  std::string ca_path, url, error;
  CURL* easy = nullptr;
};

// The IMAP road. The constructor writes the folder, message rows and bodies straight into the
// store instead of synchronising them, so the rows must describe what dovecot really holds. A step
// that fails through fail() leaves the rig half built, and the benchmarks then skip with its
// error.
struct Rig : RigBase {
  std::unique_ptr<DovecotServer> server;
  std::vector<std::int64_t> html_messages;

  Rig() : RigBase("morvane-bench-read") {
    server = DovecotServer::start({{kUser, kPassword}}, &error);
    if (!server) return;
    // UID 1 ties three things together: this message, the server_id "1" of the stored row and
    // UID=1 in curl's URL. Change them together.
    server->add_message_file(kUser, 1, write_big_message);
    const fs::path data = dir.path() / "data";
    {
      // The inner scope releases this database handle before the engine starts on the same folder.
      auto db = store::AppDb::open(data);
      if (!db) {
        fail(db.error().message);
        return;
      }
      model::Account a;
      a.email = "bench@example.com";
      a.server_url = "https://127.0.0.1:1/Microsoft-Server-ActiveSync";
      model::ImapSettings imap;
      imap.enabled = true;
      imap.host = "127.0.0.1";
      imap.port = server->port();
      imap.username = kUser;
      a.imap = imap;
      auto id = (*db)->add_account(a, std::nullopt);
      if (!id) {
        fail(id.error().message);
        return;
      }
      account = *id;
    }
    // The password is filed under the account id, so this has to follow add_account.
    auto secrets = std::make_shared<engine::MemorySecrets>();
    (void)secrets->set(account, kPassword);
    engine::EngineConfig c;
    c.data_dir = data;
    c.secrets = secrets;
    c.extra_ca = server->ca().cert_pem;
    c.start_tasks = false;
    auto e = engine::Engine::start(std::move(c));
    if (!e) {
        fail(e.error().message);
        return;
      }
    eng = *e;
    rt = eng->runtime(account).value();
    store::Store& st = *rt->store;
    auto folders = store::write_upsert_folders(st, {{"1", "Inbox", "0", 2, model::FolderKind::Inbox}});
    if (!folders) {
        fail(folders.error().message);
        return;
      }
    const std::int64_t inbox = folders->at(0);
    store::SyncState state;
    state.sync_key = "imap";
    state.cursor = "imap:0:0:0:0";
    (void)store::write_save_sync_state(st, inbox, state);

    std::vector<store::MessageUpsert> rows;
    store::MessageUpsert big;
    big.server_id = "1";
    big.from = {std::nullopt, "big@example.com"};
    big.subject = "big";
    store::AttachmentUpsert att;
    att.name = "data.bin";
    att.mime = "application/octet-stream";
    // Names part 2 and its transfer encoding, matching the message written by write_big_message.
    // The size below is the decoded one.
    att.file_reference = "imap:2:base64";
    att.size = static_cast<std::int64_t>(kPartBytes);
    big.attachments = {att};
    rows.push_back(big);
    // HTML bodies from 10 KB to 2 MB, spread evenly on a log scale.
    constexpr int kBodies = 40;
    // These rows have no body yet; bodies are attached once the ids are known. The big message was
    // pushed first, so HTML message i has its id at index i + 1.
    for (int i = 0; i < kBodies; ++i) {
      store::MessageUpsert m;
      m.server_id = fmt::format("h{}", i);
      m.from = {std::nullopt, "news@example.org"};
      m.subject = fmt::format("Newsletter {}", i);
      rows.push_back(m);
    }
    auto ids = store::save_messages(st, inbox, rows, false, std::nullopt);
    if (!ids) {
        fail(ids.error().message);
        return;
      }
    message = ids->at(0);
    attachment = store::message_detail(st, message).value().attachments.at(0).id;
    for (int i = 0; i < kBodies; ++i) {
      // Grows by a constant factor of about 1.146: i = 0 gives 10,000 bytes, i = 20 about 151,000
      // and i = 39 gives 2,000,000.
      const double size = 10'000.0 * std::pow(200.0, i / double(kBodies - 1));
      std::string html = "<html><head><style>p{font-family:Calibri}</style></head><body>";
      // Stops at the first paragraph that reaches the target, so a body exceeds it by less than
      // one paragraph plus the closing tags.
      for (int k = 0; html.size() < size; ++k) {
        html += fmt::format(
            "<p style=\"color:#333\">Paragraph {} with <a href=\"https://example.org/{}\">a link</a>, "
            "<b>bold</b> text and an <img src=\"https://cdn.example.org/i{}.png\"> image.</p>\n",
            k, k, k);
      }
      html += "</body></html>";
      // The span only points into html, which stays alive and unchanged until attach_body has
      // returned.
      const auto* p = reinterpret_cast<const std::uint8_t*>(html.data());
      auto stored =
          store::attach_body(st, ids->at(i + 1), store::BodyKind::Html, store::bytes_source(std::span(p, html.size())), false);
      if (!stored) {
        fail(stored.error().message);
        return;
      }
      html_messages.push_back(ids->at(i + 1));
    }

    ca_path = (server->dir() / "ca.pem").string();
    // The temporary stream closes at the end of this statement, so the certificate is on disk
    // before curl opens the file.
    std::ofstream(ca_path) << server->ca().cert_pem;
    // One handle serves all the IMAP transfers, which lets curl keep its connection between them.
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_path.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, kUser);
    curl_easy_setopt(easy, CURLOPT_PASSWORD, kPassword);
    url = fmt::format("imaps://127.0.0.1:{}/INBOX;UID=1;SECTION=2", server->port());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  }
};

// Built on the first call, inside whichever benchmark asks first but ahead of its timed loop. The
// later IMAP and message_get benchmarks share it.
Rig& rig() {
  static Rig r;
  return r;
}

// The ActiveSync road: the same message delivered into the SOGo harness's bench Inbox and
// synchronised by the engine. Ours fetches the attachment through ItemOperations into the blob
// cache; curl posts the same request bytes with the same headers and writes the answer to a file.
struct EasRig : RigBase {
  std::unique_ptr<SogoHarness> harness;
  // curl keeps a pointer to these bytes and does not copy them, so the string must stay unchanged
  // for as long as transfers run.
  std::string request;
  // Owned here: curl uses the list without copying or freeing it.
  curl_slist* headers = nullptr;

  EasRig() : RigBase("morvane-bench-read-eas") { set_up(); }
  ~EasRig() {
    if (headers) curl_slist_free_all(headers);
  }

  // A separate function because a constructor cannot use "return fail(...)". The order is fixed:
  // deliver the mail, create the account, start the engine, bring it up, sync, and only then build
  // curl's request from what the sync stored.
  void set_up() {
    if (auto why = SogoHarness::unavailable()) return fail(*why);
    auto started = SogoHarness::start();
    if (!started) return fail(started.error());
    harness = std::move(*started);
    const fs::path mail = dir.path() / "big.eml";
    std::FILE* f = std::fopen(mail.c_str(), "wb");
    if (!f) return fail("cannot write the message");
    write_big_message(f);
    std::fclose(f);
    // The shell sees the script in double quotes, Python sees its strings in single quotes, and
    // the file path travels as an argument. Neither the address nor the path may contain a quote
    // character.
    const std::string deliver = fmt::format(
        "/usr/bin/python3 -c \"import smtplib, sys; s = smtplib.LMTP('127.0.0.1', {}); "
        "s.sendmail('big@example.com', ['{}'], open(sys.argv[1], 'rb').read()); s.quit()\" '{}'",
        harness->port("LMTP_PORT"), SogoHarness::address(kUser), mail.string());
    // An uncaught Python exception, such as a refused recipient, gives a non-zero exit status and
    // ends the set-up here.
    if (std::system(deliver.c_str()) != 0) return fail("the LMTP delivery failed");

    const fs::path data = dir.path() / "data";
    {
      auto db = store::AppDb::open(data);
      if (!db) return fail(db.error().message);
      model::Settings settings;
      settings.sync_window_days = 0;
      if (auto saved = (*db)->save_settings(settings); !saved) return fail(saved.error().message);
      model::Account a;
      a.email = SogoHarness::address(kUser);
      a.server_url = harness->url();
      auto id = (*db)->add_account(a, std::nullopt);
      if (!id) return fail(id.error().message);
      account = *id;
    }
    auto secrets = std::make_shared<engine::MemorySecrets>();
    (void)secrets->set(account, SogoHarness::password(kUser));
    engine::EngineConfig c;
    c.data_dir = data;
    c.secrets = secrets;
    c.extra_ca = harness->ca_pem();
    // With start_tasks off, the rig runs the bring-up and the sync itself below.
    c.start_tasks = false;
    auto e = engine::Engine::start(std::move(c));
    if (!e) return fail(e.error().message);
    eng = *e;
    rt = eng->runtime(account).value();
    store::Store& st = *rt->store;
    // Must come before the Inbox lookup and before the command URL and protocol version are read
    // from the account's ActiveSync side.
    if (auto up = run(engine::eas_bring_up(eng, rt), engine::lane::background); !up)
      return fail("bring-up: " + up.error().message);
    auto inbox = store::folder_id_by_kind(st, model::FolderKind::Inbox);
    // Covers both a failed lookup and a store that has no such folder.
    if (!inbox || !*inbox) return fail("no Inbox");
    if (auto r = run(engine::sync_folder(eng, rt, **inbox), engine::lane::background); !r)
      return fail("sync: " + r.error().message);
    auto ids = store::message_ids_after(st, **inbox, std::nullopt, 100'000);
    if (!ids) return fail(ids.error().message);
    std::string reference;
    // Finds the delivered message by its subject and attachment. If several match, the last one
    // wins. Its file reference comes from the server and is what curl has to ask for.
    for (const auto id : *ids) {
      auto d = store::message_detail(st, id);
      if (!d || d->summary.subject != "big" || d->attachments.empty()) continue;
      message = id;
      attachment = d->attachments[0].id;
      reference = d->attachments[0].file_reference.value_or("");
    }
    if (!message || reference.empty()) return fail("the delivered message was not synchronised with its attachment");

    // One outer element holds one inner element with two texts: the word Mailbox and the file
    // reference.
    auto body = eas::Element(20, 0x05)
                    .with(eas::Element(20, 0x06).with_text(20, 0x07, "Mailbox").with_text(17, 0x11, reference))
                    .to_wbxml();
    if (!body) return fail("the request does not encode");
    request.assign(body->begin(), body->end());
    ca_path = (dir.path() / "ca.pem").string();
    std::ofstream(ca_path) << harness->ca_pem();
    url = rt->eas->command_url("ItemOperations");
    // A header name with nothing after the colon makes curl leave that header out, so its upload
    // does not wait for a "100 Continue". curl_slist_append copies the text, so the temporaries
    // may go.
    for (const std::string& h : {"MS-ASProtocolVersion: " + rt->eas->protocol_version(),
                                std::string("Content-Type: application/vnd.ms-sync.wbxml"),
                                std::string("MS-ASAcceptMultiPart: T"), std::string("Expect:")}) {
      headers = curl_slist_append(headers, h.c_str());
    }
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_path.c_str());
    // curl copies string options such as this one, so a pointer into a temporary is enough. The
    // post body below is the exception.
    curl_easy_setopt(easy, CURLOPT_USERNAME, SogoHarness::address(kUser).c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, SogoHarness::password(kUser).c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.data());
    // The body is binary and may contain zero bytes; without an explicit size curl would measure
    // it with strlen.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
  }
};

// Kept apart from rig() so that a run of the IMAP benchmarks alone does not start SOGo.
EasRig& eas_rig() {
  static EasRig r;
  return r;
}

// curl compares the returned count with what it handed over and aborts the transfer with a write
// error when fewer bytes were stored.
std::size_t write_file(char* data, std::size_t size, std::size_t n, void* f) {
  return std::fwrite(data, size, n, static_cast<std::FILE*>(f));
}

// attachment_path with the cached blob forgotten before each call, and the peak memory growth.
template <class R>
void download_attachment(benchmark::State& state, R& r) {
  if (!r.ready()) return state.SkipWithError(r.error.c_str());
  long growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.uncache();
    // Writing 5 resets the process's peak resident size to its current one. The peak read after
    // the download then belongs to this iteration: 80,000 KiB before and a peak of 86,000 give a
    // growth of 6,000.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    state.ResumeTiming();
    auto p = r.run(r.eng->attachment_path(r.account, r.message, r.attachment));
    if (!p) return state.SkipWithError(p.error().message.c_str());
    state.PauseTiming();
    // Keeps the largest growth over the iterations, not the last or the average.
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    if (fs::file_size(*p) != kPartBytes) return state.SkipWithError("wrong attachment size");
    state.ResumeTiming();
  }
  // Counts decoded bytes, as curl_attachment does, so both sides' rates share one measure although
  // more bytes cross the wire.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPartBytes));
  state.counters["peak_growth_KiB"] = static_cast<double>(growth_kib);
}

// curl's transfer (set up in the rig) into a file, synced like our blob; an HTTP transfer must
// answer 200 and bring at least the attachment's size.
template <class R>
void curl_attachment(benchmark::State& state, R& r, bool http) {
  if (!r.ready()) return state.SkipWithError(r.error.c_str());
  const fs::path out = r.dir.path() / "curl.bin";
  for (auto _ : state) {
    // Truncates the previous answer, so the size check below sees this transfer alone.
    std::FILE* f = std::fopen(out.c_str(), "wb");
    curl_easy_setopt(r.easy, CURLOPT_WRITEFUNCTION, &write_file);
    curl_easy_setopt(r.easy, CURLOPT_WRITEDATA, f);
    const CURLcode rc = curl_easy_perform(r.easy);
    // Empties the C library's buffer first; fsync can only write out what the kernel already has.
    // The file is closed before the result is checked, so the early returns leave nothing open.
    std::fflush(f);
    ::fsync(::fileno(f));
    std::fclose(f);
    if (rc != CURLE_OK) return state.SkipWithError(curl_easy_strerror(rc));
    if (!http) continue;
    long code = 0;
    curl_easy_getinfo(r.easy, CURLINFO_RESPONSE_CODE, &code);
    // curl reports success for an HTTP error answer too, so the status needs its own check.
    if (code != 200) return state.SkipWithError("curl's ItemOperations was refused");
    // A minimum and not an exact size, because the multipart answer carries more than the
    // attachment.
    if (fs::file_size(out) < kPartBytes) return state.SkipWithError("curl's answer is short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPartBytes));
}

void BM_AttachmentImap_Ours(benchmark::State& state) { download_attachment(state, rig()); }
// curl's part fetch decodes the base64.
void BM_AttachmentImap_Curl(benchmark::State& state) { curl_attachment(state, rig(), false); }
void BM_AttachmentEas_Ours(benchmark::State& state) { download_attachment(state, eas_rig()); }
// curl posts the same ItemOperations bytes; the answer (multipart, undecoded) goes to the file.
void BM_AttachmentEas_Curl(benchmark::State& state) { curl_attachment(state, eas_rig(), true); }

// Takes the building of the ActiveSync rig and a first download out of the measured runs. A failed
// download is not reported here; BM_AttachmentEas_Ours makes the same call and checks it.
void BM_WarmUpEas(benchmark::State& state) {
  EasRig& r = eas_rig();
  if (!r.ready()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    r.uncache();
    benchmark::DoNotOptimize(r.run(r.eng->attachment_path(r.account, r.message, r.attachment)));
  }
}

// Every stored HTML body opened once per iteration; the per-call times give p50 and p99.
void BM_MessageGet_StoredHtml(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready()) return state.SkipWithError(r.error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto id : r.html_messages) {
      const auto t0 = std::chrono::steady_clock::now();
      auto m = r.run(r.eng->message_get(r.account, id));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // Leaves before the percentiles are worked out, so a failed opening produces no figures.
      if (!m || !m->html) return state.SkipWithError(m ? "no display document" : m.error().message.c_str());
    }
  }
  std::sort(ms.begin(), ms.end());
  // Picks by rank from the sorted times: with 400 samples p50 is index 200 and p99 index 396; with
  // 40, p99 is index 39, the slowest. It needs at least one sample, which a ready rig's 40 bodies
  // provide.
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  std::printf("message_get stored html 10 KB-2 MB: p50 %.2f ms, p99 %.2f ms over %zu openings\n", at(0.50),
              at(0.99), ms.size());
}

// Runs both IMAP fetches once, so the rig's set-up, the first connections and the server's first
// read of the message fall outside the compared runs. Results are ignored here.
void BM_WarmUp(benchmark::State& state) {
  Rig& r = rig();
  if (!r.ready()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    r.uncache();
    benchmark::DoNotOptimize(r.run(r.eng->attachment_path(r.account, r.message, r.attachment)));
    std::FILE* f = std::fopen((r.dir.path() / "curl.bin").c_str(), "wb");
    curl_easy_setopt(r.easy, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(r.easy, CURLOPT_WRITEFUNCTION, &write_file);
    curl_easy_setopt(r.easy, CURLOPT_WRITEDATA, f);
    curl_easy_perform(r.easy);
    std::fclose(f);
  }
}

}  // namespace

// Benchmarks run in the order they are registered, so each warm-up has to stand before the pair it
// prepares.
BENCHMARK(BM_WarmUp)->Iterations(1)->Unit(benchmark::kMillisecond);
// Wall-clock time is used because the work happens on the engine's threads and in the server,
// which the benchmark thread's CPU time would miss.
BENCHMARK(BM_AttachmentImap_Ours)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_AttachmentImap_Curl)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_WarmUpEas)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttachmentEas_Ours)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_AttachmentEas_Curl)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_MessageGet_StoredHtml)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

namespace {
[[maybe_unused]] const bool registered = [] {
  // The names must match the reported ones exactly, including the suffixes that MinTime and
  // UseRealTime add. MinTime(4.0), for example, would need min_time:4.000 here.
  morvane::bench::compare("attachment-imap-vs-curl", "BM_AttachmentImap_Ours/min_time:3.000/real_time",
                          "BM_AttachmentImap_Curl/min_time:3.000/real_time");
  morvane::bench::compare("attachment-eas-vs-curl", "BM_AttachmentEas_Ours/min_time:3.000/real_time",
                          "BM_AttachmentEas_Curl/min_time:3.000/real_time");
  return true;
}();
}  // namespace
