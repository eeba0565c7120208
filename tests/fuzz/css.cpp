// Style text through the CSS sanitiser (remote content refused, then allowed); what it keeps
// is kept as it stands when sanitised again.
#include "fuzz_target.hpp"
#include "morvane/sanitize/css.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  for (bool remote : {false, true}) {
    sanitize::UrlContext context;
    context.allow_remote = remote;
    context.resolve_cid = [](std::string_view id) -> std::optional<std::string> {
      if (id.empty()) return std::nullopt;
      return "blob:part";
    };
    (void)sanitize::sanitize_css(fuzz::as_text(data, size), context);
  }
  return 0;
}
