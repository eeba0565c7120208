/*
 * Sends authenticated ActiveSync POST requests and turns failures into typed errors.
 * EasClient::create checks the configuration and builds two HTTP clients, one for ordinary
 * requests and one for long polls. post and post_stream differ only in how they carry the body;
 * both end in send_post, which adds the headers, picks the client, traces the exchange and passes
 * the answer through classify_status. The protocol version may change while the client is in use,
 * so it sits behind a mutex and is read again for each request.
 */
#include "morvane/eas/client.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "morvane/runtime/trace.hpp"

#include "base64.hpp"
#include "text.hpp"
#include "url.hpp"

namespace morvane::eas {

namespace asio = boost::asio;

// Sets no url; one must be filled in before a request can be sent, as probe_endpoint does for each
// candidate.
EasConfig EasConfig::for_discovery(std::string_view email, std::string_view password,
                                   std::optional<std::string> extra_ca_pem) {
  EasConfig c;
  // Only the address is trimmed. Spaces around a password may belong to it, so it is taken as
  // given.
  c.user = std::string(detail::trim_unicode_space(email));
  c.password = std::string(password);
  c.device_id = "LeoykxfYvqyxnifs7";
  c.device_type = "Morvane";
  c.user_agent = "Morvane/0.1.2";
  c.extra_ca_pem = std::move(extra_ca_pem);
  c.timeout = std::chrono::seconds(15);
  c.max_connections = 3;
  return c;
}

// Works on bytes, not characters, so a two-byte UTF-8 letter becomes two escapes: "é" gives
// "%C3%A9" and "@" gives "%40".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

// Visible ASCII or TAB only, as a header value must be to be read at all.
bool visible_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return true;
}

// A header value may not hold bytes below 0x20 other than TAB, nor 0x7F.
bool header_value_ok(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass here, although visible_ascii refuses them.
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Stricter than header_value_ok, because TAB is refused as well.
bool has_control(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

EasResult<void> classify_status(const HttpResponse& response) {
  const std::uint16_t s = response.status;
  // Only 2xx counts as success. A redirect status that reaches this point ends in the default case
  // as an HTTP error.
  if (s >= 200 && s <= 299) return {};
  switch (s) {
    case 401:
      return eas_fail(EasError::Unauthorized{});
    case 403:
      return eas_fail(EasError::Forbidden{});
    case 449:
      return eas_fail(EasError::ProvisionRequired{});
    case 429:
    case 503: {
      std::optional<std::chrono::seconds> after;
      // A missing header, or one that does not parse as a number, leaves `after` empty; the error
      // is still "busy", only without a waiting time.
      if (auto v = response.header("Retry-After"); v && visible_ascii(*v)) {
        if (auto n = detail::parse_plus_decimal<std::uint64_t>(detail::trim_ascii_space(*v))) {
          // Seconds beyond what a duration holds are as good as "later than ever".
          constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
          // The limit is applied before the cast, since a larger unsigned value could turn into a
          // negative duration.
          after = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*n, kMax)));
        }
      }
      return eas_fail(EasError::busy(after));
    }
    default:
      return eas_fail(EasError::http(s));
  }
}

// Both clients of an EasClient are made here from the same configuration and differ only in pool
// size and timeout. A nullopt timeout sets no default limit.
EasResult<std::shared_ptr<HttpClient>> build_http_client(
    asio::any_io_executor executor, const EasConfig& config, unsigned pool,
    std::optional<std::chrono::milliseconds> timeout) {
  HttpSettings s;
  s.user_agent = config.user_agent;
  s.pool = pool;
  s.timeout = timeout;
  s.extra_ca_pem = config.extra_ca_pem;
  s.answer_budget = config.answer_budget;
  return HttpClient::create(std::move(executor), std::move(s));
}

EasClient::EasClient(EasConfig config, std::string authorization,
                     std::shared_ptr<HttpClient> http, std::shared_ptr<HttpClient> long_poll)
    : config_(std::move(config)),
      authorization_(std::move(authorization)),
      http_(std::move(http)),
      http_long_poll_(std::move(long_poll)) {
  // An empty version counts as unset, so that no request goes out with a blank version header.
  protocol_version_ = config_.protocol_version && !config_.protocol_version->empty()
                          ? *config_.protocol_version
                          : std::string("14.1");
}

EasResult<std::shared_ptr<EasClient>> EasClient::create(asio::any_io_executor executor,
                                                        EasConfig config) {
  // Must look at the plain text: once the credentials are base64 encoded, control characters can
  // no longer be seen.
  if (has_control(config.user) || has_control(config.password)) {
    return eas_fail(EasError::protocol("credentials contain invalid characters"));
  }
  // An empty address skips these checks and still gives a client.
  if (!config.url.empty()) {
    auto url = detail::parse_url(config.url);
    if (!url || (url->scheme != "https" && url->scheme != "http")) {
      return eas_fail(EasError::protocol("the server address is not a valid URL"));
    }
    // Basic authentication only encodes the password, so over plain http it could be read on the
    // way. Loopback traffic does not leave the machine.
    if (url->scheme == "http" && !detail::is_loopback_host(url->host)) {
      return eas_fail(EasError::protocol(
          "the server address must use https; plain http is allowed only for this computer"));
    }
  }
  // A configured pool size of 0 is raised to 1, so there is room for at least one connection.
  auto http = build_http_client(executor, config, std::max(config.max_connections, 1u),
                                config.timeout);
  if (!http) return eas_fail(http.error());
  // A long poll can hold its connection for minutes, so it gets a client of its own and takes no
  // place in the ordinary pool. It has no default timeout; send_post sets one per request.
  auto long_poll = build_http_client(executor, config, 1, std::nullopt);
  if (!long_poll) return eas_fail(long_poll.error());
  // Built before config is moved into the constructor below, which would leave the user and
  // password unusable.
  std::string authorization =
      "Basic " + detail::base64_encode(config.user + ":" + config.password);
  return std::shared_ptr<EasClient>(new EasClient(std::move(config), std::move(authorization),
                                                  std::move(*http), std::move(*long_poll)));
}

std::string EasClient::protocol_version() const {
  // Returns a copy made under the lock, so the caller's text cannot change during a concurrent
  // set_protocol_version.
  std::shared_lock lock(version_mutex_);
  return protocol_version_;
}

void EasClient::set_protocol_version(std::string version) {
  std::unique_lock lock(version_mutex_);
  protocol_version_ = std::move(version);
}

// Appends its own "?", so the configured address must not already have a query. `command` is
// inserted without escaping and must be URL-safe, while the user and device values are escaped.
std::string EasClient::command_url(std::string_view command) const {
  std::string url = config_.url;
  url += "?Cmd=";
  url += command;
  url += "&User=";
  url += percent_encode(config_.user);
  url += "&DeviceId=";
  url += percent_encode(config_.device_id);
  url += "&DeviceType=";
  url += percent_encode(config_.device_type);
  return url;
}

std::vector<HttpHeader> EasClient::request_headers(const RequestOptions& options) const {
  std::vector<HttpHeader> h;
  h.push_back({"Authorization", authorization_, true});
  std::string version = protocol_version();
  // The version can be replaced at run time, so it is tested here again; a control character in it
  // would corrupt the header block.
  if (!header_value_ok(version)) version = "14.1";
  h.push_back({"MS-ASProtocolVersion", std::move(version), false});
  h.push_back({"Content-Type", "application/vnd.ms-sync.wbxml", false});
  // Zero means that no policy key is held, and the header is then left out. provision() relies on
  // this for its first request.
  if (const std::uint64_t key = policy_key(); key != 0) {
    h.push_back({"X-MS-PolicyKey", std::to_string(key), false});
  }
  if (options.accept_multipart) h.push_back({"MS-ASAcceptMultiPart", "T", false});
  return h;
}

asio::awaitable<EasResult<HttpResponse>> EasClient::post(std::string command, Bytes body,
                                                         RequestOptions options) {
  HttpRequest req;
  req.body = std::move(body);
  req.url = command_url(command);
  return send_post(std::move(req), options);
}

asio::awaitable<EasResult<HttpResponse>> EasClient::post_stream(std::string command,
                                                         std::shared_ptr<BodyStream> body,
                                                         RequestOptions options) {
  HttpRequest req;
  req.body_stream = std::move(body);
  req.url = command_url(command);
  return send_post(std::move(req), options);
}

asio::awaitable<EasResult<HttpResponse>> EasClient::send_post(HttpRequest req,
                                                              RequestOptions options) {
  req.method = HttpMethod::Post;
  req.headers = request_headers(options);
  req.answer_sink = std::move(options.answer_sink);
  // Only a streamed body is compared with the declared length; for a body in memory the option is
  // ignored.
  if (req.body_stream && options.body_length && *options.body_length != req.body_stream->length()) {
    co_return eas_fail(EasError::protocol("the declared body length does not match the body"));
  }
  HttpClient* http = http_.get();
  // The long-poll timeout wins if both are set, and it also selects the client. With neither, the
  // limit given to the ordinary client at creation applies.
  if (options.long_poll_timeout) {
    http = http_long_poll_.get();
    req.timeout = options.long_poll_timeout;
  } else if (options.timeout) {
    req.timeout = options.timeout;
  }
  // Keep both clients alive while the request is in flight.
  auto keep_http = http_;
  auto keep_long_poll = http_long_poll_;
  // The log's record of the exchange: never the URL (it names the user) nor a body.
  std::string command = "?";
  // Cuts the name back out of the address that command_url built: "?Cmd=Sync&User=..." gives
  // "Sync". The 4 is the length of "Cmd=".
  if (const auto at = req.url.find("Cmd="); at != std::string::npos) {
    command = req.url.substr(at + 4, req.url.find('&', at) - at - 4);
  }
  // Read before the request is moved into send(), after which its body is gone.
  const std::size_t sent = req.body_stream ? req.body_stream->length() : req.body.size();
  const auto began = std::chrono::steady_clock::now();
  HttpOutcome out = co_await http->send(std::move(req));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // Traced before the checks below, so failed exchanges are recorded too; one without an answer
  // shows status "none" and 0 bytes received.
  runtime::trace(runtime::TraceLevel::Debug, "eas", "exchange",
                 {{"cmd", command},
                  {"status", out ? std::to_string(out->status) : std::string("none")},
                  {"sent", std::to_string(sent)},
                  {"received", std::to_string(!out ? 0 : out->spooled ? out->spooled->size() : out->body.size())},
                  {"ms", std::to_string(ms.count())}});
  if (!out) co_return eas_fail(EasError::from_http(std::move(out.error())));
  // The body of a refused answer is dropped here, so callers get a response only for 2xx.
  if (auto s = classify_status(*out); !s) co_return eas_fail(std::move(s.error()));
  co_return std::move(*out);
}

}  // namespace morvane::eas
