/*
 * Turns SVG files into the bytes of one emoji pack. build_emoji_pack joins the files into raw
 * blocks and notes where each one lies, compresses each block with brotli_compress, and writes a
 * JSON index as it goes. pack_bytes then puts the magic, the index length and the index in front
 * of the compressed data. A reader thus finds a file by its block number, and then by an offset
 * into the decompressed block.
 */
#include "emoji_pack_builder.hpp"

#include <brotli/encode.h>

#include <cstdint>
#include <stdexcept>

#include "morvane/model/json.hpp"
#include "morvane/shell/emoji_pack_format.hpp"

namespace morvane::shell::tools {

std::string brotli_compress(std::string_view raw, int quality) {
  // `size` is the buffer's capacity going in and the compressed length coming out, hence the
  // resize at the end. The bound is 0 when it does not fit in size_t.
  std::size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string pack_bytes(std::string_view index_json, std::string_view data) {
  std::string out(kEmojiPackMagic);
  const auto n = static_cast<std::uint32_t>(index_json.size());
  // Lowest byte first, whatever the machine's byte order: a length of 300 (0x12C) is written as 2C
  // 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += index_json;
  out += data;
  return out;
}

std::string build_emoji_pack(const std::vector<PackFile>& files, std::size_t block_bytes, int quality) {
  struct Entry {
    const std::string* key;
    std::size_t block, offset, length;
  };
  std::vector<std::string> raw_blocks(1);
  std::vector<Entry> entries;
  for (const auto& f : files) {
    // The size is tested before a file is added, so a block may pass the limit by its last file.
    // With block_bytes 100 and files of 60, 70 and 10 bytes, the first two share block 0 (130
    // bytes) and the third starts block 1 at offset 0.
    if (!raw_blocks.back().empty() && raw_blocks.back().size() >= block_bytes) raw_blocks.emplace_back();
    entries.push_back({&f.key, raw_blocks.size() - 1, raw_blocks.back().size(), f.bytes.size()});
    raw_blocks.back() += f.bytes;
  }
  // Without files the initial block is still empty; dropping it leaves "blocks" an empty array.
  if (raw_blocks.back().empty()) raw_blocks.pop_back();

  std::string data;
  model::json::Writer w;
  w.begin_object();
  w.key("blocks");
  w.begin_array();
  for (const auto& raw : raw_blocks) {
    std::string z = brotli_compress(raw, quality);
    w.begin_array();
    // Taken before `z` is appended, so this is the block's start, counted from the beginning of
    // the data and not of the pack.
    w.integer(data.size());
    w.integer(z.size());
    w.integer(raw.size());
    w.end_array();
    data += z;
  }
  w.end_array();
  w.key("files");
  w.begin_object();
  for (const auto& e : entries) {
    w.key_escaped(*e.key);
    w.begin_array();
    w.integer(e.block);
    w.integer(e.offset);
    w.integer(e.length);
    w.end_array();
  }
  w.end_object();
  w.end_object();
  return pack_bytes(w.str(), data);
}

}  // namespace morvane::shell::tools
