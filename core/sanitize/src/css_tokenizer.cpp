/*
 * Splits CSS text into tokens and writes single tokens back as text. Tokenizer moves one position
 * through the input: next picks the token kind from the first characters, and the consume methods
 * read on from there. Names, strings and unquoted URLs are stored with their escapes decoded, so
 * callers compare what the CSS means and not how it was spelled; numbers and punctuation keep
 * their source text. Malformed input doesn't stop the run but yields bad_string or bad_url tokens.
 * write_token puts back the escapes that a decoded name or string needs.
 */
#include "css_tokenizer.hpp"

#include <cstdio>

#include "text_util.hpp"

namespace morvane::sanitize::detail {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_ws(char c) { return c == ' ' || c == '\t' || is_newline(c); }
// '<' counts as a name character: the sanitiser writes every '<' of its output as the escape
// "\3c ", which CSS reads as part of a name, so the text is checked as it will be read.
bool is_name_start(char c) {
  // NUL is let in because append_char turns it into U+FFFD, which is a name character.
  return is_ascii_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80 || c == '\0' || c == '<';
}
bool is_name(char c) { return is_name_start(c) || is_digit(c) || c == '-'; }

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : s_(s) {}

  std::vector<CssToken> run() {
    std::vector<CssToken> out;
    while (p_ < s_.size()) out.push_back(next());
    return out;
  }

 private:
  // Past the end this gives NUL, which is_name_start accepts. Name tests therefore ask eof as
  // well; without that, a lone - at the end of the input would pass for an identifier.
  char at(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool eof(std::size_t k = 0) const { return p_ + k >= s_.size(); }

  // A backslash before a newline or at the very end is no escape; outside strings and URLs it
  // becomes a delim.
  bool valid_escape(std::size_t k = 0) const {
    return !eof(k) && at(k) == '\\' && !eof(k + 1) && !is_newline(at(k + 1));
  }
  bool starts_ident(std::size_t k = 0) const {
    char c = at(k);
    if (eof(k)) return false;
    if (c == '-') return (!eof(k + 1) && (is_name_start(at(k + 1)) || at(k + 1) == '-')) || valid_escape(k + 1);
    if (is_name_start(c)) return true;
    return valid_escape(k);
  }
  // A sign or a dot needs a digit behind it: +.5 and -1 start numbers, while +. and .a do not.
  bool starts_number(std::size_t k = 0) const {
    char c = at(k);
    if (eof(k)) return false;
    if (c == '+' || c == '-') {
      if (is_digit(at(k + 1)) && !eof(k + 1)) return true;
      return at(k + 1) == '.' && !eof(k + 2) && is_digit(at(k + 2));
    }
    if (c == '.') return !eof(k + 1) && is_digit(at(k + 1));
    return is_digit(c);
  }

  // Needs p_ inside the text. Apart from NUL, the source bytes of the character are copied as they
  // stand.
  void append_char(std::string& out) {
    if (s_[p_] == '\0') {
      out += "\xEF\xBF\xBD";
      ++p_;
      return;
    }
    std::size_t start = p_;
    next_scalar(s_, p_);
    out.append(s_.substr(start, p_ - start));
  }

  // After the backslash of a valid escape.
  void consume_escape(std::string& out) {
    if (eof()) {
      out += "\xEF\xBF\xBD";
      return;
    }
    if (is_hex(at())) {
      char32_t v = 0;
      // Reads six digits at most, so v can't overflow. \0000411 takes 000041, which is A, and
      // leaves the 1 as the next character.
      for (int i = 0; i < 6 && !eof() && is_hex(at()); ++i) {
        char c = at();
        v = v * 16 + static_cast<char32_t>(is_digit(c) ? c - '0' : (lower_char(c) - 'a' + 10));
        ++p_;
      }
      // One white space character belongs to the escape as its end mark, with CR LF counted as
      // one. \3c b is thus < followed by b.
      if (!eof() && is_ws(at())) {
        if (at() == '\r' && at(1) == '\n') ++p_;
        ++p_;
      }
      // Zero, surrogates and values past U+10FFFF have no valid character, so U+FFFD stands in.
      if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) v = 0xFFFD;
      append_utf8(out, v);
      return;
    }
    append_char(out);
  }

  // Gives the decoded name: in u\72l the digits make 7*16+2 = 114, an r, and the result is url. It
  // is empty when no name character or escape is next.
  std::string consume_name() {
    std::string out;
    while (!eof()) {
      if (is_name(at())) {
        append_char(out);
      } else if (valid_escape()) {
        ++p_;
        consume_escape(out);
      } else {
        break;
      }
    }
    return out;
  }

  // Returns the source text, so writing the number back can't change its precision or form.
  std::string consume_number_text() {
    std::size_t start = p_;
    if (at() == '+' || at() == '-') ++p_;
    while (!eof() && is_digit(at())) ++p_;
    // The dot is taken with a digit behind it; 1. gives the number 1 and leaves the dot for the
    // next token.
    if (at() == '.' && !eof(1) && is_digit(at(1))) {
      p_ += 1;
      while (!eof() && is_digit(at())) ++p_;
    }
    // An e without digits after it is left for the unit: 1e3 is a number, 1em is 1 with the unit
    // em. The step of 2 passes the e and the sign or first digit.
    if ((at() == 'e' || at() == 'E') &&
        ((!eof(1) && is_digit(at(1))) || ((at(1) == '+' || at(1) == '-') && !eof(2) && is_digit(at(2))))) {
      p_ += 2;
      while (!eof() && is_digit(at())) ++p_;
    }
    return std::string(s_.substr(start, p_ - start));
  }

  CssToken numeric() {
    std::string num = consume_number_text();
    if (starts_ident()) {
      std::string unit = consume_name();
      return {Tok::dimension, std::move(num), std::move(unit)};
    }
    if (at() == '%' && !eof()) {
      ++p_;
      return {Tok::percentage, std::move(num), {}};
    }
    return {Tok::number, std::move(num), {}};
  }

  // p_ stands on the opening quote. A string cut off by the end of the input counts as complete.
  CssToken string_token(char quote) {
    ++p_;
    std::string v;
    while (!eof()) {
      char c = at();
      if (c == quote) {
        ++p_;
        return {Tok::string, std::move(v), {}};
      }
      // The newline isn't consumed, so it becomes the white space token that follows the bad
      // string.
      if (is_newline(c)) return {Tok::bad_string, std::move(v), {}};
      if (c == '\\') {
        if (eof(1)) {
          ++p_;
          continue;
        }
        // A backslash before a newline continues the string on the next line and adds nothing to
        // its value.
        if (is_newline(at(1))) {
          p_ += (at(1) == '\r' && at(2) == '\n') ? 3 : 2;
          continue;
        }
        ++p_;
        consume_escape(v);
        continue;
      }
      append_char(v);
    }
    return {Tok::string, std::move(v), {}};
  }

  // Skips to the closing parenthesis, so that the remains of a bad URL aren't read as tokens of
  // their own. Escapes are read whole because the ) in \) doesn't end the URL.
  void consume_bad_url_rest() {
    while (!eof()) {
      if (at() == ')') {
        ++p_;
        return;
      }
      if (valid_escape()) {
        ++p_;
        std::string sink;
        consume_escape(sink);
        continue;
      }
      ++p_;
    }
  }

  // Reads an unquoted URL after its opening parenthesis. White space may stand at either end but
  // not inside: url( a ) gives a, url(a b) is bad. The end of the input closes the URL.
  CssToken url_token() {
    std::string v;
    while (!eof() && is_ws(at())) ++p_;
    while (!eof()) {
      char c = at();
      unsigned char u = static_cast<unsigned char>(c);
      if (c == ')') {
        ++p_;
        return {Tok::url, std::move(v), {}};
      }
      if (is_ws(c)) {
        while (!eof() && is_ws(at())) ++p_;
        if (eof()) break;
        if (at() == ')') {
          ++p_;
          return {Tok::url, std::move(v), {}};
        }
        consume_bad_url_rest();
        return {Tok::bad_url, {}, {}};
      }
      // The unsigned copy matters: where char is signed, bytes from 0x80 up would be negative and
      // fall under the <= 0x08 test.
      if (c == '"' || c == '\'' || c == '(' || (u <= 0x08) || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F) {
        consume_bad_url_rest();
        return {Tok::bad_url, {}, {}};
      }
      if (c == '\\') {
        if (valid_escape()) {
          ++p_;
          consume_escape(v);
          continue;
        }
        consume_bad_url_rest();
        return {Tok::bad_url, {}, {}};
      }
      append_char(v);
    }
    return {Tok::url, std::move(v), {}};
  }

  CssToken ident_like() {
    std::string name = consume_name();
    if (at() == '(' && !eof()) {
      ++p_;
      if (ascii_lower(name) == "url") {
        // Skips leading white space but for its last character. In url(  "a") k ends at 1, the
        // quote behind it is seen, and a function token is returned with one space left before the
        // string. Without a quote p_ stays put, and url_token takes the whole argument as one
        // token.
        std::size_t k = 0;
        while (!eof(k) && is_ws(at(k)) && !eof(k + 1) && is_ws(at(k + 1))) ++k;
        char c = at(k);
        bool quoted = !eof(k) && (c == '"' || c == '\'' || (is_ws(c) && !eof(k + 1) && (at(k + 1) == '"' || at(k + 1) == '\'')));
        if (quoted) {
          p_ += k;
          return {Tok::function, std::move(name), {}};
        }
        return url_token();
      }
      return {Tok::function, std::move(name), {}};
    }
    return {Tok::ident, std::move(name), {}};
  }

  CssToken simple(Tok k, std::size_t n) {
    std::string v(s_.substr(p_, n));
    p_ += n;
    return {k, std::move(v), {}};
  }

  // Whatever branch is taken must move p_ forward, or the loop in run would not end.
  CssToken next() {
    char c = at();
    if (c == '/' && at(1) == '*') {
      std::size_t end = s_.find("*/", p_ + 2);
      std::size_t stop = end == std::string_view::npos ? s_.size() : end + 2;
      CssToken t{Tok::comment, std::string(s_.substr(p_, stop - p_)), {}};
      p_ = stop;
      return t;
    }
    if (is_ws(c)) {
      std::size_t start = p_;
      while (!eof() && is_ws(at())) ++p_;
      return {Tok::whitespace, std::string(s_.substr(start, p_ - start)), {}};
    }
    switch (c) {
      case '"':
      case '\'':
        return string_token(c);
      case '#':
        if (!eof(1) && (is_name(at(1)) || valid_escape(1))) {
          ++p_;
          // Tells #fff, which could be an identifier, from #123, which could not. write_token
          // needs the difference: as an identifier, 123 would have its first digit escaped.
          bool id = starts_ident();
          std::string name = consume_name();
          return {id ? Tok::id_hash : Tok::hash, std::move(name), {}};
        }
        return simple(Tok::delim, 1);
      case '(': return simple(Tok::open_paren, 1);
      case ')': return simple(Tok::close_paren, 1);
      case '[': return simple(Tok::open_bracket, 1);
      case ']': return simple(Tok::close_bracket, 1);
      case '{': return simple(Tok::open_brace, 1);
      case '}': return simple(Tok::close_brace, 1);
      case ',': return simple(Tok::comma, 1);
      case ':': return simple(Tok::colon, 1);
      case ';': return simple(Tok::semicolon, 1);
      case '+':
      case '.':
        if (starts_number()) return numeric();
        return simple(Tok::delim, 1);
      case '-':
        if (starts_number()) return numeric();
        // Has to come before the identifier test, since -- also starts an identifier and would
        // leave the > behind.
        if (at(1) == '-' && at(2) == '>') return simple(Tok::cdc, 3);
        if (starts_ident()) return ident_like();
        return simple(Tok::delim, 1);
      case '<':
        // The four characters are tested first because < would otherwise begin a name.
        if (s_.substr(p_, 4) == "<!--") return simple(Tok::cdo, 4);
        return ident_like();
      case '@':
        if (starts_ident(1)) {
          ++p_;
          return {Tok::at_keyword, consume_name(), {}};
        }
        return simple(Tok::delim, 1);
      case '\\':
        if (valid_escape()) return ident_like();
        return simple(Tok::delim, 1);
      case '~':
      case '|':
      case '^':
      case '$':
      case '*':
        if (at(1) == '=') {
          Tok k = c == '~' ? Tok::include_match : c == '|' ? Tok::dash_match : c == '^' ? Tok::prefix_match
                  : c == '$' ? Tok::suffix_match : Tok::substring_match;
          return simple(k, 2);
        }
        return simple(Tok::delim, 1);
      default:
        break;
    }
    if (is_digit(c)) return numeric();
    if (is_name_start(c)) return ident_like();
    std::string v;
    append_char(v);
    return {Tok::delim, std::move(v), {}};
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

void write_hex_escape(std::string& out, char32_t c) {
  char buf[16];
  // The trailing space keeps a hex digit that follows from being read as part of the escape.
  std::snprintf(buf, sizeof buf, "\\%x ", static_cast<unsigned>(c));
  out += buf;
}

// Characters of an identifier or name, escaped where the grammar needs it.
void write_name(std::string& out, std::string_view v) {
  for (std::size_t i = 0; i < v.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(v, i);
    if (c == 0) {
      out += "\xEF\xBF\xBD";
    } else if (c <= 0x1F || c == 0x7F) {
      write_hex_escape(out, c);
    } else if (c >= 0x80 || is_name(static_cast<char>(c)) || c == '<') {
      out.append(v.substr(start, i - start));
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
  }
}

// Escapes what would stop the text from reading back as one identifier. A lone hyphen would be a
// delim, and a leading digit would start a number: 1a becomes \31 a and -1a becomes -\31 a. After
// two hyphens a digit may stand as it is.
void write_identifier(std::string& out, std::string_view v) {
  if (v.empty()) return;
  if (v == "-") {
    out += "\\-";
    return;
  }
  std::size_t i = 0;
  if (v.substr(0, 2) == "--") {
    out += "--";
    i = 2;
  } else {
    if (v[0] == '-') {
      out += '-';
      i = 1;
    }
    if (i < v.size() && is_digit(v[i])) {
      write_hex_escape(out, static_cast<char32_t>(v[i]));
      ++i;
    }
  }
  write_name(out, v.substr(i));
}

}  // namespace

// The tokens own their strings, so the text need not outlive the call.
std::vector<CssToken> tokenize_css(std::string_view text) { return Tokenizer(text).run(); }

// Writes double quotes whichever kind the source had, so a double quote inside gains a backslash:
// 'a"b' becomes "a\"b". A newline is written as \a and a space, because a raw one would end the
// string as bad.
void write_css_string(std::string& out, std::string_view v) {
  out += '"';
  for (std::size_t i = 0; i < v.size();) {
    std::size_t start = i;
    char32_t c = next_scalar(v, i);
    if (c == 0)
      out += "\xEF\xBF\xBD";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else if (c <= 0x1F || c == 0x7F)
      write_hex_escape(out, c);
    else
      out.append(v.substr(start, i - start));
  }
  out += '"';
}

void write_token(std::string& out, const CssToken& t) {
  switch (t.kind) {
    case Tok::ident: write_identifier(out, t.value); break;
    case Tok::function: write_identifier(out, t.value); out += '('; break;
    case Tok::at_keyword: out += '@'; write_identifier(out, t.value); break;
    case Tok::hash: out += '#'; write_name(out, t.value); break;
    case Tok::id_hash: out += '#'; write_identifier(out, t.value); break;
    case Tok::string: write_css_string(out, t.value); break;
    case Tok::bad_string: out += '"'; write_name(out, t.value); break;
    case Tok::url: out += "url("; write_name(out, t.value); out += ')'; break;
    case Tok::bad_url: out += "url(\\)"; break;
    case Tok::delim: out += t.value; break;
    case Tok::number: out += t.value; break;
    // The sign was left out of the value by numeric and is put back here.
    case Tok::percentage: out += t.value; out += '%'; break;
    case Tok::dimension: {
      out += t.value;
      // A unit that would read back as an exponent keeps its first letter escaped.
      const std::string& u = t.unit;
      // The number 1 with the unit e3 is written 1\65 3, since 1e3 would read back as a plain
      // number. The remaining letters go through write_name because they no longer begin the unit.
      if (!u.empty() && (u[0] == 'e' || u[0] == 'E') && u.size() > 1 && (is_digit(u[1]) || u[1] == '-')) {
        write_hex_escape(out, static_cast<char32_t>(u[0]));
        write_name(out, std::string_view(u).substr(1));
      } else {
        write_identifier(out, u);
      }
      break;
    }
    case Tok::whitespace: out += t.value; break;
    case Tok::comment: out += t.value; break;
    default: out += t.value; break;
  }
}

}  // namespace morvane::sanitize::detail
