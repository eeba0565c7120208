// RRULE text: a rule or a CalendarError; a rule writes back to text that reads as the same
// rule, and expands in ascending order from a few start dates.
#include <string>

#include "fuzz_target.hpp"
#include "morvane/calendar/ics.hpp"
#include "morvane/calendar/rrule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  using calendar::RRule;
  const auto until = [](std::string_view t) { return calendar::ics_datetime_wallclock(t); };
  auto parsed = RRule::parse(fuzz::as_text(data, size), until);
  if (!parsed) return 0;
  const RRule& rule = parsed->rule;
  const calendar::TimeBasis basis = calendar::TimeBasis::floating();
  const std::string text = rule.write(basis, calendar::format_until);
  auto again = RRule::parse(text, until);
  fuzz::check(again.has_value(), "a written rule reads back");
  fuzz::check(again->rule == rule, "a written rule reads back as the same rule");
  // 2024-01-31, 2024-02-29 and 2025-12-31: month ends, a leap day and a year end.
  for (std::int64_t start : {19753, 19782, 20453}) {
    calendar::RRuleExpansion expansion(rule, start);
    std::int64_t last = start - 1;
    for (int i = 0; i < 500; ++i) {
      const auto next = expansion.next();
      if (!next) break;
      fuzz::check(*next > last, "occurrence dates ascend");
      last = *next;
    }
  }
  return 0;
}
