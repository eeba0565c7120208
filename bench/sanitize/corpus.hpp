// A corpus of mail HTML made from a fixed seed, the same bytes on every machine and run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::bench::corpus {

// Table layout with inline CSS, a head style sheet, remote images and tracking links.
std::string newsletter(std::uint64_t seed, std::size_t target_bytes);
// A word processor's filtered HTML: Office namespaces, conditional comments, Mso classes,
// cid images, Wingdings runs and quoted replies.
std::string word_processor(std::uint64_t seed, std::size_t target_bytes);
// A plain-text message as a mail client sends it in HTML: text, line breaks and quoted replies.
std::string plain_text(std::uint64_t seed, std::size_t target_bytes);

// A reply thread as mail clients quote it: every message quotes the one before in a nested
// blockquote, with a signature logo and attachments shown inline by content id.
std::string thread(std::uint64_t seed, std::size_t target_bytes);
// A message showing `images` inline parts by content id, each with a caption and a paragraph.
std::string inline_images(std::uint64_t seed, std::size_t images);
// The bytes with every UTF-8 sequence of a Latin-1 character replaced by that Latin-1 byte, as
// mail with a wrong charset label reads: not valid UTF-8 from its first accented letter on.
std::string as_latin1(std::string_view utf8);

struct Kind {
  std::string name;
  std::vector<std::string> docs;
  int rounds = 1;
};

// The benchmark's corpus: newsletters, word-processor HTML, plain-text mail and a 2 MB message.
std::vector<Kind> standard();

}  // namespace morvane::bench::corpus
