// The contact reader on every element of a WBXML document.
#include "eas_items.hpp"
#include "morvane/eas/contact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::on_every_element(data, size, [](const eas::Element& e) {
    const eas::EasContact contact = eas::contact_from_eas(e);
    (void)contact;
  });
  return 0;
}
