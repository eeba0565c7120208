// Small conversions between program values and IMAP's textual forms: dates, mailbox names,
// quoted strings, UID sets, capability and flag tests. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/error.hpp"

namespace morvane::imap {

// INTERNALDATE ("17-Jul-1996 02:44:25 -0700") or the same order with spaces, as milliseconds
// since the Unix epoch. Field ranges are not checked: out-of-range values roll over.
std::optional<std::int64_t> parse_internaldate(std::string_view text);

// Modified UTF-7 of RFC 3501 section 5.1.3.
std::string encode_mailbox_name(std::string_view name);

// An IMAP quoted string. Text holding CR, LF or NUL cannot be carried and is refused with
// kind Invalid.
model::Result<std::string> quote_string(std::string_view text);

// Longest text sent as a quoted string; longer strings go as literals.
inline constexpr std::size_t kMaxQuotedString = 1024;

// True when an IMAP4rev1 quoted string can carry `text`: 7-bit bytes other than NUL, CR and
// LF, at most kMaxQuotedString of them.
bool quotable(std::string_view text);

// A command text whose string arguments may need literals. Like ResponseLine, `text` holds one
// 0x00 byte where each literal goes, the i-th standing for literals[i]; the exchange sends each
// as "{n}" (waiting for the server's continuation) or "{n+}" when the server allows it.
// The first bad argument is kept as `error` and refuses the whole command.
class CommandText {
 public:
  CommandText() = default;
  explicit CommandText(std::string_view words) { add(words); }

  // Protocol words, numbers and lists, appended after one space; CR, LF or NUL is an error.
  CommandText& add(std::string_view words);
  // A string argument after one space: quoted when `quotable`, else a literal; text holding NUL
  // cannot be sent at all and is an error (kind Invalid).
  CommandText& add_string(std::string_view value);

  const std::string& text() const { return text_; }
  const std::vector<std::string>& literals() const { return literals_; }
  const std::optional<model::AppError>& error() const { return error_; }
  // Overwrites the bytes held (they may hold a password).
  void wipe();

 private:
  void separate();
  std::string text_;
  std::vector<std::string> literals_;
  std::optional<model::AppError> error_;
};

struct UidRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // inclusive, >= first
  friend bool operator==(const UidRange&, const UidRange&) = default;
};

// A set of UIDs kept as ranges, so that what it holds costs memory by the number of ranges,
// never by the number of UIDs a range spans. The ranges are sorted, and neither overlap nor
// touch.
class UidSet {
 public:
  UidSet() = default;
  // Any ranges, in any order, overlapping or not; a range with last < first is turned round.
  explicit UidSet(std::vector<UidRange> ranges);

  const std::vector<UidRange>& ranges() const { return ranges_; }
  bool empty() const { return ranges_.empty(); }
  bool contains(std::uint32_t uid) const;
  // The number of UIDs in the set.
  std::uint64_t count() const;

  friend bool operator==(const UidSet&, const UidSet&) = default;

 private:
  std::vector<UidRange> ranges_;
};

// The UIDs of a set such as "1:3,7"; unreadable items (and UID 0, which no message has) are
// skipped.
UidSet parse_uid_set(std::string_view text);

// Tokens of a CAPABILITY line's text after "CAPABILITY ", ASCII upper-cased.
std::vector<std::string> parse_capability_list(std::string_view text);

bool has_capability(std::span<const std::string> capabilities, std::string_view name);
bool has_flagged_flag(std::span<const std::string> flags);

}  // namespace morvane::imap
