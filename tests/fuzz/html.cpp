// A message's HTML body through the display pipeline (with and without remote content, and
// with an inline part resolver), then its plain-text form.
#include "fuzz_target.hpp"
#include "morvane/sanitize/display.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  static const sanitize::FontMap map = sanitize::FontMap::load(std::nullopt);
  const sanitize::FontPair fonts{map, sanitize::FontPlatform::linux};
  const std::string_view html = fuzz::as_text(data, size);
  sanitize::DisplayOptions options;
  options.cid_resolver = [](std::string_view id) -> std::optional<std::string> {
    if (id.empty() || id.size() > 64) return std::nullopt;
    return "blob:part-" + std::string(id.size() % 10, 'x');
  };
  (void)sanitize::sanitize_message_html(fonts, html, options);
  options.allow_remote = true;
  options.charset = "windows-1252";
  (void)sanitize::sanitize_message_html(fonts, html, options);
  (void)sanitize::plain_text_to_html(fonts, html);
  return 0;
}
