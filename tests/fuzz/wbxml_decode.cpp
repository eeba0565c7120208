// WBXML decoding: a tree or a WbxmlError; whatever decodes encodes, and that encoding is
// stable from then on.
#include "fuzz_target.hpp"
#include "morvane/eas/wbxml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  const auto input = fuzz::as_bytes(data, size);
  for (const eas::WbxmlLimits& limits : {eas::WbxmlLimits{}, eas::WbxmlLimits{4, 64, 16}}) {
    auto tree = eas::wbxml::decode(input, limits);
    if (!tree) {
      (void)tree.error().to_string();
      continue;
    }
    // A tree the decoder accepted is within the encoder's depth limit.
    auto once = tree->to_wbxml();
    fuzz::check(once.has_value(), "a decoded tree encodes");
    auto again = eas::wbxml::decode(*once);
    fuzz::check(again.has_value(), "a decoded tree's encoding decodes");
    auto twice = again->to_wbxml();
    fuzz::check(twice.has_value() && *twice == *once, "the encoding of a decoded tree is stable");
  }
  return 0;
}
