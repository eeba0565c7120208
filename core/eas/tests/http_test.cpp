// The HTTP layer and the request frame against servers on 127.0.0.1: trust, statuses,
// redirects, the body cap, time-outs, cancellation and many requests waiting at once.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "morvane/eas/client.hpp"
#include "test_server.hpp"
#include "morvane/runtime/run_blocking.hpp"
#include "morvane/testing/temp_dir.hpp"
#include "morvane/testing/run.hpp"

namespace morvane::eas {
namespace {

namespace asio = boost::asio;
using testing::Pki;
using testing::Request;
using testing::Response;
using testing::TestServer;

const Pki& pki() {
  static const Pki p = Pki::make();
  return p;
}

class HttpLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests talk to loopback servers only, never through a proxy of the environment.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return morvane::testing::run_on(io_, std::move(op));
  }

  std::shared_ptr<EasClient> client(const std::string& url, bool with_ca) {
    EasConfig c;
    c.url = url;
    c.user = "ann@example.com";
    c.password = "s3cret";
    c.device_id = "MORVANE0123456789ABCDEF0123";
    c.device_type = "Morvane";
    c.user_agent = "Morvane/0.1.2";
    c.timeout = std::chrono::seconds(20);
    if (with_ca) c.extra_ca_pem = pki().ca_pem;
    auto made = EasClient::create(io_.get_executor(), std::move(c));
    EXPECT_TRUE(made) << made.error().to_string();
    return *made;
  }

  std::shared_ptr<HttpClient> http(HttpSettings s = {}) {
    auto made = HttpClient::create(io_.get_executor(), std::move(s));
    EXPECT_TRUE(made);
    return *made;
  }

  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }

  asio::io_context io_;
};

Response ok(const Request&, TestServer&) { return {200, {{"X-Test", "yes"}}, "answer"}; }

// "AA:BB:..." of the PEM certificate's DER form, as `openssl x509 -fingerprint -sha256` shows it.
std::string sha256_of_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(x, EVP_sha256(), md, &len);
  X509_free(x);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

TEST_F(HttpLoopback, TlsTrustsTheExtraCaOnlyWhenGivenAndChecksTheHostName) {
  TestServer server(ok, &pki());
  const std::string url = server.base() + "/Microsoft-Server-ActiveSync";

  // Without the private CA the system store alone does not trust the server. That is no
  // network fault: the text names the certificate by its fingerprint and says what to do.
  const std::string fingerprint = sha256_of_pem(pki().server_cert_pem);
  ASSERT_EQ(fingerprint.size(), 95u);
  auto untrusted = run(client(url, false)->post("FolderSync", {1, 2, 3}, {}));
  ASSERT_FALSE(untrusted);
  const std::string text = untrusted.error().to_string();
  EXPECT_EQ(text, "the server's certificate is not trusted (SHA-256 " + fingerprint +
                      "; unable to get local issuer certificate): add its CA with MORVANE_EXTRA_CA or to the "
                      "system trust store");
  const model::AppError app = from_eas(untrusted.error());
  EXPECT_EQ(app.kind, model::ErrorKind::Server) << app.to_string();
  EXPECT_EQ(app.message, text);
  EXPECT_EQ(text.find("Cmd="), std::string::npos) << text;
  EXPECT_EQ(text.find("ann"), std::string::npos) << text;

  auto trusted = run(client(url, true)->post("FolderSync", {1, 2, 3}, {}));
  ASSERT_TRUE(trusted) << trusted.error().to_string();
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(std::string(trusted->body.begin(), trusted->body.end()), "answer");
  EXPECT_EQ(trusted->header("x-test"), "yes");

  const auto reqs = server.requests();
  const Request& r = reqs.back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target,
            "/Microsoft-Server-ActiveSync?Cmd=FolderSync&User=ann%40example.com"
            "&DeviceId=MORVANE0123456789ABCDEF0123&DeviceType=Morvane");
  EXPECT_EQ(r.headers.at("authorization"), "Basic YW5uQGV4YW1wbGUuY29tOnMzY3JldA==");
  EXPECT_EQ(r.headers.at("ms-asprotocolversion"), "14.1");
  EXPECT_EQ(r.headers.at("content-type"), "application/vnd.ms-sync.wbxml");
  EXPECT_EQ(r.headers.at("user-agent"), "Morvane/0.1.2");
  EXPECT_EQ(r.headers.count("x-ms-policykey"), 0u);
  EXPECT_EQ(r.body, std::string("\x01\x02\x03", 3));

  // The certificate names 127.0.0.1 only: the same server under another name is refused.
  auto wrong_name = run(client("https://localhost:" + std::to_string(server.port()) + "/eas", true)
                            ->post("Ping", {}, {}));
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().to_string(),
            "the server's certificate is not made out to localhost (SHA-256 " + fingerprint + ")");
  EXPECT_EQ(from_eas(wrong_name.error()).kind, model::ErrorKind::Server);
}

TEST_F(HttpLoopback, FailingStatusesBecomeEasErrors) {
  TestServer server([](const Request& r, TestServer&) -> Response {
    if (r.target.starts_with("/busy")) return {503, {{"Retry-After", " 120 "}}, ""};
    if (r.target.starts_with("/provision")) return {449, {}, ""};
    return {500, {}, "oops"};
  });
  auto busy = run(client(server.base() + "/busy", false)->post("Sync", {}, {}));
  ASSERT_FALSE(busy);
  ASSERT_TRUE(busy.error().is<EasError::Busy>());
  EXPECT_EQ(busy.error().get<EasError::Busy>()->retry_after, std::chrono::seconds(120));
  auto provision = run(client(server.base() + "/provision", false)->post("Sync", {}, {}));
  ASSERT_FALSE(provision);
  EXPECT_TRUE(provision.error().is<EasError::ProvisionRequired>());
  auto other = run(client(server.base() + "/x", false)->post("Sync", {}, {}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "HTTP 500");
}

TEST_F(HttpLoopback, RedirectsKeepCredentialsOnTheSameOriginOnly) {
  TestServer other([](const Request&, TestServer&) { return Response{200, {}, "elsewhere"}; });
  const std::string other_base = other.base();
  TestServer server([&](const Request& r, TestServer&) -> Response {
    if (r.target.starts_with("/same")) return {307, {{"Location", "/final"}}, ""};
    if (r.target.starts_with("/cross")) return {307, {{"Location", other_base + "/final"}}, ""};
    if (r.target.starts_with("/see-other")) return {302, {{"Location", other_base + "/got"}}, ""};
    if (r.target.starts_with("/loop")) return {302, {{"Location", "/loop"}}, ""};
    return {200, {}, "here"};
  });

  ASSERT_TRUE(run(client(server.base() + "/same", false)->post("Sync", {'b'}, {})));
  Request final_same = server.requests().back();
  EXPECT_EQ(final_same.target, "/final");
  EXPECT_EQ(final_same.method, "POST");
  EXPECT_EQ(final_same.body, "b");
  EXPECT_EQ(final_same.headers.count("authorization"), 1u);

  ASSERT_TRUE(run(client(server.base() + "/cross", false)->post("Sync", {'b'}, {})));
  Request final_cross = other.requests().back();
  EXPECT_EQ(final_cross.method, "POST");
  EXPECT_EQ(final_cross.body, "b");
  EXPECT_EQ(final_cross.headers.count("authorization"), 0u);
  EXPECT_EQ(final_cross.headers.at("ms-asprotocolversion"), "14.1");

  // 301, 302 and 303 turn a POST into a GET without its body.
  ASSERT_TRUE(run(client(server.base() + "/see-other", false)->post("Sync", {'b'}, {})));
  Request got = other.requests().back();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.body, "");
  EXPECT_EQ(got.headers.count("content-type"), 0u);

  // Five redirects are followed; the sixth answer goes back as it is.
  const std::size_t before = server.request_count();
  auto looped = run(client(server.base() + "/loop", false)->post("Sync", {}, {}));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().to_string(), "HTTP 302");
  EXPECT_EQ(server.request_count() - before, 6u);
}

TEST_F(HttpLoopback, LoopbackRequestsNeverGoThroughAProxy) {
  TestServer proxy(ok);
  TestServer server(ok);
  ::setenv("http_proxy", proxy.base().c_str(), 1);
  auto r = run(client(server.base() + "/eas", false)->post("Sync", {}, {}));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST_F(HttpLoopback, HttpsNeverFollowsARedirectToHttp) {
  TestServer plain(ok);
  const std::string plain_base = plain.base();
  TestServer tls([&](const Request&, TestServer&) {
    return Response{307, {{"Location", plain_base + "/final"}}, ""};
  }, &pki());
  auto r = run(client(tls.base() + "/eas", true)->post("Sync", {}, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "HTTP 307");
  EXPECT_EQ(plain.request_count(), 0u);
}

TEST_F(HttpLoopback, AnswersAboveTheCapFailClearly) {
  TestServer server([](const Request&, TestServer&) {
    return Response{200, {}, std::string(4096, 'x')};
  });
  HttpSettings s;
  s.max_body = 1024;
  auto big = run(http(s)->send(get(server.base() + "/big")));
  ASSERT_FALSE(big);
  EXPECT_EQ(EasError::from_http(big.error()).to_string(),
            "protocol: the answer is larger than 1024 bytes");
  s.max_body = 4096;
  auto fits = run(http(s)->send(get(server.base() + "/big")));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->body.size(), 4096u);
}

// n bytes of a pattern whose period is no power of two, so a piece lost or doubled shows.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 23);
  return out;
}

std::string text_of(const HttpResponse& r) {
  auto bytes = r.body_bytes();
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? std::string(bytes->bytes.begin(), bytes->bytes.end()) : std::string();
}

TEST_F(HttpLoopback, AnswersPastTheSharedBudgetWaitInAFileAndGiveTheirMemoryBack) {
  const std::string small = pattern(std::size_t{100} << 10);
  const std::string medium = pattern(std::size_t{950} << 10);
  const std::string large = pattern(std::size_t{3} << 20);
  TestServer server([&](const Request& r, TestServer&) {
    const std::string_view path = std::string_view(r.target).substr(0, r.target.find('?'));
    Response out{200, {}, path == "/small" ? small : path == "/medium" ? medium : large};
    out.unannounced = r.target.ends_with("?unannounced");
    return out;
  });
  morvane::testing::TempDir spool{"morvane-spool"};
  const std::size_t limit = std::size_t{1} << 20;
  auto budget = std::make_shared<AnswerBudget>(limit, spool.path());
  HttpSettings s;
  s.answer_budget = budget;
  auto client = http(s);
  auto other = http(s);  // another client on the same budget

  struct Case {
    const char* path;
    const std::string& body;
    bool spooled;
  };
  const Case cases[] = {
      {"/small", small, false},
      {"/small?unannounced", small, false},
      {"/large", large, true},
      {"/large?unannounced", large, true},  // grows in memory, then moves to the file
      {"/medium", medium, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = run(client->send(get(server.base() + c.path)));
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->spooled != nullptr, c.spooled);
    EXPECT_EQ(text_of(*out), c.body);
    if (c.spooled) {
      EXPECT_TRUE(out->body.empty());
      EXPECT_EQ(budget->in_use(), 0u);
    } else {
      EXPECT_GE(budget->in_use(), c.body.size());
      EXPECT_LE(budget->in_use(), limit);
    }
    out = std::unexpected(HttpError{});
    EXPECT_EQ(budget->in_use(), 0u);
  }

  // An answer held keeps its share: one that would fit alone goes to a file now.
  auto held = run(client->send(get(server.base() + "/small")));
  ASSERT_TRUE(held);
  auto next = run(other->send(get(server.base() + "/medium")));
  ASSERT_TRUE(next);
  EXPECT_NE(next->spooled, nullptr);
  EXPECT_EQ(text_of(*next), medium);
  held = std::unexpected(HttpError{});
  next = std::unexpected(HttpError{});
  EXPECT_EQ(budget->in_use(), 0u);
  // The files had no names.
  EXPECT_TRUE(std::filesystem::is_empty(spool.path()));

  // The cap holds for an answer in a file as well.
  s.max_body = std::size_t{2} << 20;
  auto capped = run(http(s)->send(get(server.base() + "/large")));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpError::Kind::TooLarge);

  // Without a place for the file the request fails, as a network error that is tried again.
  HttpSettings nowhere;
  nowhere.answer_budget = std::make_shared<AnswerBudget>(limit, spool.path() / "missing");
  auto refused = run(http(nowhere)->send(get(server.base() + "/large")));
  ASSERT_FALSE(refused);
  const EasError e = EasError::from_http(refused.error());
  EXPECT_TRUE(e.is<EasError::Network>());
  EXPECT_TRUE(e.to_string().find("the answer does not fit in memory and could not be kept in a temporary file") !=
              std::string::npos)
      << e.to_string();
}

TEST_F(HttpLoopback, ACommandDecodesItsAnswerFromTheFile) {
  Element answer = Element(7, 0x16).with_text(7, 0x0C, "1").with_text(7, 0x12, pattern(64 << 10));
  const Bytes wire = answer.to_wbxml().value();
  TestServer server([&](const Request&, TestServer&) {
    return Response{200, {}, std::string(wire.begin(), wire.end())};
  });
  morvane::testing::TempDir spool{"morvane-spool"};
  EasConfig c;
  c.url = server.base() + "/Microsoft-Server-ActiveSync";
  c.user = "ann@example.com";
  c.device_id = "D";
  c.device_type = "Morvane";
  c.answer_budget = std::make_shared<AnswerBudget>(1024, spool.path());
  auto made = EasClient::create(io_.get_executor(), std::move(c));
  ASSERT_TRUE(made);
  RequestOptions options;
  Bytes request = Element(7, 0x16).to_wbxml().value();
  auto root = run((*made)->command("FolderSync", std::move(request), std::move(options)));
  ASSERT_TRUE(root) << root.error().to_string();
  ASSERT_TRUE(*root);
  EXPECT_EQ(**root, answer);
}

// The process's resident size, or its peak since the last reset, in bytes.
std::size_t resident_bytes(std::string_view field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoul(line.substr(field.size())) << 10;
  }
  return 0;
}
bool reset_resident_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

std::string sha256_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Hashes what it is given on a blocking pool, like a slow disk, and notes what it saw.
class SlowWriter : public AnswerSink {
 public:
  explicit SlowWriter(runtime::BlockingPool& pool) : pool_(pool) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }

  std::optional<std::size_t> fail_at;  // the write (from 0) that fails
  bool refuse = false;
  std::chrono::milliseconds delay{1};
  int begun = 0;
  std::uint16_t status = 0;
  std::size_t writes = 0;
  std::uint64_t bytes = 0;
  std::size_t largest = 0;  // batch
  std::atomic<bool> overlapped{false};

  std::expected<void, std::string> begin(const HttpResponse& head) override {
    ++begun;
    status = head.status;
    if (refuse) return std::unexpected(std::string("refused"));
    return {};
  }
  asio::awaitable<std::expected<void, std::string>> write(std::shared_ptr<const Bytes> batch) override {
    auto work = [this, batch]() -> std::expected<void, std::string> {
      if (busy_.exchange(true)) overlapped = true;
      const std::size_t index = writes++;
      std::this_thread::sleep_for(delay);
      EVP_DigestUpdate(ctx_.get(), batch->data(), batch->size());
      bytes += batch->size();
      largest = std::max(largest, batch->size());
      busy_ = false;
      if (fail_at && index == *fail_at) return std::unexpected(std::string("disk full"));
      return {};
    };
    co_return co_await runtime::run_blocking(pool_, std::move(work));
  }
  std::string digest() { return sha256_hex(ctx_.get()); }

 private:
  runtime::BlockingPool& pool_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::atomic<bool> busy_{false};
};

// 64 MiB and more, one block sent over and over; its length is no multiple of the writer's
// batches, so a batch lost, doubled or reordered changes the hash.
struct LargeBody {
  std::string block;
  std::size_t repeat = 64;
  LargeBody() : block((std::size_t{1} << 20) + 4099, '\0') {
    std::uint32_t x = 12345;
    for (char& c : block) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
  }
  std::uint64_t size() const { return block.size() * repeat; }
  std::string sha256() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (std::size_t i = 0; i < repeat; ++i) EVP_DigestUpdate(ctx.get(), block.data(), block.size());
    return sha256_hex(ctx.get());
  }
};

TEST_F(HttpLoopback, AnAnswerWriterGetsALargeBodyInOrderWithBoundedMemory) {
  const LargeBody body;
  TestServer server([&](const Request&, TestServer&) {
    Response r{200, {}, body.block};
    r.repeat = body.repeat;
    return r;
  }, &pki());
  runtime::BlockingPool pool("test-writer", 2);
  HttpSettings s;
  s.extra_ca_pem = pki().ca_pem;
  s.max_body = 1024;  // the writer's answer is not held, so the cap of held bodies does not apply
  auto writer = std::make_shared<SlowWriter>(pool);
  writer->delay = std::chrono::milliseconds(25);  // well below the speed of loopback
  auto req = get(server.base() + "/bundle");
  req.answer_writer = writer;
  ASSERT_TRUE(reset_resident_peak());
  const std::size_t before = resident_bytes();
  auto out = run(http(s)->send(std::move(req)));
  const std::size_t peak = resident_bytes("VmHWM:");
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->status, 200);
  EXPECT_TRUE(out->body.empty());
  EXPECT_EQ(writer->begun, 1);
  EXPECT_EQ(writer->status, 200);
  // Every byte was written before `send` returned, one write at a time.
  EXPECT_EQ(writer->bytes, body.size());
  EXPECT_EQ(writer->digest(), body.sha256());
  EXPECT_FALSE(writer->overlapped);
  // The writer is slower than the loopback connection: the client paused instead of reading on.
  EXPECT_LE(writer->largest, std::size_t{2} << 20);
  EXPECT_LT(peak - std::min(peak, before), std::size_t{16} << 20)
      << "resident growth while streaming " << body.size() << " bytes";
}

TEST_F(HttpLoopback, AnAnswerWriterEndsTheRequestWithItsFailure) {
  const LargeBody body;
  TestServer server([&](const Request& r, TestServer&) {
    if (r.target == "/empty") return Response{200, {}, ""};
    if (r.target == "/missing") return Response{404, {}, "not here"};
    Response out{200, {}, body.block};
    out.repeat = 8;
    return out;
  }, &pki());
  runtime::BlockingPool pool("test-writer", 2);
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::size_t> fail_at;
    bool refuse;
    std::string error;  // empty: success
    int begun;
    std::size_t writes;
    std::uint16_t status;
    std::string held_body;
  };
  const Case cases[] = {
      {"the third write fails", "/big", 2, false, "disk full", 1, 3, 0, ""},
      {"the first write fails", "/big", 0, false, "disk full", 1, 1, 0, ""},
      {"the head is refused", "/big", std::nullopt, true, "refused", 1, 0, 0, ""},
      {"an empty body still begins", "/empty", std::nullopt, false, "", 1, 0, 200, ""},
      {"a failing status keeps its body", "/missing", std::nullopt, false, "", 0, 0, 404, "not here"},
  };
  HttpSettings s;
  s.extra_ca_pem = pki().ca_pem;
  auto client = http(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_shared<SlowWriter>(pool);
    writer->fail_at = c.fail_at;
    writer->refuse = c.refuse;
    auto req = get(server.base() + c.path);
    req.answer_writer = writer;
    auto out = run(client->send(std::move(req)));
    EXPECT_EQ(writer->begun, c.begun);
    // No write starts after a failure, and none is pending once `send` has returned.
    EXPECT_EQ(writer->writes, c.writes);
    EXPECT_FALSE(writer->overlapped);
    if (!c.error.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, HttpError::Kind::Other);
      EXPECT_EQ(out.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(out) << out.error().text;
    EXPECT_EQ(out->status, c.status);
    EXPECT_EQ(std::string(out->body.begin(), out->body.end()), c.held_body);
  }
}

TEST_F(HttpLoopback, ManyRequestsWaitAtOnceOnOneThread) {
  constexpr std::size_t kRequests = 12;
  // The server answers nobody before all requests have arrived: a client that ran them one
  // after another would wait for ever (and fail on its time-out).
  TestServer server([&](const Request& r, TestServer& s) {
    s.wait_for_requests(kRequests);
    return Response{200, {}, r.target};
  });
  auto c = client(server.base() + "/eas", false);
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < kRequests; ++i) {
    RequestOptions opts;
    opts.long_poll_timeout = std::chrono::seconds(20);
    asio::co_spawn(io_, c->post("Ping", {}, opts), [&](std::exception_ptr, EasResult<HttpResponse> r) {
      bodies.push_back(r ? std::string(r->body.begin(), r->body.end()) : r.error().to_string());
    });
  }
  io_.run();
  ASSERT_EQ(bodies.size(), kRequests);
  for (const auto& b : bodies) EXPECT_TRUE(b.starts_with("/eas?Cmd=Ping")) << b;
}

TEST_F(HttpLoopback, TimeOutsAndRefusedConnectionsAreNetworkErrors) {
  TestServer server([](const Request&, TestServer& s) {
    s.hold();
    return Response{};
  });
  RequestOptions opts;
  opts.timeout = std::chrono::milliseconds(300);
  auto timed_out = run(client(server.base() + "/eas", false)->post("Ping", {}, opts));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().to_string().starts_with("network: timed out: "))
      << timed_out.error().to_string();
  EXPECT_EQ(from_eas(timed_out.error()).kind, model::ErrorKind::Network);

  unsigned short closed_port;
  {
    TestServer gone(ok);
    closed_port = gone.port();
  }
  auto refused = run(client("http://127.0.0.1:" + std::to_string(closed_port) + "/eas", false)
                         ->post("Ping", {}, {}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("network: could not connect: "))
      << refused.error().to_string();
  EXPECT_EQ(refused.error().to_string().find("Cmd="), std::string::npos);
}

TEST_F(HttpLoopback, CancellingTheAwaitingCoroutineAbortsTheRequest) {
  TestServer server([](const Request&, TestServer& s) {
    s.hold();
    return Response{};
  });
  auto c = http();
  asio::cancellation_signal signal;
  std::optional<HttpOutcome> outcome;
  asio::co_spawn(io_, c->send(get(server.base() + "/poll")),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr, HttpOutcome o) {
                                                outcome = std::move(o);
                                              }));
  // Cancel once the server holds the request.
  asio::steady_timer poll(io_);
  std::function<void()> check = [&] {
    if (server.request_count() > 0) {
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    poll.expires_after(std::chrono::milliseconds(5));
    poll.async_wait([&](boost::system::error_code) { check(); });
  };
  check();
  io_.run();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(EasError::from_http(outcome->error()).to_string(), "network: request failed: cancelled");
}

}  // namespace
}  // namespace morvane::eas
