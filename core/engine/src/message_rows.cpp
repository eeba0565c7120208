/*
 * Converts ActiveSync items and IMAP body parts into rows for the store, without reading or
 * writing anything itself. Both routes keep a declared MIME type only if checked_mime_type accepts
 * it, fall back to the name's extension, and cap sizes at the signed 64-bit range. They differ in
 * sizes: an IMAP part in base64 is converted to its content size at once, whereas an ActiveSync
 * row keeps the server's figure until derive_decoded_sizes is run on it. server_size_kind tells
 * from one known content size which kind of figure the server gives.
 */
#include "message_rows.hpp"

#include <array>
#include <limits>
#include <utility>

#include "fmt/format.h"

namespace morvane::engine {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 2045 token characters: printable US-ASCII except SPACE and tspecials.
bool is_token_char(char c) {
  // Bytes above US-ASCII are refused whether char is signed or not: they are either negative or at
  // least 0x80.
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

std::int64_t to_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Tests against the room left before adding, since the sum itself would wrap round.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Binary content travels as base64: whatever is not text or a message.
bool binary_type(std::string_view mime) {
  return !mime.starts_with("text/") && !mime.starts_with("message/") && !mime.starts_with("multipart/");
}

}  // namespace

// A full line of 78 bytes holds 76 characters and gives 57. Padding is counted as data, so the
// result can be slightly high: the four characters of a single encoded byte give 3.
std::uint64_t base64_decoded_size(std::uint64_t encoded) {
  // Base64 in lines of 76 characters and CR LF (as nearly all writers break it) gives three
  // bytes for each four characters of the lines.
  const std::uint64_t chars = encoded - encoded / 78 * 2;
  return chars / 4 * 3 + chars % 4 * 3 / 4;
}

// For a part of 3000 bytes, a figure of 4106 decodes to 3001 and means Encoded, while a figure of
// 3000 decodes to 2193, fails that test and then matches as Decoded.
std::optional<SizeKind> server_size_kind(std::uint64_t figure, std::uint64_t actual) {
  // Small parts tell nothing: their encoded and decoded sizes lie within the margin.
  if (actual < 1024) return std::nullopt;
  const auto near = [](std::uint64_t a, std::uint64_t b, std::uint64_t margin) {
    return (a > b ? a - b : b - a) <= margin;
  };
  // The last line's CR LF and the padding make the encoded figure a few bytes either way.
  if (near(base64_decoded_size(figure), actual, 4)) return SizeKind::Encoded;
  // The margin here is two percent, 60 bytes for a part of 3000.
  if (near(figure, actual, actual / 50)) return SizeKind::Decoded;
  return std::nullopt;
}

void derive_decoded_sizes(std::span<store::AttachmentUpsert> rows) {
  for (auto& row : rows) {
    // Must run once per row: a second pass would take the content size for an encoded one and
    // shrink it again.
    if (binary_type(row.mime) && row.size > 0)
      row.size = to_i64(base64_decoded_size(static_cast<std::uint64_t>(row.size)));
  }
}

std::optional<std::string> checked_mime_type(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Only the first slash is let through; a second one is no token character, so "a/b/c" is
    // refused, as are parameters and spaces. "Image/PNG" becomes "image/png".
    if (i != slash && !is_token_char(c)) return std::nullopt;
    out += ascii_lower(c);
  }
  return out;
}

store::AttachmentUpsert eas_attachment_row(const eas::EmailAttachment& a) {
  store::AttachmentUpsert row;
  row.name = a.name;
  std::optional<std::string> mime;
  if (a.content_type) mime = checked_mime_type(*a.content_type);
  row.mime = mime ? std::move(*mime) : std::string(mime_type_for_extension(a.name));
  row.file_reference = a.file_reference;
  row.content_id = a.content_id;
  row.size = to_i64(a.size);
  row.inline_ = a.is_inline;
  return row;
}

store::MessageUpsert email_item_to_message_row(std::string_view server_id, const eas::EmailItem& item,
                                               std::int64_t fallback_date) {
  store::MessageUpsert m;
  m.server_id = std::string(server_id);
  m.from = item.from ? *item.from : model::Addr::make("", "");
  m.to = item.to;
  m.cc = item.cc;
  m.reply_to = item.reply_to;
  // The server's own display line is preferred; without it the recipients are joined by commas,
  // each by name or, lacking one, by address.
  if (item.display_to && !item.display_to->empty()) {
    m.to_preview = *item.display_to;
  } else if (!item.to.empty()) {
    std::string line;
    for (const auto& a : item.to) {
      if (!line.empty()) line += ", ";
      line += a.name ? *a.name : a.email;
    }
    m.to_preview = std::move(line);
  }
  m.subject = item.subject;
  m.preview = eas::preview_text(item);

  std::uint64_t estimated = 0;
  m.attachments.reserve(item.attachments.size());
  for (const auto& a : item.attachments) {
    m.attachments.push_back(eas_attachment_row(a));
    // Inline parts get a row as well but do not mark the message as having attachments.
    if (!a.is_inline) m.has_attachments = true;
    estimated = saturating_add(estimated, a.size);
  }
  if (item.body) estimated = saturating_add(estimated, item.body->estimated_size);

  m.date = item.date_received.value_or(fallback_date);
  // The server's MIME size wins; otherwise the attachment sizes and the estimated body size are
  // added up.
  m.size = to_i64(item.mime_size ? *item.mime_size : estimated);
  m.read = item.read.value_or(false);
  m.flagged = item.flag == std::uint8_t{2};
  // Checked before the cast, so that a value above 2 becomes Normal and not an enumerator that
  // does not exist.
  m.importance = item.importance <= 2 ? static_cast<model::Importance>(item.importance)
                                      : model::Importance::Normal;
  m.conversation_id = item.conversation_id;
  if (item.meeting_request) {
    model::MeetingInfo meeting;
    meeting.organizer = item.from;
    m.meeting = std::move(meeting);
  }
  return m;
}

bool is_attachment_part(const imap::MimePart& p) {
  if (p.disposition && *p.disposition == "attachment") return true;
  if (p.filename && !p.mime_type.starts_with("text/") && !p.content_id) return true;
  if (p.mime_type == "message/rfc822") return true;
  return p.content_id && p.mime_type.starts_with("image/");
}

std::vector<store::AttachmentUpsert> collect_imap_attachments(std::span<const imap::MimePart> parts) {
  std::vector<store::AttachmentUpsert> out;
  for (const auto& p : parts) {
    if (is_attachment_part(p)) out.push_back(imap_attachment_row(p));
  }
  return out;
}

store::AttachmentUpsert imap_attachment_row(const imap::MimePart& p) {
  store::AttachmentUpsert row;
  if (p.filename) {
    row.name = *p.filename;
  } else {
    // A nameless part is called after its section and subtype: section 2.1 of type image/png
    // becomes "part-2.1.png", and an empty subtype gives "bin".
    const auto slash = p.mime_type.rfind('/');
    std::string_view tail = slash == std::string::npos ? std::string_view(p.mime_type)
                                                       : std::string_view(p.mime_type).substr(slash + 1);
    if (tail.empty()) tail = "bin";
    row.name = fmt::format("part-{}.{}", p.section, tail);
  }
  std::optional<std::string> mime;
  if (!p.mime_type.empty()) mime = checked_mime_type(p.mime_type);
  row.mime = mime ? std::move(*mime) : std::string(mime_type_for_extension(p.filename.value_or("")));
  row.file_reference = fmt::format("imap:{}:{}", p.section, p.encoding);
  row.content_id = p.content_id;
  row.size = to_i64(p.encoding == "base64" ? base64_decoded_size(p.size) : p.size);
  // An image with a content id is still a plain attachment when its disposition says so.
  row.inline_ = row.mime.starts_with("image/") && p.content_id &&
                p.disposition.value_or("") != "attachment";
  return row;
}

}  // namespace morvane::engine
