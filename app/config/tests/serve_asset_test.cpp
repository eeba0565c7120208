// The app scheme over the fixture front-end (embedded at build time by the real generator), and
// the table's streams and hashes checked against Debian's brotli and openssl tools.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "morvane/config/app_config.hpp"
#include "morvane/config/assets.hpp"
#include "morvane/testing/temp_dir.hpp"

// Set by the build (morvane_build_paths in CMake).
extern const char MORVANE_FIXTURE_DIR[];

namespace morvane::config::testing {
const AssetTable& fixture_assets();
}

namespace morvane::config {
namespace {

namespace fs = std::filesystem;
const fs::path kFixture = MORVANE_FIXTURE_DIR;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Unlike the generator test's helper this creates no folders, so the parent must exist. Opening
// truncates, so a file name can be reused with shorter contents.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Standard output of a shell command; the command's status must be 0.
std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and only compiles in a
  // void function.
  EXPECT_EQ(status, 0) << command;
  return out;
}

// Gives the compressed bytes as stored, not the decoded file, for building other tables from. An
// unknown key gives an empty string.
std::string stream_of(const AssetTable& t, std::string_view key) {
  for (const AssetEntry& e : t.entries()) {
    if (e.key == key) return {reinterpret_cast<const char*>(e.stream.data()), e.stream.size()};
  }
  return {};
}

const AssetTable& fixture() { return testing::fixture_assets(); }

struct Case {
  std::string_view request;
  std::string_view file;  // below the fixture folder
  std::string_view type;
};

TEST(ServeAssetTest, PathsFallbacksAndTypes) {
  // The rows fix how a request finds its file: "/compose" gains ".html", "/settings" gains
  // "/index.html", doubled slashes collapse and %XX escapes are decoded, so "%C3%A9" finds the
  // bytes C3 A9. A path that matches nothing gets index.html with status 200, which lets the page
  // handle its own routes.
  const Case cases[] = {
      {"/", "index.html", "text/html"},
      {"", "index.html", "text/html"},
      {"/index.html", "index.html", "text/html"},
      {"/compose", "compose.html", "text/html"},
      {"/compose/", "compose.html", "text/html"},
      {"/compose.html", "compose.html", "text/html"},
      {"/settings", "settings/index.html", "text/html"},
      {"/settings/", "settings/index.html", "text/html"},
      {"/mail/inbox/42/deeper/still", "index.html", "text/html"},
      {"/assets/missing.js", "index.html", "text/html"},  // the page keeps its type
      {"/assets/main-A1.js", "assets/main-A1.js", "text/javascript"},
      {"//assets//main-A1.js", "assets/main-A1.js", "text/javascript"},
      {"/%61ssets/main-A1.js", "assets/main-A1.js", "text/javascript"},
      {"/assets/index-D4.css", "assets/index-D4.css", "text/css"},
      {"/fonts/fontmap.json", "fonts/fontmap.json", "application/json"},
      {"/assets/morvane-E5.svg", "assets/morvane-E5.svg", "image/svg+xml"},
      {"/fonts/emoji/Emoji.woff2", "fonts/emoji/Emoji.woff2", "application/font-woff"},
      {"/assets/Emoji-F6.woff2", "assets/Emoji-F6.woff2", "application/font-woff"},
      {"/fonts/dejavu/DejaVuSans.ttf", "fonts/dejavu/DejaVuSans.ttf", "application/font-sfnt"},
      {"/fonts/dejavu/LICENSE", "fonts/dejavu/LICENSE", "application/octet-stream"},
      {"/fonts/carlito/OFL.txt", "fonts/carlito/OFL.txt", "text/plain"},
      {"/notes.xyz", "notes.xyz", "text/html"},
      {"/assets/empty.txt", "assets/empty.txt", "text/plain"},
      {"/assets/with%20space%20%C3%A9.txt", "assets/with space \xC3\xA9.txt", "text/plain"},
      {"/assets/odd%20%22quote%22%20back%5Cslash.txt", "assets/odd \"quote\" back\\slash.txt",
       "text/plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    AssetResponse r = serve_asset(fixture(), c.request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, read_file(kFixture / c.file));
    // The policy goes by the served file's name, not by the request or the content type. notes.xyz
    // is sent as text/html without one, while /assets/missing.js falls back to index.html and
    // carries one.
    EXPECT_EQ(r.content_security_policy.has_value(), std::string_view(c.file).ends_with(".html"));
  }
}

TEST(ServeAssetTest, PagesCarryThePolicyWithEveryScriptHash) {
  const auto hashes = fixture().script_hashes();
  // The fixture has three modules: main-A1.js, compose-B2.js and chunk-C3.js. The check is fatal
  // because the expected text indexes all three.
  ASSERT_EQ(hashes.size(), 3u);
  EXPECT_TRUE(std::is_sorted(hashes.begin(), hashes.end()));
  const std::string expected =
      "default-src 'self'; script-src 'self' " + hashes[0] + " " + hashes[1] + " " + hashes[2] +
      "; style-src 'self' 'unsafe-inline' morvane-app://localhost; img-src 'self' data: blob: morvane: https: http:; "
      "font-src 'self' data: morvane-app://localhost; connect-src ipc:; frame-src 'self' about:; object-src 'none'; "
      "base-uri 'none'; form-action 'none'";
  // These pages have no inline script, so they share one policy; "/x/y" reaches it through the
  // fallback to index.html.
  for (std::string_view page : {"/", "/compose", "/message.html", "/settings/", "/x/y"}) {
    SCOPED_TRACE(std::string(page));
    EXPECT_EQ(serve_asset(fixture(), page).content_security_policy, expected);
  }
}

TEST(ServeAssetTest, APageWithInlineScriptAlsoListsItsHash) {
  morvane::testing::TempDir dir;
  // Must equal the text between the script tags of inline.html byte for byte; a trailing newline
  // would give another digest.
  write_file(dir.path() / "inline.js", "document.title = 'inline';");
  std::string b64 =
      run("openssl dgst -sha256 -binary '" + (dir.path() / "inline.js").string() + "' | base64");
  // Drops the newline that base64 prints. A 32-byte digest encodes to 44 characters, too short to
  // be wrapped onto a second line.
  b64.pop_back();
  // begin() and end() come from two separate calls, which works only while script_hashes() refers
  // to the same storage each time.
  std::vector<std::string> sources(fixture().script_hashes().begin(),
                                   fixture().script_hashes().end());
  // Order matters, as the policies are compared as text: the page's own hash follows the sorted
  // module hashes.
  sources.push_back("'sha256-" + b64 + "'");
  EXPECT_EQ(serve_asset(fixture(), "/inline").content_security_policy, page_policy(sources));
}

TEST(ServeAssetTest, PageTextIsMadeValidUtf8) {
  AssetResponse r = serve_asset(fixture(), "/message");
  std::string expected = read_file(kFixture / "message.html");
  // The lone byte FF is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD, so the body is
  // two bytes longer than the file.
  expected.replace(expected.find('\xFF'), 1, "\xEF\xBF\xBD");
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.content_type, "text/html");
}

TEST(ServeAssetTest, IdenticalFilesShareOneStream) {
  const AssetTable& t = fixture();
  // Returns a copy of the entry, but its stream is a view of the table's bytes, so comparing
  // data() pointers still shows whether two keys share storage.
  auto entry = [&](std::string_view key) {
    auto it = std::find_if(t.entries().begin(), t.entries().end(),
                           [&](const AssetEntry& e) { return e.key == key; });
    EXPECT_NE(it, t.entries().end()) << key;
    return *it;
  };
  AssetEntry a = entry("/fonts/emoji/Emoji.woff2"), b = entry("/assets/Emoji-F6.woff2");
  EXPECT_EQ(a.stream.data(), b.stream.data());
  // The counter-check: different contents must have different addresses, or the equality above
  // would prove nothing.
  EXPECT_NE(entry("/index.html").stream.data(), a.stream.data());
}

TEST(ServeAssetTest, EveryFileOfTheFolderIsOneEntry) {
  std::vector<std::string> files;
  for (const auto& f : fs::recursive_directory_iterator(kFixture)) {
    if (!f.is_regular_file()) continue;
    std::string key = "/" + fs::relative(f.path(), kFixture).generic_string();
    // get() returns the file's exact bytes, even for message.html with its invalid byte; the
    // replacement happens only when a page is served.
    EXPECT_EQ(fixture().get(key), read_file(f.path())) << key;
    files.push_back(key);
  }
  // Each file was found under its own key, so equal counts also rule out entries that have no file
  // behind them.
  EXPECT_EQ(files.size(), fixture().entries().size());
  EXPECT_EQ(fixture().get("/INDEX.html"), std::nullopt);  // keys are case-sensitive
}

TEST(ServeAssetTest, DamagedStreamsCountAsMissing) {
  const std::string index = stream_of(fixture(), "/index.html");
  const std::string script = stream_of(fixture(), "/assets/main-A1.js");
  // Only the index is intact. The others fail in different ways: no Brotli data, a stream cut in
  // half, a whole stream with one byte too many, and no bytes, which is not a valid stream even
  // for an empty file.
  AssetTable t = AssetTable::from_streams({
      {"/index.html", index},
      {"/compose.html", "not a brotli stream"},
      {"/cut.js", script.substr(0, script.size() / 2)},
      {"/trailing.js", script + "x"},
      {"/empty.js", ""},
  });
  // A damaged entry must be passed over like an absent one, so each path ends at index.html with
  // its HTML type, the ".js" ones included.
  for (std::string_view path : {"/compose", "/compose.html", "/cut.js", "/trailing.js", "/empty.js"}) {
    SCOPED_TRACE(std::string(path));
    AssetResponse r = serve_asset(t, path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html");
    EXPECT_EQ(r.body, read_file(kFixture / "index.html"));
  }
}

TEST(ServeAssetTest, MissingIndexAnswers500) {
  const std::string script = stream_of(fixture(), "/assets/main-A1.js");
  const AssetTable empty = AssetTable::from_streams({});
  // The index has an entry that does not decode, so the final fallback fails as it does in the
  // empty table, while /a.js stays usable.
  const AssetTable damaged_index =
      AssetTable::from_streams({{"/index.html", "garbage"}, {"/a.js", script}});
  struct Missing {
    const AssetTable* table;
    std::string_view request, text;
  } cases[] = {
      {&empty, "/", "asset not found: index.html"},
      {&empty, "", "asset not found: index.html"},
      {&empty, "/compose/", "asset not found: compose"},
      {&empty, "/a%20b/c", "asset not found: a b/c"},
      {&damaged_index, "/nothing", "asset not found: nothing"},
  };
  for (const Missing& c : cases) {
    SCOPED_TRACE(std::string(c.request));
    AssetResponse r = serve_asset(*c.table, c.request);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.content_security_policy, std::nullopt);
  }
  // A broken index matters only to requests that need it; an intact file is still served.
  EXPECT_EQ(serve_asset(damaged_index, "/a.js").status, 200);
}

// The program's own table, whichever folder it was made from.
TEST(ServeAssetTest, TheProgramTableServesItsMainPage) {
  const AssetTable& program = embedded_assets();
  AssetResponse r = serve_asset(program, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  // The folder's contents are not known here, so the expected policy is built from the table's own
  // sources for the page instead of fixed hashes.
  EXPECT_EQ(r.content_security_policy, page_policy(program.page_script_sources("/index.html")));
  EXPECT_FALSE(program.script_hashes().empty());
}

TEST(AssetPeersTest, ScriptHashesAreOpensslDigestsOfTheServedBytes) {
  morvane::testing::TempDir dir;
  std::vector<std::string> from_openssl;
  for (const AssetEntry& e : fixture().entries()) {
    if (!e.key.ends_with(".js")) continue;
    fs::path file = dir.path() / "module.js";
    // Hashes what serve_asset() returns, since a browser checks a script's hash against the bytes
    // it receives.
    write_file(file, serve_asset(fixture(), e.key).body);
    std::string b64 = run("openssl dgst -sha256 -binary '" + file.string() + "' | base64");
    while (!b64.empty() && b64.back() == '\n') b64.pop_back();
    from_openssl.push_back("'sha256-" + b64 + "'");
  }
  // The table keeps its hashes sorted, whereas these were collected in entry order. Comparing
  // vectors also counts repeats, so two identical modules must appear twice on both sides.
  std::sort(from_openssl.begin(), from_openssl.end());
  const auto ours = fixture().script_hashes();
  EXPECT_EQ(from_openssl, std::vector<std::string>(ours.begin(), ours.end()));
}

TEST(AssetPeersTest, EveryStreamDecodesWithBrotliToTheOriginalFile) {
  morvane::testing::TempDir dir;
  for (const AssetEntry& e : fixture().entries()) {
    SCOPED_TRACE(std::string(e.key));
    fs::path file = dir.path() / "stream.br";
    write_file(file, {reinterpret_cast<const char*>(e.stream.data()), e.stream.size()});
    // substr(1) drops the key's leading slash: joining an absolute path would replace kFixture
    // instead of extending it. run() also checks the exit status, so a stream that brotli rejects
    // fails here even for assets/empty.txt, whose expected output is empty.
    EXPECT_EQ(run("brotli -d -c '" + file.string() + "'"),
              read_file(kFixture / fs::path(std::string(e.key.substr(1)))));
  }
}

}  // namespace
}  // namespace morvane::config
