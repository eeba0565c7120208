/*
 * Parses a POSIX TZ string from left to right with a small cursor. The order is fixed: standard
 * name and offset, then optionally a daylight name, an optional daylight offset and two change
 * rules. Any mismatch or leftover text rejects the whole string.
 */
#include "posix_tz.hpp"

namespace morvane::calendar {

namespace {
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }

  // A name is either any text in angle brackets or a run of at least three ASCII letters; the text
  // itself is not kept.
  bool name() {
    if (peek() == '<') {
      const auto close = s.find('>', i);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      return true;
    }
    const std::size_t from = i;
    while (!done() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))) ++i;
    return i - from >= 3;
  }

  std::optional<int> number(int max) {
    if (done() || peek() < '0' || peek() > '9') return std::nullopt;
    int v = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (peek() - '0');
      // Checking after each digit keeps the value small, so a long digit run cannot overflow.
      if (v > max) return std::nullopt;
      ++i;
    }
    return v;
  }

  // [+-]h[:mm[:ss]] in seconds.
  std::optional<int> clock(int max_hours) {
    int sign = 1;
    if (peek() == '+' || peek() == '-') sign = s[i++] == '-' ? -1 : 1;
    auto h = number(max_hours);
    if (!h) return std::nullopt;
    int total = *h * 3600;
    for (int unit : {60, 1}) {
      if (peek() != ':') break;
      ++i;
      auto v = number(59);
      if (!v) return std::nullopt;
      total += *v * unit;
    }
    return sign * total;
  }

  std::optional<TransitionRule> rule() {
    if (peek() != 'M') return std::nullopt;
    ++i;
    auto m = number(12);
    if (!m || peek() != '.') return std::nullopt;
    ++i;
    auto w = number(5);
    if (!w || peek() != '.') return std::nullopt;
    ++i;
    auto d = number(6);
    if (!d || *m < 1 || *w < 1) return std::nullopt;
    // Without a "/time" suffix the change happens at 7200 seconds, which is 02:00.
    TransitionRule r{static_cast<std::uint32_t>(*m), static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*d),
                     std::nullopt, 7200};
    if (peek() == '/') {
      ++i;
      auto t = clock(167);
      if (!t) return std::nullopt;
      r.time = *t;
    }
    return r;
  }
};
}  // namespace

std::optional<ZoneRules> parse_posix_tz(std::string_view text) {
  Reader rd{text};
  if (!rd.name()) return std::nullopt;
  auto std_west = rd.clock(24);
  if (!std_west) return std::nullopt;
  ZoneRules z;
  // POSIX counts offsets west of Greenwich as positive, while ZoneRules counts east. "EST5" reads
  // as 18000 and is stored as -18000.
  z.standard_offset = -*std_west;
  if (rd.done()) return z;
  if (!rd.name()) return std::nullopt;
  // Daylight time defaults to one hour ahead: for "EST5EDT" that is -18000 + 3600 = -14400.
  int dst_east = z.standard_offset + 3600;
  if (rd.peek() != ',') {
    auto dst_west = rd.clock(24);
    if (!dst_west) return std::nullopt;
    dst_east = -*dst_west;
  }
  if (rd.peek() != ',') return std::nullopt;
  ++rd.i;
  auto start = rd.rule();
  if (!start || rd.peek() != ',') return std::nullopt;
  ++rd.i;
  auto end = rd.rule();
  if (!end || !rd.done()) return std::nullopt;
  z.daylight = DaylightRules{dst_east, *start, *end};
  return z;
}

}  // namespace morvane::calendar
