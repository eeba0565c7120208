// A small HTTP/1.1 server on 127.0.0.1 for the eas tests, plain or TLS with a private CA made
// in the test. One thread per connection; every answer closes its connection.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace morvane::eas::testing {

// A CA and a server certificate for the IP address 127.0.0.1 only (or the subject alternative
// names given, e.g. "DNS:example.test,DNS:*.example.test"), as PEM texts.
struct Pki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  static Pki make(const std::string& names = "IP:127.0.0.1") {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = cert(ca_key, ca_key, nullptr, "Morvane Test CA", true, names);
    X509* srv = cert(key, ca_key, ca, "127.0.0.1", false, names);
    Pki p{pem(ca), pem(srv), key_pem(key)};
    X509_free(ca);
    X509_free(srv);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(key);
    return p;
  }

 private:
  static X509* cert(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, X509* issuer, const char* cn,
                    bool is_ca, const std::string& names) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    static long serial = 1;
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
    X509_set_pubkey(x, subject_key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (is_ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
      add(NID_subject_key_identifier, "hash");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_subject_alt_name, names.c_str());
      add(NID_ext_key_usage, "serverAuth");
      add(NID_authority_key_identifier, "keyid");
    }
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }
  static std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    return drain(b);
  }
  static std::string key_pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(b);
  }
  static std::string drain(BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  }
};

struct Request {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends only this many bytes of the body (with the full Content-Length), then holds the
  // connection until the server stops.
  std::optional<std::size_t> stall_after = std::nullopt;
  // The body is sent this many times over (a large answer without a large buffer).
  std::size_t repeat = 1;
  // A slow answer: the server waits this long before each repetition of the body.
  std::chrono::milliseconds pace{0};
  // No Content-Length: the answer ends when the connection closes.
  bool unannounced = false;
};

class TestServer {
 public:
  using Handler = std::function<Response(const Request&, TestServer&)>;

  // Port 0 takes a free port; a given one lets a test bring a stopped server back where it was.
  explicit TestServer(Handler handler, const Pki* pki = nullptr, unsigned short port = 0)
      : handler_(std::move(handler)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    acceptor_.open(ip::tcp::v4());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind({ip::make_address("127.0.0.1"), port});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (pki) {
      ssl_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(boost::asio::buffer(pki->server_cert_pem));
      ssl_->use_private_key(boost::asio::buffer(pki->server_key_pem),
                            boost::asio::ssl::context::pem);
    }
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    cv_.notify_all();
    // Wake the blocking accept.
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  unsigned short port() const { return port_; }
  std::string base() const {
    return std::string(ssl_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t request_count() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

  // For handlers: wait until `n` requests have arrived (or the server stops).
  bool wait_for_requests(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || seen_.size() >= n; });
    return !stopping_;
  }
  // For handlers: hold the answer until the server stops.
  void hold() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stopping_; });
  }

 private:
  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*sock, ec);
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      threads_.emplace_back([this, sock] { serve(sock); });
    }
  }

  // False when the answer stalled: the connection is then dropped, not shut down.
  template <class Stream>
  bool exchange(Stream& s) {
    boost::asio::streambuf buf;
    const std::size_t head_len = boost::asio::read_until(s, buf, "\r\n\r\n");
    std::string head(boost::asio::buffers_begin(buf.data()),
                     boost::asio::buffers_begin(buf.data()) + static_cast<long>(head_len));
    buf.consume(head_len);
    Request req;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream first(line);
    first >> req.method >> req.target;
    while (std::getline(lines, line) && line != "\r") {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
      req.headers[name] = value;
    }
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
      const std::size_t len = std::stoul(it->second);
      if (buf.size() < len) boost::asio::read(s, buf, boost::asio::transfer_exactly(len - buf.size()));
      req.body.assign(boost::asio::buffers_begin(buf.data()),
                      boost::asio::buffers_begin(buf.data()) + static_cast<long>(len));
    }
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
    }
    cv_.notify_all();
    const Response resp = handler_(req, *this);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return true;
    }
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
    for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
    if (!resp.unannounced) out += "Content-Length: " + std::to_string(resp.body.size() * resp.repeat) + "\r\n";
    out += "Connection: close\r\n\r\n";
    const bool stall = resp.stall_after && *resp.stall_after < resp.body.size();
    out.append(resp.body, 0, stall ? *resp.stall_after : resp.body.size());
    boost::asio::write(s, boost::asio::buffer(out));
    for (std::size_t i = 1; i < resp.repeat && !stall; ++i) {
      if (resp.pace.count() > 0) std::this_thread::sleep_for(resp.pace);
      boost::asio::write(s, boost::asio::buffer(resp.body));
    }
    if (stall) hold();
    return !stall;
  }

  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> sock) {
    try {
      if (ssl_) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> tls(*sock, *ssl_);
        tls.handshake(boost::asio::ssl::stream_base::server);
        if (exchange(tls)) {
          boost::system::error_code ignored;
          tls.shutdown(ignored);
        }
      } else {
        exchange(*sock);
      }
    } catch (...) {
      // A failed handshake or a client that went away.
    }
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  unsigned short port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<Request> seen_;
};

}  // namespace morvane::eas::testing
