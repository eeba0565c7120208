// HttpClient: HTTP/1.1 and HTTP/2 requests over libcurl, one curl multi handle per client driven
// by the sockets and timers of an Asio executor, so that any number of requests (long polls
// among them) wait at once without a thread each.
//
// Thread safety: `send` may be called from any thread and any executor; all curl work runs on
// the client's own strand. The client must outlive nothing: every request in flight holds it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/eas/answer_memory.hpp"
#include "morvane/eas/error.hpp"
#include "morvane/eas/wbxml.hpp"

namespace morvane::eas {

struct HttpHeader {
  std::string name;
  std::string value;
  // Credentials: never shown, and dropped on a redirect to another origin.
  bool sensitive = false;
};

// A request body produced while it is uploaded, chunk by chunk, with a length known before.
// Pulled on the HTTP client's strand; one stream serves one request only.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk, none at the end, or the text of a read failure (which ends the request).
  virtual std::expected<std::optional<std::shared_ptr<const Bytes>>, std::string> next() = 0;
  virtual std::uint64_t length() const = 0;
};

struct HttpResponse;

// Takes the body of a 2xx answer as it arrives, without blocking the client's thread: while a
// write is pending the client reads ahead at most about one batch and then pauses the transfer,
// so the whole body never sits in memory. Batches arrive in order, one write at a time, and
// `send` returns only once no write is pending.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // The answer's status and headers, before its first batch (also for an empty body), on the
  // client's strand. An error text refuses the answer and ends the request with it.
  virtual std::expected<void, std::string> begin(const HttpResponse& head) = 0;
  // Consumes one batch; may wait (a file write on a blocking pool). An error text aborts the
  // transfer and ends the request with it.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write(std::shared_ptr<const Bytes> batch) = 0;
};

enum class HttpMethod : std::uint8_t { Get, Post, Options };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::vector<HttpHeader> headers;
  Bytes body;
  // When set, replaces `body`; its length goes out as Content-Length. Such a request does not
  // follow redirects (the stream cannot be sent twice): the redirect answer is returned.
  std::shared_ptr<BodyStream> body_stream;
  // When set, the body of a 2xx answer goes here chunk by chunk (with the answer's status and
  // headers) instead of into `HttpResponse::body`; returning false aborts the transfer.
  std::function<bool(const HttpResponse& head, std::span<const std::uint8_t> data)> answer_sink;
  // When set (and `answer_sink` is not), the body of a 2xx answer goes to this writer instead;
  // its failure ends the request as Other with the writer's text.
  std::shared_ptr<AnswerSink> answer_writer;
  // Overrides the client's overall time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// The whole body of an answer as one span, valid while this and the answer live.
struct AnswerBytes {
  std::span<const std::uint8_t> bytes;
  MappedBody mapping;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  Bytes body;
  // The body instead, when it did not fit the client's answer budget (`body` is then empty).
  std::shared_ptr<const SpooledBody> spooled;
  // What `body` holds of the answer budget; given back when the last copy of the answer goes.
  std::shared_ptr<AnswerShare> memory;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  bool body_empty() const { return body.empty() && (!spooled || spooled->size() == 0); }
  // `body`, or the spooled file mapped; fails only when that file cannot be mapped.
  std::expected<AnswerBytes, std::string> body_bytes() const;
};

struct HttpSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::seconds keep_alive{60};
  std::chrono::seconds idle_timeout{90};
  // Connections the client keeps open for reuse.
  unsigned pool = 1;
  unsigned max_redirects = 5;
  // Overall time-out of each request; none waits as long as the server takes.
  std::optional<std::chrono::milliseconds> timeout;
  // Trusted in addition to the system store (PEM, one or more certificates).
  std::optional<std::string> extra_ca_pem;
  // Answers larger than this fail instead of growing memory or a file.
  std::size_t max_body = std::size_t{256} << 20;
  // When set, answer bodies held in memory count against this budget (shared with other
  // clients); one that does not fit goes on in an unnamed file in the budget's folder. Without
  // a budget every answer is held in memory.
  std::shared_ptr<AnswerBudget> answer_budget;
  // Only https, for the first request and every redirect (curl is told so as well).
  bool https_only = false;
};

using HttpOutcome = std::expected<HttpResponse, HttpError>;

class HttpClient {
 public:
  // Fails with Protocol "bad CA PEM: {}" or "http client: {}".
  static EasResult<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor,
                                                       HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following redirects: at most `max_redirects`, never from https to
  // http, sensitive headers only to the same origin. The answer is read into memory, or into
  // a file once it passes the answer budget.
  // Cancelling the awaiting coroutine aborts the transfer.
  boost::asio::awaitable<HttpOutcome> send(HttpRequest request);

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::eas
