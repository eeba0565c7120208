// The app scheme's answer to a request path: key forming, the fallbacks to the main page, the
// page policy header and the content type.
#include <array>
#include <cstdint>

#include "morvane/config/app_config.hpp"
#include "morvane/config/assets.hpp"
#include "morvane/ipc/attachments.hpp"
#include "morvane/model/utf8.hpp"

namespace morvane::config {

namespace {

// Only s is folded, and only in ASCII, so suffix must be given in lower case: "/A.SVG" matches
// ".svg".
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Same rule as above: prefix must already be lower case.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The type a file's first bytes announce, for the kinds a front-end ships. Text formats other
// than HTML and XML have no signature.
std::optional<std::string_view> type_by_signature(std::string_view b) {
  struct Magic {
    std::string_view bytes;
    std::string_view type;
  };
  // Signatures containing a zero byte need an explicit length, or the view would stop at it.
  // "\x00" and "asm" are separate literals because the "a" would otherwise be read as a hex digit.
  // Keep the array size equal to the entry count: a blank entry has an empty prefix and matches
  // everything.
  static constexpr std::array<Magic, 12> kMagic{{
      {"wOF2", "application/font-woff"},
      {"wOFF", "application/font-woff"},
      {std::string_view("\x00\x01\x00\x00\x00", 5), "application/font-sfnt"},
      {"OTTO", "application/font-sfnt"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
      {"%PDF-", "application/pdf"},
      {std::string_view("\x00" "asm", 4), "application/wasm"},
      {"\x1F\x8B\x08", "application/gzip"},
  }};
  for (const Magic& m : kMagic) {
    if (b.starts_with(m.bytes)) return m.type;
  }
  // Bytes 4 to 7 hold a length that varies, so the format name is compared at offset 8. The size
  // test comes first because substr throws past the end.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";

  // Markup: the tag a document opens with, after blanks and a byte-order mark.
  std::string_view t = b;
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f'))
    t.remove_prefix(1);
  static constexpr std::array<std::string_view, 17> kHtmlTags{
      "<!doctype html", "<html", "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table",
      "<a",             "<style", "<title", "<b",    "<body",   "<br", "<p",  "<!--"};
  for (std::string_view tag : kHtmlTags) {
    // The tag must end there: "<a" is HTML, "<abbr" says nothing.
    if (starts_with_ci(t, tag) && t.size() > tag.size() && (t[tag.size()] == ' ' || t[tag.size()] == '>'))
      return "text/html";
  }
  if (t.starts_with("<?xml")) return "text/xml";
  return std::nullopt;
}

// The type an extension names; no extension is "application/octet-stream", an extension this
// table does not know is "text/html".
std::string_view type_by_extension(std::string_view path) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name. Dots
  // in directories are ignored: "v1.2/readme" has no extension.
  std::string_view name = path.substr(path.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string_view ext = name.substr(dot);
  struct Known {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Known, 22> kKnown{{
      {".html", "text/html"},        {".htm", "text/html"},
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".svg", "image/svg+xml"},
      {".txt", "text/plain"},        {".csv", "text/csv"},
      {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"}, {".bin", "application/octet-stream"},
  }};
  for (const Known& k : kKnown) {
    // Equal lengths turn the suffix test into a case-blind comparison, so ".mjs" does not match
    // ".js".
    if (ext.size() == k.ext.size() && ends_with_ci(ext, k.ext)) return k.type;
  }
  return "text/html";
}

// Content wins over the name: a ".woff2" file starting with wOF2 is sent as application/font-woff.
// SVG skips the signatures because its XML declaration would make it text/xml.
std::string content_type(std::string_view bytes, std::string_view path) {
  if (!ends_with_ci(path, ".svg")) {
    if (auto t = type_by_signature(bytes); t && *t != "text/plain") return std::string(*t);
  }
  return std::string(type_by_extension(path));
}

}  // namespace

AssetResponse serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Done before decoding, so "/" becomes empty and selects index.html.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = ipc::percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // The key: the path's components behind a leading "/" (empty and "." components vanish).
  std::string key;
  // Turns "a//./b" into "/a/b". A ".." is kept as an ordinary component, not resolved.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string_view part = std::string_view(path).substr(at, end - at);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    at = end + 1;
  }

  std::optional<std::string> body;
  std::string found;
  // Tried in order: for "/mail" these are "/mail", "/mail.html", "/mail/index.html" and the main
  // page. An unknown path therefore gets the main page with status 200.
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              "/index.html"};
  for (const std::string& k : candidates) {
    // get also returns nothing for a damaged stream, so such an entry falls through to the next
    // candidate.
    if ((body = table.get(k))) {
      found = k;
      break;
    }
  }
  // Reached only when even the main page is absent or does not decode.
  if (!body) return {500, "text/plain", std::nullopt, "asset not found: " + path};

  AssetResponse r;
  r.status = 200;
  if (found.ends_with(".html")) {
    *body = model::utf8_lossy(*body);
    // Uses the key that was found, not the request, so a fallback page carries the hashes of its
    // own inline scripts.
    r.content_security_policy = page_policy(table.page_script_sources(found));
  }
  // Takes the requested path, so a fallback page without a known signature is typed by the
  // request's extension. Must run before the body is moved out.
  r.content_type = content_type(*body, path);
  r.body = std::move(*body);
  return r;
}

}  // namespace morvane::config
