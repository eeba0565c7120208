// A sent mail's headers and text parts as GMime reads them, for the meeting mail tests.
#pragma once

#include <gmime/gmime.h>

#include <string>

namespace morvane::engine::testing {

// The parts of a mail as GMime reads it.
struct ReadMail {
  // A field stays empty when the mail has no such header or part, so a test cannot tell a missing
  // header from an empty one.
  std::string subject, to, in_reply_to, references, text, calendar, calendar_method;
};

// A mail GMime cannot parse gives a ReadMail with every field empty, not an error.
inline ReadMail read_mail(const std::string& eml) {
  g_mime_init();
  ReadMail out;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(eml.data(), eml.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  // Both are released before the null check, so the early return leaks nothing.
  g_object_unref(parser);
  g_object_unref(stream);
  if (!msg) return out;
  const auto header = [&](const char* name) {
    const char* v = g_mime_object_get_header(GMIME_OBJECT(msg), name);
    return std::string(v ? v : "");
  };
  out.subject = g_mime_message_get_subject(msg) ? g_mime_message_get_subject(msg) : "";
  out.to = header("To");
  out.in_reply_to = header("In-Reply-To");
  out.references = header("References");
  GMimePartIter* it = g_mime_part_iter_new(GMIME_OBJECT(msg));
  const auto content = [](GMimeObject* part) {
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(part));
    GMimeStream* mem = g_mime_stream_mem_new();
    // The wrapper undoes the part's transfer encoding as it writes, so the tests compare decoded
    // text.
    g_mime_data_wrapper_write_to_stream(w, mem);
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
    // The copy has to be made before mem is released, since the byte array belongs to it.
    std::string s(reinterpret_cast<const char*>(bytes->data), bytes->len);
    g_object_unref(mem);
    return s;
  };
  const auto visit = [&](GMimeObject* part) {
    // Multiparts are GMimeObjects but not GMimeParts and have no content of their own to read.
    if (!GMIME_IS_PART(part)) return;
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (g_mime_content_type_is_type(type, "text", "calendar")) {
      // With several calendar parts the last one visited wins; the same holds for plain text.
      out.calendar = content(part);
      const char* m = g_mime_content_type_get_parameter(type, "method");
      out.calendar_method = m ? m : "";
    } else if (g_mime_content_type_is_type(type, "text", "plain")) {
      out.text = content(part);
    }
  };
  if (GMIME_IS_MULTIPART(g_mime_message_get_mime_part(msg))) {
    do visit(g_mime_part_iter_get_current(it));
    while (g_mime_part_iter_next(it));
  } else {
    visit(g_mime_message_get_mime_part(msg));
  }
  g_mime_part_iter_free(it);
  g_object_unref(msg);
  return out;
}

}  // namespace morvane::engine::testing
