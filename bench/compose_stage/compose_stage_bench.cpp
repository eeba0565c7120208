// Staging throughput: 1 GiB sent from the page of the real program in 1 MiB chunks through the
// bridge's raw-bytes calls into the staging folder, several in flight, timed in the page from the
// first call to the last answer. The peer is dd writing the same bytes (zeros) in 1 MiB blocks to
// the same file system. Also 200 MiB staged against cp of a 200 MiB file on the same file system.
//
// Memory: the growth is the shell's peak resident size during a repetition (the peak is reset as
// it starts) less its resident size as it starts. A repetition starts once the window has
// finished starting, as a user's has before they attach a file: its message list is shown and
// the shell's memory has held still for a while (the fonts and the first message the list asks
// for are read in by then).
//
// The floor: the same chunks, with the same headers, posted by a bare page (a plain-text file of
// the program's own, in the program started afresh) to a test command that drops the bytes: what
// the web view's IPC costs without any handler work, in time and in the shell's memory.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "morvane/testing/temp_dir.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "session.hpp"
#include "shell_program.hpp"

#ifndef MORVANE_STAGE_CHUNKS
#define MORVANE_STAGE_CHUNKS 1024
#endif

namespace {

using namespace std::chrono_literals;
using morvane::e2e::ShellSession;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kChunks = MORVANE_STAGE_CHUNKS;
constexpr int kChunkBytes = 1 << 20;

// A run of n zero chunks of one upload from chunk `from` on, sent to `command`; [the last
// answer, milliseconds, bytes answered for]. A numeric answer is the number of bytes the handler
// took; any other answers for the whole chunk. The upload is sent in runs so that no one script
// outlasts the WebDriver client's wait. As the compose front-end sends them: the first chunk
// alone, then up to `inFlight` at once.
constexpr int kChunksPerRun = 64;
constexpr int kInFlight = 4;
constexpr const char* kUpload = R"(
  const [command, from, n, size, id, inFlight] = arguments;
  const chunk = new Uint8Array(size);
  let taken = 0;
  const send = (k) => morvaneBridge.invoke(command, chunk,
    {headers: {'x-name': 'bench.bin', 'x-offset': String(k * size), 'x-upload-id': id}}).then((v) => {
      taken += typeof v === 'number' ? v : size;
      return v;
    });
  (async () => {
    const t0 = performance.now();
    let last = null;
    let k = from;
    if (k === 0) last = await send(k++);
    const sent = [];
    for (; k < from + n; k++) {
      if (sent.length === inFlight) last = await sent.shift();
      sent.push(send(k));
    }
    for (const p of sent) last = await p;
    return [last, performance.now() - t0, taken];
  })().then(done, (e) => done(['err', String(e)]));
)";

// The bare page: a plain-text file of the program's own origin, where the bridge is present too.
constexpr const char* kBarePage = "morvane-app://localhost/fonts/caladea/OFL.txt";

struct Program {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
  std::unique_ptr<ShellSession> session;
  pid_t shell = 0;
  long rss_loaded = 0;  // once its page had loaded (KiB)
  bool start_shown = false;
};

using morvane::bench::status_kib;

// The program on a fresh data folder; with `bare`, its window then shows the bare page.
Program start(bool bare) {
  Program r;
  r.skip = morvane::bench::start_program(r.work, r.session);
  if (!r.skip.empty()) return r;
  ShellSession& s = *r.session;
  // A gibibyte through the bridge takes longer than WebDriver's default script time.
  s.post("/timeouts", {{"script", 600000}});
  auto pids = morvane::e2e::shell_processes(r.work->path());
  if (pids.size() != 1) {
    r.skip = "the program's process was not found";
    return r;
  }
  r.shell = pids.front();
  r.rss_loaded = status_kib(r.shell, "VmRSS");
  if (bare) {
    auto nav = s.execute(std::string("location.href = '") + kBarePage + "'; return 1;");
    if (!nav.ok() ||
        !s.wait_until(std::string("location.href === '") + kBarePage +
                          "' && document.readyState === 'complete' && window.morvaneBridge",
                      std::chrono::seconds(30)))
      r.skip = "the bare page did not load " + nav.error() + "; the window shows " +
               s.execute("return [location.href, document.readyState, typeof window.morvaneBridge]")
                   .value.dump();
  } else if (!s.wait_until(morvane::e2e::kMessageListPainted, std::chrono::seconds(30))) {
    r.skip = "the message list was not shown";
  }
  return r;
}

// One program at a time: a second start would hand its window to the first instance. The bare
// page's program runs last (the peers' files go in the staging program's folder).
Program& program(bool bare) {
  static std::unique_ptr<Program> p;
  static bool shows_bare = false;
  if (!p || shows_bare != bare) {
    p.reset();
    p = std::make_unique<Program>(start(bare));
    shows_bare = bare;
  }
  return *p;
}

Program& staging() { return program(false); }
Program& bare() { return program(true); }

// Waits until the shell's resident size has moved by less than 1 MiB over the last two seconds
// (at most a minute); false if it never held still.
bool memory_still(pid_t shell) {
  constexpr int kSamples = 20;
  constexpr auto kEvery = 100ms;
  std::vector<long> seen;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    seen.push_back(status_kib(shell, "VmRSS"));
    if (seen.size() >= kSamples) {
      auto [lo, hi] = std::minmax_element(seen.end() - kSamples, seen.end());
      if (*hi - *lo < 1024) return true;
    }
    std::this_thread::sleep_for(kEvery);
  }
  return false;
}

// Sets the process's peak resident size to its present one; false when that is not allowed.
bool reset_peak(pid_t shell) {
  std::ofstream out("/proc/" + std::to_string(shell) + "/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

// Sends `chunks` chunks to `command` once per iteration; with `staged`, checks and removes the
// staged file.
void post_chunks(benchmark::State& state, Program& p, const char* label, const char* command,
                 int chunks, bool staged) {
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  static int upload = 0;
  double total_ms = 0;
  long rss_before = 0, peak = 0;
  bool still = true, own_peak = true;
  for (auto _ : state) {
    state.PauseTiming();
    still = memory_still(p.shell) && still;
    if (!p.start_shown) {
      // Where the window's own start goes, for comparison with the upload's growth.
      p.start_shown = true;
      std::printf(
          "%s window start: shell memory %.1f MiB once the page had loaded, %.1f MiB settled, peak "
          "%.1f MiB\n",
          label, p.rss_loaded / 1024.0, status_kib(p.shell, "VmRSS") / 1024.0,
          status_kib(p.shell, "VmHWM") / 1024.0);
    }
    own_peak = reset_peak(p.shell) && own_peak;
    rss_before = status_kib(p.shell, "VmRSS");
    state.ResumeTiming();
    const std::string id = "bench-" + std::to_string(upload++);
    std::string last;
    double ms = 0;
    std::int64_t taken = 0;
    for (int from = 0; from < chunks; from += kChunksPerRun) {
      const int n = std::min(kChunksPerRun, chunks - from);
      auto r = p.session->execute_async(
          kUpload, json::array({command, from, n, kChunkBytes, id, kInFlight}));
      if (!r.ok() || !r.value.is_array() || r.value.size() != 3 || r.value[0] == "err") {
        state.SkipWithError(("the upload failed: " + r.value.dump() + " " + r.error()).c_str());
        return;
      }
      last = r.value[0].dump();
      if (staged && r.value[0].is_string()) last = r.value[0].get<std::string>();
      ms += r.value[1].get<double>();
      taken += r.value[2].get<std::int64_t>();
    }
    if (taken != std::int64_t(chunks) * kChunkBytes) {
      state.SkipWithError(("the handler took " + std::to_string(taken) + " bytes").c_str());
      return;
    }
    if (staged) {
      std::error_code ec;
      if (fs::file_size(last, ec) != std::uintmax_t(chunks) * kChunkBytes) {
        state.SkipWithError("the staged file is not whole");
        return;
      }
      fs::remove(last, ec);
    }
    peak = status_kib(p.shell, "VmHWM");
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(chunks) * kChunkBytes);
  state.counters["shell_rss_before_MiB"] = rss_before / 1024.0;
  state.counters["shell_peak_MiB"] = peak / 1024.0;
  state.counters["shell_growth_MiB"] = (peak - rss_before) / 1024.0;
  if (total_ms > 0)
    std::printf(
        "%s %d MiB in 1 MiB chunks: %.1f MiB/s; shell memory %.1f MiB before, peak %.1f MiB "
        "(growth %.1f MiB)%s%s\n",
        label, chunks, state.iterations() * double(chunks) / (total_ms / 1000.0),
        rss_before / 1024.0, peak / 1024.0, (peak - rss_before) / 1024.0,
        own_peak ? "" : "; the peak could not be reset: it is the process's since it started",
        still ? "" : "; the memory did not hold still before it");
}

void BM_StageBytes(benchmark::State& state) {
  post_chunks(state, staging(), "stage", "compose_stage_bytes", kChunks, true);
}
void BM_StageBytes200MiB(benchmark::State& state) {
  post_chunks(state, staging(), "stage", "compose_stage_bytes", 200, true);
}
void BM_BareFloor(benchmark::State& state) {
  post_chunks(state, bare(), "floor (a bare page, the bytes dropped)", "e2e_discard", kChunks,
              false);
}

void BM_Cp200MiB(benchmark::State& state) {
  Program& p = staging();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const fs::path from = p.work->path() / "morvane" / "cp-source.bin",
                 to = p.work->path() / "morvane" / "cp-peer.bin";
  const std::string make = "dd if=/dev/zero of='" + from.string() + "' bs=1M count=200 status=none";
  const std::string cmd = "cp '" + from.string() + "' '" + to.string() + "'";
  if (std::system(make.c_str()) != 0) {
    state.SkipWithError("the source file could not be written");
    return;
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::error_code ec;
    fs::remove(to, ec);
  }
  std::error_code ec;
  fs::remove(from, ec);
  state.SetBytesProcessed(state.iterations() * std::int64_t(200) * kChunkBytes);
}

void BM_Dd(benchmark::State& state) {
  Program& p = staging();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const fs::path out = p.work->path() / "morvane" / "dd-peer.bin";
  const std::string cmd = "dd if=/dev/zero of='" + out.string() +
                          "' bs=1M count=" + std::to_string(kChunks) + " status=none";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::error_code ec;
    fs::remove(out, ec);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kChunks) * kChunkBytes);
}

BENCHMARK(BM_StageBytes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dd)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageBytes200MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp200MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const bool registered = [] {
  morvane::bench::compare("stage-bytes vs dd", "BM_StageBytes/iterations:1/manual_time",
                          "BM_Dd/iterations:1/manual_time");
  morvane::bench::compare("floor vs dd", "BM_BareFloor/iterations:1/manual_time",
                          "BM_Dd/iterations:1/manual_time");
  morvane::bench::compare("stage-bytes vs floor", "BM_StageBytes/iterations:1/manual_time",
                          "BM_BareFloor/iterations:1/manual_time");
  morvane::bench::compare("stage bytes vs cp", "BM_StageBytes200MiB/iterations:1/manual_time",
                          "BM_Cp200MiB/iterations:1/manual_time");
  return true;
}();

}  // namespace
