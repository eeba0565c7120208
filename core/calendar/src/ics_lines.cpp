/*
 * Turns iCalendar text into a tree of components and reads typed values from its lines.
 * ics_content_lines joins folded lines and feeds each logical line to TreeBuilder, which splits it
 * and nests components on a stack. Property values stay escaped in the tree until text_prop or
 * split_text_list undoes that. Times pass through read_time_value, which pairs each with its
 * basis, and convert_time_value then restates them in the basis of a series. Lines that cannot be
 * split are dropped without an error.
 */
#include "civil.hpp"
#include "ics_internal.hpp"
#include "morvane/calendar/ics.hpp"
#include "text_util.hpp"

namespace morvane::calendar {

namespace {

// Names are upper-cased once here, which lets later code compare them with plain ==.
std::string norm_name(std::string_view s) { return text::upper(text::trim(s)); }

// RFC 6868: "^^" is "^", "^n" a line feed, "^'" a double quote; any other "^" stays.
std::string decode_caret(const std::string& v) {
  if (v.find('^') == std::string::npos) return v;
  std::string out;
  out.reserve(v.size());
  // One pass from the left consumes each pair whole, so "^^n" becomes "^n" and not a caret with a
  // line feed.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '^' && i + 1 < v.size()) {
      const char n = v[i + 1];
      if (n == '^' || n == 'n' || n == '\'') {
        out.push_back(n == 'n' ? '\n' : n == '\'' ? '"' : '^');
        ++i;
        continue;
      }
    }
    out.push_back(v[i]);
  }
  return out;
}

// Splits one logical line; false when it is not a content line.
bool split_line(std::string_view line, ContentLine& out) {
  const std::size_t first = line.find_first_of(":;");
  if (first == std::string_view::npos) return false;
  out.name = norm_name(line.substr(0, first));
  out.params.clear();
  std::size_t i = first;
  while (i < line.size() && line[i] == ';') {
    ++i;
    const std::size_t stop = line.find_first_of(":;=", i);
    const std::size_t name_end = stop == std::string_view::npos ? line.size() : stop;
    std::string pname = norm_name(line.substr(i, name_end - i));
    i = name_end;
    std::string pvalue;
    if (i < line.size() && line[i] == '=') {
      ++i;
      bool first_value = true;
      // Several values of one parameter are joined with commas into one string: "a:b","c" is
      // stored as a:b,c. Inside quotes, a colon, semicolon or comma does not end the value.
      while (true) {
        if (!first_value) pvalue.push_back(',');
        first_value = false;
        if (i < line.size() && line[i] == '"') {
          const std::size_t close = line.find('"', i + 1);
          // An unclosed quote swallows the rest of the line, which leaves no colon to find, so the
          // whole line is rejected below.
          const std::size_t end = close == std::string_view::npos ? line.size() : close;
          pvalue.append(line.substr(i + 1, end - i - 1));
          i = close == std::string_view::npos ? line.size() : close + 1;
          if (i < line.size() && line[i] == ',') {
            ++i;
            continue;
          }
          break;
        }
        const std::size_t e = line.find_first_of(",:;", i);
        const std::size_t end = e == std::string_view::npos ? line.size() : e;
        pvalue.append(line.substr(i, end - i));
        i = end;
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        break;
      }
    }
    // Carets are decoded after splitting, so a decoded quote can't be mistaken for a delimiter.
    out.params.emplace_back(std::move(pname), decode_caret(pvalue));
  }
  if (i >= line.size() || line[i] != ':') return false;
  out.value.assign(line.substr(i + 1));
  return true;
}

// The bottom of the stack is a nameless root that collects top-level components. It must never be
// closed, so close() may only be called while more than one entry is on the stack.
struct TreeBuilder {
  std::vector<IcsComponent> stack;
  std::size_t flattened = 0;  // BEGINs past the nesting cap, whose ENDs are swallowed

  TreeBuilder() { stack.emplace_back(); }
  void close() {
    IcsComponent c = std::move(stack.back());
    stack.pop_back();
    stack.back().children.push_back(std::move(c));
  }
  void line(std::string_view logical) {
    ContentLine cl;
    if (!split_line(logical, cl)) return;
    if (cl.name == "BEGIN") {
      // The root counts as one entry, so kMaxIcsNesting named components can be open at once.
      // Properties inside a deeper BEGIN land in the deepest component still open.
      if (stack.size() > kMaxIcsNesting) {
        ++flattened;
        return;
      }
      IcsComponent c;
      c.name = norm_name(cl.value);
      stack.push_back(std::move(c));
    } else if (cl.name == "END") {
      // ENDs of flattened components must be used up first, or they would close a real component
      // too early.
      if (flattened > 0) {
        --flattened;
        return;
      }
      // An END closes the innermost component whatever name it carries, and a stray one at the
      // root is ignored.
      if (stack.size() > 1) close();
    } else {
      stack.back().properties.push_back(std::move(cl));
    }
  }
};

}  // namespace

// Gives the first match or null; the pointer is good only as long as the line's parameters are
// unchanged.
const std::string* ContentLine::param(std::string_view n) const {
  for (const auto& [k, v] : params)
    if (text::iequals(k, n)) return &v;
  return nullptr;
}

const ContentLine* IcsComponent::prop(std::string_view n) const {
  for (const auto& p : properties)
    if (text::iequals(p.name, n)) return &p;
  return nullptr;
}

// Components still open when the text ends are closed into their parents, so truncated input keeps
// what was read. Properties outside any component are dropped with the root.
std::vector<IcsComponent> ics_content_lines(std::string_view t) {
  while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  TreeBuilder tb;
  // An unfolded line stays a view into the text; only folded lines are copied together.
  std::string_view logical;
  std::string folded;
  bool have = false, is_folded = false;
  // A logical line is complete only once the next unfolded line or the end of the text is reached,
  // so it is handed over at those two points.
  auto flush = [&] {
    if (have) tb.line(is_folded ? std::string_view(folded) : logical);
  };
  std::size_t pos = 0;
  while (pos <= t.size()) {
    std::size_t nl = t.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = t.size();
    std::string_view phys = t.substr(pos, nl - pos);
    pos = nl + 1;
    if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
    if (!phys.empty()) {
      // Just one leading blank is removed, so "Team" continued by " mate" gives "Teammate". Empty
      // physical lines are skipped and do not interrupt a folded line.
      if ((phys[0] == ' ' || phys[0] == '\t') && have) {
        if (!is_folded) {
          folded.assign(logical);
          is_folded = true;
        }
        folded.append(phys.substr(1));
      } else {
        flush();
        logical = phys;
        is_folded = false;
        have = true;
      }
    }
    if (last) break;
  }
  flush();
  while (tb.stack.size() > 1) tb.close();
  return std::move(tb.stack.front().children);
}

// An empty value is treated like a missing property, so callers need to test for one case only.
std::optional<std::string> text_prop(const IcsComponent& c, std::string_view name) {
  const ContentLine* p = c.prop(name);
  if (!p) return std::nullopt;
  std::string v = unescape_text(p->value);
  if (v.empty()) return std::nullopt;
  return v;
}

std::optional<Zone> resolve_tzid(const std::string* value, const BlockZones& zones) {
  if (!value) return std::nullopt;
  std::string_view t = text::trim(*value);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  // A zone defined in the same calendar block wins over a known zone of the same name.
  if (auto it = zones.by_tzid.find(t); it != zones.by_tzid.end()) return it->second;
  return Zone::from_name(t);
}

std::optional<TimeValue> read_time_value(const ContentLine& line, const BlockZones& zones) {
  const std::string* vp = line.param("VALUE");
  // Eight characters can only be a bare date, so it is accepted even when VALUE=DATE was left out.
  const bool is_date = (vp && text::iequals(*vp, "DATE")) || text::trim(line.value).size() == 8;
  if (is_date) {
    auto d = parse_ics_date(line.value);
    if (!d) return std::nullopt;
    return TimeValue{d->days() * civil::kDayMs, TimeBasis::all_day()};
  }
  auto dt = parse_ics_datetime(line.value);
  if (!dt) return std::nullopt;
  const std::int64_t w = dt->wallclock_ms();
  if (dt->utc) return TimeValue{w, TimeBasis::zoned(Zone::utc())};
  const std::string* tzid = line.param("TZID");
  std::optional<Zone> z = resolve_tzid(tzid, zones);
  // The calendar's default zone steps in only for a TZID that was written but can't be resolved. A
  // time with no TZID stays floating.
  if (!z && tzid && zones.default_zone) z = zones.default_zone;
  if (z) return TimeValue{z->local_to_utc(w), TimeBasis::zoned(*z)};
  return TimeValue{w, TimeBasis::floating()};
}

// Zoned values are UTC instants; floating and all-day values are wall-clock milliseconds. `tod`
// matters only when a bare date meets a timed series: for a 09:00 series it is 32 400 000, so an
// excluded date becomes 09:00 on that day and can equal an occurrence.
std::int64_t convert_time_value(const TimeValue& v, const TimeBasis& target, std::int64_t tod) {
  using K = TimeBasis::Kind;
  switch (v.basis.kind) {
    case K::Zoned: {
      // An instant is the same in every zone, so no conversion is needed here.
      if (target.kind == K::Zoned) return v.ms;
      const std::int64_t local = v.ms + static_cast<std::int64_t>(v.basis.zone.offset_at(v.ms)) * 1000;
      return target.kind == K::Floating ? local : civil::floor_div(local, civil::kDayMs) * civil::kDayMs;
    }
    case K::Floating:
      if (target.kind == K::Zoned) return target.zone.local_to_utc(v.ms);
      return target.kind == K::Floating ? v.ms : civil::floor_div(v.ms, civil::kDayMs) * civil::kDayMs;
    case K::AllDay:
      if (target.kind == K::Zoned) return target.zone.local_to_utc(v.ms + tod);
      return target.kind == K::Floating ? v.ms + tod : v.ms;
  }
  return v.ms;
}

std::vector<TimeValue> split_date_list(const ContentLine& line, const BlockZones& zones) {
  std::vector<TimeValue> out;
  ContentLine piece;
  // The parameters are copied once, so TZID and VALUE of the line apply to each date in the list.
  // Unreadable dates are left out.
  piece.params = line.params;
  std::string_view v = line.value;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    std::size_t comma = v.find(',', pos);
    if (comma == std::string_view::npos) comma = v.size();
    std::string_view item = v.substr(pos, comma - pos);
    // Of a period such as start/duration only the start is kept.
    if (auto slash = item.find('/'); slash != std::string_view::npos) item = item.substr(0, slash);
    piece.value.assign(item);
    if (auto tv = read_time_value(piece, zones)) out.push_back(std::move(*tv));
    pos = comma + 1;
  }
  return out;
}

std::vector<std::string> split_text_list(const IcsComponent& c, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& p : c.properties) {
    if (!text::iequals(p.name, name)) continue;
    std::string_view v = p.value;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
      std::string item = unescape_text(text::trim(v.substr(start, end - start)));
      if (!item.empty()) out.push_back(std::move(item));
    };
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Skips the escaped character so that its comma does not split: "Work\, urgent,Home" gives
      // "Work, urgent" and "Home". Unescaping therefore has to wait until after the split.
      if (v[i] == '\\') {
        ++i;
      } else if (v[i] == ',') {
        flush(i);
        start = i + 1;
      }
    }
    flush(v.size());
  }
  return out;
}

std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      // With the carriage return dropped, a CR LF pair is written as a single \n.
      case '\r': break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string unescape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 1 >= s.size()) break;
    // Taking the pair as a unit keeps an escaped backslash followed by n from turning into a line
    // break. A lone backslash at the end is dropped.
    const char n = s[++i];
    out.push_back(n == 'n' || n == 'N' ? '\n' : n);
  }
  return out;
}

}  // namespace morvane::calendar
