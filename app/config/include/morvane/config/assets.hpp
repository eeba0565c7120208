// The embedded front-end: a read-only table of Brotli-compressed files generated when the
// program is built, and how the app scheme answers a request path from it. Read-only; safe to
// use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvane::config {

// One source of a page policy: "'sha256-{base64}'" with the quotes.
struct PolicyHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string text;
  friend bool operator==(const PolicyHash&, const PolicyHash&) = default;
};

// One file: its absolute key ("/assets/main.js") and its complete Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stream;
};

class AssetTable {
 public:
  using PageHashes = std::vector<std::pair<std::string, std::vector<PolicyHash>>>;

  // Views only: the keys and streams must outlive the table (the generated table points into
  // the program's read-only data). Of entries with one key, only the first is found.
  AssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
             PageHashes page_hashes);

  // Copies (key, Brotli stream) pairs into the table; for tests and tools.
  static AssetTable from_streams(std::vector<std::pair<std::string, std::string>> streams,
                                 std::vector<std::string> script_hashes = {},
                                 PageHashes page_hashes = {});

  // The uncompressed bytes of the entry with exactly this key; nothing when there is no such
  // entry or its stream does not decode. Decodes anew on every call.
  std::optional<std::string> get(std::string_view key) const;

  // The policy sources for a page's script-src: every script hash, in table order, followed by
  // the page's own inline-script hashes.
  std::vector<std::string> page_script_sources(std::string_view page_key) const;

  std::span<const AssetEntry> entries() const { return entries_; }
  // Sorted by byte value.
  std::span<const std::string> script_hashes() const { return script_hashes_; }
  const PageHashes& page_hashes() const { return page_hashes_; }

 private:
  std::vector<AssetEntry> entries_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::string> script_hashes_;
  PageHashes page_hashes_;
  std::shared_ptr<const void> storage_;  // owns what the views point into, when copied in
};

// The table compiled into this program.
const AssetTable& embedded_assets();

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // pages only
  std::string body;
};

// Answers one request path of morvane-app://localhost/ (fallbacks, policy header, types).
// `request_path` is the URI's path as it arrived, still percent-encoded, without query or
// fragment (what webkit_uri_scheme_request_get_path gives).
AssetResponse serve_asset(const AssetTable& table, std::string_view request_path);

}  // namespace morvane::config
