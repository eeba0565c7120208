// Mail items in ActiveSync form: the reader of one e-mail item, the address texts, the list
// preview, the flag-change data, and the MIME attachment parts of outgoing mail. Pure
// functions without state; the readers never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "morvane/eas/error.hpp"
#include "morvane/eas/wbxml.hpp"
#include "morvane/model/addr.hpp"

namespace morvane::eas {

using model::Addr;

struct EmailBody {
  std::uint8_t body_type = 1;  // 1 plain, 2 HTML, 3 RTF, 4 MIME
  std::uint64_t estimated_size = 0;
  bool truncated = false;
  std::string data;
  std::optional<std::string> preview;
  friend bool operator==(const EmailBody&, const EmailBody&) = default;
};

struct EmailAttachment {
  std::string name = "attachment";
  std::string file_reference;
  std::uint8_t method = 1;
  std::uint64_t size = 0;
  std::optional<std::string> content_id;  // without angle brackets
  std::optional<std::string> content_location;
  std::optional<std::string> content_type;
  bool is_inline = false;
  friend bool operator==(const EmailAttachment&, const EmailAttachment&) = default;
};

struct EmailItem {
  std::optional<std::int64_t> date_received;  // ms since the epoch, UTC
  std::optional<std::uint64_t> mime_size;
  std::string subject;
  std::optional<Addr> from;
  std::vector<Addr> to;
  std::vector<Addr> cc;
  std::vector<Addr> reply_to;
  std::optional<std::string> display_to;
  std::optional<std::string> message_class;
  std::optional<std::string> thread_topic;
  std::optional<std::string> conversation_id;  // lower-case hexadecimal
  std::vector<std::string> categories;
  std::uint8_t importance = 1;
  std::optional<bool> read;
  std::optional<std::uint8_t> flag;  // 0 cleared, 1 complete, 2 active
  bool meeting_request = false;
  bool is_draft = false;
  std::optional<std::uint8_t> native_body_type;
  std::optional<EmailBody> body;
  std::vector<EmailAttachment> attachments;
};

// From the ApplicationData (or Properties) element of one mail item.
EmailItem email_from_eas(const Element& properties);

// One address text: "Name <a@b>", "<a@b>", "a@b" or "\"a@b\""; none when blank.
std::optional<Addr> parse_address(std::string_view text);
// Splits at "," and ";" outside quotes and angle brackets.
std::vector<Addr> parse_address_list(std::string_view text);

// At most 255 characters of one line: the server preview, the plain body or the HTML body as
// text; white space collapsed to single blanks and trimmed.
std::string preview_text(const EmailItem& item);
// Markup removed, head/script/style content dropped, six references decoded.
std::string html_body_to_text(std::string_view html);

// ApplicationData for a Sync Change of read state and follow-up flag (absent: unchanged).
Element flag_change_data(std::optional<bool> read, std::optional<bool> flagged);

struct OutgoingAttachment {
  std::filesystem::path path;
  std::string name;
  std::string mime;  // may be empty
  std::optional<std::string> content_id;  // with or without angle brackets
};

// Header values for a message we send. `used` is how many octets the line already holds
// ("Subject: " is 9); the result may be folded (CR LF and a blank) and keeps lines to 78
// octets. Texts are UTF-8; CR, LF and every other control character come out encoded, so no
// value can end the header line.
//
// RFC 2047 B words of whole characters, folded between words; decodes to exactly `text`.
std::string encoded_words(std::string_view text, std::size_t used);
// An unstructured value (Subject): plain when printable ASCII that folds and holds nothing like
// an encoded word ("=?"), else encoded words. Blanks are kept as written.
std::string unstructured_value(std::string_view text, std::size_t used);
// A display name: an atom phrase, a quoted string, or encoded words.
std::string phrase_value(std::string_view name, std::size_t used);
// A list of mailboxes (display name, may be empty; address), folded between them. The
// addresses go as given: the caller keeps blanks and control characters out of them.
std::string address_list_value(const std::vector<std::pair<std::string, std::string>>& mailboxes, std::size_t used);

// One MIME header parameter, written after "; " and a line break: `key="value"` when printable
// ASCII without quotes, backslashes or "=?" fits on the line, else RFC 2231 `key*=utf-8''...`,
// in pieces `key*0*=`, `key*1*=`, ... (joined by ";", a line break and a blank) when one line
// would pass 78 octets. The Content-Type `name` is written the same way: an encoded word
// inside a quoted string is not one (RFC 2047 5), and unquoted it is no token.
std::string format_mime_param(std::string_view key, std::string_view value);

// One attachment as a MIME body part with base64 content read from its file. Fails with Io on
// the first open, read or write error; what was written stays written.
EasResult<void> write_attachment_part(const OutgoingAttachment& attachment, bool inline_part,
                                      std::ostream& out);

}  // namespace morvane::eas
