// The mail item reader on every element of a WBXML document.
#include "eas_items.hpp"
#include "morvane/eas/email.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::on_every_element(data, size, [](const eas::Element& e) {
    const eas::EmailItem item = eas::email_from_eas(e);
    (void)item;
  });
  return 0;
}
