// The FolderSync entry reader on every element of a WBXML document.
#include "eas_items.hpp"
#include "morvane/eas/folder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::on_every_element(data, size, [](const eas::Element& e) {
    const eas::FolderEntry entry = eas::FolderEntry::from_element(e);
    (void)entry.kind();
  });
  return 0;
}
