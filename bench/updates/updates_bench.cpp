// The updater's download and verification of a 200 MB bundle served by nginx on 127.0.0.1 over
// HTTPS. Peers in the same run: curl -o of the same address for the transfer, minisign -V of
// the same file for the check. The download streams to disk, so its memory stays flat: the
// peak RSS growth of the first download is reported as a counter.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "fixture.hpp"
#include "https_server.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/updates/bundle.hpp"
#include "morvane/updates/check.hpp"
#include "ratio.hpp"

namespace morvane::updates {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kBundleBytes = std::size_t{200} << 20;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The served bundle, its signature and the feed, made once.
struct Served {
  morvane::testing::TempDir root{"morvane-bench-updates"};
  testing::HttpsServer server{root.path()};
  testing::KeyPair key = testing::KeyPair::make(root.path(), "update");
  std::string signature;

  Served() {
    if (!server.up()) throw std::runtime_error("nginx did not start: " + server.error_log());
    {
      // Incompressible-looking bytes, written in pieces.
      std::ofstream out(server.www() / "bundle", std::ios::binary);
      std::string block(1 << 20, '\0');
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      for (std::size_t done = 0; done < kBundleBytes; done += block.size()) {
        for (auto& c : block) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          c = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    signature = key.sign(server.www() / "bundle", "version:0.1.3");
    testing::write_file(server.www() / "feed.json", R"({"version":"0.1.3","url":")" + server.url("/bundle") +
                                                        R"(","signature":")" + signature + R"("})");
  }
};

Served& served() {
  static Served s;
  return s;
}

void BM_UpdateDownload(benchmark::State& state) {
  auto& s = served();
  auto pool = std::make_shared<runtime::BlockingPool>("bench-updates", 1);
  long growth = -1;
  for (auto _ : state) {
    testing::Fixture f;
    f.env = {{"MORVANE_UPDATE_URL", s.server.url("/feed.json")}};
    auto o = f.options();
    o.settings.pubkey = s.key.setting();
    auto u = Updates::create(std::move(o));
    boost::asio::io_context io;
    CheckEnv env;
    env.executor = io.get_executor();
    env.blocking = pool;  // where the program writes the download's batches
    env.extra_ca_pem = s.server.ca_pem();
    const long before = peak_rss_kib();
    auto status = morvane::testing::run_on(io, check_and_report(u, env));
    if (growth < 0) growth = peak_rss_kib() - before;
    if (status.state != "ready") state.SkipWithError(("not ready: " + status.reason.value_or("")).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}

void BM_CurlDownload(benchmark::State& state) {
  auto& s = served();
  const fs::path out = s.root.path() / "curl.out";
  const std::string cmd = std::string(MORVANE_CURL) + " -sS --fail --cacert " + s.server.ca_file().string() +
                          " -o " + out.string() + " " + s.server.url("/bundle");
  for (auto _ : state) testing::sh(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}

void BM_UpdateVerify(benchmark::State& state) {
  auto& s = served();
  auto key = parse_public_key(s.key.setting());
  const fs::path file = s.server.www() / "bundle";
  StagedUpdate staged{"0.1.3", std::nullopt, "", s.signature, file};
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto ok = verify_file(fd, *key, staged, true);
    ::close(fd);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}

void BM_MinisignVerify(benchmark::State& state) {
  auto& s = served();
  const std::string file = (s.server.www() / "bundle").string();
  const std::string cmd = std::string(MORVANE_MINISIGN) + " -V -q -p " + s.key.pub.string() + " -m " + file +
                          " -x " + file + ".minisig";
  for (auto _ : state) testing::sh(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBundleBytes));
}

// The download runs first, so its RSS growth is that of a fresh process.
BENCHMARK(BM_UpdateDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UpdateVerify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MinisignVerify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

const bool registered = [] {
  bench::compare("update-download vs curl", "BM_UpdateDownload/iterations:3/real_time",
                 "BM_CurlDownload/iterations:3/real_time");
  bench::compare("update-verify vs minisign", "BM_UpdateVerify/iterations:3/real_time",
                 "BM_MinisignVerify/iterations:3/real_time");
  return true;
}();

}  // namespace
}  // namespace morvane::updates
