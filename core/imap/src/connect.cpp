// ImapClient::connect: TLS configuration (pin, extra CA alone, or system trust), TCP and TLS under
// time limits, greeting, LOGIN, CAPABILITY and ENABLE.
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_impl.hpp"
#include "morvane/imap/formats.hpp"
#include "text.hpp"

namespace morvane::imap {

using namespace boost::asio::experimental::awaitable_operators;
using model::ErrorKind;
using tcp = asio::ip::tcp;

namespace {

// Applies to name lookup plus TCP connect, and afresh to the TLS handshake, so the two together
// may take 30 seconds.
constexpr auto kStepLimit = std::chrono::seconds(15);
constexpr std::string_view kPinMismatch = "certificate does not match the pinned SHA-256";

// Takes the oldest queued error and empties this thread's queue, so that leftovers are not blamed
// on a later call.
std::string openssl_error_text() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS configuration failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Replaces the chain check entirely: with a pin, the fingerprint alone decides.
int pin_verify(X509_STORE_CTX* store, void* arg) {
  auto* pin = static_cast<PinVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A missing certificate or a failed digest counts as a mismatch as well. The flag is how connect
  // tells a refused pin from other handshake failures.
  if (!leaf || X509_digest(leaf, EVP_sha256(), md, &len) != 1) {
    pin->mismatch = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  // The pin must be 64 hex digits in either case, with blanks around it allowed. Digits separated
  // by colons make 95 characters and do not match.
  const std::string_view want = detail::trim(pin->pin);
  if (want.size() == hex.size() && detail::iequals_ascii(want, hex)) return 1;
  pin->mismatch = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Checks label by label: at most 253 characters in all, labels of 1 to 63 ASCII letters, digits,
// '-' or '_'. One final dot is allowed; "a..b" and "." fail on an empty label.
bool valid_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

// The TLS client configuration of one connection; nothing is shared between connections.
Result<asio::ssl::context> tls_client_config(const ImapConnectConfig& config, PinVerifier* pin) {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX* native = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(native, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1)
    return model::fail(imap_io_error(openssl_error_text()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // One source of trust is chosen: a pin wins over extra CA certificates, and those win over the
  // system store. `pin` becomes the callback's argument, so it must outlive the context.
  if (config.tls_pin_sha256) {
    pin->pin = *config.tls_pin_sha256;
    SSL_CTX_set_cert_verify_callback(native, pin_verify, pin);
    return ctx;
  }
  if (!config.extra_ca_pem) {
    boost::system::error_code ec;
    ctx.set_default_verify_paths(ec);  // a missing system store leaves nothing to trust
    return ctx;
  }
  // Extra CA certificates are the only anchors: the system store stays out of the context.
  X509_STORE* store = SSL_CTX_get_cert_store(native);
  // The BIO reads the PEM text in place, without a copy, so the string must stay unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(config.extra_ca_pem->data(), static_cast<int>(config.extra_ca_pem->size()));
  if (!bio) return model::fail(imap_io_error(openssl_error_text()));
  // Section by section: other kinds and sections that do not decode are passed over. Every
  // read takes at least one line, so the loop ends.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      // The end shows as an exhausted buffer or as no further start line; any other error means a
      // damaged section, and reading goes on behind it.
      const bool done = BIO_eof(bio) || ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (done) break;
      continue;
    }
    X509* cert = nullptr;
    if (std::string_view(name) == PEM_STRING_X509 || std::string_view(name) == PEM_STRING_X509_OLD) {
      // d2i_X509 advances the pointer it is given, so it gets a copy and `data` can still be
      // freed.
      const unsigned char* p = data;
      cert = d2i_X509(nullptr, &p, len);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) {
      ERR_clear_error();
      continue;
    }
    // The store takes its own reference, so ours is released at once. A certificate listed twice
    // is not an error.
    const int added = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (added != 1) {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        BIO_free(bio);
        return model::fail(imap_io_error(openssl_error_text()));
      }
      ERR_clear_error();
    }
  }
  // If no section held a usable certificate, the store is empty and the handshake then refuses
  // every server.
  BIO_free(bio);
  return ctx;
}

namespace {

// Resolves the host and tries its addresses in turn until one connects. as_tuple makes errors come
// back as values: the || in connect waits for one success, so a thrown error would be held back
// until the timer ran out.
asio::awaitable<boost::system::error_code> tcp_connect(tcp::socket& socket, std::string host, std::uint16_t port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return rec;
  if (results.empty()) co_return asio::error::host_not_found;
  auto [cec, ep] = co_await asio::async_connect(socket, results, asio::as_tuple(asio::use_awaitable));
  co_return cec;
}

std::string io_text(const boost::system::error_code& ec) {
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
    return "could not resolve to any address";
  return ec.message();
}

}  // namespace

// Runs the steps in order and hands out a client only when all required ones succeeded; an early
// return destroys the Impl and its socket.
asio::awaitable<Result<ImapClient>> ImapClient::connect(ImapConnectConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto pin = std::make_unique<PinVerifier>();
  auto ctx = tls_client_config(config, pin.get());
  if (!ctx) co_return model::fail(ctx.error());
  // Moving the unique_ptr leaves the PinVerifier at its address, so the pointer the context
  // already holds stays valid.
  auto impl = std::make_unique<Impl>(ex, std::move(*ctx), std::move(pin));
  impl->read_timeout = config.read_timeout;
  auto& socket = impl->stream.next_layer();

  {
    asio::steady_timer timer(ex, kStepLimit);
    auto r = co_await (tcp_connect(socket, config.host, config.port) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return model::fail(imap_io_error("connect timed out"));
    if (auto ec = std::get<0>(r)) co_return model::fail(imap_io_error(io_text(ec)));
  }
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);

  SSL* ssl = impl->stream.native_handle();
  boost::system::error_code addr_ec;
  asio::ip::make_address(config.host, addr_ec);
  if (addr_ec && !valid_dns_name(config.host)) co_return model::fail(imap_io_error("invalid dns name"));
  // Must be set before the handshake, since checking the chain alone would accept a valid
  // certificate of some other host. With a pin the callback replaces the whole check, so no name
  // is compared.
  if (!config.tls_pin_sha256) {
    if (!addr_ec) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), config.host.c_str());
    } else {
      // Only a whole label may be a wildcard: *.mail.example can match, im*.mail.example cannot.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, config.host.c_str());
    }
  }
  // SNI carries host names only, so none is sent for an IP address; a pinned connection sends it
  // too.
  if (addr_ec) SSL_set_tlsext_host_name(ssl, config.host.c_str());

  {
    asio::steady_timer timer(ex, kStepLimit);
    auto r = co_await (impl->stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return model::fail(imap_io_error("TLS timed out"));
    if (auto [ec] = std::get<0>(r); ec) {
      // Asked first, because the handshake error by itself does not say that the pin was the
      // cause.
      if (impl->pin->mismatch) co_return model::fail(imap_io_error(kPinMismatch));
      std::string text = ec.message();
      const long vr = SSL_get_verify_result(ssl);
      if (vr != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(vr));
      co_return model::fail(imap_io_error(text));
    }
  }

  ImapClient client(std::move(impl));
  Impl& st = *client.impl_;

  auto greeting = co_await st.read_line(true);
  if (!greeting) co_return model::fail(greeting.error());
  if (!detail::is_valid_utf8(*greeting)) co_return model::fail(imap_io_error("stream did not contain valid UTF-8"));
  // A refusal such as "* BYE" ends here, with its text in the error.
  if (!greeting->starts_with("* OK") && !greeting->starts_with("* PREAUTH"))
    co_return model::fail(imap_error(fmt::format("unexpected greeting: {}", detail::trim(*greeting))));

  // After PREAUTH the connection is already authenticated, and a LOGIN would be refused.
  if (!greeting->starts_with("* PREAUTH")) {
    // A name or password that a quoted string cannot carry goes as a literal; the capabilities
    // are not known yet, so literals wait for the server's go-ahead.
    CommandText login_text("LOGIN");
    login_text.add_string(config.username);
    login_text.add_string(config.password);
    // Cleared after add_string has read it and before the wait, so `config` does not hold it
    // during the exchange.
    std::fill(config.password.begin(), config.password.end(), '\0');
    auto login = co_await client.command(std::move(login_text));
    if (!login) {
      // A refusal by the server becomes an Auth error; other failures keep their kind, so a lost
      // connection is not taken for a wrong password.
      if (login.error().kind == ErrorKind::Server) co_return model::fail(ErrorKind::Auth, "IMAP login failed");
      co_return model::fail(login.error());
    }
  }
  // Needed for PREAUTH, where the block above is skipped.
  std::fill(config.password.begin(), config.password.end(), '\0');

  auto caps = co_await client.command("CAPABILITY");
  if (!caps) co_return model::fail(caps.error());
  for (const auto& line : *caps) {
    const std::string text = detail::utf8_lossy(line.line);
    // "CAPABILITY " is 11 characters, so the list starts at index 11. If several lines match, the
    // last one wins.
    if (text.size() > 10 && text.starts_with("CAPABILITY ")) st.capabilities = parse_capability_list(text.substr(11));
  }

  // QRESYNC includes CONDSTORE, so one ENABLE is enough. Once the server offers it, a failed
  // ENABLE fails the connect.
  if (has_capability(st.capabilities, "QRESYNC")) {
    auto r = co_await client.command("ENABLE QRESYNC");
    if (!r) co_return model::fail(r.error());
  } else if (has_capability(st.capabilities, "CONDSTORE")) {
    auto r = co_await client.command("ENABLE CONDSTORE");
    // A plain refusal is tolerated and the client goes on; only a cancelled command or an unusable
    // connection stops the connect.
    if (!r && (r.error().kind == ErrorKind::Cancelled || !client.usable())) co_return model::fail(r.error());
  }
  co_return client;
}

// The special members are defined where Impl is complete, because the unique_ptr needs the full
// type to destroy it.
ImapClient::ImapClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImapClient::ImapClient(ImapClient&&) noexcept = default;
ImapClient& ImapClient::operator=(ImapClient&&) noexcept = default;
ImapClient::~ImapClient() = default;

const std::vector<std::string>& ImapClient::capabilities() const { return impl_->capabilities; }
const std::optional<std::string>& ImapClient::selected() const { return impl_->selected; }
bool ImapClient::selected_read_only() const { return impl_->selected_read_only; }
std::chrono::milliseconds ImapClient::read_timeout() const { return impl_->read_timeout; }
std::uint32_t ImapClient::next_tag() const { return impl_->next_tag; }
// The one accessor here that also works on a moved-from client, giving false; the others
// dereference `impl_`.
bool ImapClient::usable() const { return impl_ && !impl_->broken; }

}  // namespace morvane::imap
