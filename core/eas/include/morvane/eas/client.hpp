// EasClient: the ActiveSync client of one account (or of one probe of an address) and the
// frame every request travels in: URL, headers and the classification of answer statuses.
//
// Thread safety: shared by reference counting among an account's tasks and safe to use from
// any thread. The protocol version sits behind a reader-writer lock, the policy key is one
// atomic word.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/eas/error.hpp"
#include "morvane/eas/http.hpp"

namespace morvane::eas {

struct EasConfig {
  std::string url;
  std::string user;
  std::string password;
  std::string device_id;
  std::string device_type;
  std::string user_agent;
  std::optional<std::string> protocol_version;  // none (or empty) starts at "14.1"
  std::optional<std::string> extra_ca_pem;
  std::optional<std::chrono::milliseconds> timeout;
  unsigned max_connections = 3;  // 0 is taken as 1
  // Shared by both HTTP clients (and whatever else the owner gives it to); none holds every
  // answer in memory.
  std::shared_ptr<AnswerBudget> answer_budget;

  // The configuration for probing candidate endpoints; `url` is left for the prober.
  static EasConfig for_discovery(std::string_view email, std::string_view password,
                                 std::optional<std::string> extra_ca_pem);
};

// Per-request options of an exchange.
struct RequestOptions {
  std::optional<std::uint64_t> body_length;
  // Present for long polls: the request goes over the client without an overall time-out.
  std::optional<std::chrono::milliseconds> long_poll_timeout;
  std::optional<std::chrono::milliseconds> timeout;
  bool accept_multipart = false;
  // Streams the body of a successful answer instead of reading it into memory.
  std::function<bool(const HttpResponse& head, std::span<const std::uint8_t> data)> answer_sink;
};

// ASCII letters, digits and "-._~" kept; every other byte as "%" and two upper-case digits.
std::string percent_encode(std::string_view text);

// What an OPTIONS answer of an ActiveSync endpoint advertises.
struct EasServerInfo {
  std::vector<std::string> versions;  // MS-ASProtocolVersions, in header order
  std::vector<std::string> commands;  // MS-ASProtocolCommands, in header order
  std::optional<std::string> server_version;  // MS-Server-ActiveSync
};

// The Status token of a document root on `page` (0x0E for pages without their own).
std::uint8_t status_token_for_page(std::uint8_t page);

// Success for 2xx; Unauthorized, Forbidden, ProvisionRequired, Busy (with Retry-After) or Http.
EasResult<void> classify_status(const HttpResponse& response);

// The first Provision answer: RemoteWipe, a failed Status or a missing Policy fail; the
// temporary policy key, or none when the server has no policy for the device (status 2).
EasResult<std::optional<std::string>> read_provision_answer(const Element& answer);
// The acknowledgement's answer: the final policy key, 0 when absent or unreadable.
EasResult<std::uint64_t> read_provision_ack(const Element& answer);

class EasClient {
 public:
  // Builds both HTTP clients; sends nothing. Credentials go only over https, or over http to a
  // loopback address.
  static EasResult<std::shared_ptr<EasClient>> create(boost::asio::any_io_executor executor,
                                                      EasConfig config);
  EasClient(const EasClient&) = delete;
  EasClient& operator=(const EasClient&) = delete;

  const EasConfig& config() const { return config_; }

  std::string protocol_version() const;
  void set_protocol_version(std::string version);

  std::uint64_t policy_key() const { return policy_key_.load(std::memory_order_relaxed); }
  void set_policy_key(std::uint64_t key) { policy_key_.store(key, std::memory_order_relaxed); }

  // "{url}?Cmd={cmd}&User={user}&DeviceId={device_id}&DeviceType={device_type}".
  std::string command_url(std::string_view command) const;
  // Authorization, MS-ASProtocolVersion, Content-Type, then X-MS-PolicyKey and
  // MS-ASAcceptMultiPart when they apply.
  std::vector<HttpHeader> request_headers(const RequestOptions& options) const;

  // POSTs a command body in the frame; transport failures and failing statuses become
  // EasError. The answer body is read whole, into memory or past the answer budget into a
  // file (up to the HTTP layer's cap).
  boost::asio::awaitable<EasResult<HttpResponse>> post(std::string command, Bytes body,
                                                       RequestOptions options);
  // The same with a streamed body; Content-Length is `options.body_length` or the stream's.
  boost::asio::awaitable<EasResult<HttpResponse>> post_stream(std::string command,
                                                              std::shared_ptr<BodyStream> body,
                                                              RequestOptions options);

  // Sends an encoded document and decodes the answer: none for an empty body. A root Status
  // of 142, 143 or 144 becomes ProvisionRequired; every other Status is the caller's.
  boost::asio::awaitable<EasResult<std::optional<Element>>> command(std::string command,
                                                                    Bytes body,
                                                                    RequestOptions options);
  // Encodes once; on a provisioning demand (other than for "Provision" itself) provisions
  // once and resends the same bytes. (No defaulted options: GCC 12 destroys a defaulted
  // aggregate argument of a coroutine twice.)
  boost::asio::awaitable<EasResult<std::optional<Element>>> command_with_provisioning(
      std::string command, Element document, RequestOptions options);

  // The two-step Provision; leaves the final policy key (0 when the server has no policy).
  boost::asio::awaitable<EasResult<void>> provision();

  // OPTIONS on the configured endpoint, without query string.
  boost::asio::awaitable<EasResult<EasServerInfo>> options();

  HttpClient& http() { return *http_; }
  HttpClient& http_long_poll() { return *http_long_poll_; }

 private:
  EasClient(EasConfig config, std::string authorization, std::shared_ptr<HttpClient> http,
            std::shared_ptr<HttpClient> long_poll);

  boost::asio::awaitable<EasResult<HttpResponse>> send_post(HttpRequest request,
                                                            RequestOptions options);

  EasConfig config_;
  std::string authorization_;  // sensitive
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<HttpClient> http_long_poll_;
  mutable std::shared_mutex version_mutex_;
  std::string protocol_version_;
  std::atomic<std::uint64_t> policy_key_{0};
};

// One HTTP client with the client settings of the frame (user agent, 15 s connect time-out,
// 60 s keep-alive, 90 s idle, 5 redirects, extra trusted roots).
EasResult<std::shared_ptr<HttpClient>> build_http_client(
    boost::asio::any_io_executor executor, const EasConfig& config, unsigned pool,
    std::optional<std::chrono::milliseconds> timeout);

}  // namespace morvane::eas
