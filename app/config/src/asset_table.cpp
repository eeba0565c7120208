/*
 * Keeps Brotli streams under their keys and decompresses one on request. Construction indexes the
 * entries by key, and from_streams additionally gives the table ownership of the bytes its views
 * point into. Lookups go through the index to a fresh decoder, so const calls share no decoding
 * state. The script hashes stored alongside are combined per page for the policy header.
 */
#include <brotli/decode.h>

#include <algorithm>

#include "morvane/config/assets.hpp"

namespace morvane::config {

AssetTable::AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
                       PageHashes page_hashes)
    : entries_(std::move(entries)),
      script_hashes_(std::move(script_hashes)),
      page_hashes_(std::move(page_hashes)) {
  index_.reserve(entries_.size());
  // emplace keeps an existing key, which is why the first of two equal keys wins.
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

AssetTable AssetTable::from_streams(std::vector<std::pair<std::string, std::string>> streams,
                                    std::vector<std::string> script_hashes,
                                    PageHashes page_hashes) {
  // The strings move into shared storage first, so the views stay valid for every copy.
  auto storage =
      std::make_shared<const std::vector<std::pair<std::string, std::string>>>(std::move(streams));
  std::vector<AssetEntry> entries;
  entries.reserve(storage->size());
  // Bound by reference: views into a copied pair would dangle after the iteration.
  for (const auto& [key, stream] : *storage) {
    entries.push_back({key, std::span(reinterpret_cast<const std::uint8_t*>(stream.data()),
                                      stream.size())});
  }
  AssetTable table(std::move(entries), std::move(script_hashes), std::move(page_hashes));
  table.storage_ = std::move(storage);
  return table;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  std::span<const std::uint8_t> in = entries_[it->second].stream;

  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // The floor of 64 gives the doubling a nonzero start. A 100-byte stream holding 350 bytes grows
  // the buffer 100, 200, 400 and is then cut to 350.
  out.resize(std::max<std::size_t>(in.size(), 64));
  const std::uint8_t* next_in = in.data();
  std::size_t avail_in = in.size();
  std::size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    // Recomputed on each pass because resize may move the buffer.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    // A request for more input also ends the loop: all input was given at once, so the stream is
    // truncated.
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(state);
  // A stream must decode completely and be the whole entry: anything else is a damaged entry.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

std::vector<std::string> AssetTable::page_script_sources(std::string_view page_key) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& [page, hashes] : page_hashes_) {
    // An unknown page gets just the table-wide hashes; a page listed twice contributes both lists.
    if (page != page_key) continue;
    for (const PolicyHash& h : hashes) {
      if (h.kind == PolicyHash::Kind::script) out.push_back(h.text);
    }
  }
  return out;
}

}  // namespace morvane::config
