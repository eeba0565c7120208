/*
 * Checks the conversion between calendar dates and day counts from 1970-01-01, and the two text
 * forms of a millisecond timestamp with the parser that reads them back. The day functions are
 * compared with a separate slow walk over the calendar. The text tests then build many of their
 * timestamps from days_from_civil, so a break in the day arithmetic can fail them as well.
 */
#include "morvane/model/datetime.hpp"

#include <gtest/gtest.h>

namespace morvane::model {
namespace {

// An independent day count: walk whole years and months from 1970.
std::int64_t naive_days(std::int64_t y, int m, int d) {
  // Century years are leap only when divisible by 400: 1900 is not, 2000 is. The remainder tests
  // also hold for negative years, as a multiple leaves zero whatever its sign.
  auto leap = [](std::int64_t yr) { return (yr % 4 == 0 && yr % 100 != 0) || yr % 400 == 0; };
  static const int kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::int64_t days = 0;
  // Earlier years are summed up to 1969 and subtracted. For 1969-12-31 that is -365, then 334 for
  // January to November, then 31 - 1, giving -1.
  if (y >= 1970)
    for (std::int64_t yr = 1970; yr < y; ++yr) days += leap(yr) ? 366 : 365;
  else
    for (std::int64_t yr = y; yr < 1970; ++yr) days -= leap(yr) ? 366 : 365;
  for (int mm = 1; mm < m; ++mm) days += kMonth[mm - 1] + (mm == 2 && leap(y));
  return days + d - 1;
}

TEST(DaysFromCivil, EveryDayOfTwentyThousandYears) {
  auto leap = [](std::int64_t yr) { return (yr % 4 == 0 && yr % 100 != 0) || yr % 400 == 0; };
  static const int kMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The slow walk runs once, for the first day; from there the count goes up by one per valid
  // date, so a skipped or repeated day at any month or year boundary fails.
  std::int64_t expected = naive_days(-9999, 1, 1);
  for (std::int64_t y = -9999; y <= 9999; ++y) {
    for (unsigned m = 1; m <= 12; ++m) {
      const int len = kMonth[m - 1] + (m == 2 && leap(y));
      for (int d = 1; d <= len; ++d) {
        // ASSERT stops at the first mismatch; the loop covers about 7.3 million days, and one
        // early slip would otherwise be reported for each day after it.
        ASSERT_EQ(days_from_civil(y, m, static_cast<unsigned>(d)), expected) << y << "-" << m << "-" << d;
        auto back = civil_from_days(expected);
        ASSERT_TRUE(back.year == y && back.month == m && back.day == static_cast<unsigned>(d));
        ++expected;
      }
    }
  }
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // A day past the month's end carries over into the next month instead of failing.
  EXPECT_EQ(days_from_civil(2023, 4, 31), days_from_civil(2023, 5, 1));
}

TEST(DateTimeText, Formats) {
  struct Case {
    std::int64_t ms;
    const char* eas;
    const char* ical;
  };
  const std::int64_t y10000 = days_from_civil(10000, 1, 2) * 86400000;
  // Times before 1970 round down, so -1 falls in the last second of 1969. Years are padded to four
  // characters with the sign included, giving -005, and grow to five digits from 10000. The second
  // form drops the milliseconds.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z", "19700101T000000Z"},
      {-1, "1969-12-31T23:59:59.999Z", "19691231T235959Z"},
      {1709647629123, "2024-03-05T14:07:09.123Z", "20240305T140709Z"},
      {y10000, "10000-01-02T00:00:00.000Z", "100000102T000000Z"},
      {days_from_civil(5, 6, 7) * 86400000, "0005-06-07T00:00:00.000Z", "00050607T000000Z"},
      {days_from_civil(-5, 6, 7) * 86400000, "-005-06-07T00:00:00.000Z", "-0050607T000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_eas_datetime(c.ms), c.eas);
    EXPECT_EQ(format_ical_utc(c.ms), c.ical);
  }
}

TEST(DateTimeText, RoundTripsForFourDigitYears) {
  // The values include the first moment of year 0, the last millisecond of 9999 and 2000-02-29.
  for (std::int64_t ms : {std::int64_t{0}, std::int64_t{-62167219200000}, std::int64_t{1709647629123},
                          std::int64_t{253402300799999}, std::int64_t{951782400000}}) {
    EXPECT_EQ(parse_datetime_digits(format_eas_datetime(ms)), ms);
    // The second form has no milliseconds, so the expected value is rounded down to a whole
    // second. Adding 1000 between the remainders keeps that true below zero: -1 gives 999 and so
    // -1000.
    const std::int64_t whole = ms - ((ms % 1000) + 1000) % 1000;
    EXPECT_EQ(parse_datetime_digits(format_ical_utc(ms)), whole);
  }
  const std::int64_t y10000 = days_from_civil(10000, 1, 2) * 86400000;
  EXPECT_NE(parse_datetime_digits(format_eas_datetime(y10000)), y10000);
}

TEST(DateTimeText, ParsesDigits) {
  const std::int64_t day = 86400000;
  const std::int64_t mar5 = days_from_civil(2024, 3, 5) * day;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Eight digits are the least that reads, and a lone ninth is ignored. Month 13 and day 0 are
  // refused, yet February 30 rolls over to March 1 and hour 99 simply adds 99 hours. An offset
  // ahead of UTC is subtracted: 10:20:30+01:00 is 09:20:30, while -0530 gives 15:50:30.
  const Case cases[] = {
      {"20240305", mar5},
      {"202403051", mar5},
      {"2024-03-05T10:20:30Z", mar5 + (10 * 3600 + 20 * 60 + 30) * 1000},
      {"2024-03-05T10:20:30.456Z", mar5 + (10 * 3600 + 20 * 60 + 30) * 1000 + 456},
      {"2024-13-05", std::nullopt},
      {"2024-03-00", std::nullopt},
      {"2024-02-30", days_from_civil(2024, 3, 1) * day},
      {"1234567", std::nullopt},
      {"ab-cd 12:34 x5 ZZZ", std::nullopt},
      {"2024-03-05T99", mar5 + 99 * 3600000},
      // A UTC offset after the time is applied.
      {"2024-03-05T10:20:30+01:00", mar5 + (9 * 3600 + 20 * 60 + 30) * 1000},
      {"2024-03-05T10:20:30-0530", mar5 + (15 * 3600 + 50 * 60 + 30) * 1000},
      {"2024-03-05T10:20:30.500+01:00", mar5 + (9 * 3600 + 20 * 60 + 30) * 1000 + 500},
      {"2024-03-05 10:20:30 +0100", mar5 + (9 * 3600 + 20 * 60 + 30) * 1000},
      // A date alone keeps its dashes as separators.
      {"2024-03-05", mar5},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_datetime_digits(c.text), c.ms) << c.text;
}

}  // namespace
}  // namespace morvane::model
