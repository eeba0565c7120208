#include "morvane/imap/mime.hpp"
#include "text.hpp"

namespace morvane::imap {

TransferDecoder TransferDecoder::make(std::string_view encoding) {
  if (encoding == "base64") return TransferDecoder(Kind::Base64);
  if (encoding == "quoted-printable") return TransferDecoder(Kind::QuotedPrintable);
  return TransferDecoder(Kind::Identity);
}

namespace {

bool is_b64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

void decode_b64_block(std::string_view block, std::string& out) {
  if (auto whole = detail::base64_decode_strict(block)) {
    out += *whole;
    return;
  }
  // Several padded texts back to back: decode group by group, dropping bad groups.
  for (std::size_t g = 0; g + 4 <= block.size(); g += 4)
    if (auto part = detail::base64_decode_strict(block.substr(g, 4))) out += *part;
}

}  // namespace

void TransferDecoder::push(std::string_view chunk, std::string& out) {
  switch (kind_) {
    case Kind::Identity:
      out.append(chunk);
      return;
    case Kind::Base64: {
      std::string work = std::move(pending_);
      pending_.clear();
      work.reserve(work.size() + chunk.size());
      for (char c : chunk)
        if (is_b64_char(static_cast<unsigned char>(c))) work.push_back(c);
      const std::size_t n = work.size() / 4 * 4;
      if (n) decode_b64_block(std::string_view(work).substr(0, n), out);
      pending_.assign(work, n, std::string::npos);
      return;
    }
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

std::string decode_encoded_words(std::string_view text) {
  std::string out;
  bool prev_word = false;
  std::size_t pos = 0;  // start of text not yet appended
  std::size_t search = 0;
  while (true) {
    const std::size_t start = text.find("=?", search);
    if (start == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    std::optional<std::string> decoded;
    std::size_t end = 0;
    do {
      const std::size_t q1 = text.find('?', start + 2);
      if (q1 == std::string_view::npos) break;
      const std::size_t q2 = text.find('?', q1 + 1);
      if (q2 == std::string_view::npos || q2 != q1 + 2) break;
      const char enc = text[q1 + 1];
      if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') break;
      const std::size_t close = text.find("?=", q2 + 1);
      if (close == std::string_view::npos) break;
      const std::string_view charset = text.substr(start + 2, q1 - start - 2);
      const std::string_view payload = text.substr(q2 + 1, close - q2 - 1);
      std::string bytes;
      if (enc == 'B' || enc == 'b') {
        std::string b64(payload);
        while (!b64.empty() && b64.back() == '=') b64.pop_back();
        while (b64.size() % 4) b64.push_back('=');
        auto d = detail::base64_decode_strict(b64);
        if (!d) break;
        bytes = std::move(*d);
      } else {
        for (std::size_t i = 0; i < payload.size(); ++i) {
          const char c = payload[i];
          if (c == '_') {
            bytes.push_back(' ');
          } else if (c == '=' && i + 2 < payload.size() &&
                     detail::hex_value(static_cast<unsigned char>(payload[i + 1])) >= 0 &&
                     detail::hex_value(static_cast<unsigned char>(payload[i + 2])) >= 0) {
            bytes.push_back(static_cast<char>(detail::hex_value(static_cast<unsigned char>(payload[i + 1])) * 16 +
                                              detail::hex_value(static_cast<unsigned char>(payload[i + 2]))));
            i += 2;
          } else {
            bytes.push_back(c);
          }
        }
      }
      const std::string_view label = charset.substr(0, charset.find('*'));
      decoded = decode_charset(label, bytes);
      end = close + 2;
    } while (false);

    const std::string_view between = text.substr(pos, start - pos);
    if (decoded) {
      if (!(prev_word && between.find_first_not_of(" \t\r\n") == std::string_view::npos))
        out.append(between);
      out += *decoded;
      prev_word = true;
      pos = end;
      search = end;
    } else {
      out.append(between);
      out += "=?";
      prev_word = false;
      pos = start + 2;
      search = start + 2;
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

std::string preview_text(std::string_view text, bool html) {
  std::string out;
  std::size_t chars = 0;
  bool white = true;
  bool in_tag = false;
  std::size_t pos = 0;
  bool full = false;
  while (pos < text.size() && !full) {
    const char32_t c = detail::next_code_point(text, pos);
    if (html) {
      if (c == '<') {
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
