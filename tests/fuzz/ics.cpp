// iCalendar text into series (a Series or a CalendarError), each expanded over a year, and the
// series written back out.
#include "fuzz_target.hpp"
#include "morvane/calendar/ics.hpp"
#include "occurrences.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  static const std::vector<std::string> own = {"me@example.com"};
  auto parsed = calendar::parse_ics(fuzz::as_text(data, size), own);
  if (!parsed) return 0;
  for (const calendar::Series& s : parsed->series) fuzz::expand_a_year(s);
  (void)calendar::write_ics(parsed->series, calendar::WriteOptions{});
  return 0;
}
