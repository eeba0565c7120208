// The scheme's answers against real peers: file(1) on images made by ImageMagick for the image
// sniffer, and nginx on 127.0.0.1 for single byte ranges of the same file.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "morvane/backend/testing/fake_backend.hpp"
#include "morvane/runtime/blocking_pool.hpp"
#include "morvane/shell/blob_protocol.hpp"
#include "morvane/testing/run.hpp"
#include "morvane/testing/temp_dir.hpp"

extern char** environ;

namespace morvane::shell {
namespace {

namespace fs = std::filesystem;

// Only the exit status of the shell's lookup counts. The name goes into the command unquoted, so
// pass plain words as the tests do.
bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Returns standard output alone, and an empty string when the command could not be started. Line
// ends at the tail are cut, so that a printed type compares equal to a bare one such as image/png.
std::string run_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SniffPeer, AgreesWithFileOnImagesMadeByImageMagick) {
  if (!have("convert") || !have("file")) GTEST_SKIP() << "ImageMagick or file(1) missing";
  testing::TempDir dir{"morvane-sniff"};
  for (const char* ext : {"png", "jpg", "gif", "bmp", "webp", "tiff"}) {
    fs::path img = dir.path() / (std::string("pic.") + ext);
    ASSERT_EQ(std::system(("convert -size 5x3 xc:teal '" + img.string() + "'").c_str()), 0) << ext;
    const std::string bytes = read_file(img);
    auto ours = sniff_image_type(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    const std::string theirs = run_output("file --mime-type -b '" + img.string() + "'");
    if (std::string_view(ext) == "tiff") {
      EXPECT_EQ(ours, std::nullopt) << theirs;  // an image, but none of the five served
    } else {
      EXPECT_EQ(ours, std::optional<std::string_view>(theirs)) << ext;
    }
  }
}

// nginx serving one folder on a free loopback port, for as long as the object lives.
class Nginx {
 public:
  // Tries up to five ports, writing a new configuration for each, and sets pid_ only once a
  // request has been answered. A failed spawn ends the attempts at once and leaves up() false.
  explicit Nginx(const fs::path& root) : dir_(root / "nginx") {
    fs::create_directories(dir_ / "logs");
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      // Ports fall between 20000 and 39999 and depend on the process id, so parallel runs seldom
      // meet. With process id 4321 the first is 20000 + 30247 % 20000 = 30247, and the next
      // attempt gives 30378.
      port_ = 20000 + static_cast<int>((::getpid() * 7 + attempt * 131) % 20000);
      // One foreground process, with neither daemon nor master, keeps the spawned pid the one to
      // signal and wait for. The temporary stream closes at the end of this statement, so the file
      // is complete before nginx reads it.
      std::ofstream(dir_ / "nginx.conf")
          << "daemon off; master_process off; pid " << (dir_ / "nginx.pid").string() << ";\n"
          << "error_log " << (dir_ / "logs" / "error.log").string() << ";\n"
          << "events {}\nhttp {\n  access_log off;\n"
          << "  client_body_temp_path " << (dir_ / "t1").string() << "; proxy_temp_path " << (dir_ / "t2").string()
          << "; fastcgi_temp_path " << (dir_ / "t3").string() << "; uwsgi_temp_path " << (dir_ / "t4").string()
          << "; scgi_temp_path " << (dir_ / "t5").string() << ";\n"
          << "  server { listen 127.0.0.1:" << port_ << "; root " << (root / "www").string() << "; }\n}\n";
      std::string conf = (dir_ / "nginx.conf").string(), prefix = dir_.string() + "/";
      std::string err = (dir_ / "logs" / "error.log").string();
      std::vector<char*> argv = {const_cast<char*>("nginx"), const_cast<char*>("-p"), prefix.data(),
                                 const_cast<char*>("-e"), err.data(), const_cast<char*>("-c"), conf.data(), nullptr};
      pid_t pid = -1;
      if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return;
      for (int i = 0; i < 100; ++i) {
        // Each of these answers shows a listening server; www holds no index page, so 403 is the
        // usual one. A refused connection leaves the status at 0.
        if (get("/", "").status == 200 || get("/", "").status == 404 || get("/", "").status == 403) {
          pid_ = pid;
          break;
        }
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) break;  // the port was taken
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ < 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return pid_ > 0; }

  struct Reply {
    long status = 0;
    std::string content_range;
    std::string body;
  };
  // An empty range sends no Range header. The status stays 0 when the transfer fails, while 404 or
  // 416 still complete it and are returned as they are.
  Reply get(const std::string& path, const std::string& range) const {
    Reply r;
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_slist* headers = nullptr;
    if (!range.empty()) headers = curl_slist_append(headers, ("Range: " + range).c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // curl_easy_setopt is variadic, so the plus sign turns the lambda into a plain function
    // pointer. The body can come in pieces, hence append, and returning another size than the one
    // given would abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<Reply*>(out)->body.append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      // curl hands over one header line per call, not null-terminated and with its line end. Names
      // are compared in lower case, so "Content-Range: bytes 0-499/1000" stores "bytes
      // 0-499/1000".
      std::string_view line(p, s * n);
      constexpr std::string_view kName = "content-range:";
      if (line.size() > kName.size()) {
        std::string lower(line.substr(0, kName.size()));
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == kName) {
          std::string_view v = line.substr(kName.size());
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
          static_cast<Reply*>(out)->content_range = std::string(v);
        }
      }
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The handle keeps only a pointer to this list, so it can be freed only after the transfer.
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(RangePeer, SingleRangesMatchNginx) {
  if (!have("nginx")) GTEST_SKIP() << "nginx missing";
  testing::TempDir dir{"morvane-nginx"};
  fs::create_directories(dir.path() / "www");
  std::string small(1000, '\0'), large(5'000'000, '\0');
  // Neighbouring bytes differ, so a range that starts one byte off shows in the comparison.
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>(i * 13 + 5);
  // The i / 977 term breaks the 256-byte period that the product alone would have, so a long range
  // shifted by 256 bytes shows too.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 + i / 977);
  std::ofstream(dir.path() / "www" / "small.bin", std::ios::binary) << small;
  std::ofstream(dir.path() / "www" / "large.bin", std::ios::binary) << large;
  Nginx nginx(dir.path());
  ASSERT_TRUE(nginx.up()) << read_file(dir.path() / "nginx" / "logs" / "error.log");

  auto fake = std::make_shared<backend::testing::FakeBackend>();
  runtime::BlockingPool pool{"test-peer", 1};
  boost::asio::io_context io;
  struct Case {
    std::string file, range;
  };
  // nginx supplies the expected answers. In the 1000-byte file, -5000 asks for more than there is
  // and means all of it, 900-2000 is cut to 900-999, and 1000- starts just past the last byte,
  // 999, so it cannot be satisfied.
  const std::vector<Case> cases = {
      {"small.bin", "bytes=0-499"},     {"small.bin", "bytes=500-"},       {"small.bin", "bytes=-200"},
      {"small.bin", "bytes=-5000"},     {"small.bin", "bytes=900-2000"},   {"small.bin", "bytes=999-"},
      {"small.bin", "bytes=0-0"},       {"small.bin", "bytes=1000-"},      {"small.bin", "bytes=5000-6000"},
      {"large.bin", "bytes=123457-"},   {"large.bin", "bytes=-1"},         {"large.bin", "bytes=4000000-4999999"},
      {"large.bin", "bytes=1-8388608"},
  };
  for (const auto& c : cases) {
    fs::path path = dir.path() / "www" / c.file;
    // The ids in the address do not matter: the fake answers any of them with this case's file.
    // The lambda copies path, so it does not depend on the loop body's variable.
    fake->on_attachment_path = [path](std::int64_t, std::int64_t, std::int64_t) -> model::Result<fs::path> {
      return path;
    };
    BlobServices services{&pool, nullptr, {}, nullptr};
    SchemeRequestInfo info{"morvane://localhost/blob/1/2/3", c.range};
    auto ours = testing::run_on(io, blob_or_photo_response(fake, std::move(info), std::move(services)));
    auto theirs = nginx.get("/" + c.file, c.range);
    const std::string what = c.file + " " + c.range;
    EXPECT_EQ(ours.status, theirs.status) << what;
    // Only partial answers are compared in full. For a refused range nginx sends an error page of
    // its own, which the scheme need not copy.
    if (theirs.status == 206) {
      EXPECT_EQ(ours.header("Content-Range").value_or(""), theirs.content_range) << what;
      EXPECT_TRUE(ours.body == theirs.body) << what;
    }
  }
}

}  // namespace
}  // namespace morvane::shell
