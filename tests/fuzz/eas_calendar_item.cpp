// The calendar item reader on every element of a WBXML document, then the series it gives.
#include "eas_items.hpp"
#include "morvane/calendar/eas_series.hpp"
#include "morvane/eas/calendar_item.hpp"
#include "occurrences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  fuzz::on_every_element(data, size, [](const eas::Element& e) {
    const calendar::EasCalendarItem item = eas::calendar_item_from_eas(e);
    // What the client does next with an item: the series, and its occurrences in view.
    if (auto read = calendar::series_from_eas(item)) fuzz::expand_a_year(read->series);
  });
  return 0;
}
