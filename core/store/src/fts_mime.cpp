// MIME bodies for the full-text index, through GMime.
#include <gmime/gmime.h>

#include <mutex>

#include "morvane/store/fts_index.hpp"

namespace morvane::store {

namespace {

// Holds the first part of each type. An unset field means no such part was found, which is not the
// same as an empty one.
struct Found {
  std::optional<std::string> text;
  std::optional<std::string> html;
};

// Called for each part of a message. Containers, attachments, other types and any later part of a
// type already found are passed over.
void visit(GMimeObject*, GMimeObject* part, gpointer data) {
  auto* found = static_cast<Found*>(data);
  if (!GMIME_IS_TEXT_PART(part)) return;
  const char* disposition = g_mime_object_get_disposition(part);
  if (disposition && g_ascii_strcasecmp(disposition, "attachment") == 0) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool plain = g_mime_content_type_is_type(type, "text", "plain");
  const bool html = g_mime_content_type_is_type(type, "text", "html");
  if ((plain && found->text) || (html && found->html) || (!plain && !html)) return;
  // GMime allocates this string, so it is copied and then released with g_free.
  char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
  if (!text) return;
  (plain ? found->text : found->html) = std::string(text);
  g_free(text);
}

bool has_visible(const std::string& s) {
  for (unsigned char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> mime_body_text(std::span<const std::uint8_t> bytes) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_object_unref(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  if (!message) return std::nullopt;
  Found found;
  g_mime_message_foreach(message, visit, &found);
  // Visiting a part twice does no harm, because visit keeps the first text of each type.
  if (GMimeObject* body = g_mime_message_get_mime_part(message); body && GMIME_IS_TEXT_PART(body)) {
    visit(nullptr, body, &found);  // a single-part message
  }
  g_object_unref(message);
  // A plain part with only whitespace gives way to the HTML part. If there is no HTML, the blank
  // text is returned as it is.
  if (found.text && has_visible(*found.text)) return found.text;
  if (found.html) return html_to_index_text(*found.html);
  return found.text;
}

}  // namespace morvane::store
