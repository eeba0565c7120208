// Sending: write_mime_file of a message with a 1 GiB attachment against GMime writing the same
// message through its base64 filter; and 200 queued mails with a 1 MiB attachment each sent by
// the outbox through SOGo on loopback to its SMTP sink, against the same .eml files handed
// straight to the sink with curl's smtp:// upload. Prints the ratios and our peak RSS.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "morvane/engine/engine.hpp"
#include "morvane/engine/secrets.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/drafts.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/testing/temp_dir.hpp"

#include "activesync/eas_sync.hpp"
#include "activesync/outbox.hpp"
#include "activesync/outgoing_mime.hpp"
#include "lanes/account_runtime.hpp"
#include "lanes/lanes.hpp"
#include "ratio.hpp"
#include "sogo_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane;
using morvane::eas::integration::SogoHarness;

// Both sides of the outbox comparison send this many mails. Their ratio divides total seconds by
// total seconds and not per-mail times, so the two loops must go on sharing the constant.
constexpr int kMails = 200;
constexpr std::size_t kAttachment = 1 << 20;

// Created at the first call. sogo() calls this inside its own initialiser, so the directory object
// is finished first and destroyed after the engine that keeps its data there.
testing::TempDir& tmp() {
  static testing::TempDir d("morvane-bench-outbox");
  return d;
}

// On the disk before anything is timed: otherwise the input's own write-back competes with the
// first writer measured (ours), and not with the others.
void settle(const fs::path& f) {
  // A read-only descriptor is enough for fsync on Linux. If the open fails the step is skipped
  // silently, and the run merely loses the settling.
  const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The lambda initialises a static, so the file is written once and shared by both writers and all
// their repetitions.
fs::path big_file() {
  static const fs::path p = [] {
    const fs::path f = tmp().path() / "big.bin";
    // Real bytes: a sparse file would let the reads cost nothing.
    std::ofstream out(f, std::ios::binary);
    // A fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(7);
    // 2^17 words of 8 bytes make a 1 MiB block; 1024 freshly filled blocks make 1 GiB.
    std::vector<std::uint64_t> block(1 << 17);
    for (int i = 0; i < 1024; ++i) {
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    // The stream's own buffer has to reach the kernel before settle() can sync the file through
    // another descriptor.
    out.close();
    settle(f);
    return f;
  }();
  return p;
}

fs::path small_file() {
  static const fs::path p = [] {
    const fs::path f = tmp().path() / "one-mib.bin";
    std::ofstream out(f, std::ios::binary);
    std::mt19937 rng(3);
    // Keeps the low byte of each 32-bit draw.
    for (std::size_t i = 0; i < kAttachment; ++i) out.put(static_cast<char>(rng()));
    out.close();
    settle(f);
    return f;
  }();
  return p;
}

// Names, addresses, subject, text and file name repeat what BM_GmimeWriter sets by hand. Change
// both together, or the two writers no longer produce the same message.
engine::OutgoingMessage message_with(const fs::path& attachment) {
  engine::OutgoingMessage m;
  m.from = model::Addr::make("Alice Tester", "alice@example.test");
  m.to = {model::Addr::make("Bob Tester", "bob@example.test")};
  m.subject = "bench";
  m.text = "Hello Bob";
  m.attachments.push_back({attachment, "data.bin", "application/octet-stream", std::nullopt});
  return m;
}

void BM_MimeWriter(benchmark::State& state) {
  // Fetched ahead of the loop so that creating the input is not timed.
  const fs::path in = big_file();
  const fs::path out = tmp().path() / "ours.eml";
  for (auto _ : state) {
    auto r = engine::write_mime_file(message_with(in), out, "example.test");
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  fs::remove(out);
}
// Iterations(1) and UseRealTime() add "/iterations:1" and "/real_time" to the benchmark's name.
// The compare() call below spells out that full name, so changing these modifiers means changing
// it too.
BENCHMARK(BM_MimeWriter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GmimeWriter(benchmark::State& state) {
  // The static makes g_mime_init run once, however often the benchmark is repeated; the comma
  // expression only supplies a value to store.
  static bool init = (g_mime_init(), true);
  (void)init;
  const fs::path in = big_file();
  const fs::path out = tmp().path() / "gmime.eml";
  for (auto _ : state) {
    GMimeMessage* msg = g_mime_message_new(TRUE);
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, "Alice Tester", "alice@example.test");
    g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, "Bob Tester", "bob@example.test");
    g_mime_message_set_subject(msg, "bench", "utf-8");
    GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
    GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
    g_mime_text_part_set_text(text, "Hello Bob");
    g_mime_multipart_add(mixed, GMIME_OBJECT(text));
    GMimePart* att = g_mime_part_new_with_type("application", "octet-stream");
    g_mime_part_set_filename(att, "data.bin");
    // The file stream owns its descriptor and closes it when the last reference goes, so there is
    // no close() here or for the output.
    GMimeStream* src = g_mime_stream_fs_new(::open(in.c_str(), O_RDONLY));
    // The encoding given here describes the source, which is raw bytes. The base64 set on the part
    // below is what makes GMime encode while writing.
    GMimeDataWrapper* content = g_mime_data_wrapper_new_with_stream(src, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(att, content);
    g_mime_part_set_content_encoding(att, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed, GMIME_OBJECT(att));
    g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    GMimeStream* dst = g_mime_stream_fs_new(fd);
    GMimeStream* buffered = g_mime_stream_buffer_new(dst, GMIME_STREAM_BUFFER_BLOCK_WRITE);
    g_mime_object_write_to_stream(GMIME_OBJECT(msg), nullptr, buffered);
    // Empties the block buffer into the file; an fsync before this would miss the bytes still held
    // in memory.
    g_mime_stream_flush(buffered);
    ::fsync(fd);  // ours syncs too
    // The containers took references of their own, so these calls drop only ours. The fsync above
    // must come first, because releasing the streams closes the output descriptor.
    g_object_unref(buffered);
    g_object_unref(dst);
    g_object_unref(content);
    g_object_unref(src);
    g_object_unref(att);
    g_object_unref(text);
    g_object_unref(mixed);
    g_object_unref(msg);
  }
  fs::remove(out);
}
BENCHMARK(BM_GmimeWriter)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The medians of the two writers' repetitions.
[[maybe_unused]] const bool registered = [] {
  // Runs during static initialisation, before main. The list it adds to is a function-local
  // static, so the initialisation order between source files does not matter.
  bench::compare("mime-writer-vs-gmime", "BM_MimeWriter/iterations:1/real_time", "BM_GmimeWriter/iterations:1/real_time");
  return true;
}();

// The SOGo part: one harness, one engine with alice's account, for every repetition.
struct Sogo {
  // Members are destroyed in reverse order, so the runtime and engine references go before the
  // server they talk to.
  std::unique_ptr<SogoHarness> harness;
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<engine::AccountRuntime> rt;
  // Empty when set-up succeeded. Otherwise the pointers above may be null, so both SOGo benchmarks
  // test this first and skip.
  std::string error;
};

// Set-up happens once, at the first call; a failure is kept and handed to later callers instead of
// being tried again.
Sogo& sogo() {
  static Sogo s = [] {
    Sogo s;
    if (auto why = SogoHarness::unavailable()) {
      s.error = *why;
      return s;
    }
    auto started = SogoHarness::start();
    if (!started) {
      s.error = started.error();
      return s;
    }
    s.harness = std::move(*started);
    const fs::path data = tmp().path() / "data";
    fs::create_directories(data);
    auto db = store::AppDb::open(data);
    if (!db) {
      s.error = db.error().message;
      return s;
    }
    model::Account a;
    a.email = SogoHarness::address("alice");
    a.display_name = "Alice Tester";
    a.server_url = s.harness->url();
    auto id = (*db)->add_account(a, std::string("alice"));
    // The password is filed under the id the database has just assigned, and the engine shares
    // this same object through its config.
    auto secrets = std::make_shared<engine::MemorySecrets>();
    (void)secrets->set(*id, SogoHarness::password("alice"));
    // Lets go of our database handle before an engine is started on the same data directory.
    db->reset();
    engine::EngineConfig c;
    c.data_dir = data;
    c.app_version = "0.1.2";
    c.git_commit = "bench";
    c.secrets = secrets;
    c.extra_ca = s.harness->ca_pem();
    c.start_tasks = false;
    auto e = engine::Engine::start(std::move(c));
    if (!e) {
      s.error = e.error().message;
      return s;
    }
    s.engine = *e;
    s.rt = *s.engine->runtime(*id);
    // The coroutine runs on the background lane while this thread blocks on the future, so
    // bring-up has ended before a benchmark sees the account.
    auto up = boost::asio::co_spawn(s.engine->lanes().executor(engine::lane::background),
                                    engine::eas_bring_up(s.engine, s.rt), boost::asio::use_future)
                  .get();
    if (!up) s.error = "bring-up: " + up.error().message;
    return s;
  }();
  return s;
}

// Seconds taken by the last outbox run, left here for BM_DirectSmtp, which must therefore be
// registered later. It stays 0 if the SOGo set-up failed, and then no ratio is reported.
double g_ours_outbox = 0;

void BM_OutboxThroughSogo(benchmark::State& state) {
  Sogo& s = sogo();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  for (auto _ : state) {
    // Filling the queue is preparation, so it is kept out of the measured time.
    state.PauseTiming();
    for (int i = 0; i < kMails; ++i) {
      model::Draft d;
      d.account_id = s.rt->account_id;
      d.to = {model::Addr::make("Bob Tester", SogoHarness::address("bob"))};
      d.subject = "bench " + std::to_string(i);
      d.text = "Hello Bob";
      auto q = store::queue_draft(*s.rt->store, d);
      if (!q) return state.SkipWithError(q.error().message.c_str());
      // The attachment needs the draft id that queue_draft returned, hence the two steps.
      auto att = store::add_draft_attachment(*s.rt->store, q->draft_id, small_file(), "application/octet-stream",
                                             false, std::nullopt);
      if (!att) return state.SkipWithError(att.error().message.c_str());
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    engine::OutboxDeps deps;
    deps.now_ms = [] { return engine::now_ms(); };
    deps.send = engine::send_outbox_item;
    engine::OutboxMemory memory;
    // The coroutine uses the closure and the locals it captures by reference. Blocking on get()
    // below keeps them alive until it has finished.
    auto pass = [&]() -> boost::asio::awaitable<std::chrono::milliseconds> {
      co_return co_await engine::outbox_pass(s.engine, s.rt, deps, memory);
    };
    boost::asio::co_spawn(s.engine->lanes().executor(engine::lane::interactive), pass(), boost::asio::use_future)
        .get();
    g_ours_outbox = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One pass has to send everything: with mails left over, the time would cover less work than
    // the direct upload does.
    auto left = store::outbox_list(*s.rt->store);
    if (!left || !left->empty()) {
      state.SkipWithError("the outbox did not empty");
      if (left && !left->empty() && left->front().error) std::fprintf(stderr, "%s\n", left->front().error->c_str());
    }
  }
}
// An explicit Repetitions(1) takes precedence over the repetition count that the shared main
// passes as a flag.
BENCHMARK(BM_OutboxThroughSogo)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DirectSmtp(benchmark::State& state) {
  Sogo& s = sogo();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const fs::path dir = tmp().path() / "eml";
  fs::create_directories(dir);
  std::vector<fs::path> files;
  for (int i = 0; i < kMails; ++i) {
    files.push_back(dir / (std::to_string(i) + ".eml"));
    // The files are written before the clock starts, so the timed part is uploads alone.
    auto m = message_with(small_file());
    if (!engine::write_mime_file(std::move(m), files.back(), "example.test")) return state.SkipWithError("write");
  }
  const std::string port = s.harness->value("SMTP_PORT");
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const fs::path& f : files) {
      // Each mail gets its own curl process, one after another, so process start and a new
      // connection are part of the peer's time.
      const std::string cmd = "curl -s --url smtp://127.0.0.1:" + port +
                              " --mail-from alice@example.test --mail-rcpt bob@example.test -T " + f.string();
      if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl smtp upload failed");
    }
    const double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Peer over ours, so above 1 means the outbox is faster: 6 s against 3 s reports 2.00x.
    if (g_ours_outbox > 0) bench::report("outbox-vs-direct-smtp", peer / g_ours_outbox);
  }
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process, earlier
  // benchmarks included, while the curl children are not counted.
  std::printf("peak RSS: %ld MiB\n", ru.ru_maxrss / 1024);
}
BENCHMARK(BM_DirectSmtp)->Iterations(1)->Repetitions(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
