// IMAP response lines as the client reads them in SELECT, FETCH, STATUS and CAPABILITY
// answers: the values of each line, then what the client takes from them (UID sets, flags,
// dates, envelopes, body structures and the preview). The input is wire text.
#include "fuzz_target.hpp"
#include "morvane/imap/client.hpp"
#include "morvane/imap/formats.hpp"
#include "morvane/imap/mime.hpp"
#include "wire.hpp"

namespace {

using namespace morvane;

void read_fetch(const std::vector<imap::ImapValue>& items) {
  std::vector<imap::MimePart> parts;
  std::string header, body;
  for (const auto& [key, value] : imap::attribute_pairs(items)) {
    (void)value->as_u64();
    if (key == "FLAGS" && value->is_list()) {
      std::vector<std::string> flags;
      for (const auto& f : value->items())
        if (auto t = f.as_text()) flags.push_back(std::move(*t));
      (void)imap::keyword_flags(flags);
      (void)imap::has_flagged_flag(flags);
    } else if (key == "INTERNALDATE") {
      if (auto t = value->as_text()) (void)imap::parse_internaldate(*t);
    } else if (key == "ENVELOPE") {
      (void)imap::parse_envelope(*value);
    } else if (key == "BODYSTRUCTURE") {
      parts = imap::collect_parts(*value);
    } else if (key.starts_with("BODY[HEADER")) {
      header = value->raw();
    } else if (key.starts_with("BODY[TEXT]")) {
      body = value->raw();
    }
  }
  const std::string preview = imap::build_preview(parts, header, body);
  fuzz::check(fuzz::utf8_length(preview) <= 255, "a preview holds at most 255 characters");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const imap::ResponseLine& line : fuzz::response_lines(fuzz::as_text(data, size))) {
    const auto values = imap::parse_values(line);
    if (values.empty()) continue;
    const auto first = values[0].as_text();
    const auto second = values.size() >= 2 ? values[1].as_text() : std::nullopt;
    if (first == "VANISHED") {
      if (auto set = values.back().as_text()) (void)imap::parse_uid_set(*set);
    } else if (first == "CAPABILITY" || first == "OK") {
      (void)imap::parse_capability_list(line.line);
    } else if (values.size() >= 3 && values[2].is_list() && (second == "FETCH" || first == "STATUS")) {
      read_fetch(values[2].items());
    }
  }
  return 0;
}
