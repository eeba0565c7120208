/*
 * Converts between IMAP wire text and plain values: dates, mailbox names, quoted strings, UID
 * sets, capabilities and flags. CommandText builds a command piece by piece, putting short plain
 * strings inline and moving others to a literal list, with a NUL in the text marking each place.
 * It remembers the first error instead of failing at once, so the sender must check error() before
 * using the text. UidSet keeps its ranges sorted and merged, which its lookup and count depend on.
 */
#include "morvane/imap/formats.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "morvane/model/datetime.hpp"
#include "text.hpp"

namespace morvane::imap {

using detail::parse_signed;
using detail::parse_unsigned;

// Returns milliseconds since the Unix epoch in UTC, or none when a field is missing or unreadable.
// "17-Jul-1996 02:44:25 -0700" splits into 17, Jul, 1996, 02, 44, 25 and -0700. Numeric fields are
// not checked against the calendar or clock.
std::optional<std::int64_t> parse_internaldate(std::string_view text) {
  text = detail::trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);

  // Fields split at space, hyphen and colon; a hyphen that starts the seventh field (the
  // zone) is its sign and stays with it.
  std::array<std::string_view, 7> f{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < 7) {
    const char c = text[i];
    const bool zone_sign = count == 6 && c == '-';
    if (!zone_sign && (c == ' ' || c == '-' || c == ':')) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    // The first character is taken untested, which is how the zone keeps its leading hyphen.
    ++i;
    while (i < text.size()) {
      const char d = text[i];
      if (d == ' ' || d == ':' || (d == '-' && count != 6)) break;
      ++i;
    }
    f[count++] = text.substr(start, i - start);
  }
  if (count < 7) return std::nullopt;

  const auto day = parse_unsigned(f[0], 0xFFFFFFFFu);
  if (!day) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  std::uint32_t month = 0;
  for (std::uint32_t m = 0; m < 12; ++m)
    if (detail::iequals_ascii(f[1], kMonths[m])) month = m + 1;
  if (month == 0) return std::nullopt;
  const auto year = parse_signed(f[2]);
  const auto hour = parse_signed(f[3]);
  const auto minute = parse_signed(f[4]);
  const auto second = parse_signed(f[5]);
  if (!year || !hour || !minute || !second) return std::nullopt;

  std::string_view zone = f[6];
  const bool negative = zone.front() == '-';
  while (!zone.empty() && (zone.front() == '+' || zone.front() == '-')) zone.remove_prefix(1);
  const auto z = parse_signed(zone);
  if (!z || zone.empty() || zone.front() == '+' || zone.front() == '-') return std::nullopt;

  // Wrapping arithmetic: absurd fields give an absurd time, never undefined behaviour.
  using U = std::uint64_t;
  // The zone is written as hhmm: 0530 gives 5 * 3600 + 30 * 60 = 19800 seconds.
  const U offset = static_cast<U>(*z / 100) * 3600u + static_cast<U>(*z % 100) * 60u;
  const std::int64_t days = model::days_from_civil(*year, month, static_cast<std::uint32_t>(*day));
  U secs = static_cast<U>(days) * 86400u + static_cast<U>(*hour) * 3600u + static_cast<U>(*minute) * 60u +
           static_cast<U>(*second);
  // Zones west of Greenwich are behind UTC, so their offset is added: 02:44:25 -0700 becomes
  // 09:44:25 UTC.
  secs = negative ? secs + offset : secs - offset;
  return static_cast<std::int64_t>(secs * 1000u);
}

// Encodes a UTF-8 name in IMAP's modified UTF-7. Printable ASCII stays as it is and each run of
// other characters becomes one base64 block between "&" and "-": "Entwürfe" becomes
// "Entw&APw-rfe".
std::string encode_mailbox_name(std::string_view name) {
  std::string out;
  std::string pending;  // UTF-16 code units as big-endian bytes
  // Closes the current run. It must happen before any ASCII character is written and once more at
  // the end, or characters would be reordered or lost.
  auto flush = [&] {
    if (pending.empty()) return;
    std::string b64 = detail::base64_encode(pending, false);
    for (char& c : b64)
      if (c == '/') c = ',';
    out += '&';
    out += b64;
    out += '-';
    pending.clear();
  };
  auto unit = [&](std::uint32_t u) {
    pending.push_back(static_cast<char>(u >> 8));
    pending.push_back(static_cast<char>(u & 0xFF));
  };
  std::size_t pos = 0;
  while (pos < name.size()) {
    const char32_t cp = detail::next_code_point(name, pos);
    if (cp >= 0x20 && cp <= 0x7E) {
      flush();
      if (cp == '&')
        out += "&-";
      else
        out.push_back(static_cast<char>(cp));
    } else if (cp >= 0x10000) {
      // Code points above U+FFFF need a surrogate pair: U+1F600 gives v = 0xF600 and the units
      // D83D and DE00.
      const std::uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  flush();
  return out;
}

// Wraps text in double quotes with a backslash before each quote or backslash. Line breaks and NUL
// cannot be escaped in this form, so they are an error.
model::Result<std::string> quote_string(std::string_view text) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    return model::fail(model::ErrorKind::Invalid, "imap: text with a line break or NUL cannot be sent");
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Decides between the quoted form and a literal. It rejects everything quote_string fails on, and
// also long text and bytes above 0x7F. Empty text passes and is sent as a pair of quotes.
bool quotable(std::string_view text) {
  if (text.size() > kMaxQuotedString) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

void CommandText::separate() {
  if (!text_.empty()) text_.push_back(' ');
}

// Appends words verbatim after a separating space, without quoting. Text with a line break or NUL
// is skipped and only the first error is kept, so calls can be chained and checked once.
CommandText& CommandText::add(std::string_view words) {
  if (words.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    if (!error_) error_ = model::AppError::invalid("imap: command text holds a line break or NUL");
    return *this;
  }
  if (words.empty()) return *this;
  separate();
  text_.append(words);
  return *this;
}

// Appends one string argument, quoted or as a literal. NUL is refused in either form.
CommandText& CommandText::add_string(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    if (!error_) error_ = model::AppError::invalid("imap: text holding a NUL byte cannot be sent");
    return *this;
  }
  separate();
  if (quotable(value)) {
    // Dereferencing is sound because quotable has excluded every input that makes quote_string
    // fail.
    text_ += *quote_string(value);
  } else {
    // The placeholder and the literal must be added together, since ImapClient::send pairs them by
    // order.
    text_.push_back('\0');
    literals_.emplace_back(value);
  }
  return *this;
}

// Overwrites the contents but keeps the lengths; the object must not be sent afterwards.
void CommandText::wipe() {
  std::fill(text_.begin(), text_.end(), '\0');
  for (auto& l : literals_) std::fill(l.begin(), l.end(), '\0');
}

// Brings ranges in any order into sorted, disjoint form, joining those that overlap or touch: 5:3,
// 20 and 6:8 become 3:8 and 20.
UidSet::UidSet(std::vector<UidRange> ranges) {
  for (auto& r : ranges)
    if (r.last < r.first) std::swap(r.first, r.last);
  // Once sorted by start, a range can only merge with the last one kept.
  std::sort(ranges.begin(), ranges.end(), [](const UidRange& x, const UidRange& y) { return x.first < y.first; });
  for (const auto& r : ranges) {
    // Widened so that a range ending at the largest UID still merges with its neighbour.
    if (!ranges_.empty() && std::uint64_t{r.first} <= std::uint64_t{ranges_.back().last} + 1)
      ranges_.back().last = std::max(ranges_.back().last, r.last);
    else
      ranges_.push_back(r);
  }
}

// Finds the first range starting after uid; only the one before it can hold uid. In 3:8,20 the UID
// 10 lands on 20, and 3:8 ends too early, so the answer is false.
bool UidSet::contains(std::uint32_t uid) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), uid,
                             [](std::uint32_t u, const UidRange& r) { return u < r.first; });
  return it != ranges_.begin() && uid <= std::prev(it)->last;
}

// Ranges do not overlap, so no UID is counted twice; 64 bits are needed because a full 32-bit
// range has more members than 32 bits can hold.
std::uint64_t UidSet::count() const {
  std::uint64_t n = 0;
  for (const auto& r : ranges_) n += std::uint64_t{r.last} - r.first + 1;
  return n;
}

// Reads a comma-separated list and skips items that do not parse. "7:5,x,0:2" gives 1:2 and 5:7.
UidSet parse_uid_set(std::string_view text) {
  std::vector<UidRange> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(start, comma - start);
    const std::size_t colon = item.find(':');
    std::optional<std::uint64_t> a, b;
    if (colon == std::string_view::npos) {
      a = b = parse_unsigned(item, 0xFFFFFFFFu);
    } else {
      a = parse_unsigned(item.substr(0, colon), 0xFFFFFFFFu);
      b = parse_unsigned(item.substr(colon + 1), 0xFFFFFFFFu);
    }
    if (a && b) {
      // The ends may come in either order, and 0 is not a valid UID: 0:2 is cut to 1:2, while a
      // lone 0 gives lo = 1, hi = 0 and is dropped.
      const auto lo = std::max<std::uint64_t>(std::min(*a, *b), 1), hi = std::max(*a, *b);
      if (hi >= lo) out.push_back({static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)});
    }
    start = comma + 1;
  }
  return UidSet(std::move(out));
}

// Splits at white space and upper-cases each word, which lets has_capability compare exactly.
std::vector<std::string> parse_capability_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && ws(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !ws(text[i])) ++i;
    if (i > start) out.push_back(detail::ascii_upper(text.substr(start, i - start)));
  }
  return out;
}

// The comparison is case-sensitive, so name must be given in upper case.
bool has_capability(std::span<const std::string> capabilities, std::string_view name) {
  for (const auto& c : capabilities)
    if (c == name) return true;
  return false;
}

// Flag names are matched without regard to case.
bool has_flagged_flag(std::span<const std::string> flags) {
  for (const auto& f : flags)
    if (f.size() == 8 && detail::iequals_ascii(f, "\\flagged")) return true;
  return false;
}

}  // namespace morvane::imap
