// The IMAP client against libcurl's imaps:// client, both talking to the same private dovecot on
// loopback in the same run: the header fetch of 5,000 messages (curl, logged in, sends the same
// UID FETCH and only receives the answer) and one 100 MiB base64 attachment streamed as a part
// (curl's UID=;SECTION= URL). Each side keeps one logged-in connection with the mailbox
// selected, so only the command itself is timed. The part fetch also reports our peak memory
// growth (VmHWM after a reset through /proc/self/clear_refs).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "dovecot_harness.hpp"
#include "morvane/imap/client.hpp"
#include "proc_status.hpp"
#include "ratio.hpp"
#include "sample_mail.hpp"

namespace {

namespace asio = boost::asio;
using namespace morvane::imap;
using namespace morvane::imap::testing;

constexpr std::uint32_t kMessages = 5000;
constexpr std::uint32_t kBigUid = kMessages + 1;
constexpr std::size_t kPartBytes = 100u * 1024 * 1024;
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
// What fetch_headers asks for, sent by curl as it is.
constexpr const char* kHeaderFetch =
    "UID FETCH 1:5000 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE "
    "BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE CONTENT-TRANSFER-ENCODING)] BODY.PEEK[TEXT]<0.2048> MODSEQ)";

std::string message(std::uint32_t i) {
  return morvane::bench::sample_message(i, "Team: bob@example.org, \"Carol\" <carol@example.org>;");
}

// The big message: a short text part and a 100 MiB attachment in base64 lines of 76.
void write_big_message(std::FILE* f) {
  std::fputs("From: big@example.com\r\nTo: bench@example.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
             "--B\r\nContent-Type: text/plain\r\n\r\nSee the attachment.\r\n"
             "--B\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"data.bin\"\r\n\r\n",
             f);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::uint64_t x = 88172645463325252ull;
  std::string chunk;
  std::size_t done = 0;
  while (done < kPartBytes) {
    chunk.clear();
    // 57 bytes give one 76-character line.
    for (int line = 0; line < 1024 && done < kPartBytes; ++line) {
      const std::size_t n = std::min<std::size_t>(57, kPartBytes - done);
      unsigned char raw[57];
      for (std::size_t k = 0; k < n; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        raw[k] = static_cast<unsigned char>(x);
      }
      for (std::size_t k = 0; k < n; k += 3) {
        const std::size_t m = std::min<std::size_t>(3, n - k);
        const std::uint32_t v = (raw[k] << 16) | (m > 1 ? raw[k + 1] << 8 : 0) | (m > 2 ? raw[k + 2] : 0);
        chunk += a[(v >> 18) & 63];
        chunk += a[(v >> 12) & 63];
        chunk += m > 1 ? a[(v >> 6) & 63] : '=';
        chunk += m > 2 ? a[v & 63] : '=';
      }
      chunk += "\r\n";
      done += n;
    }
    std::fwrite(chunk.data(), 1, chunk.size(), f);
  }
  std::fputs("--B--\r\n", f);
}

struct CurlSide {
  CURL* easy = nullptr;
  std::string ca_path;
  std::size_t received = 0;

  static std::size_t on_data(char*, std::size_t size, std::size_t n, void* self) {
    static_cast<CurlSide*>(self)->received += size * n;
    return size * n;
  }
  // One transfer on the kept connection; gives the bytes received or -1.
  long long perform(const std::string& url) {
    received = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    const CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      std::fprintf(stderr, "curl: %s\n", curl_easy_strerror(rc));
      return -1;
    }
    return static_cast<long long>(received);
  }
};

// curl's connection (CONNECT_ONLY: logged in, then raw sends and receives) for the header
// fetch, which curl's own custom-request reader cannot take (it stops at the literals). The
// answer is only received and scanned for its completion, not parsed.
struct CurlRaw {
  CURL* easy = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
  unsigned tag = 0;
  std::string buf;

  bool open(const std::string& url, const std::string& ca_path) {
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_path.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, kUser);
    curl_easy_setopt(easy, CURLOPT_PASSWORD, kPassword);
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    if (curl_easy_perform(easy) != CURLE_OK) return false;
    curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &sock);
    return command("EXAMINE INBOX") > 0;
  }
  // Sends one command and receives until its tagged completion; gives the bytes received.
  long long command(const std::string& text) {
    const std::string t = "r" + std::to_string(++tag);
    const std::string line = t + " " + text + "\r\n";
    std::size_t off = 0;
    while (off < line.size()) {
      std::size_t n = 0;
      const CURLcode rc = curl_easy_send(easy, line.data() + off, line.size() - off, &n);
      if (rc == CURLE_AGAIN) continue;
      if (rc != CURLE_OK) return -1;
      off += n;
    }
    const std::string done = "\r\n" + t + " ";
    long long total = 0;
    buf.assign("\r\n");  // so a completion at the very start is found too
    char chunk[262144];
    while (true) {
      std::size_t n = 0;
      const CURLcode rc = curl_easy_recv(easy, chunk, sizeof chunk, &n);
      if (rc == CURLE_AGAIN) {
        pollfd p{sock, POLLIN, 0};
        ::poll(&p, 1, 10000);
        continue;
      }
      if (rc != CURLE_OK || n == 0) return -1;
      total += static_cast<long long>(n);
      // Keep only the tail that a completion line could still start in.
      buf.append(chunk, n);
      const std::size_t at = buf.find(done);
      if (at != std::string::npos && buf.find("\r\n", at + done.size()) != std::string::npos)
        return buf.compare(at + done.size(), 2, "OK") == 0 ? total : -1;
      if (buf.size() > 4096) buf.erase(0, buf.size() - 4096);
    }
  }
  ~CurlRaw() {
    if (easy) curl_easy_cleanup(easy);
  }
};

// The shared set-up: dovecot with the mailbox, our connection and curl's.
struct Rig {
  std::unique_ptr<DovecotServer> server;
  asio::io_context io;
  std::optional<ImapClient> client;
  CurlSide curl;
  CurlRaw raw;
  std::string base_url;
  std::string error;

  Rig() {
    server = DovecotServer::start({{kUser, kPassword}}, &error);
    if (!server) return;
    for (std::uint32_t i = 1; i <= kMessages; ++i) server->add_message(kUser, i, message(i));
    server->add_message_file(kUser, kBigUid, write_big_message);

    auto c = sync(io, ImapClient::connect(server->config(kUser, kPassword)));
    if (!c) {
      error = c.error().message;
      return;
    }
    client.emplace(std::move(*c));
    if (auto s = sync(io, client->select("INBOX", true)); !s) {
      error = s.error().message;
      return;
    }

    curl.ca_path = (server->dir() / "ca.pem").string();
    std::ofstream(curl.ca_path) << server->ca().cert_pem;
    curl.easy = curl_easy_init();
    curl_easy_setopt(curl.easy, CURLOPT_CAINFO, curl.ca_path.c_str());
    curl_easy_setopt(curl.easy, CURLOPT_USERNAME, kUser);
    curl_easy_setopt(curl.easy, CURLOPT_PASSWORD, kPassword);
    curl_easy_setopt(curl.easy, CURLOPT_WRITEFUNCTION, &CurlSide::on_data);
    curl_easy_setopt(curl.easy, CURLOPT_WRITEDATA, &curl);
    base_url = "imaps://127.0.0.1:" + std::to_string(server->port()) + "/INBOX";
    if (!raw.open(base_url, curl.ca_path)) error = "curl could not connect";
  }
  ~Rig() {
    if (curl.easy) curl_easy_cleanup(curl.easy);
    client.reset();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

struct Discard : PartWriter {
  std::uint64_t bytes = 0;
  morvane::model::Result<void> write(std::string_view b) override {
    bytes += b.size();
    return {};
  }
  morvane::model::Result<void> flush() override { return {}; }
};

using morvane::bench::status_kib;

void BM_FetchHeaders_Ours(benchmark::State& state) {
  Rig& r = rig();
  if (!r.client) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    auto m = sync(r.io, r.client->fetch_headers("1:5000"));
    // At least the 5,000: an unsolicited flag update (curl's part fetch marks the big one seen) adds one.
    if (!m || m->size() < kMessages) return state.SkipWithError(m ? "wrong message count" : m.error().message.c_str());
    benchmark::DoNotOptimize(m->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

void BM_FetchHeaders_Curl(benchmark::State& state) {
  Rig& r = rig();
  if (!r.client) return state.SkipWithError(r.error.c_str());
  long long bytes = 0;
  for (auto _ : state) {
    bytes = r.raw.command(kHeaderFetch);
    if (bytes <= 0) return state.SkipWithError("curl fetch failed");
  }
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kMessages);
}

void BM_FetchPart_Ours(benchmark::State& state) {
  Rig& r = rig();
  if (!r.client) return state.SkipWithError(r.error.c_str());
  long growth_kib = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    state.ResumeTiming();
    Discard out;
    auto n = sync(r.io, r.client->fetch_part(kBigUid, "2", "base64", out));
    if (!n || *n != kPartBytes) return state.SkipWithError(n ? "wrong part size" : n.error().message.c_str());
    state.PauseTiming();
    growth_kib = std::max(growth_kib, status_kib("VmHWM") - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPartBytes));
  state.counters["peak_growth_KiB"] = static_cast<double>(growth_kib);
}

void BM_FetchPart_Curl(benchmark::State& state) {
  Rig& r = rig();
  if (!r.client) return state.SkipWithError(r.error.c_str());
  const std::string url = r.base_url + ";UID=" + std::to_string(kBigUid) + ";SECTION=2";
  for (auto _ : state) {
    if (r.curl.perform(url) <= static_cast<long long>(kPartBytes)) return state.SkipWithError("curl part fetch failed");
  }
  // 0 when the last transfer ran on the kept connection, as ours does.
  long connects = -1;
  curl_easy_getinfo(r.curl.easy, CURLINFO_NUM_CONNECTS, &connects);
  state.counters["new_connections"] = static_cast<double>(connects);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPartBytes));
}

// Untimed first runs, so that dovecot's index and cache are built before either side is timed.
void BM_WarmUp(benchmark::State& state) {
  Rig& r = rig();
  if (!r.client) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    Discard out;
    benchmark::DoNotOptimize(sync(r.io, r.client->fetch_headers("1:5000")));
    benchmark::DoNotOptimize(sync(r.io, r.client->fetch_part(kBigUid, "2", "base64", out)));
    r.raw.command(kHeaderFetch);
    r.curl.perform(r.base_url + ";UID=" + std::to_string(kBigUid) + ";SECTION=2");
  }
}

}  // namespace

BENCHMARK(BM_WarmUp)->Iterations(1)->Unit(benchmark::kMillisecond);
// Rates per wall-clock second: most of the time is spent waiting for dovecot.
BENCHMARK(BM_FetchHeaders_Ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FetchHeaders_Curl)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FetchPart_Ours)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FetchPart_Curl)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

namespace {
[[maybe_unused]] const bool registered = [] {
  morvane::bench::compare("imap fetch_headers 5000 messages vs curl raw fetch", "BM_FetchHeaders_Ours/min_time:2.000/real_time",
                          "BM_FetchHeaders_Curl/min_time:2.000/real_time");
  morvane::bench::compare("imap fetch_part 100 MiB throughput vs curl", "BM_FetchPart_Ours/min_time:3.000/real_time",
                          "BM_FetchPart_Curl/min_time:3.000/real_time");
  return true;
}();
}  // namespace
