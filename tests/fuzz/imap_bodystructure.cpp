// A BODYSTRUCTURE value (wire text, literals allowed) into its leaf parts, and the parts'
// parameters and names as the client reads them.
#include "fuzz_target.hpp"
#include "morvane/imap/mime.hpp"
#include "wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  for (const imap::ResponseLine& line : fuzz::response_lines(fuzz::as_text(data, size))) {
    for (const imap::ImapValue& value : imap::parse_values(line)) {
      for (const imap::MimePart& part : imap::collect_parts(value)) {
        if (part.filename) (void)imap::decode_encoded_words(*part.filename);
        (void)imap::TransferDecoder::make(part.encoding).kind();
      }
      if (value.is_list()) {
        for (const imap::ImapValue& item : value.items())
          if (item.is_list()) {
            const imap::BodyParams params = imap::parse_body_params(item);
            (void)imap::param_value(params, "charset");
            (void)imap::param_value(params, "name");
            (void)imap::param_value(params, "filename");
          }
      }
    }
  }
  return 0;
}
