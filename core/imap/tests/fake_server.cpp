/*
 * Runs a scripted IMAP server over TLS on the loopback address and mints the throwaway
 * certificates it needs. A CA made first signs a leaf, and the leaf's PEM text goes into the
 * server's TLS context. The constructor queues an accept loop, which starts one coroutine per
 * connection; these read commands, log them in received_ and answer from built-in replies or the
 * handler. The coroutines use the server's members, so it must outlive their execution on the
 * io_context. run() drives that context until a test body ends.
 */
#include "fake_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace morvane::imap::testing {

namespace {

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text must be copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so loading it takes no passphrase.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Hashes the DER form with SHA-256 and yields 64 lowercase hex digits without separators; a byte
// 0xAF becomes "af".
std::string fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  X509_digest(cert, EVP_sha256(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// value uses OpenSSL's extension config syntax. X509_add_ext stores a copy, so ext is still freed
// here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null ca gives a self-signed CA; otherwise the CA's PEM is parsed back to sign a leaf, and san
// must not be null.
TestCert build(const char* cn, const std::string* san, const TestCert* ca) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);

  // When self-signed, these alias cert and key, so they are freed separately only when ca is set.
  X509* issuer = cert;
  EVP_PKEY* signer = key;
  if (ca) {
    BIO* cb = BIO_new_mem_buf(ca->cert_pem.data(), static_cast<int>(ca->cert_pem.size()));
    issuer = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(ca->key_pem.data(), static_cast<int>(ca->key_pem.size()));
    signer = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer));
    add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, issuer, NID_subject_alt_name, san->c_str());
  } else {
    X509_set_issuer_name(cert, name);
    add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  // "hash" derives from the public key, so the key must already be set.
  add_ext(cert, issuer, NID_subject_key_identifier, "hash");
  // The signature covers every field and extension, so signing follows all changes and precedes
  // the PEM export and fingerprint.
  X509_sign(cert, signer, EVP_sha256());
  TestCert out{pem_of(cert), pem_of(key), fingerprint(cert)};
  if (ca) {
    X509_free(issuer);
    EVP_PKEY_free(signer);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

TestCert make_ca(const char* cn) { return build(cn, nullptr, nullptr); }
// san needs its type prefix, as in "DNS:localhost".
TestCert make_leaf(const TestCert& ca, const std::string& san) { return build("imap test server", &san, &ca); }

// Port 0 lets the system choose a free port, which port_ then reads back from the bound acceptor.
FakeServer::FakeServer(asio::io_context& io, const TestCert& leaf, std::string greeting, Handler handler,
                       std::string capability_line, bool handle_login)
    : ctx_(asio::ssl::context::tls_server),
      acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      greeting_(std::move(greeting)),
      handler_(std::move(handler)),
      capability_line_(std::move(capability_line)),
      handle_login_(handle_login) {
  ctx_.use_certificate_chain(asio::buffer(leaf.cert_pem));
  ctx_.use_private_key(asio::buffer(leaf.key_pem), asio::ssl::context::pem);
  asio::co_spawn(io, serve(), asio::detached);
}

asio::awaitable<void> FakeServer::serve() {
  // as_tuple returns errors as values, so a failed accept ends the loop without throwing.
  auto token = asio::as_tuple(asio::use_awaitable);
  while (true) {
    auto [aec, socket] = co_await acceptor_.async_accept(token);
    if (aec) co_return;
    ++connections_;
    asio::co_spawn(acceptor_.get_executor(), serve_connection(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> FakeServer::serve_connection(asio::ip::tcp::socket socket) {
  auto token = asio::as_tuple(asio::use_awaitable);
  asio::ssl::stream<asio::ip::tcp::socket> tls(std::move(socket), ctx_);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, token);
  if (hec) co_return;
  // This special greeting completes the handshake, then shuts TLS down without sending any IMAP
  // data.
  if (greeting_ == "<close>") {
    co_await tls.async_shutdown(token);
    co_return;
  }
  if (!greeting_.empty()) co_await asio::async_write(tls, asio::buffer(greeting_), token);
  std::string buf;
  while (true) {
    auto [rec, n] = co_await asio::async_read_until(tls, asio::dynamic_buffer(buf), "\r\n", token);
    if (rec) co_return;
    // n includes the CRLF: "a1 NOOP\r\n" gives n = 9 and a 7-character line. Bytes read beyond it
    // stay in buf for the next read.
    std::string line = buf.substr(0, n - 2);
    buf.erase(0, n);
    const auto sp = line.find(' ');
    const std::string tag = line.substr(0, sp);
    bool refused = false;
    // A line ending in {n} or {n+} continues with n literal bytes and then more of the line.
    while (line.ends_with('}') && line.rfind('{') != std::string::npos) {
      const std::size_t open = line.rfind('{');
      // For "a1 LOGIN {4}", open is 9 and the size 12, so inner is the one character "4".
      std::string inner = line.substr(open + 1, line.size() - open - 2);
      const bool sync = inner.empty() || inner.back() != '+';
      if (!sync) inner.pop_back();
      if (inner.empty() || inner.find_first_not_of("0123456789") != std::string::npos) break;
      const std::size_t size = std::stoul(inner);
      if (sync) {
        // Bytes already buffered here mean the client did not wait for the continuation reply.
        if (!buf.empty()) literal_sent_early_ = true;
        if (literal_answer_.starts_with("NO") || literal_answer_.starts_with("BAD")) {
          co_await asio::async_write(tls, asio::buffer(tag + " " + literal_answer_ + "\r\n"), token);
          refused = true;
          break;
        }
        co_await asio::async_write(tls, asio::buffer(literal_answer_ + "\r\n"), token);
      }
      // Part of the literal may have arrived with the line, so only the remainder is read.
      if (buf.size() < size) {
        const std::size_t have = buf.size();
        buf.resize(size);
        auto [lec, ln] = co_await asio::async_read(tls, asio::buffer(buf.data() + have, size - have), token);
        if (lec) co_return;
      }
      // The literal joins the line after a CRLF, followed by the rest of the command, which may
      // announce another literal.
      line += "\r\n" + buf.substr(0, size);
      buf.erase(0, size);
      auto [nec, nn] = co_await asio::async_read_until(tls, asio::dynamic_buffer(buf), "\r\n", token);
      if (nec) co_return;
      line += buf.substr(0, nn - 2);
      buf.erase(0, nn);
    }
    // Refused commands are recorded too, ending at their literal marker, but never reach the
    // handler.
    received_.push_back(line);
    if (refused) continue;
    const std::string cmd = sp == std::string::npos ? "" : line.substr(sp + 1);
    Reply reply;
    // capability_line_ must carry its own CRLF, since the tagged reply follows directly.
    if (handle_login_ && cmd.starts_with("LOGIN "))
      reply.bytes = tag + " OK logged in\r\n";
    else if (handle_login_ && cmd == "CAPABILITY")
      reply.bytes = capability_line_ + tag + " OK done\r\n";
    else
      reply = handler_(tag, cmd);
    // An empty reply leaves the command unanswered while the connection stays open.
    if (!reply.bytes.empty()) co_await asio::async_write(tls, asio::buffer(reply.bytes), token);
    if (reply.close) {
      co_await tls.async_shutdown(token);
      co_return;
    }
  }
}

// Stopping io when body ends is what lets io.run() return while an accept is still pending. An
// exception from body is kept and rethrown to the caller.
void run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace morvane::imap::testing
