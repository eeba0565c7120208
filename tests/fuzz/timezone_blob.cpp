// The ActiveSync TimeZone blob: the first two bytes choose the year it is read for, the rest is
// the blob's bytes (given to the reader in base64, as a server sends it). A zone read from a
// blob is written back as one.
#include <string>

#include "fuzz_target.hpp"
#include "morvane/calendar/timezone_blob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  if (size < 2) return 0;
  const std::uint32_t year = 1900 + (data[0] | (data[1] << 8)) % 300;
  const std::string text = calendar::base64_encode(fuzz::as_bytes(data + 2, size - 2));
  if (auto zone = calendar::timezone_blob_to_zone(text, year)) {
    const std::string again = calendar::zone_to_timezone_blob(zone->first, year);
    fuzz::check(calendar::decode_timezone_blob(again).has_value(), "a written blob reads back");
  }
  // The base64 reader on its own, with the input as text.
  if (auto bytes = calendar::base64_decode(fuzz::as_text(data, size)))
    fuzz::check(calendar::base64_encode(*bytes) == fuzz::as_text(data, size), "base64 decoding is strict");
  return 0;
}
