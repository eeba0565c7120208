// The curl multi handle behind HttpClient. Every curl call happens on the client's strand.
// Sockets are watched with a fresh reactor registration for each wait: Asio's epoll reactor is
// edge-triggered and its waits are not speculative, so a registration kept across waits could
// miss data that curl left unread, and curl may close and reuse a descriptor number between
// two callbacks.
#include "morvane/eas/http.hpp"

#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>

#include "text.hpp"
#include "url.hpp"

namespace morvane::eas {

namespace asio = boost::asio;

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (detail::ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::expected<AnswerBytes, std::string> HttpResponse::body_bytes() const {
  if (!spooled) return AnswerBytes{std::span<const std::uint8_t>(body), {}};
  auto mapped = spooled->map();
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  AnswerBytes out;
  out.bytes = mapped->bytes();
  out.mapping = std::move(*mapped);
  return out;
}

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// Every certificate of the PEM text; an error text when there is none or one is unreadable.
std::expected<std::vector<X509Ptr>, std::string> read_pem_certificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return std::unexpected("out of memory");
  std::vector<X509Ptr> out;
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!x) break;
    out.emplace_back(x);
  }
  // Reading stops at the end of the text (PEM "no start line") or at a broken certificate.
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end =
      ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  std::string text;
  if (err && !clean_end) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  if (!text.empty()) return std::unexpected(text);
  if (out.empty()) return std::unexpected("no certificate found");
  return out;
}

// What the verification of a connection's server certificate saw: the leaf's SHA-256 and the
// first chain error. Kept on the connection's SSL_CTX (freed with it) and by the transfer that
// made the connection, which reads it when the handshake is refused.
struct CertSeen {
  std::string sha256;  // "AA:BB:..."; empty until the leaf was seen
  int error = X509_V_OK;
};

void free_cert_seen(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<CertSeen>*>(ptr);
}

int cert_seen_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &free_cert_seen);
  return index;
}

std::string sha256_fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

// Called by OpenSSL for each certificate of the chain; records, never changes the verdict.
int on_verify(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return ok;
  auto* seen = static_cast<std::shared_ptr<CertSeen>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cert_seen_index()));
  if (!seen || !*seen) return ok;
  if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf && (*seen)->sha256.empty()) {
    (*seen)->sha256 = sha256_fingerprint(leaf);
  }
  if (!ok && (*seen)->error == X509_V_OK) (*seen)->error = X509_STORE_CTX_get_error(store);
  return ok;
}

// The text of a refused server certificate: what is wrong, its fingerprint, what to do.
std::string untrusted_text(const CertSeen* seen, std::string_view host, std::string_view curl_text) {
  const std::string fp = seen && !seen->sha256.empty() ? "SHA-256 " + seen->sha256 : std::string();
  const int err = seen ? seen->error : X509_V_OK;
  if (err == X509_V_ERR_CERT_HAS_EXPIRED) {
    return fmt::format("the server's certificate has expired ({}): its administrator has to renew it", fp);
  }
  if (err == X509_V_ERR_CERT_NOT_YET_VALID) {
    return fmt::format("the server's certificate is not valid yet ({}): check this computer's date and time", fp);
  }
  if (err == X509_V_OK && seen && !seen->sha256.empty()) {
    // The chain was trusted; the name check after the handshake refused it.
    return fmt::format("the server's certificate is not made out to {} ({})", host, fp);
  }
  const std::string why = err != X509_V_OK ? X509_verify_cert_error_string(err) : std::string(curl_text);
  return fmt::format(
      "the server's certificate is not trusted ({}{}{}): add its CA with MORVANE_EXTRA_CA or to the system "
      "trust store",
      fp, fp.empty() ? "" : "; ", why);
}

bool header_safe(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

HttpError::Kind classify_curl(CURLcode code, bool got_status) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::Build;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpError::Kind::Untrusted;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return HttpError::Kind::Connect;
    default:
      return got_status ? HttpError::Kind::Body : HttpError::Kind::Other;
  }
}

// Removes every occurrence of `needle` from `text`.
void erase_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  for (std::size_t at; (at = text.find(needle)) != std::string::npos;) text.erase(at, needle.size());
}

struct CompletionBase {
  virtual ~CompletionBase() = default;
  virtual void complete(HttpOutcome outcome) = 0;
};

template <class Handler>
struct Completion final : CompletionBase {
  explicit Completion(Handler&& h)
      : handler(std::move(h)),
        work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

  void complete(HttpOutcome outcome) override {
    auto ex = work.get_executor();
    // Resume the awaiting coroutine on its own executor, never inside a curl callback.
    asio::post(ex, [h = std::move(handler), o = std::move(outcome), w = std::move(work)]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(std::move(o));
    });
  }

  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

}  // namespace

// What the client reads ahead for an answer writer before it hands the batch on.
constexpr std::size_t kWriterBatch = std::size_t{1} << 20;
// The first buffer of an answer of unknown length under an answer budget; it then doubles.
constexpr std::size_t kFirstBuffer = std::size_t{64} << 10;

// One transfer: an easy handle with what it sends and what it has received so far.
struct Transfer : std::enable_shared_from_this<Transfer> {
  CURL* easy = nullptr;
  HttpClient::Impl* owner = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  Bytes body;
  std::shared_ptr<BodyStream> stream;
  std::function<bool(const HttpResponse&, std::span<const std::uint8_t>)> sink;
  // An answer writer: the batch being read ahead, a recycled buffer, and where the writes are.
  std::shared_ptr<AnswerSink> writer;
  std::shared_ptr<Bytes> ahead;
  std::shared_ptr<Bytes> spare;
  bool began = false;
  bool writing = false;
  bool paused = false;
  std::optional<std::string> writer_error;
  // The outcome of a transfer that curl has finished, while its writes drain.
  std::optional<HttpOutcome> held;
  std::shared_ptr<const Bytes> chunk;
  std::size_t chunk_offset = 0;
  std::optional<std::string> stream_error;
  HttpResponse response;
  bool got_status = false;
  bool too_large = false;
  std::size_t max_body = 0;
  // The answer budget, what the body in memory holds of it, and the file the body went to
  // when the budget had no more.
  std::shared_ptr<AnswerBudget> budget;
  AnswerShare share;
  std::shared_ptr<SpooledBody> spool;
  std::optional<std::string> spool_error;
  char error[CURL_ERROR_SIZE] = {};
  std::shared_ptr<CertSeen> cert_seen = std::make_shared<CertSeen>();
  std::unique_ptr<CompletionBase> done;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  void finish(HttpOutcome outcome) {
    if (auto d = std::move(done)) d->complete(std::move(outcome));
  }
};

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  using Strand = asio::strand<asio::any_io_executor>;

  struct Watch {
    int want = 0;  // CURL_POLL_IN / OUT / INOUT
    std::uint64_t generation = 0;
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  };

  Impl(asio::any_io_executor ex, HttpSettings s)
      : strand(asio::make_strand(std::move(ex))), timer(strand), settings(std::move(s)) {}

  ~Impl() {
    for (auto& [easy, t] : active) {
      curl_multi_remove_handle(multi, easy);
      t->finish(std::unexpected(HttpError{HttpError::Kind::Other, "client closed"}));
    }
    active.clear();
    if (multi) curl_multi_cleanup(multi);
    for (auto& [fd, w] : sockets) disarm(w);
    timer.cancel();
  }

  Strand strand;
  asio::steady_timer timer;
  HttpSettings settings;
  std::vector<X509Ptr> extra_ca;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, Watch> sockets;
  std::uint64_t generations = 0;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

  EasResult<void> init() {
    global_init();
    if (settings.extra_ca_pem) {
      auto certs = read_pem_certificates(*settings.extra_ca_pem);
      if (!certs) return eas_fail(EasError::protocol("bad CA PEM: " + certs.error()));
      extra_ca = std::move(*certs);
    }
    multi = curl_multi_init();
    if (!multi) return eas_fail(EasError::protocol("http client: curl_multi_init failed"));
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(settings.pool, 1u)));
    return {};
  }

  // --- curl callbacks (always on the strand, inside a curl_multi_* call) ---

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->sockets.find(fd); it != self->sockets.end()) {
        self->disarm(it->second);
        self->sockets.erase(it);
      }
      return 0;
    }
    Watch& w = self->sockets[fd];
    w.want = what;
    self->arm(fd, w);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (timeout_ms < 0) return 0;
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer.async_wait([weak = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = weak.lock()) me->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Runs for each new connection, on its own SSL_CTX, before the handshake.
  static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& cert : self->extra_ca) X509_STORE_add_cert(store, cert.get());
    ERR_clear_error();  // an already present certificate is not a failure
    char* priv = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv) == CURLE_OK && priv) {
      auto* t = reinterpret_cast<Transfer*>(priv);
      auto* held = new std::shared_ptr<CertSeen>(t->cert_seen);
      if (SSL_CTX_set_ex_data(ctx, cert_seen_index(), held) != 1) {
        delete held;
      } else {
        SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &on_verify);
      }
    }
    return CURLE_OK;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new answer begins (after an interim 1xx answer): only the last one counts.
      t->response.headers.clear();
      t->got_status = true;
      return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * n;
    t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(detail::trim_ascii_space(line.substr(colon + 1))));
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t len = size * n;
    if (t->writer && !t->sink) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 299) {
        t->response.status = static_cast<std::uint16_t>(status);
        return t->owner->take_for_writer(*t, data, len);
      }
    }
    if (t->sink) {
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200 && status <= 299) {
        t->response.status = static_cast<std::uint16_t>(status);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        return t->sink(t->response, std::span(bytes, len)) ? len : 0;
      }
    }
    return keep_body(*t, reinterpret_cast<const std::uint8_t*>(data), len);
  }

  // Keeps a piece of an answer body: in memory while the answer budget allows, then in a file.
  // Returning less than `len` aborts the transfer.
  static std::size_t keep_body(Transfer& t, const std::uint8_t* data, std::size_t len) {
    Bytes& body = t.response.body;
    const std::uint64_t kept = t.spool ? t.spool->size() : body.size();
    if (kept + len > t.max_body) {
      t.too_large = true;
      return 0;
    }
    if (!t.spool && body.size() + len > body.capacity()) {
      const std::size_t need = body.size() + len;
      curl_off_t announced = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      const std::size_t whole =
          announced > 0 ? std::max(need, std::min(static_cast<std::size_t>(announced), t.max_body)) : 0;
      if (!t.budget) {
        if (whole) body.reserve(whole);  // else the vector grows on its own
      } else if (whole) {
        // The announced length fits at once, or the answer goes to a file from here on.
        if (t.share.grow_to(whole)) {
          body.reserve(whole);
        } else if (!start_spool(t)) {
          return 0;
        }
      } else {
        const std::size_t doubled = std::min(std::max(body.capacity() * 2, kFirstBuffer), t.max_body);
        if (t.share.grow_to(std::max(doubled, need)) || t.share.grow_to(need)) {
          body.reserve(t.share.held());
        } else if (!start_spool(t)) {
          return 0;
        }
      }
    }
    if (t.spool) {
      if (auto w = t.spool->append(std::span(data, len)); !w) {
        t.spool_error = std::move(w.error());
        return 0;
      }
      return len;
    }
    body.insert(body.end(), data, data + len);
    return len;
  }

  // Moves what the answer holds in memory to a file and gives its memory back.
  static bool start_spool(Transfer& t) {
    auto file = SpooledBody::create(t.budget->spool_dir());
    if (!file) {
      t.spool_error = std::move(file.error());
      return false;
    }
    if (auto w = (*file)->append(t.response.body); !w) {
      t.spool_error = std::move(w.error());
      return false;
    }
    Bytes().swap(t.response.body);
    t.share.release();
    t.spool = std::move(*file);
    return true;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const std::size_t room = size * n;
    while (!t->chunk || t->chunk_offset >= t->chunk->size()) {
      auto next = t->stream->next();
      if (!next) {
        t->stream_error = std::move(next.error());
        return CURL_READFUNC_ABORT;
      }
      if (!*next) return 0;  // end of the body
      t->chunk = std::move(**next);
      t->chunk_offset = 0;
    }
    const std::size_t len = std::min(room, t->chunk->size() - t->chunk_offset);
    std::memcpy(buffer, t->chunk->data() + t->chunk_offset, len);
    t->chunk_offset += len;
    return len;
  }

  // --- answer writers (on the strand) ---

  // Called by curl with a chunk of a 2xx body: read ahead while there is room, else pause.
  std::size_t take_for_writer(Transfer& t, const char* data, std::size_t len) {
    if (t.writer_error) return 0;
    if (!t.began) {
      t.began = true;
      if (auto ok = t.writer->begin(t.response); !ok) {
        t.writer_error = std::move(ok.error());
        return 0;  // aborts the transfer
      }
    }
    if (!t.ahead) t.ahead = fresh_batch(t);
    if (t.ahead->size() >= kWriterBatch) {
      if (t.writing) {
        // curl keeps this chunk and hands it over again once the pending write has returned.
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      write_next(t);
    }
    t.ahead->insert(t.ahead->end(), data, data + len);
    if (t.ahead->size() >= kWriterBatch && !t.writing) write_next(t);
    return len;
  }

  static std::shared_ptr<Bytes> fresh_batch(Transfer& t) {
    std::shared_ptr<Bytes> b = std::move(t.spare);
    if (!b) {
      b = std::make_shared<Bytes>();
      b->reserve(kWriterBatch + CURL_MAX_WRITE_SIZE);
    }
    b->clear();
    return b;
  }

  Transfer* find_active(Transfer& t) {
    auto it = active.find(t.easy);
    return it == active.end() ? nullptr : it->second.get();
  }

  void write_next(Transfer& t) {
    std::shared_ptr<const Bytes> batch = std::move(t.ahead);
    t.ahead = fresh_batch(t);
    t.writing = true;
    std::shared_ptr<Transfer> keep = t.shared_from_this();
    auto op = t.writer->write(batch);
    asio::co_spawn(strand, std::move(op),
                   [self = shared_from_this(), keep, batch](std::exception_ptr e,
                                                            std::expected<void, std::string> r) mutable {
                     if (e) r = std::unexpected(std::string("the answer's writer failed"));
                     self->written(keep, std::move(batch), std::move(r));
                   });
  }

  void written(const std::shared_ptr<Transfer>& t, std::shared_ptr<const Bytes> batch,
               std::expected<void, std::string> r) {
    t->writing = false;
    if (batch.use_count() == 1) t->spare = std::const_pointer_cast<Bytes>(std::move(batch));
    if (!r && !t->writer_error) t->writer_error = std::move(r.error());
    if (t->writer_error) {
      // The transfer ends here; a later write is never started.
      if (find_active(*t)) {
        curl_multi_remove_handle(multi, t->easy);
        active.erase(t->easy);
      }
      t->finish(std::unexpected(HttpError{HttpError::Kind::Other, *t->writer_error}));
      return;
    }
    if (t->held) {
      if (*t->held && !t->ahead->empty()) {
        write_next(*t);
      } else {
        t->finish(std::move(*t->held));
      }
      return;
    }
    if (t->ahead->size() >= kWriterBatch) write_next(*t);
    if (t->paused && find_active(*t)) {
      // curl may hand the kept chunk over (and finish) before this returns.
      t->paused = false;
      curl_easy_pause(t->easy, CURLPAUSE_CONT);
      collect();
    }
  }

  // The end of a transfer, once no write is pending; a finished 2xx body first has its last
  // batch written.
  void complete(const std::shared_ptr<Transfer>& t, HttpOutcome o) {
    if (t->writer && !t->sink && o && o->status >= 200 && o->status <= 299) {
      if (!t->began) {
        t->began = true;
        if (auto ok = t->writer->begin(*o); !ok) {
          t->finish(std::unexpected(HttpError{HttpError::Kind::Other, std::move(ok.error())}));
          return;
        }
      }
      t->held = std::move(o);
      if (!t->writing && t->ahead && !t->ahead->empty()) write_next(*t);
      if (!t->writing) t->finish(std::move(*t->held));
      return;
    }
    if (t->writing) {
      t->held = std::move(o);
      return;
    }
    t->finish(std::move(o));
  }

  // --- socket watching ---

  void disarm(Watch& w) {
    // Numbered across all watches: a socket curl dropped and watches again under the same
    // number must not take the cancelled wait of its former watch for its own.
    w.generation = ++generations;
    if (w.descriptor) {
      boost::system::error_code ignored;
      w.descriptor->cancel(ignored);
      w.descriptor->release();  // the descriptor belongs to curl
      w.descriptor.reset();
    }
  }

  void arm(curl_socket_t fd, Watch& w) {
    disarm(w);
    if (!(w.want & (CURL_POLL_IN | CURL_POLL_OUT))) return;
    auto d = std::make_unique<asio::posix::stream_descriptor>(strand);
    boost::system::error_code ec;
    d->assign(fd, ec);
    if (ec) {
      d->release();
      return;  // curl's own time-outs still drive the transfer
    }
    const std::uint64_t gen = w.generation;
    const auto wait = [&](asio::posix::descriptor_base::wait_type type, int flag) {
      d->async_wait(type, [weak = weak_from_this(), fd, gen, flag](boost::system::error_code e) {
        auto me = weak.lock();
        if (!me) return;
        auto it = me->sockets.find(fd);
        if (it == me->sockets.end() || it->second.generation != gen) return;  // stale wait
        me->disarm(it->second);
        me->action(fd, e ? CURL_CSELECT_ERR : flag);
        // Re-arm unless curl changed the watch meanwhile.
        it = me->sockets.find(fd);
        if (it != me->sockets.end() && !it->second.descriptor) me->arm(fd, it->second);
      });
    };
    if (w.want & CURL_POLL_IN) wait(asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    if (w.want & CURL_POLL_OUT) wait(asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    w.descriptor = std::move(d);
  }

  void action(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    collect();
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      auto it = active.find(easy);
      curl_multi_remove_handle(multi, easy);
      if (it == active.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      active.erase(it);
      complete(t, outcome(*t, code));
    }
  }

  HttpOutcome outcome(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.response.status = static_cast<std::uint16_t>(status);
      if (t.spool) t.response.spooled = std::move(t.spool);
      if (t.share.held()) t.response.memory = std::make_shared<AnswerShare>(std::move(t.share));
      return std::move(t.response);
    }
    if (t.writer_error) return std::unexpected(HttpError{HttpError::Kind::Other, *t.writer_error});
    if (t.spool_error) {
      return std::unexpected(HttpError{
          HttpError::Kind::Other,
          "the answer does not fit in memory and could not be kept in a temporary file: " + *t.spool_error});
    }
    if (t.stream_error) {
      return std::unexpected(
          HttpError{HttpError::Kind::Other, "reading the request body: " + *t.stream_error});
    }
    if (t.too_large) {
      return std::unexpected(HttpError{
          HttpError::Kind::TooLarge,
          fmt::format("the answer is larger than {} bytes", t.max_body)});
    }
    std::string text = t.error[0] ? std::string(t.error) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // The URL carries the user name and device id in its query: keep it out of error texts.
    erase_all(text, t.url);
    if (const auto q = t.url.find('?'); q != std::string::npos) {
      erase_all(text, std::string_view(t.url).substr(q));
    }
    const HttpError::Kind kind = classify_curl(code, t.got_status);
    if (kind == HttpError::Kind::Untrusted) {
      const auto u = detail::parse_url(t.url);
      text = untrusted_text(t.cert_seen.get(), u ? std::string_view(u->host) : std::string_view("this server"), text);
    }
    return std::unexpected(HttpError{kind, std::move(text)});
  }

  // --- starting and cancelling (on the strand) ---

  std::expected<void, HttpError> prepare(Transfer& t, const HttpRequest& req,
                                         std::optional<std::chrono::milliseconds> timeout) {
    t.easy = curl_easy_init();
    if (!t.easy) return std::unexpected(HttpError{HttpError::Kind::Other, "curl_easy_init failed"});
    CURL* e = t.easy;
    t.url = req.url;
    t.max_body = settings.max_body;
    t.budget = settings.answer_budget;
    t.share = AnswerShare(settings.answer_budget);
    t.sink = req.answer_sink;
    t.writer = req.answer_writer;
    t.owner = this;
    for (const HttpHeader& h : req.headers) {
      if (!header_safe(h.name) || !header_safe(h.value) || h.name.empty()) {
        return std::unexpected(HttpError{HttpError::Kind::Build, "invalid header"});
      }
      t.headers = curl_slist_append(t.headers, (h.name + ": " + h.value).c_str());
    }
    // No "Expect: 100-continue" round trip before large bodies.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    // Loopback is never reached through a proxy: plain http to this computer carries
    // credentials, and a proxy of the environment would receive them in the clear.
    if (auto u = detail::parse_url(t.url); u && detail::is_loopback_host(u->host)) {
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, settings.https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by `send`
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(settings.keep_alive.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(settings.keep_alive.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_timeout.count()));
    if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(&t));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Impl::on_ssl_ctx);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (!extra_ca.empty()) {
      // The extra roots go into this handshake's own store, never into a shared cached one.
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    switch (req.method) {
      case HttpMethod::Get:
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case HttpMethod::Options:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "OPTIONS");
        curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
        break;
      case HttpMethod::Post:
        if (req.body_stream) {
          t.stream = req.body_stream;
          curl_easy_setopt(e, CURLOPT_POST, 1L);
          curl_easy_setopt(e, CURLOPT_READFUNCTION, &Impl::on_read);
          curl_easy_setopt(e, CURLOPT_READDATA, &t);
          curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(t.stream->length()));
          break;
        }
        t.body = req.body;
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(t.body.data()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        break;
    }
    return {};
  }

  void start(std::shared_ptr<Transfer> t) {
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      t->finish(std::unexpected(HttpError{HttpError::Kind::Other, "curl_multi_add_handle failed"}));
      return;
    }
    active.emplace(t->easy, t);
  }

  void cancel(const std::shared_ptr<Transfer>& t) {
    HttpOutcome cancelled = std::unexpected(HttpError{HttpError::Kind::Other, "cancelled"});
    auto it = active.find(t->easy);
    if (it == active.end()) {
      // Done, or draining its writes: it ends when the pending write returns.
      if (t->held) t->held = std::move(cancelled);
      return;
    }
    curl_multi_remove_handle(multi, t->easy);
    active.erase(it);
    complete(t, std::move(cancelled));
  }
};

namespace {

template <class Token>
auto async_perform(std::shared_ptr<HttpClient::Impl> impl, std::shared_ptr<Transfer> t,
                   Token&& token) {
  return asio::async_initiate<Token, void(HttpOutcome)>(
      [](auto handler, std::shared_ptr<HttpClient::Impl> impl, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        t->done = std::make_unique<Completion<decltype(handler)>>(std::move(handler));
        if (slot.is_connected()) {
          slot.assign([weak_impl = std::weak_ptr(impl), weak_t = std::weak_ptr(t)](
                          asio::cancellation_type) {
            auto i = weak_impl.lock();
            if (!i) return;
            asio::post(i->strand, [i, weak_t] {
              if (auto tt = weak_t.lock()) i->cancel(tt);
            });
          });
        }
        asio::post(impl->strand, [impl, t = std::move(t)]() mutable { impl->start(std::move(t)); });
      },
      token, std::move(impl), std::move(t));
}

}  // namespace

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() = default;

EasResult<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor executor,
                                                          HttpSettings settings) {
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(settings));
  if (auto r = impl->init(); !r) return eas_fail(r.error());
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) {
  std::shared_ptr<Impl> impl = impl_;
  auto origin = detail::parse_url(request.url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
    co_return std::unexpected(HttpError{HttpError::Kind::Build, "invalid URL"});
  }
  if (impl->settings.https_only && origin->scheme != "https") {
    co_return std::unexpected(HttpError{HttpError::Kind::Build, "only https addresses are allowed"});
  }
  const auto overall = request.timeout ? request.timeout : impl->settings.timeout;
  const auto deadline =
      overall ? std::optional(std::chrono::steady_clock::now() + *overall) : std::nullopt;

  for (unsigned hop = 0;; ++hop) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left->count() < 1) left = std::chrono::milliseconds(1);
    }
    auto t = std::make_shared<Transfer>();
    if (auto p = impl->prepare(*t, request, left); !p) co_return std::unexpected(p.error());
    HttpOutcome out = co_await async_perform(impl, t, asio::use_awaitable);
    if (!out) co_return out;

    const std::uint16_t status = out->status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const auto location = out->header("Location");
    if (!redirect || !location || hop >= impl->settings.max_redirects) co_return out;
    if (request.body_stream) co_return out;

    auto next_url = detail::resolve_url(request.url, *location);
    auto next = next_url ? detail::parse_url(*next_url) : std::nullopt;
    if (!next || (next->scheme != "http" && next->scheme != "https")) co_return out;
    // https never continues over plain http; the redirect answer goes back to the caller.
    if (origin->scheme == "https" && next->scheme == "http") co_return out;

    auto here = detail::parse_url(request.url);
    const bool same_origin = here && here->same_origin(*next);
    std::erase_if(request.headers, [&](const HttpHeader& h) {
      if (h.sensitive && !same_origin) return true;
      if (status != 307 && status != 308 && request.method == HttpMethod::Post) {
        return detail::ascii_iequals(h.name, "Content-Type") ||
               detail::ascii_iequals(h.name, "Content-Length");
      }
      return false;
    });
    if (status != 307 && status != 308 && request.method == HttpMethod::Post) {
      request.method = HttpMethod::Get;
      request.body.clear();
    }
    request.url = std::move(*next_url);
  }
}

}  // namespace morvane::eas
