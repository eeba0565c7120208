/*
 * Guesses a MIME type from the ending of a file name by looking it up in a fixed table. The name
 * is lowered first, the text after its last dot is compared with the table row by row, and
 * whatever finds no row is given as application/octet-stream.
 */
#include "morvane/model/mime_type.hpp"

#include <array>
#include <string>

namespace morvane::model {
namespace {

struct ExtensionType {
  std::string_view extension;
  std::string_view mime;
};

// Extensions must be lower case and without the dot, since the lookup compares them exactly with a
// lowered name. A new row also needs the array size raised.
constexpr std::array<ExtensionType, 22> kExtensionTypes = {{
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"csv", "text/csv"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"eml", "message/rfc822"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

constexpr std::string_view kOctetStream = "application/octet-stream";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view mime_type_for_extension(std::string_view file_name) {
  std::string lower(file_name);
  for (char& c : lower) c = ascii_lower(c);
  // Only the last dot counts: "Backup.tar.GZ" gives "gz" and so application/gzip. A name without a
  // dot is looked up whole, so "pdf" gives application/pdf, and a name ending in a dot leaves
  // nothing to look up.
  const auto dot = lower.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view(lower)
                                                        : std::string_view(lower).substr(dot + 1);
  if (ext.empty()) return kOctetStream;
  for (const auto& e : kExtensionTypes) {
    if (e.extension == ext) return e.mime;
  }
  return kOctetStream;
}

}  // namespace morvane::model
