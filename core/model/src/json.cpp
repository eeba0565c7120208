/*
 * Reads and writes JSON text and words its errors. TextReader walks the text with a position and a
 * depth count, and its methods return false once fail() has stored an error, which callers pass
 * straight up. Writer appends to a buffer that can be longer than what has been written, with len_
 * marking the real end. Codec<Value> joins the two to in-memory values by recursion, while the
 * describe and invalid functions build the phrases for type and value errors.
 */
#include "morvane/model/json.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "morvane/model/utf8.hpp"

namespace morvane::model::json {

// ---------------------------------------------------------------------------------------------
// Error texts

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}
// The wording follows the count: "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`"
// for more.
std::string unknown_variant(std::string_view name, const std::string_view* names, std::size_t n) {
  std::string out = "unknown variant `" + std::string(name) + "`, expected ";
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (n == 0) {
    out += "no variants";
  } else if (n == 1) {
    out += tick(names[0]);
  } else if (n == 2) {
    out += tick(names[0]) + " or " + tick(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ", ";
      out += tick(names[i]);
    }
  }
  return out;
}
// found is a ready phrase such as describe_value returns, giving for example: invalid type:
// integer `5`, expected a string.
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

namespace {
// Shortest round-trip digits, written in plain decimal (never with an exponent), with ".0" added
// to a whole number: 5.0, 2.5, 18446744073709552000.0, 0.0001.
std::string format_double(double d) {
  // NaN is the one value that differs from itself. Returning here also keeps the exponent search
  // below from running on text that has no exponent.
  if (!std::isfinite(d)) return d != d ? "NaN" : (d < 0 ? "-inf" : "inf");
  char buf[40];
  // Scientific form separates digits from magnitude: 2.5 comes as "2.5e+00", so the digits are
  // "25", the exponent is 0 and the point goes after one digit.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int point = exp + 1;  // digits before the decimal point
  // For 0.0001 the digits are "1" and point is -3, so three zeros go between "0." and the digit.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // The shortest digits may stop before the units place. For 18446744073709552000.0 there are 17
    // digits and point is 20, so three zeros are filled in.
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}
}  // namespace

std::string describe_float(double d) { return "floating point `" + format_double(d) + "`"; }

std::string describe_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float: return describe_float(v.get<double>());
    case Value::value_t::string: return describe_string(v.get_ref<const std::string&>());
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "unit";
  }
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {
// 0: as is; 1: needs an escape.
constexpr auto kEscape = [] {
  // Used by the byte-by-byte branch of find_escape, and it has to agree with escape_marks on which
  // bytes need an escape.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHigh = 0x8080808080808080;

// The high bit of each of the eight bytes that needs an escape (below 0x20, '"' or '\\'). Borrows
// can mark bytes after a marked one, never before it, so the lowest mark is the first such byte.
std::uint64_t escape_marks(std::uint64_t v) {
  // Subtracting one from a zero byte sets its high bit by borrow, and ~x discards bytes whose high
  // bit was already set.
  auto zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // The subtraction marks bytes below 0x20, with ~v leaving out those from 0x80 up. The XOR turns
  // a quote or backslash byte into zero, so the zero test finds it.
  return ((v - kOnes * 0x20) & ~v & kHigh) | zero(v ^ (kOnes * '"')) | zero(v ^ (kOnes * '\\'));
}

// The first byte of [p, end) that needs an escape, or end.
const char* find_escape(const char* p, const char* end) {
  // Loading eight bytes at once puts the first byte lowest on little-endian machines alone, and
  // the lowest mark has to be the first match.
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      // A mark is bit 7 of its byte: for the third byte that is bit 23, and 23 / 8 gives offset 2.
      if (auto m = escape_marks(v)) return p + std::countr_zero(m) / 8;
    }
    // Leaves before the memcpy, which must not be given the null pointer an empty view may hold.
    if (p == end) return end;
    // The short tail, padded with spaces (which need no escape).
    std::uint64_t v = kOnes * ' ';
    std::memcpy(&v, p, static_cast<std::size_t>(end - p));
    if (auto m = escape_marks(v)) return p + std::countr_zero(m) / 8;
    return end;
  } else {
    while (p != end && !kEscape[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }
}

// Writes the escape of c (a byte that needs one), at most six bytes.
char* write_escape(char* d, unsigned char c) {
  switch (c) {
    case '"': *d++ = '\\'; *d++ = '"'; break;
    case '\\': *d++ = '\\'; *d++ = '\\'; break;
    case '\b': *d++ = '\\'; *d++ = 'b'; break;
    case '\t': *d++ = '\\'; *d++ = 't'; break;
    case '\n': *d++ = '\\'; *d++ = 'n'; break;
    case '\f': *d++ = '\\'; *d++ = 'f'; break;
    case '\r': *d++ = '\\'; *d++ = 'r'; break;
    default: {
      static constexpr char hex[] = "0123456789abcdef";
      const char buf[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      std::memcpy(d, buf, 6);
      d += 6;
    }
  }
  return d;
}
}  // namespace

void Writer::grow(std::size_t n) {
  // Doubling keeps the total cost of many small appends linear, while len_ + n covers a single
  // large request.
  const std::size_t want = std::max({out_.size() * 2, len_ + n, kInitial});
  out_.resize(len_);  // only the written bytes are carried over
  // Grows the string without filling the new part with zeros. Those bytes are indeterminate until
  // written, so nothing past len_ may be read.
  out_.resize_and_overwrite(want, [](char*, std::size_t size) { return size; });
}

void Writer::write_escaped(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // Enough for the text and both quotes when nothing needs an escape; the loop asks for more at an
  // escape.
  char* d = room(s.size() + 2);
  *d++ = '"';
  for (;;) {
    const char* q = find_escape(p, end);
    if (q != p) {
      std::memcpy(d, p, static_cast<std::size_t>(q - p));
      d += q - p;
    }
    if (q == end) break;
    // len_ must be brought up to date before asking for room, since growing carries over just len_
    // bytes. It can also move the buffer, so d is taken anew.
    len_ = static_cast<std::size_t>(d - out_.data());
    // This escape, the rest of the text and the closing quote.
    d = room(6 + static_cast<std::size_t>(end - q - 1) + 1);
    d = write_escape(d, static_cast<unsigned char>(*q));
    p = q + 1;
  }
  *d++ = '"';
  len_ = static_cast<std::size_t>(d - out_.data());
}

void Writer::append_escaped(std::string& out, std::string_view s) {
  // The string is moved into the writer and back, which avoids a second buffer. s must therefore
  // not view out itself, whose storage can be replaced on the way.
  Writer w(Adopt{}, std::move(out));
  w.write_escaped(s);
  out = w.take();
}

// ---------------------------------------------------------------------------------------------
// Text reader

bool TextReader::fail(std::string message) {
  // The first error wins. A later failure while callers unwind still returns false but leaves the
  // stored message and position alone.
  if (error_) return false;
  std::size_t at = std::min(pos_, text_.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error_ = Error{std::move(message), line, at - line_start + 1};
  return false;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// pos_ is at the opening quote. On success pos_ is past the closing quote and the content is in
// *out (when given) or *view (pointing into the text, or into scratch when it held escapes).
bool TextReader::parse_string_into(std::string* out, std::string_view* view, std::string& scratch) {
  // The first loop handles a string without escapes, where the content can be taken straight from
  // the text. A view from here lasts as long as the text does.
  std::size_t start = ++pos_;
  std::size_t i = start;
  const std::size_t n = text_.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      if (out) out->assign(text_.data() + start, i - start);
      if (view) *view = text_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    // Leaves the backslash unread, so the second loop starts with it.
    if (c == '\\') break;
    if (c < 0x20) {
      pos_ = i;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    ++i;
  }
  if (i >= n) {
    pos_ = n;
    return fail("EOF while parsing a string");
  }
  // Slow path: the string has escapes.
  std::string& dst = out ? *out : scratch;
  // Carries over the plain part already scanned. From here a returned view points into scratch and
  // is valid until scratch is changed.
  dst.assign(text_.data() + start, i - start);
  while (i < n) {
    auto c = static_cast<unsigned char>(text_[i]);
    if (c == '"') {
      pos_ = i + 1;
      if (view) *view = dst;
      return true;
    }
    if (c < 0x20) {
      pos_ = i;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      dst += static_cast<char>(c);
      ++i;
      continue;
    }
    // A backslash as the last byte falls out of the loop to the end-of-text error.
    if (++i >= n) break;
    char e = text_[i++];
    switch (e) {
      case '"': dst += '"'; break;
      case '\\': dst += '\\'; break;
      case '/': dst += '/'; break;
      case 'b': dst += '\b'; break;
      case 'f': dst += '\f'; break;
      case 'n': dst += '\n'; break;
      case 'r': dst += '\r'; break;
      case 't': dst += '\t'; break;
      case 'u': {
        // Reads exactly four hex digits, and moves i past them only when all four are good.
        auto read4 = [&](std::uint32_t& v) {
          if (i + 4 > n) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(text_[i + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(h);
          }
          i += 4;
          return true;
        };
        std::uint32_t cp;
        if (!read4(cp)) {
          pos_ = std::min(i, n);
          return fail("invalid escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo;
          if (i + 1 < n && text_[i] == '\\' && text_[i + 1] == 'u') {
            i += 2;
            if (!read4(lo) || lo < 0xDC00 || lo > 0xDFFF) {
              pos_ = std::min(i, n);
              return fail("lone leading surrogate in hex escape");
            }
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos_ = std::min(i, n);
            return fail("lone leading surrogate in hex escape");
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          pos_ = i;
          return fail("lone leading surrogate in hex escape");
        }
        append_utf8(dst, cp);
        break;
      }
      default:
        // i is already past the escape letter, so this steps back to report at the letter itself.
        pos_ = i - 1;
        return fail("invalid escape");
    }
  }
  pos_ = n;
  return fail("EOF while parsing a string");
}

bool TextReader::read_string(std::string& out) {
  std::string scratch;
  return parse_string_into(&out, nullptr, scratch);
}

// The key may view scratch, so it has to be used or copied before scratch is passed to another
// read.
bool TextReader::read_key(std::string_view& key, std::string& scratch) {
  char c = peek();
  if (c == '"') return parse_string_into(nullptr, &key, scratch);
  // The position check tells the end of the text from a zero byte inside it.
  if (c == '\0' && pos_ >= text_.size()) return fail("EOF while parsing an object");
  return fail("key must be a string");
}

namespace {
bool match_literal(std::string_view text, std::size_t& pos, std::string_view lit) {
  // What follows the literal is not looked at here: in "truex" the x is left for the next
  // structural check, such as next_element or finish.
  if (text.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}
}  // namespace

bool TextReader::read_bool(bool& out) {
  if (match_literal(text_, pos_, "true")) {
    out = true;
    return true;
  }
  if (match_literal(text_, pos_, "false")) {
    out = false;
    return true;
  }
  return fail("expected ident");
}

bool TextReader::read_null() {
  if (match_literal(text_, pos_, "null")) return true;
  return fail("expected ident");
}

// Classifies as it scans: integers are collected in mag, while a fraction, an exponent or too
// large a magnitude makes the number a double. On success pos_ is just past the number.
bool TextReader::read_number(Number& out) {
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  std::size_t i = pos_;
  bool neg = false;
  if (i < n && text_[i] == '-') {
    neg = true;
    ++i;
  }
  if (i >= n || text_[i] < '0' || text_[i] > '9') {
    pos_ = i;
    return fail("invalid number");
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  if (text_[i] == '0') {
    ++i;
    // JSON allows no leading zeros, so "01" fails at the second digit.
    if (i < n && text_[i] >= '0' && text_[i] <= '9') {
      pos_ = i;
      return fail("invalid number");
    }
  } else {
    while (i < n && text_[i] >= '0' && text_[i] <= '9') {
      auto d = static_cast<std::uint64_t>(text_[i] - '0');
      // Tests before multiplying, so mag cannot wrap. 18446744073709551615 still fits; with a
      // final 6 it overflows and the number is read as a double, less exactly.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) mag = mag * 10 + d;
      ++i;
    }
  }
  bool is_float = overflow;
  if (i < n && text_[i] == '.') {
    is_float = true;
    ++i;
    if (i >= n || text_[i] < '0' || text_[i] > '9') {
      pos_ = i;
      return fail("invalid number");
    }
    while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
  }
  if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < n && (text_[i] == '+' || text_[i] == '-')) ++i;
    if (i >= n || text_[i] < '0' || text_[i] > '9') {
      pos_ = i;
      return fail("invalid number");
    }
    while (i < n && text_[i] >= '0' && text_[i] <= '9') ++i;
  }
  constexpr std::uint64_t kMinMag = std::uint64_t{1} << 63;
  // A negative integer can reach a magnitude of 2^63; anything beyond becomes a double.
  if (!is_float && neg && mag > kMinMag) is_float = true;
  pos_ = i;
  if (is_float) {
    double d = 0;
    // Parses the whole token again, sign included. A value such as 1e400 is an error rather than
    // infinity.
    auto r = std::from_chars(text_.data() + start, text_.data() + i, d);
    if (r.ec == std::errc::result_out_of_range) return fail("number out of range");
    out.kind = Number::Float;
    out.f = d;
    return true;
  }
  // "-0" has magnitude 0 and so is stored as unsigned zero.
  if (neg && mag != 0) {
    out.kind = Number::Signed;
    // 2^63 has no positive signed form to negate, so the minimum is given directly.
    out.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  } else {
    out.kind = Number::Unsigned;
    out.u = mag;
  }
  return true;
}

// Called with pos_ at the opening bracket, and paired with leave() after the closing one. The
// depth limit bounds the recursion of the nested readers, which would otherwise exhaust the stack
// on deeply nested text.
bool TextReader::enter(char open) {
  (void)open;
  ++pos_;
  if (++depth_ >= kMaxDepth) {
    // Puts the error at the bracket that went too deep.
    --pos_;
    return fail("recursion limit exceeded");
  }
  return true;
}

bool TextReader::expect_colon() {
  char c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (pos_ >= text_.size()) return fail("EOF while parsing an object");
  return fail("expected `:`");
}

// Called after an element. A comma sets more and the closing bracket clears it. Empty containers
// are handled by the callers before their loops, since a bracket right after a comma is an error
// here.
bool TextReader::next_element(char close, bool& more) {
  char c = peek();
  if (c == ',') {
    ++pos_;
    if (peek() == close) return fail("trailing comma");
    more = true;
    return true;
  }
  if (c == close && pos_ < text_.size()) {
    ++pos_;
    more = false;
    return true;
  }
  if (pos_ >= text_.size())
    return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
}

// Reads a value and drops it with the same checks as a real read, so malformed text inside an
// ignored field is still an error.
bool TextReader::skip_value() {
  char c = peek();
  std::string scratch;
  switch (c) {
    case '"': return parse_string_into(nullptr, nullptr, scratch);
    case 't':
    case 'f': {
      bool b;
      return read_bool(b);
    }
    case 'n': return read_null();
    case '[': {
      if (!enter('[')) return false;
      if (peek() == ']') {
        ++pos_;
      } else {
        for (;;) {
          if (!skip_value()) return false;
          bool more = false;
          if (!next_element(']', more)) return false;
          if (!more) break;
        }
      }
      leave();
      return true;
    }
    case '{': {
      if (!enter('{')) return false;
      if (peek() == '}') {
        ++pos_;
      } else {
        for (;;) {
          std::string_view key;
          // One scratch serves all keys of the object, because a skipped key is not looked at
          // again.
          if (!read_key(key, scratch)) return false;
          if (!expect_colon()) return false;
          if (!skip_value()) return false;
          bool more = false;
          if (!next_element('}', more)) return false;
          if (!more) break;
        }
      }
      leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number num;
        return read_number(num);
      }
      if (pos_ >= text_.size()) return fail("EOF while parsing a value");
      return fail("expected value");
  }
}

// Reports a value of the wrong type. Scalars are read first so the message can quote them, and if
// that read fails its own error stands instead.
bool TextReader::fail_unexpected(std::string_view expected) {
  char c = peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      --pos_;  // report at the closing quote
      return fail(invalid_type(describe_string(s), expected));
    }
    case 't':
    case 'f': {
      bool b;
      if (!read_bool(b)) return false;
      // Steps back from just past the literal, so the error is at its last character.
      --pos_;
      return fail(invalid_type(b ? "boolean `true`" : "boolean `false`", expected));
    }
    case 'n':
      if (!read_null()) return false;
      --pos_;
      return fail(invalid_type("null", expected));
    // Containers are named without being read, which leaves the error at the opening bracket.
    case '[': return fail(invalid_type("sequence", expected));
    case '{': return fail(invalid_type("map", expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number num;
        if (!read_number(num)) return false;
        --pos_;
        std::string found = num.kind == Number::Float     ? describe_float(num.f)
                            : num.kind == Number::Signed ? "integer `" + std::to_string(num.i) + "`"
                                                         : "integer `" + std::to_string(num.u) + "`";
        return fail(invalid_type(found, expected));
      }
      if (pos_ >= text_.size()) return fail("EOF while parsing a value");
      return fail("expected value");
  }
}

bool TextReader::finish() {
  // The result is dropped; the call matters for where it leaves pos_ before the check for leftover
  // text.
  peek();
  if (pos_ < text_.size()) return fail("trailing characters");
  return ok();
}

// ---------------------------------------------------------------------------------------------
// In-memory values

void Codec<Value>::write(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: w.null(); break;
    case Value::value_t::boolean: w.boolean(v.get<bool>()); break;
    case Value::value_t::number_integer: w.integer(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: w.integer(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: w.raw(format_double(v.get<double>())); break;
    case Value::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& e : v) write(w, e);
      w.end_array();
      break;
    case Value::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Keys of an in-memory object can hold quotes or control characters, so they go through
        // escaping, unlike the fixed names other codecs write with key().
        w.key_escaped(it.key());
        write(w, it.value());
      }
      w.end_object();
      break;
    default: w.null(); break;
  }
}

// Builds the value by recursion, with enter() and leave() around each container to count depth. On
// false, out may hold a partly built value and must not be used.
bool Codec<Value>::read(TextReader& r, Value& out) {
  char c = r.peek();
  switch (c) {
    case '"': {
      std::string s;
      if (!r.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b;
      if (!r.read_bool(b)) return false;
      out = b;
      return true;
    }
    case 'n':
      out = nullptr;
      return r.read_null();
    case '[': {
      if (!r.enter('[')) return false;
      out = Value::array();
      if (r.peek() == ']') {
        r.advance();
      } else {
        for (;;) {
          Value e;
          if (!read(r, e)) return false;
          out.push_back(std::move(e));
          bool more = false;
          if (!r.next_element(']', more)) return false;
          if (!more) break;
        }
      }
      r.leave();
      return true;
    }
    case '{': {
      if (!r.enter('{')) return false;
      out = Value::object();
      if (r.peek() == '}') {
        r.advance();
      } else {
        std::string scratch;
        for (;;) {
          std::string_view key;
          if (!r.read_key(key, scratch)) return false;
          // An owned copy of the key, because it is stored only after the value has been read.
          std::string k(key);
          if (!r.expect_colon()) return false;
          Value e;
          if (!read(r, e)) return false;
          out[k] = std::move(e);  // a repeated key keeps the last value
          bool more = false;
          if (!r.next_element('}', more)) return false;
          if (!more) break;
        }
      }
      r.leave();
      return true;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!r.read_number(n)) return false;
        // The number's kind is kept: negative integers are stored signed and the others unsigned,
        // so large unsigned values stay exact.
        if (n.kind == Number::Float)
          out = n.f;
        else if (n.kind == Number::Signed)
          out = n.i;
        else
          out = n.u;
        return true;
      }
      return r.skip_value();  // reports the right error
  }
}

std::expected<Value, Error> parse_value(std::string_view text) { return from_text<Value>(text); }

}  // namespace morvane::model::json
