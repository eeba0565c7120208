// Staging throughput: 1 GiB sent from the page of the real program in 1 MiB chunks through the
// bridge's raw-bytes calls into the staging folder, several in flight, timed in the page from the
// first call to the last answer; with the shell's memory before and at its peak. The peer is dd writing the same
// bytes (zeros) in 1 MiB blocks to the same file system. Also 200 MiB staged against cp of a
// 200 MiB file on the same file system.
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
using nlohmann::json;
using morvane::e2e::ShellSession;
namespace fs = std::filesystem;

constexpr int kChunks = MORVANE_STAGE_CHUNKS;
constexpr int kChunkBytes = 1 << 20;

// A run of n zero chunks of one upload from chunk `from` on; [staged path, milliseconds]. The
// upload is sent in runs so that no one script outlasts the WebDriver client's wait. As the
// compose front-end sends them: the first chunk alone, then up to `inFlight` at once.
constexpr int kChunksPerRun = 64;
constexpr int kInFlight = 4;
constexpr const char* kUpload = R"(
  const [from, n, size, id, inFlight] = arguments;
  const chunk = new Uint8Array(size);
  const send = (k) => morvaneBridge.invoke('compose_stage_bytes', chunk,
    {headers: {'x-name': 'bench.bin', 'x-offset': String(k * size), 'x-upload-id': id}});
  (async () => {
    const t0 = performance.now();
    let path = null;
    let k = from;
    if (k === 0) path = await send(k++);
    const sent = [];
    for (; k < from + n; k++) {
      if (sent.length === inFlight) path = await sent.shift();
      sent.push(send(k));
    }
    for (const p of sent) path = await p;
    return [path, performance.now() - t0];
  })().then(done, (e) => done(['err', e]));
)";

struct Setup {
  std::string skip;
  std::unique_ptr<morvane::testing::TempDir> work;
  std::unique_ptr<ShellSession> session;
  pid_t shell = 0;
};

using morvane::bench::status_kib;

Setup& setup() {
  static Setup p = [] {
    Setup r;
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
    return r;
  }();
  return p;
}

void stage_bytes(benchmark::State& state, int chunks) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const long rss_before = status_kib(p.shell, "VmRSS");
  int upload = 0;
  double total_ms = 0;
  for (auto _ : state) {
    const std::string id = "bench-" + std::to_string(upload++);
    fs::path staged;
    double ms = 0;
    for (int from = 0; from < chunks; from += kChunksPerRun) {
      const int n = std::min(kChunksPerRun, chunks - from);
      auto r = p.session->execute_async(kUpload, json::array({from, n, kChunkBytes, id, kInFlight}));
      if (!r.ok() || !r.value.is_array() || !r.value[0].is_string() || r.value[0] == "err") {
        state.SkipWithError(("the upload failed: " + r.value.dump() + " " + r.error()).c_str());
        return;
      }
      staged = r.value[0].get<std::string>();
      ms += r.value[1].get<double>();
    }
    std::error_code ec;
    if (fs::file_size(staged, ec) != std::uintmax_t(chunks) * kChunkBytes) {
      state.SkipWithError("the staged file is not whole");
      return;
    }
    fs::remove(staged, ec);
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(chunks) * kChunkBytes);
  const long peak = status_kib(p.shell, "VmHWM");
  state.counters["shell_rss_before_MiB"] = rss_before / 1024.0;
  state.counters["shell_peak_MiB"] = peak / 1024.0;
  state.counters["shell_growth_MiB"] = (peak - rss_before) / 1024.0;
  if (total_ms > 0)
    std::printf("stage %d MiB in 1 MiB chunks: %.1f MiB/s; shell memory %.1f MiB before, peak %.1f MiB (growth %.1f MiB)\n",
                chunks, state.iterations() * double(chunks) / (total_ms / 1000.0), rss_before / 1024.0, peak / 1024.0,
                (peak - rss_before) / 1024.0);
}

void BM_StageBytes(benchmark::State& state) { stage_bytes(state, kChunks); }
void BM_StageBytes200MiB(benchmark::State& state) { stage_bytes(state, 200); }

void BM_Cp200MiB(benchmark::State& state) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const fs::path from = p.work->path() / "morvane" / "cp-source.bin", to = p.work->path() / "morvane" / "cp-peer.bin";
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
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::error_code ec;
    fs::remove(to, ec);
  }
  std::error_code ec;
  fs::remove(from, ec);
  state.SetBytesProcessed(state.iterations() * std::int64_t(200) * kChunkBytes);
}

void BM_Dd(benchmark::State& state) {
  Setup& p = setup();
  if (!p.skip.empty()) {
    state.SkipWithError(p.skip.c_str());
    return;
  }
  const fs::path out = p.work->path() / "morvane" / "dd-peer.bin";
  const std::string cmd = "dd if=/dev/zero of='" + out.string() + "' bs=1M count=" + std::to_string(kChunks) +
                          " status=none";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("dd failed");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::error_code ec;
    fs::remove(out, ec);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t(kChunks) * kChunkBytes);
}

BENCHMARK(BM_StageBytes)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Dd)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageBytes200MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cp200MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

const bool registered = [] {
  morvane::bench::compare("stage-bytes vs dd", "BM_StageBytes/iterations:1/manual_time",
                          "BM_Dd/iterations:1/manual_time");
  morvane::bench::compare("stage bytes vs cp", "BM_StageBytes200MiB/iterations:1/manual_time",
                          "BM_Cp200MiB/iterations:1/manual_time");
  return true;
}();

}  // namespace
