// What mail servers deliver, turned into the store's message and attachment rows: ActiveSync
// Email items and the MIME leaves of an IMAP message. Pure functions; safe from any thread.
//
// Attachment names stay display text here; nothing builds a path from them. MIME types taken
// from mail are kept only when they are a plain `type/subtype` token pair, because they travel
// into the headers of forwarded mail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/eas/email.hpp"
#include "morvane/imap/mime.hpp"
#include "morvane/model/mime_type.hpp"
#include "morvane/store/messages.hpp"

namespace morvane::engine {

using model::mime_type_for_extension;

// `text` lower-cased when it is an RFC 2045 `type "/" subtype` pair of tokens (no parameters,
// no white space); none otherwise.
std::optional<std::string> checked_mime_type(std::string_view text);

// One Email item as a message row; `fallback_date` (ms) stands in for a missing DateReceived.
store::MessageUpsert email_item_to_message_row(std::string_view server_id, const eas::EmailItem& item,
                                               std::int64_t fallback_date);
// One attachment of an Email item; its ContentType when that is a valid MIME type, else the
// type of its name's extension.
store::AttachmentUpsert eas_attachment_row(const eas::EmailAttachment& attachment);

// What base64 in CR LF lines of 76 characters, `encoded` bytes of it, decodes to.
std::uint64_t base64_decoded_size(std::uint64_t encoded);

// How an ActiveSync server counts an attachment's size. Some (SOGo among them) report the
// encoded size of the MIME part, base64's third more included, where the protocol asks for the
// content's size; the account learns which from a part whose content it has fetched.
enum class SizeKind { Encoded, Decoded };
// The account store's kv entry with what it learnt: "encoded" or "decoded".
inline constexpr std::string_view kAttachmentSizesKey = "eas_attachment_sizes";
// What a server figure for a part of `actual` bytes says of the server; none when it fits
// neither or the part is too small to tell.
std::optional<SizeKind> server_size_kind(std::uint64_t figure, std::uint64_t actual);
// The rows' sizes, taken as the encoded sizes of their parts, as the content's size: binary
// types travel as base64; a text part's figure stays (its encoding is not known, and 7bit,
// 8bit and quoted-printable come near their content).
void derive_decoded_sizes(std::span<store::AttachmentUpsert> rows);

// True when the part is listed as an attachment: disposition "attachment"; or a name on a
// non-text part without content id; or message/rfc822; or an image with a content id.
bool is_attachment_part(const imap::MimePart& part);
// The rows of the parts that is_attachment_part accepts, in order.
std::vector<store::AttachmentUpsert> collect_imap_attachments(std::span<const imap::MimePart> parts);
// One MIME leaf as an attachment row, fetched later through "imap:{section}:{encoding}".
store::AttachmentUpsert imap_attachment_row(const imap::MimePart& part);

}  // namespace morvane::engine
