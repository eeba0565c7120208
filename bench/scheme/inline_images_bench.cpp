// The morvane:// scheme's answers to a page showing a message with 200 inline images: the
// program's handler (its run time, blocking pool and bound on blob requests) over the real
// engine, whose account reads the message from a private dovecot on loopback. All 200 requests
// are made at once, as the web view makes them, and timed until the last is answered:
// - first: no part cached yet, so the engine fetches them from the server;
// - stored: every part in the blob cache, so only the store and the files are read.
// Beside them, the engine's own call (attachment_display_path) for the same 200 parts at once
// through the same bound, without the scheme's work around it; and, as the floor, the same bytes
// read from 200 plain files at once through the same blocking pool.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "base64_lines.hpp"
#include "dovecot_harness.hpp"
#include "morvane/commands/attachment_catalog.hpp"
#include "morvane/engine/engine.hpp"
#include "lanes/account_runtime.hpp"
#include "morvane/model/blob_url.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/shell/scheme_handler.hpp"
#include "morvane/store/app_db.hpp"
#include "morvane/store/folders.hpp"
#include "morvane/store/message_content.hpp"
#include "morvane/store/messages.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace morvane;

constexpr int kImages = 200;
constexpr std::size_t kImageBytes = 15000;  // about a 320x240 JPEG
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";

std::string image(int seed) {
  std::string out(kImageBytes, '\0');
  out[0] = '\xFF', out[1] = '\xD8', out[2] = '\xFF';
  std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (std::size_t i = 3; i < out.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(x >> 24);
  }
  return out;
}

struct Rig {
  morvane::testing::TempDir dir{"morvane-bench-inline"};
  std::unique_ptr<imap::testing::DovecotServer> server;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<commands::AttachmentCatalog> catalog = std::make_shared<commands::AttachmentCatalog>();
  runtime::Runtime shell{"bench-shell", 2, 4};
  std::int64_t account = 0, message = 0;
  std::vector<std::int64_t> parts;
  std::vector<std::string> images;
  std::string error;

  Rig() {
    server = imap::testing::DovecotServer::start({{kUser, kPassword}}, &error);
    if (!server) return;
    std::string mime = "From: news@example.org\r\nTo: bench@example.com\r\nSubject: Pictures\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/related; boundary=\"REL\"\r\n\r\n"
                       "--REL\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Pictures</p>\r\n";
    store::MessageUpsert m;
    m.server_id = "1";
    m.subject = "Pictures";
    for (int i = 0; i < kImages; ++i) {
      images.push_back(image(i));
      mime += fmt::format("--REL\r\nContent-Type: image/jpeg\r\nContent-ID: <i{}@x>\r\nContent-Transfer-Encoding: "
                          "base64\r\nContent-Disposition: inline; filename=\"i{}.jpg\"\r\n\r\n",
                          i, i) +
              engine::testing::base64_lines(images.back());
      store::AttachmentUpsert a;
      a.name = fmt::format("i{}.jpg", i);
      a.mime = "image/jpeg";
      a.content_id = fmt::format("i{}@x", i);
      a.inline_ = true;
      a.file_reference = fmt::format("imap:{}:base64", i + 2);
      a.size = static_cast<std::int64_t>(kImageBytes);
      m.attachments.push_back(a);
    }
    server->add_message(kUser, 1, mime + "--REL--\r\n");

    const fs::path data = dir.path() / "data";
    {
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
    auto rt = eng->runtime(account).value();
    store::Store& st = *rt->store;
    auto folders = store::write_upsert_folders(st, {{"1", "Inbox", "0", 2, model::FolderKind::Inbox}});
    if (!folders) {
        fail(folders.error().message);
        return;
      }
    store::SyncState state;
    state.sync_key = "imap";
    state.cursor = "imap:0:0:0:0";
    (void)store::write_save_sync_state(st, folders->at(0), state);
    std::vector<store::MessageUpsert> one{m};
    auto ids = store::save_messages(st, folders->at(0), one, false, std::nullopt);
    if (!ids) {
        fail(ids.error().message);
        return;
      }
    message = ids->at(0);
    auto d = store::message_detail(st, message);
    if (!d) {
        fail(d.error().message);
        return;
      }
    for (const auto& a : d->attachments) parts.push_back(a.id);
    // What message_get leaves for the scheme: the names and types of the message's parts.
    auto content = asio::co_spawn(shell.executor(), eng->message_get(account, message), asio::use_future).get();
    if (!content) {
        fail(content.error().message);
        return;
      }
    catalog->record(account, message, content->attachments);
  }
  ~Rig() {
    if (eng) eng->shutdown();
  }
  void fail(std::string why) { error = std::move(why); }

  // Forgets the cached parts, so that the next requests fetch them from the server.
  void uncache() {
    auto rt = eng->runtime(account).value();
    auto d = store::message_detail(*rt->store, message);
    for (const auto& a : d->attachments)
      if (a.cached_path) fs::remove(*a.cached_path);
  }

  // Every part asked for through the scheme at once; ms until the last answer, or -1.
  double through_scheme() {
    shell::SchemeEnv env;
    env.executor = shell.executor();
    env.blocking = &shell.blocking();
    env.backend = [this] { return std::static_pointer_cast<backend::Backend>(eng); };
    env.catalog = [this] { return catalog; };
    // Shared with the answers, which may still be finishing when the last one has woken us.
    struct Count {
      std::mutex mu;
      int left = kImages, bad = 0;
      std::promise<void> done;
    };
    auto count = std::make_shared<Count>();
    auto finished = count->done.get_future();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kImages; ++i) {
      shell::SchemeCall call;
      call.uri = model::blob_url(account, message, parts[i]);
      call.path = call.uri.substr(model::kSchemePrefix.size() - 1);
      call.respond = [this, count, i](shell::SchemeResponse r) {
        bool last = false;
        {
          std::lock_guard lock(count->mu);
          if (r.status != 200 || r.body != images[i]) ++count->bad;
          last = --count->left == 0;
        }
        if (last) count->done.set_value();
      };
      shell::handle_scheme_request(std::move(call), env);
    }
    finished.wait();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::lock_guard lock(count->mu);
    return count->bad ? -1 : ms;
  }

  // The floor of `stored`: the same bytes read from plain files through the same blocking pool,
  // all at once; ms.
  double plain_files() {
    static const bool written = [this] {
      for (int i = 0; i < kImages; ++i) {
        std::FILE* f = std::fopen((dir.path() / fmt::format("plain{}.jpg", i)).c_str(), "wb");
        std::fwrite(images[i].data(), 1, images[i].size(), f);
        std::fclose(f);
      }
      return true;
    }();
    (void)written;
    std::vector<std::future<bool>> all;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kImages; ++i) {
      auto task = std::make_shared<std::packaged_task<bool()>>([this, i] {
        std::FILE* f = std::fopen((dir.path() / fmt::format("plain{}.jpg", i)).c_str(), "rb");
        std::string bytes(kImageBytes, '\0');
        const bool ok = f && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size() && bytes == images[i];
        if (f) std::fclose(f);
        return ok;
      });
      all.push_back(task->get_future());
      asio::post(shell.blocking().get_executor(), [task] { (*task)(); });
    }
    bool ok = true;
    for (auto& f : all) ok &= f.get();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ok ? ms : -1;
  }

  // The engine's call alone for every part at once, under the scheme's bound; ms, or -1.
  double engine_only() {
    auto fetches = shell::blob_fetches();
    std::vector<std::future<bool>> all;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kImages; ++i) {
      auto one = [this, fetches, i]() -> asio::awaitable<bool> {
        auto permit = co_await fetches->acquire();
        if (!permit) co_return false;
        auto p = co_await eng->attachment_display_path(account, message, parts[i]);
        co_return p.has_value();
      };
      all.push_back(asio::co_spawn(shell.executor(), one(), asio::use_future));
    }
    bool ok = true;
    for (auto& f : all) ok &= f.get();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return ok ? ms : -1;
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

enum class Way { Scheme, EngineOnly, PlainFiles };

void run(benchmark::State& state, bool cached, Way way) {
  Rig& r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  if (cached) (void)r.through_scheme();
  for (auto _ : state) {
    if (!cached) r.uncache();
    const double ms = way == Way::Scheme ? r.through_scheme() : way == Way::EngineOnly ? r.engine_only() : r.plain_files();
    if (ms < 0) return state.SkipWithError("an image was not served whole");
    state.SetIterationTime(ms / 1000);
  }
}

void BM_InlineImages_First(benchmark::State& s) { run(s, false, Way::Scheme); }
void BM_InlineImages_FirstEngineOnly(benchmark::State& s) { run(s, false, Way::EngineOnly); }
void BM_InlineImages_Stored(benchmark::State& s) { run(s, true, Way::Scheme); }
void BM_InlineImages_StoredEngineOnly(benchmark::State& s) { run(s, true, Way::EngineOnly); }
void BM_InlineImages_PlainFiles(benchmark::State& s) { run(s, true, Way::PlainFiles); }

}  // namespace

BENCHMARK(BM_InlineImages_First)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineImages_FirstEngineOnly)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineImages_Stored)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineImages_StoredEngineOnly)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InlineImages_PlainFiles)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

namespace {
[[maybe_unused]] const bool registered = [] {
  morvane::bench::compare("scheme 200 stored inline images vs plain files",
                          "BM_InlineImages_Stored/iterations:5/manual_time",
                          "BM_InlineImages_PlainFiles/iterations:5/manual_time");
  morvane::bench::compare("scheme 200 inline images first vs plain files",
                          "BM_InlineImages_First/iterations:5/manual_time",
                          "BM_InlineImages_PlainFiles/iterations:5/manual_time");
  return true;
}();
}  // namespace
