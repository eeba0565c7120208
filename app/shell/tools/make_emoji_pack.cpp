// morvane-emoji-pack OUT.pack [--block-bytes N] FILE.svg...
// Packs SVG files named by their emoji key ("1f600.svg", "1f44d_1f3fb.svg") into an emoji pack.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emoji_pack_builder.hpp"
#include "morvane/shell/emoji_protocol.hpp"

// Returns 2 for wrong usage and 1 for a bad name, an unreadable file or a failed build or write.
// All inputs are read into memory before any output is opened, so a bad input leaves an existing
// pack as it was.
int main(int argc, char** argv) {
  using namespace morvane::shell;
  if (argc < 3) {
    std::fprintf(stderr, "usage: morvane-emoji-pack OUT.pack [--block-bytes N] FILE.svg...\n");
    return 2;
  }
  // 1 MiB of uncompressed SVG bytes.
  std::size_t block_bytes = 1 << 20;
  std::vector<tools::PackFile> files;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // The option may stand between file names and the last one given counts for all files, since
    // packing starts after the loop.
    if (arg == "--block-bytes" && i + 1 < argc) {
      block_bytes = std::strtoull(argv[++i], nullptr, 10);
      continue;
    }
    std::filesystem::path p(arg);
    // parse_emoji_path takes a whole path, so the bare file name gets the folder put in front.
    std::string path_text = "/emoji/" + p.filename().string();
    auto key = parse_emoji_path(path_text);
    if (!key) {
      std::fprintf(stderr, "morvane-emoji-pack: %s: the name is not an emoji key\n", arg.c_str());
      return 1;
    }
    std::ifstream in(p, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "morvane-emoji-pack: %s: cannot be read\n", arg.c_str());
      return 1;
    }
    files.push_back({std::string(*key), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  try {
    std::string pack = tools::build_emoji_pack(files, block_bytes, 11);
    // Written beside the target and renamed over it, so the final name never shows a half-written
    // pack.
    std::string tmp = std::string(argv[1]) + ".part";
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(pack.data(), static_cast<std::streamsize>(pack.size()));
    // Closing flushes the buffer, so the check after it also catches a write that fails only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp);
    std::filesystem::rename(tmp, argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "morvane-emoji-pack: %s\n", e.what());
    return 1;
  }
  return 0;
}
