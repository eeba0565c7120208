/*
 * Turns ActiveSync email properties into an EmailItem, derives preview text from it, and produces
 * pieces of outgoing data: flag changes, header values and attachment parts. On the way in,
 * email_from_eas hands each property to a small reader, and preview_text later works on the body
 * stored there. On the way out, the header functions take the number of columns already used on
 * the line and fold so that lines stay within kLine where the value allows. Display names go from
 * address_list_value through phrase_value to encoded_words, each passing the current column on.
 */
#include "morvane/eas/email.hpp"

#include <algorithm>
#include <array>
#include <fstream>

#include "base64.hpp"
#include "morvane/eas/client.hpp"
#include "morvane/eas/tags.hpp"
#include "morvane/model/datetime.hpp"
#include "text.hpp"

namespace morvane::eas {

namespace em = tags::email;
namespace asb = tags::airsyncbase;

namespace {

std::string_view trim(std::string_view s) { return detail::trim_unicode_space(s); }

template <class T>
std::optional<T> decimal(const Element& e) {
  return detail::parse_plus_decimal<T>(trim(e.text()));
}

template <class T>
std::optional<T> child_decimal(const Element& parent, Tag t) {
  const Element* c = parent.child(t);
  return c ? decimal<T>(*c) : std::nullopt;
}

// Anything but "1", including an empty element, is false.
bool flag_text(const Element& e) { return trim(e.text()) == "1"; }

std::optional<std::string> child_text_opt(const Element& parent, Tag t) {
  const Element* c = parent.child(t);
  return c ? std::optional<std::string>(c->text()) : std::nullopt;
}

// The second argument is a set of characters, not a prefix: they are taken off both ends in any
// order and number.
std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Missing or unreadable properties get defaults: a body without a type is taken as plain text (1),
// and one without a size as 0.
EmailBody read_body(const Element& b) {
  EmailBody body;
  body.body_type = child_decimal<std::uint8_t>(b, asb::Type).value_or(1);
  body.estimated_size = child_decimal<std::uint64_t>(b, asb::EstimatedDataSize).value_or(0);
  if (const Element* t = b.child(asb::Truncated)) body.truncated = flag_text(*t);
  body.data = child_text_opt(b, asb::Data).value_or("");
  body.preview = child_text_opt(b, asb::Preview);
  return body;
}

EmailAttachment read_attachment(const Element& a) {
  EmailAttachment att;
  if (auto n = child_text_opt(a, asb::DisplayName)) att.name = std::move(*n);
  att.file_reference = child_text_opt(a, asb::FileReference).value_or("");
  att.method = child_decimal<std::uint8_t>(a, asb::Method).value_or(1);
  att.size = child_decimal<std::uint64_t>(a, asb::EstimatedDataSize).value_or(0);
  // Kept without angle brackets; write_attachment_part puts its own around the id it writes.
  if (auto id = child_text_opt(a, asb::ContentId)) att.content_id = std::string(strip_chars(*id, "<>"));
  att.content_location = child_text_opt(a, asb::ContentLocation);
  if (const Element* i = a.child(asb::IsInline)) att.is_inline = flag_text(*i);
  att.content_type = child_text_opt(a, asb::ContentType);
  return att;
}

std::string hex_lower(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Bytes of the UTF-8 character starting at s[i] (1 for a stray continuation byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  // Trusts the lead byte and does not look at the bytes after it; the min keeps a character cut
  // off at the end inside the text.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

// One pass from left to right that doesn't look again at what it has put in. An empty from would
// never advance, so it must not be passed.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

// Blank text gives nullopt; anything else gives an Addr, without checking that the address is well
// formed.
std::optional<Addr> parse_address(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // The last pair of brackets is used, so a '<' within the display name does no harm. Without a
  // proper pair the whole text is the address.
  const std::size_t lt = t.rfind('<');
  const std::size_t gt = t.rfind('>');
  Addr a;
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    a.email = std::string(trim(t.substr(lt + 1, gt - lt - 1)));
    // The enclosing quotes go first, then \" inside the name is turned back into a plain quote.
    std::string name(strip_chars(trim(t.substr(0, lt)), "\""));
    replace_all(name, "\\\"", "\"");
    const std::string_view n = trim(name);
    // A name that only repeats the address carries nothing and is left unset.
    if (!n.empty() && n != a.email) a.name = std::string(n);
  } else {
    a.email = std::string(strip_chars(t, "\""));
  }
  return a;
}

// Splits at commas and semicolons that are outside quotes and angle brackets, so the comma in
// "Smith, Ann" stays within one mailbox. An unclosed quote keeps the rest of the text in a single
// piece.
std::vector<Addr> parse_address_list(std::string_view text) {
  std::vector<Addr> out;
  std::string buf;
  bool in_quotes = false;
  bool in_angle = false;
  const auto flush = [&] {
    // parse_address refuses blank pieces, so doubled or trailing separators add no entry.
    if (auto a = parse_address(buf)) out.push_back(std::move(*a));
    buf.clear();
    in_quotes = false;
    in_angle = false;
  };
  for (char c : text) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == '<' && !in_quotes) {
      in_angle = true;
    } else if (c == '>' && !in_quotes) {
      in_angle = false;
    } else if ((c == ',' || c == ';') && !in_quotes && !in_angle) {
      flush();
      // The separator itself must not reach the buffer.
      continue;
    }
    buf.push_back(c);
  }
  flush();
  return out;
}

// One pass over the children; unknown properties and nodes that are not elements are passed over,
// and absent ones keep the defaults of EmailItem.
EmailItem email_from_eas(const Element& properties) {
  EmailItem item;
  for (const Node& n : properties.children) {
    const Element* e = n.element();
    if (!e) continue;
    if (e->page == 2) {
      switch (e->token) {
        case 0x0F: item.date_received = model::parse_datetime_digits(e->text()); break;
        case 0x11: item.display_to = e->text(); break;
        case 0x12: {
          const std::string text = e->text();
          const std::string_view v = trim(text);
          // Only "0" and "2" are told apart; every other text means the normal importance, 1.
          item.importance = v == "0" ? 0 : v == "2" ? 2 : 1;
          break;
        }
        case 0x13: item.message_class = e->text(); break;
        case 0x14: item.subject = e->text(); break;
        case 0x15: item.read = flag_text(*e); break;
        case 0x16: item.to = parse_address_list(e->text()); break;
        case 0x17: item.cc = parse_address_list(e->text()); break;
        case 0x18: item.from = parse_address(e->text()); break;
        case 0x19: item.reply_to = parse_address_list(e->text()); break;
        case 0x1B:
          // If the element is repeated, the last one replaces the earlier ones.
          item.categories.clear();
          for (const Element* c : e->children_with(em::Category)) item.categories.push_back(c->text());
          break;
        case 0x22: item.meeting_request = true; break;
        case 0x35: item.thread_topic = e->text(); break;
        case 0x38: item.mime_size = decimal<std::uint64_t>(*e); break;
        // A Flag element without a status sets 0, which differs from the field staying unset when
        // there is no Flag at all.
        case 0x3A: item.flag = child_decimal<std::uint8_t>(*e, em::FlagStatus).value_or(0); break;
        default: break;
      }
    } else if (e->page == 17) {
      if (e->is(asb::Body)) {
        item.body = read_body(*e);
      } else if (e->is(asb::Attachments)) {
        for (const Element* a : e->children_with(asb::Attachment)) {
          item.attachments.push_back(read_attachment(*a));
        }
      } else if (e->is(asb::NativeBodyType)) {
        item.native_body_type = decimal<std::uint8_t>(*e);
      }
    } else if (e->is(tags::email2::ConversationId)) {
      // The id is binary, so its bytes are read unconverted and written as two hex digits each.
      item.conversation_id = hex_lower(e->bytes());
    } else if (e->is(tags::email2::IsDraft)) {
      item.is_draft = flag_text(*e);
    }
  }
  return item;
}

// Makes rough text for previews, not a faithful rendering: tags become blanks, the contents of
// style, script and head are dropped, and long input may be cut short.
std::string html_body_to_text(std::string_view html) {
  // Only ASCII letters are lowered, so the copy has the same length as html and a position found
  // in one holds in the other.
  std::string lower(html);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view low(lower);
  // "<head" opens the head element only: it must not be the start of "<header".
  const auto opens = [&](std::size_t i, std::string_view name) {
    if (low.compare(i, name.size(), name) != 0) return false;
    if (name != "<head") return true;
    if (i + name.size() >= low.size()) return true;
    const char next = low[i + name.size()];
    return next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' ||
           next == '\r' || next == '\f';
  };
  std::string out;
  out.reserve(std::min<std::size_t>(html.size(), 4096));
  bool in_tag = false;
  std::string_view closing;
  std::size_t i = 0;
  while (i < html.size()) {
    if (!closing.empty()) {
      const std::size_t at = low.find(closing, i);
      // A hidden element that is never closed swallows the rest of the input.
      if (at == std::string_view::npos) break;
      i = at + closing.size();
      closing = {};
      in_tag = false;
      continue;
    }
    const char c = html[i];
    if (c == '<') {
      if (opens(i, "<style")) {
        closing = "</style>";
      } else if (opens(i, "<script")) {
        closing = "</script>";
      } else if (opens(i, "<head")) {
        closing = "</head>";
      }
      // Each tag leaves one blank so that words on either side don't run together: "a<br>b" gives
      // "a b".
      out.push_back(' ');
      in_tag = true;
      ++i;
      // The limit is tested only at tags, so a run of text is copied whole even when it passes
      // 4096 bytes. Previews need far less.
      if (out.size() > 4096) break;
    } else if (in_tag) {
      if (c == '>') in_tag = false;
      ++i;
      if (out.size() > 4096) break;
    } else {
      const std::size_t n = char_len(html, i);
      out.append(html.substr(i, n));
      i += n;
    }
  }
  // Entities are decoded after the tags are gone; done earlier, "&lt;b&gt;" would turn into a tag
  // and vanish instead of showing as text.
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

// Takes the server's preview if it isn't blank, else plain text as it is, else HTML converted.
// Another body type without a preview gives an empty string.
std::string preview_text(const EmailItem& item) {
  if (!item.body) return {};
  const EmailBody& body = *item.body;
  // source may view this string, so it has to live until the loop below is done.
  std::string converted;
  std::string_view source;
  if (body.preview && !trim(*body.preview).empty()) {
    source = *body.preview;
  } else if (body.body_type == 1) {
    source = body.data;
  } else if (body.body_type == 2) {
    converted = html_body_to_text(body.data);
    source = converted;
  }
  std::string out;
  out.reserve(256);
  // Starts as true so that leading blanks are dropped.
  bool after_space = true;
  std::size_t chars = 0;
  // The limit counts characters, not bytes, and a run of blanks counts as one.
  for (std::size_t i = 0; i < source.size() && chars < 255;) {
    if (const std::size_t ws = detail::unicode_space_at(source, i)) {
      i += ws;
      if (after_space) continue;
      out.push_back(' ');
      after_space = true;
    } else {
      const std::size_t n = char_len(source, i);
      out.append(source.substr(i, n));
      i += n;
      after_space = false;
    }
    ++chars;
  }
  return std::string(trim(out));
}

// Only the properties given are sent; nullopt leaves the element out, so the server's value is not
// touched.
Element flag_change_data(std::optional<bool> read, std::optional<bool> flagged) {
  Element data(tags::airsync::ApplicationData);
  if (read) data.push(Element::leaf(em::Read, *read ? "1" : "0"));
  if (flagged) {
    Element flag(em::Flag);
    // Clearing a flag is sent as an empty Flag element, which email_from_eas reads back as status
    // 0.
    if (*flagged) {
      flag.push(Element::leaf(em::FlagStatus, "2"));
      flag.push(Element::leaf(em::FlagType, "Flag for follow up"));
    }
    data.push(std::move(flag));
  }
  return data;
}

namespace {

// Lines are kept to 78 octets (RFC 5322 2.1.1) wherever a value allows.
constexpr std::size_t kLine = 78;

// The length in bytes of the UTF-8 character starting at s[i]; a stray byte counts alone.
std::size_t char_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Unlike char_len, this counts only continuation bytes that are really there. Starting at 1
  // guarantees that callers move forward even on broken input.
  std::size_t k = 1;
  while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Printable ASCII only, with nothing a reader would take for an encoded word.
bool plain_ascii(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return s.find("=?") == std::string_view::npos;
}

// The column reached after writing s, for values that may have been folded.
std::size_t last_line_length(std::string_view s) {
  const std::size_t nl = s.rfind('\n');
  return nl == std::string_view::npos ? s.size() : s.size() - nl - 1;
}

}  // namespace

// used is the number of columns already taken on the current line. The result may begin with a
// fold when not even the shortest word fits there.
std::string encoded_words(std::string_view text, std::size_t used) {
  constexpr std::size_t kMaxBytes = 45;  // 60 base64 characters: a word of 72
  std::string out;
  std::size_t line = used;
  for (std::size_t i = 0; i < text.size();) {
    // "=?utf-8?B?" and "?=" take 12; whole groups of three bytes fill the rest.
    const std::size_t room = line + 12 + 4 <= kLine ? std::min(kMaxBytes, (kLine - line - 12) / 4 * 3) : 0;
    // With 9 columns used, room is (78 - 9 - 12) / 4 * 3 = 42 bytes, which make 56 Base64
    // characters and a word of 68, ending at column 77. Characters are added whole, since each
    // word must decode by itself.
    std::size_t j = i;
    while (j < text.size() && j - i + char_length(text, j) <= room) j += char_length(text, j);
    // Nothing fitted, so a new line is begun. There room is 45 bytes, more than any character
    // needs, so the next round always advances.
    if (j == i) {
      out += "\r\n ";
      line = 1;
      continue;
    }
    const std::string word = "=?utf-8?B?" + detail::base64_encode(text.substr(i, j - i)) + "?=";
    out += word;
    line += word.size();
    i = j;
    // The blank between two words is not part of the text (RFC 2047 6.2).
    if (i < text.size()) {
      out += "\r\n ";
      line = 1;
    }
  }
  return out;
}

std::string unstructured_value(std::string_view text, std::size_t used) {
  // Plain text folds before its blanks, which unfolding gives back; a word too long to fold,
  // a blank at either end (readers trim it), anything outside printable ASCII and anything
  // that looks like an encoded word go as encoded words.
  bool plain = plain_ascii(text) && !text.starts_with(' ') && !text.ends_with(' ');
  for (std::size_t i = 0; plain && i < text.size();) {
    // The search starts after i, so a piece is a word together with the blank in front of it.
    const std::size_t next = std::min(text.find(' ', i + 1), text.size());
    // A piece may be at most 68 bytes long, blank included; one longer piece sends the whole value
    // to encoded_words.
    plain = next - i <= kLine - 10;
    i = next;
  }
  if (!plain) return encoded_words(text, used);
  std::string out;
  std::size_t line = used;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t next = std::min(text.find(' ', i + 1), text.size());
    const std::string_view piece = text.substr(i, next - i);
    // The blank at the start of the piece serves as the folding blank, so no other is added and
    // the column restarts at 0. The first piece has no blank in front and stays on the header's
    // own line.
    if (line + piece.size() > kLine && piece.front() == ' ' && line > 1) {
      out += "\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
    i = next;
  }
  return out;
}

// Chooses the simplest form that works: bare words, a quoted string, or encoded words. Ann Smith
// stays bare, while Smith, Ann is quoted because a comma is not an atext character.
std::string phrase_value(std::string_view name, std::size_t used) {
  const auto atext = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
  };
  // Doubled blanks are refused because readers may collapse them; the 2 leaves room for the
  // quotes.
  const bool short_plain = plain_ascii(name) && !name.starts_with(' ') && !name.ends_with(' ') &&
                           name.find("  ") == std::string_view::npos && used + name.size() + 2 <= kLine;
  if (short_plain) {
    if (std::ranges::all_of(name, [&](char c) { return c == ' ' || atext(c); })) return std::string(name);
    std::string out = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "\"";
  }
  return encoded_words(name, used);
}

// Each pair is a display name and an address, and an empty name writes the bare address. Lines are
// broken between mailboxes and between a name and its address, never within an address.
std::string address_list_value(const std::vector<std::pair<std::string, std::string>>& mailboxes, std::size_t used) {
  std::string out;
  std::size_t line = used;
  for (const auto& [name, address] : mailboxes) {
    if (!out.empty()) {
      // A mailbox goes to a new line when its start would not fit; encoded words fit themselves.
      const std::string fresh = name.empty() ? address : phrase_value(name, 1);
      // 16 columns are the shortest encoded word: 12 for its frame and 4 for one Base64 group.
      const std::size_t start = fresh.starts_with("=?") ? 16 : fresh.size();
      // The 2 counts the comma and blank. At column 70 a start of 12 would reach 84, so the
      // mailbox goes to a new line.
      out += line + 2 + start > kLine ? ",\r\n " : ", ";
      line = out.ends_with("\n ") ? 1 : line + 2;
    }
    if (name.empty()) {
      out += address;
      line += address.size();
      continue;
    }
    // Formed again with the real column, because that decides how much the first encoded word can
    // hold.
    const std::string phrase = phrase_value(name, line);
    out += phrase;
    // A folded phrase leaves only its last line to count.
    line = phrase.find('\n') == std::string::npos ? line + phrase.size() : last_line_length(phrase);
    const std::string angle = "<" + address + ">";
    out += line + 1 + angle.size() > kLine ? "\r\n " : " ";
    line = out.ends_with("\n ") ? 1 : line + 1;
    out += angle;
    line += angle.size();
  }
  return out;
}

// The caller writes the blank before the parameter and any semicolon after it; both are counted in
// the limits here.
std::string format_mime_param(std::string_view key, std::string_view value) {
  // ` key="value";` on its line when that fits and nothing in it needs encoding.
  const bool quotable = plain_ascii(value) && value.find_first_of("\"\\") == std::string_view::npos;
  // For the key "filename" this allows a value of up to 65 characters: 1 + 8 + 3 + 65 + 1 is 78.
  if (quotable && 1 + key.size() + 3 + value.size() + 1 <= kLine) return std::string(key) + "=\"" + std::string(value) + "\"";
  // RFC 2231: charset'language'percent-encoded bytes, in numbered pieces when one line would be
  // too long; a piece ends only between characters, for readers that decode each by itself.
  const std::string single = std::string(key) + "*=utf-8''" + percent_encode(value);
  if (1 + single.size() + 1 <= kLine) return single;
  std::string out;
  std::string piece;
  unsigned n = 0;
  // Only piece 0 names the charset; the later ones carry just their number.
  const auto head = [&] { return std::string(key) + "*" + std::to_string(n) + "*=" + (n == 0 ? "utf-8''" : ""); };
  piece = head();
  for (std::size_t i = 0; i < value.size();) {
    const std::size_t len = char_length(value, i);
    const std::string enc = percent_encode(value.substr(i, len));
    // The second test keeps a piece from being closed while it holds nothing but its head, so
    // every piece carries at least one character.
    if (1 + piece.size() + enc.size() + 1 > kLine && piece.size() > head().size()) {
      out += piece + ";\r\n ";
      ++n;
      piece = head();
    }
    piece += enc;
    i += len;
  }
  return out + piece;
}

namespace {

// RFC 2045 token characters.
bool mime_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?=").find(ch) != std::string_view::npos) return false;
  }
  return true;
}

// "type/subtype" of two tokens; anything else (parameters, CR, LF) is not sent as given.
bool mime_type_ok(std::string_view mime) {
  // Splits at the first slash. A second one falls into the subtype, where mime_token refuses it,
  // so "a/b/c" does not pass.
  const std::size_t slash = mime.find('/');
  return slash != std::string_view::npos && mime_token(mime.substr(0, slash)) &&
         mime_token(mime.substr(slash + 1));
}

// A content id as an id: visible ASCII without angle brackets, not empty.
bool content_id_ok(std::string_view id) {
  if (id.empty()) return false;
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

EasError io_error(const char* what) {
  return EasError::Io{std::string(what)};
}

}  // namespace

// Writes the headers, a blank line and the file as Base64, but no boundary line. On failure, what
// was already written stays in the stream.
EasResult<void> write_attachment_part(const OutgoingAttachment& attachment, bool inline_part,
                                      std::ostream& out) {
  const std::string_view mime =
      mime_type_ok(attachment.mime) ? std::string_view(attachment.mime) : "application/octet-stream";
  out << "Content-Type: " << mime << ";\r\n " << format_mime_param("name", attachment.name)
      << "\r\n";
  out << "Content-Disposition: " << (inline_part ? "inline" : "attachment") << ";\r\n "
      << format_mime_param("filename", attachment.name) << "\r\n";
  if (attachment.content_id) {
    const std::string_view id = strip_chars(*attachment.content_id, "<>");
    // An unusable id only loses its header line; the attachment is still sent.
    if (content_id_ok(id)) out << "Content-ID: <" << id << ">\r\n";
  }
  out << "Content-Transfer-Encoding: base64\r\n\r\n";
  // Tested before the file is opened, so a dead output stream is reported as a write failure.
  if (!out) return eas_fail(io_error("could not write the attachment part"));

  std::ifstream in(attachment.path, std::ios::binary);
  if (!in) return eas_fail(io_error("could not open the attachment file"));
  // 57 bytes make one 76-character Base64 line, so a full block is 1024 whole lines and, being a
  // multiple of 3, needs no padding in mid-stream.
  constexpr std::size_t kBlock = 57 * 1024;
  std::string block(kBlock, '\0');
  std::string lines;
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(kBlock));
    const auto got = static_cast<std::size_t>(in.gcount());
    // A short last read sets eof and fail but not bad, so only a real read error ends here.
    if (in.bad()) return eas_fail(io_error("could not read the attachment file"));
    // One block's lines at a time: a few dozen KiB, written in one call.
    lines.clear();
    detail::base64_lines_append(std::string_view(block.data(), got), lines);
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    if (!out) return eas_fail(io_error("could not write the attachment part"));
    // A short block is the last one. When the file size is an exact multiple of kBlock, one more
    // read returns 0 bytes and ends the loop; an empty file gives an empty body the same way.
    if (got < kBlock) break;
  }
  return {};
}

}  // namespace morvane::eas
