// The Sync answer reader (one Collection) on every element of a WBXML document.
#include "eas_items.hpp"
#include "morvane/eas/sync.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::on_every_element(data, size, [](const eas::Element& e) {
    const eas::SyncResponse response = eas::SyncResponse::from_element(e);
    (void)response;
  });
  return 0;
}
