// Blob ranges: 8 MiB windows over a 1 GiB attachment, four at a time, fetched by a page at the
// scheme's origin in a real web view of this process through the morvane:// scheme (the handler
// the program uses, on a run time of its own, the attachment path from a fake backend); with this
// process's resident memory before and at its peak while the windows are read. The peer is the
// same page, loaded from nginx on 127.0.0.1, fetching the same windows of the same file there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/platform/context.hpp"
#include "morvane/runtime/runtime.hpp"
#include "morvane/shell/schemes.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The file is an exact multiple of the window: 2^30 / 2^23 gives 128 windows. The script rounds
// size / win down, so with a size that is not a multiple the tail would never be fetched, although
// MiB_per_s still counts the whole file.
constexpr std::uint64_t kFileBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kWindow = std::uint64_t{8} << 20;
// Both the number of workers the page starts and the divisor that turns memory growth into growth
// per request, so the two stay in step.
constexpr int kInFlight = 4;

// Reads every 8 MiB window of `url`, `inFlight` at a time, checking each window's length and
// its first byte; answers [milliseconds, windows] or ["err", text].
constexpr const char* kReadAll = R"(
  const t0 = performance.now();
  let next = 0, bad = null;
  const windows = Math.floor(size / win);
  const worker = async () => {
    while (next < windows && !bad) {
      const k = next++;
      const r = await fetch(url, {headers: {Range: `bytes=${k * win}-${(k + 1) * win - 1}`}});
      const b = new Uint8Array(await r.arrayBuffer());
      if (r.status !== 206 || b.length !== win || b[0] !== (k * 7) % 251) bad = `window ${k}: ${r.status} ${b.length} ${b[0]}`;
    }
  };
  const workers = [];
  for (let i = 0; i < inFlight; i++) workers.push(worker());
  await Promise.all(workers);
  return JSON.stringify(bad ? ['err', bad] : [performance.now() - t0, windows]);)";

// Built once by rig() and shared by both benchmarks. When `skip` is not empty, setup stopped early
// and the members after it may be unset, so run() checks it first. Members are destroyed in
// reverse order, so `env`, which points into the blocking pool of `rt`, goes before `rt` does.
struct Rig {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> dir;
  fs::path file;
  std::unique_ptr<morvane::runtime::Runtime> rt;
  std::shared_ptr<morvane::backend::testing::FakeBackend> fake;
  // The scheme callback keeps the address of this member, so a Rig must not be moved or copied
  // once the scheme is registered.
  morvane::shell::SchemeEnv env;
  std::optional<morvane::platform::WebContext> context;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<morvane::e2e::Child> nginx;
  int port = 0;
};

// Runs the main context until `done` or `limit`. It sleeps while nothing is ready (a 20 ms tick
// re-checks `done`), so that it takes no processor from the web view's processes.
template <class F>
void spin(F done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The blocking iteration below returns only after some source has run. Without this tick, a
  // quiet main context would sleep past `limit`, since the clock is read only between iterations.
  const guint tick = g_timeout_add(20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  // The callback asks to be kept, so the source would go on waking the main context after the wait
  // if it were not removed here.
  g_source_remove(tick);
}

// Whether something accepts connections on 127.0.0.1:`port` within `limit`.
bool listening(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The test comes last, so at least one connection is tried however short `limit` is.
  do {
    // Each attempt takes a fresh socket, because the state of one whose connect failed is
    // unspecified.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// Loads the page; answers what went wrong, or nothing when its title is "ranges".
std::optional<std::string> load(WebKitWebView* view, const std::string& html, const std::string& base,
                                const std::string& uri) {
  // Lives on this stack frame and is written by the two signal handlers, which is why both are
  // disconnected before any return.
  struct Load {
    bool finished = false;
    std::string error;
  } load;
  const gulong finished = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                             // WebKit also reports a load as finished after it
                                             // failed, so this flag alone does not mean success;
                                             // `error` is looked at first.
                                             if (e == WEBKIT_LOAD_FINISHED) static_cast<Load*>(p)->finished = true;
                                           }),
                                           &load);
  const gulong failed = g_signal_connect(view, "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer p) -> gboolean {
                                           static_cast<Load*>(p)->error = std::string(uri) + ": " + e->message;
                                           // FALSE leaves the failure to WebKit's own handling as
                                           // well; this handler only records the text.
                                           return FALSE;
                                         }),
                                         &load);
  // An empty `uri` selects the given HTML, with `base` supplying its origin; otherwise `html` and
  // `base` are ignored.
  if (uri.empty()) {
    webkit_web_view_load_html(view, html.c_str(), base.c_str());
  } else {
    webkit_web_view_load_uri(view, uri.c_str());
  }
  // The title can reach this side after the load has finished.
  auto titled = [view] {
    // The title is null until the page has one, and the string belongs to the view, so it is
    // compared here and not kept.
    const char* title = webkit_web_view_get_title(view);
    return title && std::string(title) == "ranges";
  };
  // An error ends the wait at once, while success needs both the finished load and the title. The
  // checks after it tell apart the three ways it can fall short.
  spin([&] { return !load.error.empty() || (load.finished && titled()); }, 120s);
  g_signal_handler_disconnect(view, finished);
  g_signal_handler_disconnect(view, failed);
  if (!load.error.empty()) return load.error;
  if (!load.finished) return "no answer in 120 s";
  if (!titled()) return "no title in 120 s";
  return std::nullopt;
}

// The page's answer to kReadAll, or nothing.
std::optional<json> read_all(WebKitWebView* view, const std::string& url) {
  // Each key becomes a variable of that name in the body of kReadAll, so the names must match
  // those the script uses. The values are floating references that the builder takes over, and the
  // call in turn takes the finished dictionary, so nothing is released here.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "url", g_variant_new_string(url.c_str()));
  // Script numbers are doubles; 2^30 and 2^23 are both exact in one, so the range arithmetic in
  // the page has no rounding.
  g_variant_builder_add(&args, "{sv}", "size", g_variant_new_double(static_cast<double>(kFileBytes)));
  g_variant_builder_add(&args, "{sv}", "win", g_variant_new_double(static_cast<double>(kWindow)));
  g_variant_builder_add(&args, "{sv}", "inFlight", g_variant_new_int32(kInFlight));
  struct Result {
    bool done = false;
    std::string text;
  } result;
  // The script runs as the body of an async function, and the callback comes only once its promise
  // settles, that is after all workers have ended. The -1 says the script text ends at its null
  // byte.
  webkit_web_view_call_async_javascript_function(
      view, kReadAll, -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
      +[](GObject* v, GAsyncResult* res, gpointer p) {
        auto* out = static_cast<Result*>(p);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &error);
        if (value) {
          char* s = jsc_value_to_string(value);
          out->text = s;
          g_free(s);
          g_object_unref(value);
        } else {
          // Takes the shape the script itself uses for a bad window, so run() recognises both by a
          // first element that is not a number.
          out->text = json::array({"err", error ? error->message : "?"}).dump();
          if (error) g_error_free(error);
        }
        out->done = true;
      },
      &result);
  spin([&] { return result.done; }, 600s);
  if (!result.done) return std::nullopt;
  // Parsing without exceptions gives a discarded value for text that is not JSON; it is not an
  // array, so run() reports it as a failure.
  return json::parse(result.text, nullptr, false);
}

Rig& rig() {
  // The static initialiser runs the setup once, at the first benchmark that asks. The early
  // returns set `skip`, and later calls get that same reason without trying again.
  static std::unique_ptr<Rig> r = [] {
    auto p = std::make_unique<Rig>();
    Rig& q = *p;
    q.skip = morvane::e2e::rerun_under_display(morvane::e2e::kShellBinary);
    if (!q.skip.empty()) return p;
    // Unlike gtk_init, this returns false when no display can be opened and does not end the
    // process, so the benchmark can be skipped.
    if (!gtk_init_check(nullptr, nullptr)) {
      q.skip = "no display";
      return p;
    }
    q.dir = std::make_unique<morvane::testing::TempDir>("morvane-bench-ranges");
    // This directory is also nginx's root, so both sides read the same file.
    fs::create_directories(q.dir->path() / "www");
    q.file = q.dir->path() / "www" / "big.bin";
    {
      // Window k starts with the byte (k * 7) % 251, so a misplaced window is seen.
      std::vector<char> block(kWindow);
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31 + 7) % 251);
      std::ofstream out(q.file, std::ios::binary);
      for (std::uint64_t k = 0; k < kFileBytes / kWindow; ++k) {
        // The script checks the same formula: window 3 starts with 21, window 36 with 252 % 251 =
        // 1. Since 7 and 251 share no factor, values repeat only after 251 windows, so all 128
        // here differ.
        block[0] = static_cast<char>((k * 7) % 251);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      // A stream stays failed after a failed write, so one test after the loop covers the writes
      // before it.
      if (!out) {
        q.skip = "the 1 GiB file could not be written";
        return p;
      }
    }
    // The temporary stream is closed at the end of the statement, so the page is complete before
    // nginx starts. Its title is the one load() waits for.
    std::ofstream(q.dir->path() / "www" / "page.html") << "<!DOCTYPE html><title>ranges</title>";

    q.rt = std::make_unique<morvane::runtime::Runtime>("bench-scheme", 2, 2);
    q.fake = std::make_shared<morvane::backend::testing::FakeBackend>();
    // The three ids are ignored and the big file is answered for whatever is asked, so the ids in
    // the blob URL of run() select nothing.
    q.fake->on_attachment_path = [file = q.file](std::int64_t, std::int64_t, std::int64_t) -> morvane::model::Result<fs::path> {
      return file;
    };
    q.env.executor = q.rt->executor();
    q.env.blocking = &q.rt->blocking();
    q.env.backend = [fake = q.fake]() -> std::shared_ptr<morvane::backend::Backend> { return fake; };
    q.env.catalog = [] { return std::shared_ptr<morvane::commands::AttachmentCatalog>(); };
    q.context.emplace(morvane::platform::ContextOptions{q.dir->path() / "web-data", q.dir->path() / "web-cache", false});
    // Captures a pointer to `env`, not a copy. It stays valid when `p` is returned because the Rig
    // itself is on the heap and only its owner moves.
    q.context->register_scheme("morvane", [env = &q.env](morvane::platform::SchemeRequest req) {
      morvane::shell::serve_morvane_scheme(std::move(req), *env);
    });
    q.window = gtk_offscreen_window_new();
    q.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(q.context->raw()));
    gtk_container_add(GTK_CONTAINER(q.window), GTK_WIDGET(q.view));
    gtk_widget_show_all(q.window);

    auto conf = q.dir->path() / "nginx";
    fs::create_directories(conf / "tmp");
    q.port = morvane::e2e::free_loopback_port();
    const std::string tmp = (conf / "tmp").string();
    // With no daemon and no master process, nginx stays the very process that was started, which
    // the Child stands for. The pid, log and temporary paths all lie in the bench's own directory,
    // so system directories need not be writable.
    std::ofstream(conf / "nginx.conf") << "daemon off; master_process off; worker_processes 1;\n"
                                       << "pid " << (conf / "nginx.pid").string() << ";\n"
                                       << "error_log " << (conf / "error.log").string() << ";\n"
                                       << "events { worker_connections 64; }\n"
                                       << "http { access_log off; sendfile on; client_body_temp_path " << tmp
                                       << "; proxy_temp_path " << tmp << "; fastcgi_temp_path " << tmp
                                       << "; uwsgi_temp_path " << tmp << "; scgi_temp_path " << tmp << ";\n"
                                       << " types { text/html html; application/octet-stream bin; }\n"
                                       << " server { listen 127.0.0.1:" << q.port << "; root "
                                       << (q.dir->path() / "www").string() << "; } }\n";
    q.nginx.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", conf.string(), "-c", (conf / "nginx.conf").string()},
                    std::vector<std::string>{});
    return p;
  }();
  return *r;
}

void run(benchmark::State& state, bool ours) {
  Rig& p = rig();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const std::string page = "http://127.0.0.1:" + std::to_string(p.port) + "/page.html";
  // rig() starts nginx without waiting for it, so the wait is here, and only for the run that
  // needs it.
  if (!ours && !listening(p.port, 30s)) {
    state.SkipWithError("nginx did not start");
    return;
  }
  // Each page is loaded from the origin its windows come from, so the fetches are same-origin on
  // both sides.
  const auto failed = ours ? load(p.view, "<!DOCTYPE html><title>ranges</title>", "morvane://localhost/", "")
                           : load(p.view, "", "", page);
  if (failed) {
    state.SkipWithError(("the page did not load: " + *failed).c_str());
    return;
  }
  const std::string url = ours ? "morvane://localhost/blob/1/2/3" : "http://127.0.0.1:" + std::to_string(p.port) + "/big.bin";
  double growth_mib = 0;
  for (auto _ : state) {
    // Read before the peak is reset, so that growth is counted from the size the process had when
    // the pass began.
    const long before = morvane::bench::status_kib("VmRSS");
    // The peak from here on (resets VmHWM to the current resident size).
    std::ofstream("/proc/self/clear_refs") << "5";
    auto r = read_all(p.view, url);
    const long peak = morvane::bench::status_kib("VmHWM");
    if (!r || !r->is_array() || !(*r)[0].is_number()) {
      state.SkipWithError(("the windows were not read: " + (r ? r->dump() : std::string("timeout"))).c_str());
      return;
    }
    // The page's own clock, in milliseconds, from the first fetch to the last window; the cost of
    // calling the script from here is not in it.
    const double seconds = (*r)[0].get<double>() / 1000.0;
    state.SetIterationTime(seconds);
    // 2^30 >> 20 is 1024 MiB, so a pass of 2 seconds gives 512.
    state.counters["MiB_per_s"] = static_cast<double>(kFileBytes >> 20) / seconds;
    // Both readings are in KiB. The largest growth of the iterations is kept, and starting from 0
    // keeps it from being negative.
    growth_mib = std::max(growth_mib, (peak - before) / 1024.0);
  }
  state.counters["rss_growth_MiB"] = growth_mib;
  // A growth of 24 MiB over 4 requests is 6 MiB each, reported below as 8 / 6, about 1.33. The
  // floor of 1e-3 there prevents a division by zero when nothing grew.
  state.counters["rss_growth_per_request_MiB"] = growth_mib / kInFlight;
  // At most about 8 MiB of the shell's memory per request in flight: 1x or more is within it.
  if (ours) morvane::bench::report("blob-ranges rss per request vs 8 MiB", 8.0 / std::max(growth_mib / kInFlight, 1e-3));
}

void BM_BlobRanges(benchmark::State& state) { run(state, true); }
void BM_NginxRanges(benchmark::State& state) { run(state, false); }

// One pass over the file per repetition (the main runs three).
BENCHMARK(BM_BlobRanges)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NginxRanges)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Initialised before main, so the pair is known before any benchmark runs. The names carry the
// suffixes Google Benchmark adds for Iterations(1) and UseManualTime(), and must be changed
// together with those settings.
const bool registered = [] {
  morvane::bench::compare("blob-ranges vs nginx", "BM_BlobRanges/iterations:1/manual_time",
                          "BM_NginxRanges/iterations:1/manual_time");
  return true;
}();

}  // namespace
