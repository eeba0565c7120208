// The display pipeline's output, pinned: the fuzzing corpus, hostile markup, random markup and
// large generated mail read byte for byte as they did when the pins were written. After a change
// meant to alter the output, MORVANE_WRITE_SANITIZE_PINS=1 writes the pins afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "hostile_samples.hpp"
#include "morvane/sanitize/display.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char SANITIZE_HTML_CORPUS[];
extern const char SANITIZE_PINS_DIR[];

namespace morvane::sanitize {
namespace {

namespace fs = std::filesystem;
namespace corpus = morvane::bench::corpus;

const FontMap& builtin() {
  static const FontMap m = FontMap::load(std::nullopt);
  return m;
}

struct Hash {
  std::uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  void add(std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
    add_size(s.size());
  }
  void add_size(std::size_t n) {
    for (int i = 0; i < 8; ++i) h = (h ^ ((n >> (8 * i)) & 0xFF)) * 0x100000001b3ULL;
  }
};

// Everything a message's HTML turns into: the display document under three sets of options
// (only the first for large mail), whether remote content was blocked, and the plain-text
// rendering of the same bytes.
void add_outputs(Hash& hash, std::string_view html, bool all = true) {
  const FontPair fonts{builtin(), FontPlatform::linux};
  DisplayOptions resolving;
  resolving.cid_resolver = [](std::string_view id) -> std::optional<std::string> {
    if (id == "evil") return "https://evil.example/x";
    if (id.empty() || id.size() > 64) return std::nullopt;
    return "morvane://localhost/part/" + std::string(id);
  };
  DisplayOptions remote = resolving;
  remote.allow_remote = true;
  remote.charset = "windows-1252";
  for (const DisplayOptions& o : {resolving, remote, DisplayOptions{}}) {
    DisplayDocument d = sanitize_message_html(fonts, html, o);
    hash.add(d.html);
    hash.add_size(d.remote_blocked);
    if (!all) return;
  }
  hash.add(plain_text_to_html(fonts, html));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using Hashes = std::map<std::string, std::uint64_t>;

Hashes small_documents() {
  Hashes out;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(SANITIZE_HTML_CORPUS)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Hash h;
    add_outputs(h, read_file(f));
    out["fuzz/" + f.filename().string()] = h.h;
  }
  for (std::size_t i = 0; i < kHostileMarkup.size(); ++i) {
    Hash h;
    add_outputs(h, kHostileMarkup[i]);
    out["hostile/" + std::to_string(i)] = h.h;
  }
  // Random markup from the hostile pieces, a hundred documents to a pin; splitmix64 keeps the
  // documents the same on every standard library.
  std::uint64_t state = 20261216;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  for (int group = 0; group < 15; ++group) {
    Hash h;
    for (int i = 0; i < 100; ++i) {
      std::string html;
      for (std::uint64_t n = 1 + next() % 40; n > 0; --n) html += kMarkupPieces[next() % kMarkupPieces.size()];
      add_outputs(h, html);
    }
    out["random/" + std::to_string(group)] = h.h;
  }
  return out;
}

Hashes large_documents() {
  std::vector<std::pair<std::string, std::string>> docs;
  for (const auto& kind : corpus::standard())
    for (std::size_t i = 0; i < kind.docs.size(); ++i) docs.emplace_back(kind.name + "/" + std::to_string(i), kind.docs[i]);
  docs.emplace_back("thread-2MB", corpus::thread(500, 2000000));
  docs.emplace_back("thread-2MB-latin1", corpus::as_latin1(corpus::thread(501, 2000000)));
  docs.emplace_back("newsletter-2MB", corpus::newsletter(502, 2000000));
  docs.emplace_back("newsletter-8MB", corpus::newsletter(503, 8000000));
  docs.emplace_back("word-processor-2MB", corpus::word_processor(504, 2000000));
  docs.emplace_back("word-processor-2MB-latin1", corpus::as_latin1(corpus::word_processor(505, 2000000)));
  docs.emplace_back("plain-text-2MB", corpus::plain_text(506, 2000000));
  docs.emplace_back("inline-images-200", corpus::inline_images(507, 200));
  Hashes out;
  for (const auto& [name, html] : docs) {
    Hash h;
    add_outputs(h, html, html.size() < 200000);
    out["generated/" + name] = h.h;
  }
  Hash plain;
  plain.add(plain_text_to_html(FontPair{builtin(), FontPlatform::linux}, corpus::plain_text(508, 2000000)));
  out["generated/plain-text-2MB-as-text"] = plain.h;
  return out;
}

Hashes read_pins(const fs::path& p) {
  Hashes pins;
  std::istringstream in(read_file(p));
  std::string name, hex;
  while (in >> name >> hex) pins[name] = std::stoull(hex, nullptr, 16);
  return pins;
}

// Checks the hashes against the pins of their kind, or writes them into the pin file in place of
// the old pins of that kind.
void check(const Hashes& hashes, const std::string& pin_file) {
  if (std::getenv("MORVANE_WRITE_SANITIZE_PINS")) {
    std::ofstream out(pin_file, std::ios::binary);
    for (const auto& [name, h] : hashes) {
      char hex[17];
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
      out << name << ' ' << hex << '\n';
    }
    GTEST_SKIP() << "pins written to " << pin_file;
  }
  Hashes pins = read_pins(pin_file);
  ASSERT_FALSE(pins.empty()) << pin_file;
  std::size_t compared = 0;
  for (const auto& [name, pin] : pins) {
    auto it = hashes.find(name);
    // A corpus file that is gone no longer has an output to compare; the generated ones stay.
    if (it == hashes.end()) {
      EXPECT_TRUE(name.starts_with("fuzz/")) << name << " is pinned but was not made";
      continue;
    }
    ++compared;
    EXPECT_EQ(it->second, pin) << name << " no longer reads as pinned";
  }
  EXPECT_GT(compared, 0u);
}

TEST(PinnedOutput, CorporaAndHostileMarkup) { check(small_documents(), std::string(SANITIZE_PINS_DIR) + "/small.txt"); }

TEST(PinnedOutput, LargeGeneratedMail) { check(large_documents(), std::string(SANITIZE_PINS_DIR) + "/large.txt"); }

}  // namespace
}  // namespace morvane::sanitize
