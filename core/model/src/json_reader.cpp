// The pull reader over JSON text.
#include "morvane/model/json.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "morvane/model/utf8.hpp"

namespace morvane::model::json {

// Reads JSON text step by step, with the caller asking for the kind of value it wants next. The
// read methods share one cursor, pos_, which moves past what was accepted, and one error slot that
// keeps the first failure with its line and column. For a container the caller runs enter, then
// for an object read_key and expect_colon before each value, then next_element after it, and leave
// at the end; skip_value shows the whole sequence. Failures return false up through the callers,
// and finish checks that nothing follows the value.
bool TextReader::fail(std::string message) {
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
  // Fast path: scan for the closing quote without copying, so that a key without escapes can be a
  // view straight into the text.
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
  // Keep the plain part already scanned, then decode from the first backslash on. A view handed
  // out from here points into dst, so it holds only until that string is changed or destroyed;
  // read_key's caller must keep its scratch alive as long as the key.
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
    // Text that ends right after a backslash leaves the loop and gets the EOF error below.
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
        // Moves i only when all four hex digits are good, so a failed read is reported at the
        // first digit.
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
        // i is already past the escape letter, so step back to report that letter.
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

bool TextReader::read_key(std::string_view& key, std::string& scratch) {
  char c = peek();
  if (c == '"') return parse_string_into(nullptr, &key, scratch);
  if (c == '\0' && pos_ >= text_.size()) return fail("EOF while parsing an object");
  return fail("key must be a string");
}

namespace {
// Leaves pos alone on a mismatch, which lets read_bool try the second word from the same place and
// the error point at its start.
bool match_literal(std::string_view text, std::size_t& pos, std::string_view lit) {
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
  // A leading zero must stand alone: 01 fails at the 1, while 0, 0.5 and 0e1 go on.
  if (text_[i] == '0') {
    ++i;
    if (i < n && text_[i] >= '0' && text_[i] <= '9') {
      pos_ = i;
      return fail("invalid number");
    }
  } else {
    while (i < n && text_[i] >= '0' && text_[i] <= '9') {
      auto d = static_cast<std::uint64_t>(text_[i] - '0');
      // Tests before multiplying, as the product itself could wrap. With mag 1844674407370955161,
      // a next digit 5 still fits and gives the uint64 maximum, while 6 sets overflow. The scan
      // then goes on to find the end of the number, which is read as a float.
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
  // A negative integer below the int64 minimum also becomes a float: -9223372036854775808 stays
  // Signed, -9223372036854775809 does not.
  if (!is_float && neg && mag > kMinMag) is_float = true;
  pos_ = i;
  if (is_float) {
    double d = 0;
    auto r = std::from_chars(text_.data() + start, text_.data() + i, d);
    if (r.ec == std::errc::result_out_of_range) return fail("number out of range");
    out.kind = Number::Float;
    out.f = d;
    return true;
  }
  // -0 lands in the Unsigned branch as 0, so a Signed result is always below zero.
  if (neg && mag != 0) {
    out.kind = Number::Signed;
    // The magnitude 2^63 does not fit in int64, so the minimum is given directly instead of by
    // negating.
    out.i = mag == kMinMag ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  } else {
    out.kind = Number::Unsigned;
    out.u = mag;
  }
  return true;
}

bool TextReader::enter(char open) {
  (void)open;
  ++pos_;
  // This limit also bounds the recursion of skip_value. On failure pos_ goes back to the opening
  // bracket so that the error points there.
  if (++depth_ >= kMaxDepth) {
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

// Call this after an element, not before the first one: an empty container has to be recognised by
// the caller. On success `more` tells whether another element follows or the closing bracket was
// consumed.
bool TextReader::next_element(char close, bool& more) {
  char c = peek();
  if (c == ',') {
    ++pos_;
    if (peek() == close) return fail("trailing comma");
    more = true;
    return true;
  }
  // The bounds test backs up the character test, and the end of the text gets its own message
  // below.
  if (c == close && pos_ < text_.size()) {
    ++pos_;
    more = false;
    return true;
  }
  if (pos_ >= text_.size())
    return fail(close == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
  return fail(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
}

// Checks the syntax of what it passes over just as reading would, so a malformed value fails here
// even though its content is dropped.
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
          // One scratch serves all keys of the object, since each key is dropped before the next
          // is read.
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

// Always returns false. Scalars are read first so that the message can quote them; if the value is
// itself malformed, that syntax error is reported instead.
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
      // The read left pos_ just past the literal, so step back to its last byte: a `true` at
      // column 1 is reported at column 4. Sequences and maps are not read, so they are reported at
      // the opening bracket.
      --pos_;
      return fail(invalid_type(b ? "boolean `true`" : "boolean `false`", expected));
    }
    case 'n':
      if (!read_null()) return false;
      --pos_;
      return fail(invalid_type("null", expected));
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
  // Called for its effect on pos_ rather than its result: whitespace after the value must not
  // count as trailing characters.
  peek();
  if (pos_ < text_.size()) return fail("trailing characters");
  return ok();
}

}  // namespace morvane::model::json
