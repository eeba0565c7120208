// The connection state behind ImapClient (private to the library).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <deque>
#include <optional>

#include "morvane/imap/client.hpp"
#include "morvane/imap/errors.hpp"

namespace morvane::imap {

// What the certificate-verify callback reads and reports. Lives in the Impl (stable address).
struct PinVerifier {
  std::string pin;
  bool mismatch = false;
};

enum class ReadStatus { Ok, TimedOut, Eof, Error, Cancelled };

struct ImapClient::Impl {
  Impl(asio::any_io_executor ex, asio::ssl::context c, std::unique_ptr<PinVerifier> p)
      : pin(std::move(p)), ctx(std::move(c)), stream(ex, ctx), buf(kReadBufferSize) {}

  std::unique_ptr<PinVerifier> pin;  // the verify callback's argument: must outlive ctx
  asio::ssl::context ctx;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  std::vector<char> buf;
  std::size_t begin = 0, end = 0;
  std::uint32_t next_tag = 0;
  std::vector<std::string> capabilities;
  std::optional<std::string> selected;
  bool selected_read_only = false;
  std::chrono::milliseconds read_timeout{300'000};
  bool broken = false;
  // Items read by send while it waited for a continuation request, handed out first.
  std::deque<ResponseItem> pending;

  void drop();
  // One read from the stream into `dst` under `deadline` (none: no deadline).
  asio::awaitable<std::pair<ReadStatus, std::size_t>> read_some(
      asio::mutable_buffer dst, std::optional<std::chrono::steady_clock::time_point> deadline,
      boost::system::error_code& ec);
  // The bytes up to and including the next LF (or to the end of the stream).
  asio::awaitable<Result<std::string>> read_line(bool eof_as_empty);
  asio::awaitable<Result<std::string>> read_exact(std::size_t n);
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  // One response item from the stream (not from `pending`).
  asio::awaitable<Result<ResponseItem>> read_item(const std::string& tag);
  asio::awaitable<Result<void>> write(std::string_view bytes);
};

// The position of the '{' and the size of the literal announced at the end of `line` ("{n}"
// or "{n+}"), if it announces one.
std::optional<std::pair<std::size_t, std::uint64_t>> literal_announcement(std::string_view line);

// What one command has collected so far, against kMaxCommandBytes and kMaxCommandLines.
struct CommandBudget {
  std::size_t bytes = 0;
  std::size_t lines = 0;
  // False once the line would go over a cap.
  bool take(const ResponseLine& line);
};
model::AppError command_too_long();

Result<asio::ssl::context> tls_client_config(const ImapConnectConfig& config, PinVerifier* pin);

// The error a failed read gives; none for Ok and Eof, which each caller reads its own way.
std::optional<model::AppError> read_failure(ReadStatus status, const boost::system::error_code& ec);

}  // namespace morvane::imap
