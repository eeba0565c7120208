// The emoji pack reader: a cache hit (its time is printed), and a miss (one 8 MiB block read and
// decoded) against the brotli program decoding the same block from a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emoji_pack_builder.hpp"
#include "morvane/shell/emoji_pack.hpp"
#include "morvane/shell/emoji_pack_format.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "ratio.hpp"

extern char** environ;

namespace {

using morvane::shell::EmojiPack;
namespace tools = morvane::shell::tools;

constexpr int kBlocks = 8;  // more than the cache keeps, so cycling through them always misses
constexpr std::size_t kFileBytes = 4096;
constexpr std::size_t kBlockBytes = morvane::shell::MAX_EMOJI_BLOCK - 2 * kFileBytes;

// An SVG of `bytes` with drawing numbers that vary as real icons' do.
std::string svg(std::mt19937& rng, std::size_t bytes) {
  std::uniform_int_distribution<int> coord(0, 1279);
  std::string s = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 128 128"><path fill="#fcc21b" d=")";
  while (s.size() + 16 < bytes) s += "M" + std::to_string(coord(rng) / 10.0).substr(0, 5) + " " + std::to_string(coord(rng));
  s += R"("/></svg>)";
  s.resize(bytes, ' ');
  return s;
}

struct Fixture {
  morvane::testing::TempDir dir{"morvane-bench-emoji"};
  std::filesystem::path pack_path = dir.path() / "noto-emoji.pack";
  std::filesystem::path block_path = dir.path() / "block0.br";
  std::vector<std::string> first_key_of_block;  // one key in each block
  std::optional<EmojiPack> pack;

  Fixture() {
    std::mt19937 rng(7);
    std::vector<tools::PackFile> files;
    const std::size_t per_block = kBlockBytes / kFileBytes + 1;
    std::string block0;
    for (int b = 0; b < kBlocks; ++b) {
      for (std::size_t i = 0; i < per_block; ++i) {
        std::string key = "1f" + std::to_string(b * 100000 + static_cast<int>(i));
        if (i == 0) first_key_of_block.push_back(key);
        files.push_back({key, svg(rng, kFileBytes)});
        // The builder's first block: files until it holds kBlockBytes.
        if (b == 0 && block0.size() < kBlockBytes) block0 += files.back().bytes;
      }
    }
    std::ofstream(pack_path, std::ios::binary) << tools::build_emoji_pack(files, kBlockBytes);
    std::ofstream(block_path, std::ios::binary) << tools::brotli_compress(block0);
    auto opened = EmojiPack::open(pack_path);
    if (opened) pack.emplace(std::move(*opened));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_EmojiHit(benchmark::State& state) {
  auto& f = fixture();
  if (!f.pack) return state.SkipWithError("pack did not open");
  (void)f.pack->get(f.first_key_of_block[0]);
  for (auto _ : state) benchmark::DoNotOptimize(f.pack->get(f.first_key_of_block[0]));
}
BENCHMARK(BM_EmojiHit);

void BM_EmojiMiss(benchmark::State& state) {
  auto& f = fixture();
  if (!f.pack) return state.SkipWithError("pack did not open");
  // After one round the cache holds the last six blocks, so each next key is a miss.
  for (const auto& key : f.first_key_of_block) (void)f.pack->get(key);
  std::size_t next = 0;
  const auto before = f.pack->block_decodes();
  for (auto _ : state) {
    auto got = f.pack->get(f.first_key_of_block[next]);
    if (!got || !*got) return state.SkipWithError("key not found");
    next = (next + 1) % f.first_key_of_block.size();
  }
  if (f.pack->block_decodes() - before < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a get was served from the cache");
}
BENCHMARK(BM_EmojiMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BrotliCli(benchmark::State& state) {
  auto& f = fixture();
  std::string path = f.block_path.string();
  char brotli[] = "brotli";
  char decompress[] = "-d";
  char to_stdout[] = "-c";
  char* argv[] = {brotli, decompress, to_stdout, path.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "brotli", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("brotli is not installed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("brotli failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
// The decoding happens in the child: only wall-clock time sees it.
BENCHMARK(BM_BrotliCli)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool registered = [] {
  morvane::bench::compare("emoji-miss vs brotli-cli", "BM_EmojiMiss/real_time", "BM_BrotliCli/real_time");
  return true;
}();

}  // namespace
