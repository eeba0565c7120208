#include "morvane/eas/email.hpp"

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

bool flag_text(const Element& e) { return trim(e.text()) == "1"; }

std::optional<std::string> child_text_opt(const Element& parent, Tag t) {
  const Element* c = parent.child(t);
  return c ? std::optional<std::string>(c->text()) : std::nullopt;
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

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
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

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

std::optional<Addr> parse_address(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  const std::size_t lt = t.rfind('<');
  const std::size_t gt = t.rfind('>');
  Addr a;
  if (lt != std::string_view::npos && gt != std::string_view::npos && lt < gt) {
    a.email = std::string(trim(t.substr(lt + 1, gt - lt - 1)));
    std::string name(strip_chars(trim(t.substr(0, lt)), "\""));
    replace_all(name, "\\\"", "\"");
    const std::string_view n = trim(name);
    if (!n.empty() && n != a.email) a.name = std::string(n);
  } else {
    a.email = std::string(strip_chars(t, "\""));
  }
  return a;
}

std::vector<Addr> parse_address_list(std::string_view text) {
  std::vector<Addr> out;
  std::string buf;
  bool in_quotes = false;
  bool in_angle = false;
  const auto flush = [&] {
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
      continue;
    }
    buf.push_back(c);
  }
  flush();
  return out;
}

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
          item.categories.clear();
          for (const Element* c : e->children_with(em::Category)) item.categories.push_back(c->text());
          break;
        case 0x22: item.meeting_request = true; break;
        case 0x35: item.thread_topic = e->text(); break;
        case 0x38: item.mime_size = decimal<std::uint64_t>(*e); break;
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
      item.conversation_id = hex_lower(e->bytes());
    } else if (e->is(tags::email2::IsDraft)) {
      item.is_draft = flag_text(*e);
    }
  }
  return item;
}

std::string html_body_to_text(std::string_view html) {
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
      out.push_back(' ');
      in_tag = true;
      ++i;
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
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

std::string preview_text(const EmailItem& item) {
  if (!item.body) return {};
  const EmailBody& body = *item.body;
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
  bool after_space = true;
  std::size_t chars = 0;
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

Element flag_change_data(std::optional<bool> read, std::optional<bool> flagged) {
  Element data(tags::airsync::ApplicationData);
  if (read) data.push(Element::leaf(em::Read, *read ? "1" : "0"));
  if (flagged) {
    Element flag(em::Flag);
    if (*flagged) {
      flag.push(Element::leaf(em::FlagStatus, "2"));
      flag.push(Element::leaf(em::FlagType, "Flag for follow up"));
    }
    data.push(std::move(flag));
  }
  return data;
}

std::string format_mime_param(std::string_view key, std::string_view value) {
  bool plain = true;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  std::string out(key);
  if (plain) return out + "=\"" + std::string(value) + "\"";
  if (key == "name") return out + "=\"=?utf-8?B?" + detail::base64_encode(value) + "?=\"";
  return out + "*=utf-8''" + percent_encode(value);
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
    if (content_id_ok(id)) out << "Content-ID: <" << id << ">\r\n";
  }
  out << "Content-Transfer-Encoding: base64\r\n\r\n";
  if (!out) return eas_fail(io_error("could not write the attachment part"));

  std::ifstream in(attachment.path, std::ios::binary);
  if (!in) return eas_fail(io_error("could not open the attachment file"));
  constexpr std::size_t kBlock = 57 * 1024;
  std::string block(kBlock, '\0');
  std::string lines;
  for (;;) {
    in.read(block.data(), static_cast<std::streamsize>(kBlock));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return eas_fail(io_error("could not read the attachment file"));
    // One block's lines at a time: a few dozen KiB, written in one call.
    lines.clear();
    detail::base64_lines_append(std::string_view(block.data(), got), lines);
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    if (!out) return eas_fail(io_error("could not write the attachment part"));
    if (got < kBlock) break;
  }
  return {};
}

}  // namespace morvane::eas
