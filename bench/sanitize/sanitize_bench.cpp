// sanitize_message_html against DOMPurify under jsdom on the same generated corpus, in one run:
// the corpus goes to a temporary folder, node times the peer there as a child process and
// reports every call's time as JSON. Then our linearity from an 800 kB to an 8 MB message.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "morvane/sanitize/display.hpp"
#include "morvane/testing/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using morvane::bench::corpus::Kind;
using morvane::sanitize::DisplayOptions;
using morvane::sanitize::FontMap;
using morvane::sanitize::FontPair;
using morvane::sanitize::FontPlatform;
using Clock = std::chrono::steady_clock;

using morvane::testing::TempDir;

struct Stats {
  double mb_per_s = 0;
  double p99_ms = 0;
  double mean_ms = 0;
};

// Throughput over every call, and the 99th percentile call by nearest rank.
Stats stats(std::vector<double> ns, std::size_t bytes_per_round, std::size_t docs) {
  Stats s;
  if (ns.empty()) return s;
  double total = 0;
  for (double v : ns) total += v;
  double rounds = static_cast<double>(ns.size()) / static_cast<double>(docs);
  s.mb_per_s = static_cast<double>(bytes_per_round) * rounds / (total / 1e9) / 1e6;
  s.mean_ms = total / static_cast<double>(ns.size()) / 1e6;
  std::sort(ns.begin(), ns.end());
  auto rank = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(ns.size())));
  s.p99_ms = ns[std::max<std::size_t>(rank, 1) - 1] / 1e6;
  return s;
}

struct Ours {
  FontMap map = FontMap::load(std::nullopt);
  FontPair fonts{map, FontPlatform::linux};
  DisplayOptions options;
  std::size_t sink = 0;

  Ours() {
    options.cid_resolver = [](std::string_view id) -> std::optional<std::string> {
      return "morvane://part/" + std::string(id);
    };
  }
  double time_ns(const std::string& doc) {
    auto t0 = Clock::now();
    auto out = morvane::sanitize::sanitize_message_html(fonts, doc, options);
    auto t1 = Clock::now();
    sink += out.html.size();
    return std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
};

// Runs a program with argv as given (no shell), its output to `stdout_file` or to our stderr.
int run(const std::vector<std::string>& argv, const std::optional<fs::path>& dir,
        const std::optional<fs::path>& stdout_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (dir) posix_spawn_file_actions_addchdir_np(&actions, dir->c_str());
  if (stdout_file) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  } else {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Installs the peer's pinned packages when they are missing or older than its lock file.
bool ensure_peer(const fs::path& peer) {
  fs::path stamp = peer / "node_modules" / ".morvane-lock";
  std::string lock = read_file(peer / "package-lock.json");
  if (fs::exists(peer / "node_modules" / "dompurify") && fs::exists(peer / "node_modules" / "jsdom") &&
      read_file(stamp) == lock) {
    return true;
  }
  std::fprintf(stderr, "peer: npm ci in %s\n", peer.c_str());
  if (run({"npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"}, peer, std::nullopt) != 0) return false;
  std::ofstream(stamp, std::ios::binary) << lock;
  return true;
}

// The peer's call times per kind, or nothing when it could not run.
std::optional<std::map<std::string, std::vector<double>>> run_peer(const fs::path& peer,
                                                                   const std::vector<Kind>& kinds,
                                                                   const fs::path& dir, std::string& version) {
  nlohmann::json manifest;
  manifest["kinds"] = nlohmann::json::array();
  for (const auto& k : kinds) {
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t i = 0; i < k.docs.size(); ++i) {
      std::string name = k.name + "-" + std::to_string(i) + ".html";
      std::ofstream(dir / name, std::ios::binary) << k.docs[i];
      files.push_back(name);
    }
    manifest["kinds"].push_back({{"name", k.name}, {"rounds", k.rounds}, {"warmup", 1}, {"files", files}});
  }
  std::ofstream(dir / "manifest.json") << manifest.dump();
  if (!ensure_peer(peer)) return std::nullopt;
  fs::path out = dir / "peer.json";
  // With gc exposed the peer collects between rounds, outside its timed calls.
  std::vector<std::string> node{"node", "--expose-gc", (peer / "peer.js").string(), (dir / "manifest.json").string()};
  if (run(node, std::nullopt, out) != 0) return std::nullopt;
  auto j = nlohmann::json::parse(read_file(out), nullptr, false);
  if (j.is_discarded() || !j.contains("kinds")) return std::nullopt;
  version = j.value("dompurify", "");
  std::map<std::string, std::vector<double>> times;
  for (const auto& [name, list] : j["kinds"].items()) times[name] = list.get<std::vector<double>>();
  return times;
}

double median_ns(Ours& ours, const std::string& doc, int runs) {
  std::vector<double> t;
  ours.time_ns(doc);
  for (int i = 0; i < runs; ++i) t.push_back(ours.time_ns(doc));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  std::vector<Kind> kinds = morvane::bench::corpus::standard();
  Ours ours;

  std::map<std::string, std::vector<double>> our_times;
  for (const auto& k : kinds) {
    for (int w = 0; w < 2; ++w) {
      for (const auto& d : k.docs) ours.time_ns(d);
    }
    auto& t = our_times[k.name];
    for (int r = 0; r < k.rounds; ++r) {
      for (const auto& d : k.docs) t.push_back(ours.time_ns(d));
    }
  }

  TempDir dir{"morvane-bench"};
  std::string version;
  auto peer = run_peer(fs::path(MORVANE_SANITIZE_PEER_DIR), kinds, dir.path(), version);
  if (!peer) std::fprintf(stderr, "peer: DOMPurify under jsdom did not run; no ratios\n");

  std::printf("%-15s %5s %10s | %10s %10s | %10s %10s  (peer: DOMPurify %s under jsdom)\n", "kind", "docs",
              "kB/round", "ours MB/s", "ours p99ms", "peer MB/s", "peer p99ms", version.c_str());
  std::vector<std::string> ratios;
  double ours_total = 0;
  double peer_total = 0;
  for (const auto& k : kinds) {
    std::size_t bytes = 0;
    for (const auto& d : k.docs) bytes += d.size();
    Stats o = stats(our_times[k.name], bytes, k.docs.size());
    Stats p;
    if (peer) p = stats((*peer)[k.name], bytes, k.docs.size());
    std::printf("%-15s %5zu %10.1f | %10.1f %10.3f | %10.1f %10.3f\n", k.name.c_str(), k.docs.size(),
                static_cast<double>(bytes) / 1e3, o.mb_per_s, o.p99_ms, p.mb_per_s, p.p99_ms);
    if (peer && o.mb_per_s > 0 && p.mb_per_s > 0 && o.p99_ms > 0) {
      char line[160];
      std::snprintf(line, sizeof line, "ratio sanitize %s throughput: %.2fx", k.name.c_str(), o.mb_per_s / p.mb_per_s);
      ratios.emplace_back(line);
      std::snprintf(line, sizeof line, "ratio sanitize %s p99: %.2fx", k.name.c_str(), p.p99_ms / o.p99_ms);
      ratios.emplace_back(line);
      // The whole corpus, each kind weighted by the bytes of one round.
      ours_total += static_cast<double>(bytes) / o.mb_per_s;
      peer_total += static_cast<double>(bytes) / p.mb_per_s;
    }
  }

  // Linearity: the same newsletter generator at 800 kB and at 8 MB.
  std::string small = morvane::bench::corpus::newsletter(500, 800000);
  std::string large = morvane::bench::corpus::newsletter(500, 8000000);
  double t_small = median_ns(ours, small, 9);
  double t_large = median_ns(ours, large, 5);

  for (const auto& r : ratios) std::printf("%s\n", r.c_str());
  if (ours_total > 0) std::printf("ratio sanitize corpus throughput: %.2fx\n", peer_total / ours_total);
  std::printf("linearity sanitize 8MB/800kB: %.2f (%.1f ms / %.1f ms; target at most 12)\n", t_large / t_small,
              t_large / 1e6, t_small / 1e6);
  std::fprintf(stderr, "(%zu output bytes)\n", ours.sink);
  return peer ? 0 : 1;
}
