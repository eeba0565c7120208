#include <array>

#include "morvane/imap/mime.hpp"
#include "text.hpp"

namespace morvane::imap {

TransferDecoder TransferDecoder::make(std::string_view encoding) {
  if (encoding == "base64") return TransferDecoder(Kind::Base64);
  if (encoding == "quoted-printable") return TransferDecoder(Kind::QuotedPrintable);
  return TransferDecoder(Kind::Identity);
}

namespace {

constexpr signed char kSkip = -1;
constexpr signed char kPad = -2;

constexpr std::array<signed char, 256> make_b64_table() {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = kSkip;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  t['='] = kPad;
  return t;
}
constexpr std::array<signed char, 256> kB64 = make_b64_table();

// The same values placed at their bit position within a group of four; bit 24 marks a byte
// outside the alphabet, so one OR of four lookups decodes a group and tests it.
constexpr std::uint32_t kNotAlphabet = 0x01000000u;
constexpr std::array<std::uint32_t, 256> make_shifted_table(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[static_cast<std::size_t>(c)] = kB64[static_cast<std::size_t>(c)] >= 0
                                         ? static_cast<std::uint32_t>(kB64[static_cast<std::size_t>(c)]) << shift
                                         : kNotAlphabet;
  return t;
}
constexpr std::array<std::uint32_t, 256> kShift18 = make_shifted_table(18);
constexpr std::array<std::uint32_t, 256> kShift12 = make_shifted_table(12);
constexpr std::array<std::uint32_t, 256> kShift6 = make_shifted_table(6);
constexpr std::array<std::uint32_t, 256> kShift0 = make_shifted_table(0);

// One group of four alphabet or '=' characters, decoded strictly as a complete base64 text:
// padding only in the last two places and unused low bits zero. A bad group yields nothing.
char* decode_b64_group(const unsigned char* q, char* o) {
  int v[4];
  int pads = 0;
  for (int k = 0; k < 4; ++k) {
    const signed char x = kB64[q[k]];
    if (x == kPad) {
      if (k < 2) return o;
      ++pads;
      v[k] = 0;
    } else {
      if (pads) return o;
      v[k] = x;
    }
  }
  if (pads == 2 && (v[1] & 0x0F)) return o;
  if (pads == 1 && (v[2] & 0x03)) return o;
  const auto n = static_cast<std::uint32_t>((v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3]);
  *o++ = static_cast<char>(n >> 16);
  if (pads < 2) *o++ = static_cast<char>((n >> 8) & 0xFF);
  if (pads < 1) *o++ = static_cast<char>(n & 0xFF);
  return o;
}

// Characters outside the alphabet are passed over; groups of four are decoded one by one, so
// several padded texts back to back decode each, and bad groups are dropped.
void push_base64(std::string& pending, std::string_view chunk, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + (pending.size() + chunk.size()) / 4 * 3 + 3);
  char* o = out.data() + base;
  unsigned char q[4];
  std::size_t qn = 0;
  for (char c : pending) q[qn++] = static_cast<unsigned char>(c);
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  const auto* end = p + chunk.size();
  while (p < end) {
    if (qn == 0) {
      // Whole lines of 76 characters (the usual shape): 19 groups tested once at the end.
      while (end - p >= 78 && p[76] == '\r' && p[77] == '\n') {
        std::uint32_t seen = 0;
        char* w = o;
        for (int g = 0; g < 19; ++g, w += 3) {
          const unsigned char* q = p + 4 * g;
          const std::uint32_t n = kShift18[q[0]] | kShift12[q[1]] | kShift6[q[2]] | kShift0[q[3]];
          seen |= n;
          w[0] = static_cast<char>(n >> 16);
          w[1] = static_cast<char>((n >> 8) & 0xFF);
          w[2] = static_cast<char>(n & 0xFF);
        }
        if (seen & kNotAlphabet) break;  // the group loop below takes this line
        o = w;
        p += 78;
      }
      // Whole groups of alphabet characters, and the line breaks between them.
      while (end - p >= 4) {
        const std::uint32_t n = kShift18[p[0]] | kShift12[p[1]] | kShift6[p[2]] | kShift0[p[3]];
        if (n & kNotAlphabet) {
          if (p[0] == '\r' && p[1] == '\n') {
            p += 2;
            continue;
          }
          break;
        }
        o[0] = static_cast<char>(n >> 16);
        o[1] = static_cast<char>((n >> 8) & 0xFF);
        o[2] = static_cast<char>(n & 0xFF);
        o += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const unsigned char ch = *p++;
    if (kB64[ch] == kSkip) continue;
    q[qn++] = ch;
    if (qn == 4) {
      o = decode_b64_group(q, o);
      qn = 0;
    }
  }
  pending.assign(reinterpret_cast<const char*>(q), qn);
  out.resize(static_cast<std::size_t>(o - out.data()));
}

}  // namespace

void TransferDecoder::push(std::string_view chunk, std::string& out) {
  switch (kind_) {
    case Kind::Identity:
      out.append(chunk);
      return;
    case Kind::Base64:
      push_base64(pending_, chunk, out);
      return;
    case Kind::QuotedPrintable: {
      std::string work = std::move(pending_);
      pending_.clear();
      work.append(chunk);
      std::size_t i = 0;
      while (i < work.size()) {
        const char c = work[i];
        if (c != '=') {
          out.push_back(c);
          ++i;
          continue;
        }
        if (work.size() - i < 3) break;
        const auto a = static_cast<unsigned char>(work[i + 1]);
        const auto b = static_cast<unsigned char>(work[i + 2]);
        if (a == '\n') {
          i += 2;
        } else if (a == '\r' && b == '\n') {
          i += 3;
        } else if (detail::hex_value(a) >= 0 && detail::hex_value(b) >= 0) {
          out.push_back(static_cast<char>(detail::hex_value(a) * 16 + detail::hex_value(b)));
          i += 3;
        } else {
          out.push_back('=');
          ++i;
        }
      }
      pending_.assign(work, i, std::string::npos);
      return;
    }
  }
}

void TransferDecoder::finish(std::string& out) {
  switch (kind_) {
    case Kind::Identity:
      return;
    case Kind::Base64:
      if (!pending_.empty()) {
        while (pending_.size() % 4) pending_.push_back('=');
        if (auto bytes = detail::base64_decode_strict(pending_)) out += *bytes;
      }
      break;
    case Kind::QuotedPrintable:
      out += pending_;
      break;
  }
  pending_.clear();
}

std::string unfold_header(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t eol = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : text[i] == '\n' ? 1 : 0;
    if (eol && i + eol < text.size() && (text[i + eol] == ' ' || text[i + eol] == '\t')) {
      i += eol - 1;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

namespace {

// The bytes of one RFC 2047 encoded word starting at `start` ("=?"), its charset label (the
// language of "charset*lang" dropped) and the position after its "?="; none when malformed.
struct EncodedWord {
  std::string_view label;
  std::string bytes;
  std::size_t end = 0;
};

std::optional<EncodedWord> read_encoded_word(std::string_view text, std::size_t start) {
  const std::size_t q1 = text.find('?', start + 2);
  if (q1 == std::string_view::npos) return std::nullopt;
  const std::size_t q2 = text.find('?', q1 + 1);
  if (q2 == std::string_view::npos || q2 != q1 + 2) return std::nullopt;
  const char enc = text[q1 + 1];
  if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') return std::nullopt;
  const std::size_t close = text.find("?=", q2 + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view charset = text.substr(start + 2, q1 - start - 2);
  const std::string_view payload = text.substr(q2 + 1, close - q2 - 1);
  EncodedWord w;
  w.label = charset.substr(0, charset.find('*'));
  w.end = close + 2;
  if (enc == 'B' || enc == 'b') {
    std::string b64(payload);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    while (b64.size() % 4) b64.push_back('=');
    auto d = detail::base64_decode_strict(b64);
    if (!d) return std::nullopt;
    w.bytes = std::move(*d);
    return w;
  }
  for (std::size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      w.bytes.push_back(' ');
    } else if (c == '=' && i + 2 < payload.size() && detail::hex_value(static_cast<unsigned char>(payload[i + 1])) >= 0 &&
               detail::hex_value(static_cast<unsigned char>(payload[i + 2])) >= 0) {
      w.bytes.push_back(static_cast<char>(detail::hex_value(static_cast<unsigned char>(payload[i + 1])) * 16 +
                                          detail::hex_value(static_cast<unsigned char>(payload[i + 2]))));
      i += 2;
    } else {
      w.bytes.push_back(c);
    }
  }
  return w;
}

}  // namespace

std::string decode_encoded_words(std::string_view raw) {
  const std::string unfolded = unfold_header(raw);
  const std::string_view text = unfolded;
  std::string out;
  // Adjacent words of one charset are decoded as one byte run: writers split a character's
  // bytes over two words.
  std::string run;
  std::string run_label;
  bool prev_word = false;
  const auto flush = [&] {
    if (prev_word) out += decode_charset(run_label, run);
    run.clear();
  };
  std::size_t pos = 0;  // start of text not yet appended
  std::size_t search = 0;
  while (true) {
    const std::size_t start = text.find("=?", search);
    if (start == std::string_view::npos) {
      flush();
      out.append(text.substr(pos));
      return out;
    }
    const std::string_view between = text.substr(pos, start - pos);
    if (auto w = read_encoded_word(text, start)) {
      const bool adjacent = prev_word && between.find_first_not_of(" \t\r\n") == std::string_view::npos;
      if (!(adjacent && detail::iequals_ascii(run_label, w->label))) {
        flush();
        if (!adjacent) out.append(between);
        run_label = std::string(w->label);
      }
      run += w->bytes;
      prev_word = true;
      pos = search = w->end;
    } else {
      flush();
      out.append(between);
      out += "=?";
      prev_word = false;
      pos = search = start + 2;
    }
  }
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string replace_with_char(std::string_view text, std::string_view search, char c) {
  if (search.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(search, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.push_back(c);
    pos = hit + search.size();
  }
  out.append(text.substr(pos));
  return out;
}

namespace {

bool ends_tag_name(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The name of the element whose text a preview leaves out ("style", "script", "head") when `text`
// at `at` opens one, else empty. "<head" must not match "<header".
std::string_view hidden_element(std::string_view text, std::size_t at) {
  for (std::string_view name : {"style", "script", "head"}) {
    const std::size_t next = at + 1 + name.size();
    if (next > text.size() || !detail::iequals_ascii(text.substr(at + 1, name.size()), name)) continue;
    if (next == text.size() || ends_tag_name(text[next])) return name;
  }
  return {};
}

// Just after the first end tag of `name` (compared without case) at or after `from`; npos when
// there is none.
std::size_t after_end_tag(std::string_view text, std::size_t from, std::string_view name) {
  for (std::size_t at = text.find("</", from); at != std::string_view::npos; at = text.find("</", at + 2)) {
    const std::size_t next = at + 2 + name.size();
    if (next >= text.size() || !detail::iequals_ascii(text.substr(at + 2, name.size()), name) ||
        !ends_tag_name(text[next]))
      continue;
    const std::size_t close = text.find('>', next);
    return close == std::string_view::npos ? close : close + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string preview_text(std::string_view text, bool html) {
  std::string out;
  std::size_t chars = 0;
  bool white = true;
  bool in_tag = false;
  std::size_t pos = 0;
  bool full = false;
  while (pos < text.size() && !full) {
    const std::size_t at = pos;
    const char32_t c = detail::next_code_point(text, pos);
    if (html) {
      if (c == '<') {
        // A style sheet, script or head is not text the reader sees: skip to its end tag, which
        // then counts as the tag's '>'. A fragment cut before that end has nothing more to show.
        if (const auto name = hidden_element(text, at); !name.empty()) {
          pos = after_end_tag(text, pos, name);
          if (pos == std::string_view::npos) break;
          if (!white) {
            out.push_back(' ');
            ++chars;
          }
          white = true;
          in_tag = false;
          full = chars > 254;
          continue;
        }
        in_tag = true;
        continue;
      }
      if (c == '>') {
        in_tag = false;
        if (!white) {
          out.push_back(' ');
          ++chars;
        }
        white = true;
        full = chars > 254;
        continue;
      }
      if (in_tag) continue;
    }
    if (is_white_space(c)) {
      if (!white) {
        out.push_back(' ');
        ++chars;
      }
      white = true;
    } else {
      detail::append_utf8(out, c);
      ++chars;
      white = false;
    }
    full = chars > 254;
  }
  out = replace_with_char(out, "&nbsp;", ' ');
  out = replace_with_char(out, "&amp;", '&');
  out = replace_with_char(out, "&lt;", '<');
  out = replace_with_char(out, "&gt;", '>');
  return std::string(detail::trim(out));
}

}  // namespace morvane::imap
