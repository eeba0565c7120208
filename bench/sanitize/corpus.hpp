// A corpus of mail HTML made from a fixed seed, the same bytes on every machine and run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace morvane::bench::corpus {

// Table layout with inline CSS, a head style sheet, remote images and tracking links.
std::string newsletter(std::uint64_t seed, std::size_t target_bytes);
// A word processor's filtered HTML: Office namespaces, conditional comments, Mso classes,
// cid images, Wingdings runs and quoted replies.
std::string word_processor(std::uint64_t seed, std::size_t target_bytes);
// A plain-text message as a mail client sends it in HTML: text, line breaks and quoted replies.
std::string plain_text(std::uint64_t seed, std::size_t target_bytes);

struct Kind {
  std::string name;
  std::vector<std::string> docs;
  int rounds = 1;
};

// The benchmark's corpus: newsletters, word-processor HTML, plain-text mail and a 2 MB message.
std::vector<Kind> standard();

}  // namespace morvane::bench::corpus
