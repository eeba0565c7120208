// ImapClient: one authenticated IMAP connection over implicit TLS, with the tagged command
// exchange, mailbox selection, flag store, header fetch and STATUS.
//
// Threading: a client is used by one task at a time (the owner serialises callers, e.g. the
// IMAP channel's session lock); it takes no lock itself. All operations are coroutines on the
// awaiting coroutine's executor and honour its cancellation slot. An exchange cut short by
// cancellation leaves the response stream out of step, so the client then closes its
// connection and fails every later operation; its owner must connect anew.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "morvane/imap/formats.hpp"
#include "morvane/imap/mime.hpp"
#include "morvane/imap/response.hpp"
#include "morvane/model/addr.hpp"
#include "morvane/model/error.hpp"

namespace morvane::imap {

namespace asio = boost::asio;
using model::Result;

struct ImapConnectConfig {
  std::string host;  // TCP target, TLS server name and the name the certificate must carry
  std::uint16_t port = 993;
  std::string username;
  std::string password;
  // Extra trusted CA certificates (PEM), added to the system trust store.
  std::optional<std::string> extra_ca_pem;
  // SHA-256 of the server certificate as 64 hex digits; when set it alone decides trust.
  std::optional<std::string> tls_pin_sha256;
  std::chrono::milliseconds read_timeout{300'000};
};

struct FlagUpdate {
  std::vector<std::string> flags;
  std::uint32_t uid = 0;
  std::uint64_t modseq = 0;
  friend bool operator==(const FlagUpdate&, const FlagUpdate&) = default;
};

struct QresyncParams {
  std::uint32_t uid_validity = 0;
  std::uint64_t modseq = 0;
};

struct SelectedMailbox {
  UidSet vanished;
  std::vector<FlagUpdate> changed;
  std::uint64_t highest_modseq = 0;
  std::uint32_t exists = 0;
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
};

// What changed in the selected mailbox since a mod-sequence.
struct MailboxChanges {
  UidSet vanished;  // only when QRESYNC is advertised
  std::vector<FlagUpdate> changed;
};

struct Envelope {
  std::optional<std::string> date;
  std::string subject;
  std::vector<model::Addr> from;
  std::vector<model::Addr> reply_to;
  std::vector<model::Addr> to;
  std::vector<model::Addr> cc;
  std::vector<model::Addr> bcc;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> message_id;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct FetchedMessage {
  std::uint32_t uid = 0;
  std::vector<std::string> flags;
  std::optional<std::int64_t> internal_date;
  std::uint64_t size = 0;
  std::uint64_t modseq = 0;
  Envelope envelope;
  std::vector<MimePart> parts;
  std::string preview;
};

// One LIST answer line: the name attributes, the hierarchy delimiter (none for NIL: a flat
// namespace) and the mailbox name as the server sent it (modified UTF-7).
struct ListedMailbox {
  std::vector<std::string> attributes;
  std::optional<std::string> delimiter;
  std::string name;
  friend bool operator==(const ListedMailbox&, const ListedMailbox&) = default;
};

struct MailboxStatus {
  std::uint32_t messages = 0;
  std::uint32_t uid_next = 0;
  std::uint32_t uid_validity = 0;
  std::uint64_t highest_modseq = 0;
  friend bool operator==(const MailboxStatus&, const MailboxStatus&) = default;
};

// Limits that keep a hostile server from exhausting memory.
inline constexpr std::size_t kMaxLiteral = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxPhysicalLine = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxLogicalLine = 64 * 1024 * 1024;
inline constexpr std::size_t kReadBufferSize = 262144;
// What one command may collect (line and literal bytes) and how many lines, so that a server
// cannot stream untagged lines forever; a header fetch of 5,000 messages needs about 20 MiB.
inline constexpr std::size_t kMaxCommandBytes = 128 * 1024 * 1024;
inline constexpr std::size_t kMaxCommandLines = 1'000'000;
// Literals up to this size go as "{n+}" when the server has LITERAL- (RFC 7888).
inline constexpr std::size_t kMaxLiteralMinus = 4096;

// Where fetch_part puts the decoded bytes of a part.
class PartWriter {
 public:
  virtual ~PartWriter() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
  virtual Result<void> flush() = 0;
};

class ImapClient {
 public:
  // Connects, checks the greeting, logs in, reads the capabilities and enables QRESYNC or
  // CONDSTORE. The config is copied; nothing of it needs to outlive the call.
  static asio::awaitable<Result<ImapClient>> connect(ImapConnectConfig config);

  ImapClient(ImapClient&&) noexcept;
  ImapClient& operator=(ImapClient&&) noexcept;
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;
  ~ImapClient();

  // Writes "k{n} {command}\r\n"; gives the tag. Command text holding CR, LF or NUL is refused.
  asio::awaitable<Result<std::string>> send(std::string command);
  // The same with literals: each goes as "{n+}" when the server has LITERAL+ (or LITERAL- and
  // n is at most 4 KiB), else as "{n}" after the server's continuation request. Lines read
  // while waiting for one (a refusing completion included) are handed to read_response next.
  asio::awaitable<Result<std::string>> send(CommandText command);
  // Reads one response line (literals whole) or the completion of `tag`.
  asio::awaitable<Result<ResponseItem>> read_response(std::string tag);
  // send, then read until the completion; the untagged lines on OK, kind Server otherwise.
  // More than kMaxCommandBytes or kMaxCommandLines collected fails with kind Server and drops
  // the connection.
  asio::awaitable<Result<std::vector<ResponseLine>>> command(std::string command);
  asio::awaitable<Result<std::vector<ResponseLine>>> command(CommandText command);

  asio::awaitable<Result<SelectedMailbox>> select(std::string mailbox, bool read_only,
                                                  std::optional<QresyncParams> qresync = std::nullopt);
  // "UID FETCH 1:* (UID FLAGS) (CHANGEDSINCE n)", with VANISHED when QRESYNC is advertised.
  asio::awaitable<Result<MailboxChanges>> fetch_changes(std::uint64_t highest_modseq);
  // "UID SEARCH {criteria}": the UIDs of the SEARCH lines, in order. The criteria are protocol
  // words only (keys, dates, UID sets); CR, LF or NUL in them is refused.
  asio::awaitable<Result<std::vector<std::uint32_t>>> uid_search(std::string criteria);
  asio::awaitable<Result<void>> uid_store(std::string uid_set, std::vector<std::string> flags, bool add);
  asio::awaitable<Result<std::vector<FetchedMessage>>> fetch_headers(std::string uid_set);
  asio::awaitable<Result<MailboxStatus>> status(std::string mailbox);
  // "LIST {reference} {pattern}", both sent as strings. LIST "" "" answers only the hierarchy
  // delimiter of the personal namespace.
  asio::awaitable<Result<std::vector<ListedMailbox>>> list(std::string reference, std::string pattern);
  // Streams BODY.PEEK[section] of `uid` through the transfer decoder of `encoding` into
  // `writer`, reading the literal in pieces of at most 256 KiB (no size cap); `progress` gets
  // the literal bytes received so far. Only a FETCH line that names `uid` before the literal
  // counts. Gives the decoded byte count; "message part not on the server" (Notfound) when the
  // answer holds no such part.
  asio::awaitable<Result<std::uint64_t>> fetch_part(std::uint32_t uid, std::string section, std::string encoding,
                                                    PartWriter& writer,
                                                    std::function<void(std::uint64_t)> progress = {});
  // Several parts of `uid` in one command, "UID FETCH uid (UID BODY.PEEK[a] BODY.PEEK[b] ...)",
  // each streamed as fetch_part streams one into its own writer. A literal counts for the part
  // whose section it names (the first one only). Gives, in the order asked, each part's decoded
  // byte count, or none for a part the answer did not hold. At most kMaxPartsPerFetch parts.
  struct PartRequest {
    std::string section;
    std::string encoding;
    PartWriter* writer = nullptr;
  };
  static constexpr std::size_t kMaxPartsPerFetch = 256;
  asio::awaitable<Result<std::vector<std::optional<std::uint64_t>>>> fetch_parts(std::uint32_t uid,
                                                                                 std::vector<PartRequest> parts);

  const std::vector<std::string>& capabilities() const;
  // The mailbox (as the caller named it) of the last selection that completed OK; cleared
  // when a selection is sent, so a failed one leaves none.
  const std::optional<std::string>& selected() const;
  // True when `selected` was opened with EXAMINE.
  bool selected_read_only() const;
  std::chrono::milliseconds read_timeout() const;
  std::uint32_t next_tag() const;
  // False once the connection was closed after an abandoned exchange.
  bool usable() const;

  struct Impl;  // the connection state, private to the library

 private:
  explicit ImapClient(std::unique_ptr<Impl> impl);
  // fetch_parts, with `progress` fed the literal bytes of every part received so far.
  asio::awaitable<Result<std::vector<std::optional<std::uint64_t>>>> fetch_sections(
      std::uint32_t uid, std::vector<PartRequest> parts, std::function<void(std::uint64_t)> progress);
  std::unique_ptr<Impl> impl_;
};

Envelope parse_envelope(const ImapValue& value);
std::vector<model::Addr> parse_address_list(std::span<const ImapValue> items);
std::optional<model::Addr> parse_address(const ImapValue& value);
std::string build_preview(std::span<const MimePart> parts, std::string_view header_fields, std::string_view body_text);

}  // namespace morvane::imap
