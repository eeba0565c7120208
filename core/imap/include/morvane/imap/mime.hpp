// MIME content decoding (transfer encodings, charsets, encoded words, previews) and the leaf
// parts of a BODYSTRUCTURE. Pure functions and per-part decoder values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morvane/imap/response.hpp"

namespace morvane::imap {

// Undoes a Content-Transfer-Encoding as a part's bytes arrive in chunks. The output buffer
// belongs to the caller; the decoder keeps only the undecided tail of the last chunk.
class TransferDecoder {
 public:
  enum class Kind : std::uint8_t { Base64, QuotedPrintable, Identity };

  // "base64", "quoted-printable" (exact, lower case); anything else is Identity.
  static TransferDecoder make(std::string_view encoding);

  Kind kind() const { return kind_; }
  void push(std::string_view chunk, std::string& out);
  void finish(std::string& out);

 private:
  explicit TransferDecoder(Kind k) : kind_(k) {}
  Kind kind_;
  std::string pending_;
};

// Bytes to text by a WHATWG encoding label (unknown labels mean UTF-8); a UTF-8 or UTF-16
// byte-order mark overrides the label. Malformed input becomes U+FFFD. Never fails.
std::string decode_charset(std::string_view label, std::string_view bytes);

// RFC 5322 unfolding: every line break (CR LF or a bare LF) followed by a space or tab removed.
std::string unfold_header(std::string_view text);

// RFC 2047 encoded words of a header text, unfolded and decoded; malformed words are left as
// they are. Adjacent words of one charset are joined before their bytes become text.
std::string decode_encoded_words(std::string_view text);

// The one-line preview of a decoded body fragment: tags dropped (HTML), white space
// collapsed, at most 255 characters, a few entities decoded, trimmed.
std::string preview_text(std::string_view text, bool html);

// Every occurrence of `search`, left to right without overlap, replaced by `c`.
std::string replace_with_char(std::string_view text, std::string_view search, char c);

// One leaf of a message's MIME structure.
struct MimePart {
  std::string section;
  std::string mime_type;
  std::string encoding;
  std::optional<std::string> charset;
  std::optional<std::string> filename;
  std::optional<std::string> content_id;
  std::optional<std::string> disposition;
  std::uint64_t size = 0;
  friend bool operator==(const MimePart&, const MimePart&) = default;
};

using BodyParams = std::vector<std::pair<std::string, std::string>>;

// The leaves under a BODYSTRUCTURE value, depth first.
std::vector<MimePart> collect_parts(const ImapValue& body);
void walk_body_structure(const ImapValue& value, const std::string& path, bool root, std::vector<MimePart>& out);
BodyParams parse_body_params(const ImapValue& list);
std::optional<std::pair<std::string, std::string>> parse_body_param(std::span<const ImapValue> pair);
// A parameter by name, RFC 2231 in full: "name*" (charset'language'value, percent-encoded) and
// the continuations "name*0", "name*1*", ... in any order, joined before decoding. Either form
// wins over a plain "name" beside it.
std::optional<std::string> param_value(const BodyParams& params, std::string_view name);

}  // namespace morvane::imap
