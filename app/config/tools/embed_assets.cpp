// morvane-embed-assets: turns a front-end output folder into a C++ source defining one
// AssetTable accessor. Every file becomes an entry keyed by its path below the folder; each
// distinct content is one Brotli stream, stored once in a blob file that the source pulls in
// with .incbin; every ".js" module contributes its 'sha256-…' policy source, and each page lists
// the hashes of its own inline scripts and styles.
//
//   morvane-embed-assets --folder DIR --source OUT.cpp --blob OUT.bin
//                        [--function ns::name] [--quality 0..11]
//
// Runs on every build. Outputs are rewritten only when their bytes change (so nothing that
// depends on them rebuilds), and streams of unchanged contents are taken from the previous blob
// through OUT.bin.manifest instead of being compressed again.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path folder, source, blob;
  std::string function = "morvane::config::embedded_assets";
  int quality = 11;
};

struct InlineHash {
  bool script = true;
  std::string text;
};

struct File {
  std::string key;
  std::size_t stream = 0;  // index into the distinct contents
  std::vector<InlineHash> inline_hashes;  // pages only
};

struct Stream {
  std::string content;
  std::string digest_hex;
  std::string compressed;
  std::size_t offset = 0;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "morvane-embed-assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) fail("cannot read " + p.string());
  return std::move(ss).str();
}

std::optional<std::string> read_if_exists(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return read_file(p);
}

// Replaces the file only when its bytes differ, through a temporary file and a rename, so an
// interrupted run never leaves a half-written output behind.
void write_if_changed(const fs::path& p, std::string_view bytes) {
  if (auto old = read_if_exists(p); old && *old == bytes) return;
  fs::path tmp = p;
  tmp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) fail("cannot write " + p.string() + ": " + ec.message());
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> sha256(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1)
    fail("SHA-256 failed");
  return d;
}

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string base64(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string compress(std::string_view in, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fail("Brotli compression failed");
  out.resize(size);
  return out;
}

// A C++ string literal holding exactly these bytes.
std::string cpp_literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::vector<std::string> split_qualified(std::string_view name) {
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    std::size_t end = name.find("::", at);
    parts.emplace_back(name.substr(at, end == std::string_view::npos ? end : end - at));
    if (!is_identifier(parts.back())) fail("not a C++ function name: " + std::string(name));
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return parts;
}

std::string policy_hash(std::string_view bytes) {
  return "'sha256-" + base64(sha256(bytes)) + "'";
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Whether a start tag's attribute text (lower case) names the attribute.
bool has_attribute(std::string_view attrs, std::string_view name) {
  std::size_t i = 0;
  while (i < attrs.size()) {
    while (i < attrs.size() && (is_blank(attrs[i]) || attrs[i] == '/')) ++i;
    std::size_t b = i;
    while (i < attrs.size() && !is_blank(attrs[i]) && attrs[i] != '=' && attrs[i] != '/') ++i;
    if (attrs.substr(b, i - b) == name && i > b) return true;
    while (i < attrs.size() && is_blank(attrs[i])) ++i;
    if (i < attrs.size() && attrs[i] == '=') {
      ++i;
      while (i < attrs.size() && is_blank(attrs[i])) ++i;
      if (i < attrs.size() && (attrs[i] == '"' || attrs[i] == '\'')) {
        std::size_t q = attrs.find(attrs[i], i + 1);
        i = q == std::string_view::npos ? attrs.size() : q + 1;
      } else {
        while (i < attrs.size() && !is_blank(attrs[i])) ++i;
      }
    }
  }
  return false;
}

// The contents of a page's inline <script> (those without src) and <style> elements, hashed in
// document order. A plain scan of the tags, enough for built pages.
std::vector<InlineHash> inline_hashes(std::string_view page) {
  std::vector<InlineHash> out;
  const std::string low = lower(page);
  for (std::size_t at = 0; (at = low.find('<', at)) != std::string::npos; ++at) {
    for (std::string_view tag : {std::string_view("script"), std::string_view("style")}) {
      std::size_t after = at + 1 + tag.size();
      if (low.compare(at + 1, tag.size(), tag) != 0 || after >= low.size() ||
          !(is_blank(low[after]) || low[after] == '>' || low[after] == '/'))
        continue;
      std::size_t open_end = low.find('>', after);
      std::size_t close = open_end == std::string::npos
                              ? std::string::npos
                              : low.find("</" + std::string(tag), open_end + 1);
      if (close == std::string::npos) return out;
      std::string_view attrs = std::string_view(low).substr(after, open_end - after);
      if (tag == "style" || !has_attribute(attrs, "src")) {
        out.push_back({tag == "script", policy_hash(page.substr(open_end + 1, close - open_end - 1))});
      }
      at = close;
      break;
    }
  }
  return out;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--folder") {
      o.folder = value();
    } else if (a == "--source") {
      o.source = value();
    } else if (a == "--blob") {
      o.blob = value();
    } else if (a == "--function") {
      o.function = value();
    } else if (a == "--quality") {
      std::string q = value();
      if (q.empty() || q.size() > 2 || !std::all_of(q.begin(), q.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          std::stoi(q) > BROTLI_MAX_QUALITY)
        fail("quality must be 0 to 11: " + q);
      o.quality = std::stoi(q);
    } else {
      fail("unknown argument " + std::string(a));
    }
  }
  if (o.folder.empty() || o.source.empty() || o.blob.empty())
    fail("usage: morvane-embed-assets --folder DIR --source OUT.cpp --blob OUT.bin "
         "[--function ns::name] [--quality 0..11]");
  return o;
}

// The previous run's streams by content digest: "{quality} {blob sha256}" on the first line,
// then "{content sha256} {offset} {length}" per stream. Trusted only while the blob matches.
std::unordered_map<std::string, std::string> load_cache(const Options& o) {
  std::unordered_map<std::string, std::string> cache;
  auto manifest = read_if_exists(o.blob.string() + ".manifest");
  auto blob = read_if_exists(o.blob);
  if (!manifest || !blob) return cache;
  std::istringstream in(*manifest);
  int quality = -1;
  std::string blob_digest;
  if (!(in >> quality >> blob_digest) || quality != o.quality || blob_digest != hex(sha256(*blob)))
    return cache;
  std::string digest;
  std::size_t offset = 0, length = 0;
  while (in >> digest >> offset >> length) {
    if (offset > blob->size() || length > blob->size() - offset) return {};
    cache.emplace(digest, blob->substr(offset, length));
  }
  return cache;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_args(argc, argv);
  const std::vector<std::string> fn = split_qualified(o.function);

  std::error_code ec;
  if (!fs::is_directory(o.folder, ec)) fail("asset folder not found: " + o.folder.string());

  // 1. Every regular file below the folder, keyed "/{relative path}", in byte order of keys.
  std::vector<std::pair<std::string, fs::path>> found;
  for (auto it = fs::recursive_directory_iterator(o.folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    found.emplace_back("/" + fs::relative(it->path(), o.folder).generic_string(), it->path());
  }
  if (ec) fail("cannot walk " + o.folder.string() + ": " + ec.message());
  std::sort(found.begin(), found.end());

  // 2. Distinct contents, each compressed once.
  std::vector<File> files;
  std::vector<Stream> streams;
  std::unordered_map<std::string_view, std::size_t> by_content;
  std::vector<std::string> script_hashes;
  streams.reserve(found.size());
  for (const auto& [key, path] : found) {
    std::string content = read_file(path);
    if (key.ends_with(".js")) {
      script_hashes.push_back(policy_hash(content));
    }
    std::vector<InlineHash> inline_sources;
    if (key.ends_with(".html")) inline_sources = inline_hashes(content);
    auto it = by_content.find(content);
    if (it == by_content.end()) {
      streams.push_back({std::move(content), {}, {}, 0});
      it = by_content.emplace(streams.back().content, streams.size() - 1).first;
    }
    files.push_back({key, it->second, std::move(inline_sources)});
  }
  std::sort(script_hashes.begin(), script_hashes.end());

  auto cache = load_cache(o);
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    streams[i].digest_hex = hex(sha256(streams[i].content));
    if (auto c = cache.find(streams[i].digest_hex); c != cache.end()) {
      streams[i].compressed = std::move(c->second);
    } else {
      todo.push_back(i);
    }
  }
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t n; (n = next.fetch_add(1)) < todo.size();) {
      Stream& s = streams[todo[n]];
      s.compressed = compress(s.content, o.quality);
    }
  };
  {
    std::size_t threads = std::min<std::size_t>({4, std::max(1u, std::thread::hardware_concurrency()),
                                                  todo.size()});
    std::vector<std::jthread> pool;
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }

  // 3. The blob: the streams back to back.
  std::string blob;
  std::string manifest_rows;
  for (Stream& s : streams) {
    s.offset = blob.size();
    blob += s.compressed;
    manifest_rows += s.digest_hex + " " + std::to_string(s.offset) + " " +
                     std::to_string(s.compressed.size()) + "\n";
  }
  const std::string blob_digest = hex(sha256(blob));

  // 4. The source. The blob's digest appears in it, so a changed blob always changes the
  // preprocessed source (compiler caches do not look into .incbin files).
  const std::string blob_path = fs::absolute(o.blob).lexically_normal().string();
  if (blob_path.find_first_of("\"\\\n") != std::string::npos)
    fail("blob path cannot be named in assembly: " + blob_path);
  const std::string sym = "morvane_asset_blob_" + blob_digest.substr(0, 16);

  std::ostringstream src;
  src << "// Generated by morvane-embed-assets from " << o.folder.generic_string()
      << "; do not edit.\n"
      << "#include <cstdint>\n#include <span>\n\n#include \"morvane/config/assets.hpp\"\n\n"
      << "asm(\".section .rodata.morvane_assets,\\\"a\\\",@progbits\\n\"\n"
      << "    \".globl " << sym << "\\n\"\n"
      << "    \".hidden " << sym << "\\n\"\n"
      << "    \"" << sym << ":\\n\"\n"
      << "    \".incbin \\\"" << blob_path << "\\\"\\n\"\n"
      << "    \".byte 0\\n\"\n"  // a label at the end of an empty blob still names a byte
      << "    \".previous\\n\");\n\n"
      << "extern \"C\" const std::uint8_t " << sym << "[];\n\n"
      << "namespace {\n\n"
      << "[[maybe_unused]] constexpr char kBlobDigest[] = \"" << blob_digest << "\";\n\n"
      << "struct Row {\n  const char* key;\n  std::size_t key_size, offset, size;\n};\n\n"
      << "constexpr Row kRows[] = {\n";
  for (const File& f : files) {
    const Stream& s = streams[f.stream];
    src << "    {" << cpp_literal(f.key) << ", " << f.key.size() << ", " << s.offset << ", "
        << s.compressed.size() << "},\n";
  }
  if (files.empty()) src << "    {\"\", 0, 0, 0},\n";  // no empty arrays in C++
  src << "};\n\nconstexpr std::size_t kCount = " << files.size() << ";\n\n}  // namespace\n\n";
  for (std::size_t i = 0; i + 1 < fn.size(); ++i) src << "namespace " << fn[i] << " {\n";
  src << "\nconst ::morvane::config::AssetTable& " << fn.back() << "() {\n"
      << "  static const ::morvane::config::AssetTable table = [] {\n"
      << "    std::vector<::morvane::config::AssetEntry> entries;\n"
      << "    for (const Row& r : std::span<const Row>(kRows, kCount)) {\n"
      << "      entries.push_back({std::string_view(r.key, r.key_size),\n"
      << "                         std::span<const std::uint8_t>(" << sym
      << " + r.offset, r.size)});\n"
      << "    }\n"
      << "    std::vector<std::string> script_hashes{\n";
  for (const std::string& h : script_hashes) src << "        " << cpp_literal(h) << ",\n";
  src << "    };\n"
      << "    ::morvane::config::AssetTable::PageHashes pages{\n";
  for (const File& f : files) {
    if (!f.key.ends_with(".html")) continue;
    src << "        {" << cpp_literal(f.key) << ", {";
    for (const InlineHash& h : f.inline_hashes) {
      src << "{::morvane::config::PolicyHash::Kind::" << (h.script ? "script" : "style") << ", "
          << cpp_literal(h.text) << "}, ";
    }
    src << "}},\n";
  }
  src << "    };\n"
      << "    return ::morvane::config::AssetTable(std::move(entries), std::move(script_hashes),\n"
      << "                                         std::move(pages));\n"
      << "  }();\n"
      << "  return table;\n"
      << "}\n\n";
  for (std::size_t i = fn.size() - 1; i-- > 0;) src << "}  // namespace " << fn[i] << "\n";

  std::error_code mk;
  fs::create_directories(fs::absolute(o.blob).parent_path(), mk);
  fs::create_directories(fs::absolute(o.source).parent_path(), mk);
  write_if_changed(o.blob, blob);
  write_if_changed(o.blob.string() + ".manifest",
                   std::to_string(o.quality) + " " + blob_digest + "\n" + manifest_rows);
  write_if_changed(o.source, src.str());
  return 0;
}
