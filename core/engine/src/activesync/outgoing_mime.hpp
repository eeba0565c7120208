// The outgoing message file: one mail written whole as an Internet message (RFC 5322 headers,
// MIME body) into a file of the spool, ready to be streamed unchanged as the Mime of a SendMail,
// SmartReply or SmartForward. The header values are written by the eas header writers (RFC 2047
// words, RFC 2231 parameters, lines of at most 78 octets); the attachments are
// streamed through eas::write_attachment_part, so a message is never held in memory whole.
//
// Nothing that comes from outside reaches a header raw: ids that are not RFC 5322 msg-ids are
// left out, CR, LF and NUL in a subject or display name become blanks, a MIME type that is not
// type/subtype becomes application/octet-stream, and an inline part whose content id is not
// id-left@id-right goes as an ordinary attachment.
//
// Threading: write_mime_file blocks (file I/O); run it on a blocking-pool thread. Several may
// run at once for different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/model/addr.hpp"
#include "morvane/model/error.hpp"
#include "morvane/model/mail.hpp"

namespace morvane::engine {

struct ComposeAttachment {
  std::filesystem::path path;  // the bytes of the attachment
  std::string name;            // the file name the recipient sees
  std::string mime;            // empty: application/octet-stream
  std::optional<std::string> content_id;  // present: an inline part ("cid:" + id in the HTML)
};

struct CalendarPart {
  std::string method;
  std::string ics;
};

struct OutgoingMessage {
  std::optional<std::int64_t> date;  // ms since the epoch; absent: the moment of writing
  model::Addr from;
  std::vector<model::Addr> to, cc, bcc, reply_to;
  std::string subject;
  std::vector<ComposeAttachment> attachments;
  std::vector<std::string> references;  // ids without angle brackets
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> message_id;
  std::optional<CalendarPart> calendar;
  bool read_receipt = false;
  model::Importance importance = model::Importance::Normal;
};

inline constexpr std::size_t kMimeWriteBuffer = 1 << 20;

// Writes the message to `path` (created 0600, replacing a file of that name, never through a
// symbolic link), syncs the file and its folder to the disk. `host` follows the "@" of a
// generated Message-ID. Errors: {Io, text} for the file, {Notfound, "attachment file: {name}"}
// when an attachment's file is gone. A partly written file is left for the caller to remove.
model::Result<void> write_mime_file(OutgoingMessage message, const std::filesystem::path& path,
                                    std::string_view host);

// RFC 5322 msg-id without the angle brackets: dot-atom-text "@" (dot-atom-text or [dtext]).
bool is_msg_id(std::string_view id);

// "=_morvane_{kind}_{ns since epoch, hex}_{pid}", the time read afresh.
std::string boundary_token(std::string_view kind);

}  // namespace morvane::engine
