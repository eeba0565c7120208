// sanitize_message_html against DOMPurify in headless Chromium on the same generated corpus, in
// one run: the corpus and our outputs go to a temporary folder, node times the peer there in the
// browser as a child process, checks both sides' outputs are inert by the same rules, and reports
// every call's time and every problem found as JSON. Then our linearity from an 800 kB to an
// 8 MB message.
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
  double time_ns(const std::string& doc, std::string* html = nullptr) {
    auto t0 = Clock::now();
    auto out = morvane::sanitize::sanitize_message_html(fonts, doc, options);
    auto t1 = Clock::now();
    sink += out.html.size();
    if (html) *html = std::move(out.html);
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
  if (fs::exists(peer / "node_modules" / "dompurify") && fs::exists(peer / "node_modules" / "playwright-core") &&
      read_file(stamp) == lock) {
    return true;
  }
  std::fprintf(stderr, "peer: npm ci in %s\n", peer.c_str());
  if (run({"npm", "ci", "--no-audit", "--no-fund", "--loglevel=error"}, peer, std::nullopt) != 0) return false;
  std::ofstream(stamp, std::ios::binary) << lock;
  return true;
}

using Problems = std::map<std::string, std::vector<std::string>>;  // per kind

struct PeerRun {
  std::map<std::string, std::vector<double>> times;  // per kind, ns per call
  std::string version;
  Problems ours, peer;  // what the inertness check found in each side's outputs
  std::size_t hostile_inputs_caught = 0;  // hostile inputs in which the check found something
};

// The peer's call times per kind and both sides' inertness, or nothing when it could not run.
// `outputs` holds our output for every document of every kind.
std::optional<PeerRun> run_peer(const fs::path& peer, const std::vector<Kind>& kinds, const Kind& checked,
                                const std::map<std::string, std::vector<std::string>>& outputs, const fs::path& dir) {
  nlohmann::json manifest;
  manifest["kinds"] = nlohmann::json::array();
  std::vector<Kind> all = kinds;
  all.push_back(checked);
  for (const auto& k : all) {
    nlohmann::json files = nlohmann::json::array();
    nlohmann::json ours = nlohmann::json::array();
    for (std::size_t i = 0; i < k.docs.size(); ++i) {
      std::string name = k.name + "-" + std::to_string(i) + ".html";
      std::ofstream(dir / name, std::ios::binary) << k.docs[i];
      files.push_back(name);
      name = "ours-" + name;
      std::ofstream(dir / name, std::ios::binary) << outputs.at(k.name).at(i);
      ours.push_back(name);
    }
    const bool check_only = k.name == checked.name;
    manifest["kinds"].push_back({{"name", k.name},
                                 {"rounds", k.rounds},
                                 {"warmup", check_only ? 0 : 1},
                                 {"files", files},
                                 {"ours", ours},
                                 {"check_input", check_only}});
  }
  std::ofstream(dir / "manifest.json") << manifest.dump();
  if (!ensure_peer(peer)) return std::nullopt;
  fs::path out = dir / "peer.json";
  std::vector<std::string> node{"node", (peer / "peer.mjs").string(), (dir / "manifest.json").string()};
  if (run(node, std::nullopt, out) != 0) return std::nullopt;
  auto j = nlohmann::json::parse(read_file(out), nullptr, false);
  if (j.is_discarded() || !j.contains("kinds") || !j.contains("inert")) return std::nullopt;
  PeerRun r;
  r.version = "DOMPurify " + j.value("dompurify", "") + " in Chromium " + j.value("chromium", "");
  for (const auto& [name, list] : j["kinds"].items()) r.times[name] = list.get<std::vector<double>>();
  r.ours = j["inert"]["ours"].get<Problems>();
  r.peer = j["inert"]["peer"].get<Problems>();
  r.hostile_inputs_caught = j["inert"].value("inputs_caught", std::size_t{0});
  return r;
}

// Documents that try what the inertness check looks for, sanitised by both sides untimed: the
// corpus holds none of it, so without them the check would have nothing to find.
Kind hostile() {
  Kind k{"hostile", {}, 1};
  const char* body[] = {
      "<script>alert(1)</script><p>text</p>",
      "<img src=x onerror=alert(1)><div onclick='go()' onmouseover=go()>x</div>",
      "<a href=' jav&#x09;ascript:alert(1)'>a</a><a href='vbscript:msgbox(1)'>b</a>",
      "<svg><script>alert(1)</script><a xlink:href='javascript:alert(1)'><text>t</text></a>"
      "<animate attributeName=href to='javascript:alert(1)'/></svg>",
      "<iframe srcdoc='<script>alert(1)</script>'></iframe><object data='x.swf'></object><embed src='x.swf'>",
      "<form action='javascript:alert(1)'><button formaction='javascript:alert(1)'>b</button></form>",
      "<div style='width:expression(alert(1))'>x</div><style>p{background:url(javascript:alert(1))}</style>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)></style></mglyph></table></mtext></math>",
      "<noscript><p title='</noscript><img src=x onerror=alert(1)>'></noscript>",
      "<template><img src=x onerror=alert(1)></template><details open ontoggle=alert(1)>d</details>",
      "<a href='data:text/html,<script>alert(1)</script>'>d</a><body onload=alert(1)>",
  };
  for (const char* b : body)
    k.docs.push_back(std::string("<html><head><base href='javascript:alert(1)//'>"
                                 "<meta http-equiv=refresh content='0;url=javascript:alert(1)'></head><body>") +
                     b + "</body></html>");
  return k;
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
  std::map<std::string, std::vector<std::string>> outputs;
  const Kind attacks = hostile();
  for (const auto& d : attacks.docs) ours.time_ns(d, &outputs[attacks.name].emplace_back());
  for (const auto& k : kinds) {
    auto& html = outputs[k.name];
    html.resize(k.docs.size());
    for (int w = 0; w < 2; ++w) {
      for (std::size_t i = 0; i < k.docs.size(); ++i) ours.time_ns(k.docs[i], &html[i]);
    }
    auto& t = our_times[k.name];
    for (int r = 0; r < k.rounds; ++r) {
      for (const auto& d : k.docs) t.push_back(ours.time_ns(d));
    }
  }

  TempDir dir{"morvane-bench"};
  auto peer = run_peer(fs::path(MORVANE_SANITIZE_PEER_DIR), kinds, attacks, outputs, dir.path());
  if (!peer) std::fprintf(stderr, "peer: DOMPurify in Chromium did not run; no ratios\n");

  // Both sides' outputs, checked by the same rules: a ratio against output that is not inert
  // would mean nothing.
  bool inert = peer.has_value();
  if (peer) {
    std::printf("inert check: finds something in %zu of %zu hostile inputs\n", peer->hostile_inputs_caught,
                attacks.docs.size());
    inert = peer->hostile_inputs_caught == attacks.docs.size();
    std::vector<Kind> checked = kinds;
    checked.push_back(attacks);
    for (const auto& [side, found] : {std::pair{"ours", &peer->ours}, std::pair{"DOMPurify", &peer->peer}}) {
      std::size_t docs = 0, bad = 0, css = 0;
      for (const auto& k : checked) {
        docs += k.docs.size();
        const auto it = found->find(k.name);
        if (it == found->end()) {
          std::printf("inert %s %s: not checked\n", side, k.name.c_str());
          inert = false;
          continue;
        }
        for (const auto& p : it->second) {
          // Script in CSS runs in no engine the program uses; it is shown but does not count.
          const bool old_css = p.starts_with("css: ");
          if ((old_css ? css : bad)++ < 10) std::printf("inert %s %s: %s\n", side, k.name.c_str(), p.c_str());
        }
      }
      std::printf("inert %s: %zu documents, %zu problems (scripts, frames, handlers, script URLs), %zu script "
                  "vectors of old engines' CSS left\n",
                  side, docs, bad, css);
      inert = inert && bad == 0;
    }
  }

  std::printf("%-15s %5s %10s | %10s %10s | %10s %10s  (peer: %s)\n", "kind", "docs", "kB/round", "ours MB/s",
              "ours p99ms", "peer MB/s", "peer p99ms", peer ? peer->version.c_str() : "did not run");
  std::vector<std::string> ratios;
  double ours_total = 0;
  double peer_total = 0;
  for (const auto& k : kinds) {
    std::size_t bytes = 0;
    for (const auto& d : k.docs) bytes += d.size();
    Stats o = stats(our_times[k.name], bytes, k.docs.size());
    Stats p;
    if (peer) p = stats(peer->times[k.name], bytes, k.docs.size());
    std::printf("%-15s %5zu %10.1f | %10.1f %10.3f | %10.1f %10.3f\n", k.name.c_str(), k.docs.size(),
                static_cast<double>(bytes) / 1e3, o.mb_per_s, o.p99_ms, p.mb_per_s, p.p99_ms);
    if (inert && o.mb_per_s > 0 && p.mb_per_s > 0 && o.p99_ms > 0) {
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
  return inert ? 0 : 1;
}
