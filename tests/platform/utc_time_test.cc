/*
 * Checks that UTC times and their text form convert into each other without loss. Expected values
 * are built from calendar numbers by one helper, so the parser is never judged by its own output.
 * One table runs both directions, a second covers spellings that are read but not written, and a
 * third lists text that must yield nullopt.
 */
#include "platform/utc_time.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using namespace std::chrono;

// Starts at midnight of the date and adds the smaller units in microseconds. The date must exist,
// since sys_days does not check it.
UtcTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long long us = 0) {
  return time_point_cast<microseconds>(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         microseconds(us);
}

TEST(UtcTime, WritesSecondsAndMicrosecondsOnlyWhenNotZero) {
  struct Case {
    UtcTime t;
    const char* text;
  };
  // The fraction has six digits or is left out: 1 microsecond prints as ".000001". One microsecond
  // before 1970 must borrow from the day before, giving 23:59:59.999999 and not a negative part.
  const Case cases[] = {
      {at(1970, 1, 1), "1970-01-01T00:00:00Z"},
      {at(2026, 3, 1, 9, 30), "2026-03-01T09:30:00Z"},
      {at(2024, 2, 29, 23, 59, 59, 1), "2024-02-29T23:59:59.000001Z"},
      {at(2026, 10, 12, 14, 3, 7, 500000), "2026-10-12T14:03:07.500000Z"},
      {at(1969, 12, 31, 23, 59, 59, 999999), "1969-12-31T23:59:59.999999Z"},
      {at(1, 1, 1), "0001-01-01T00:00:00Z"},
      {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_utc(c.t), c.text);
    EXPECT_EQ(parse_utc(c.text), c.t) << c.text;
  }
}

TEST(UtcTime, ReadsDatesOffsetsAndFractions) {
  struct Case {
    const char* text;
    UtcTime t;
  };
  // Text without a zone is taken as UTC. An offset is subtracted, so 12:00+02:00 is 10:00,
  // 01:00-05:30 is 06:30, and 00:30+01:00 falls on the previous day, here in February.
  const Case cases[] = {
      {"2026-03-01", at(2026, 3, 1)},
      {"2026-03-01T09:30", at(2026, 3, 1, 9, 30)},
      {"2026-03-01 09:30:15", at(2026, 3, 1, 9, 30, 15)},
      {"2026-03-01T09:30:15.5", at(2026, 3, 1, 9, 30, 15, 500000)},
      {"2026-03-01T09:30:15,25Z", at(2026, 3, 1, 9, 30, 15, 250000)},
      // Digits past the microsecond are dropped, never rounded up.
      {"2026-03-01T09:30:15.123456999Z", at(2026, 3, 1, 9, 30, 15, 123456)},
      {"2026-03-01T12:00:00+02:00", at(2026, 3, 1, 10)},
      {"2026-03-01T12:00:00+0200", at(2026, 3, 1, 10)},
      {"2026-03-01T12:00:00+02", at(2026, 3, 1, 10)},
      {"2026-03-01T01:00:00-05:30", at(2026, 3, 1, 6, 30)},
      {"2026-03-01T00:30:00+01:00", at(2026, 2, 28, 23, 30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_utc(c.text), c.t) << c.text;
  }
}

TEST(UtcTime, RefusesWhatItCannotReadExactly) {
  // Nine fraction digits are read in the table above, ten are refused here. Second 60, spaces at
  // either end and full-width digits are refused as well.
  for (const char* text : {"",
                           "2026",
                           "2026-3-01",
                           "2026-02-30",
                           "2025-02-29",
                           "0000-01-01",
                           "2026-13-01",
                           "2026-03-01T",
                           "2026-03-01T24:00",
                           "2026-03-01T09:60",
                           "2026-03-01T09:30:60",
                           "2026-03-01T09:30:15.",
                           "2026-03-01T09:30:15.1234567890",
                           "2026-03-01T09:30Zjunk",
                           "2026-03-01T09:30+2",
                           "2026-03-01T09:30+24:00",
                           "2026-03-01T09:30+02:",
                           "2026-03-01x",
                           " 2026-03-01",
                           "2026-03-01T09:30:15Z ",
                           "２０２６-03-01"}) {
    EXPECT_EQ(parse_utc(text), std::nullopt) << text;
  }
}

TEST(UtcTime, NowRoundTrips) {
  UtcTime now = utc_now();
  // The text carries at most six fraction digits, so this holds only while utc_now yields whole
  // microseconds.
  EXPECT_EQ(parse_utc(format_utc(now)), now);
}

}  // namespace
}  // namespace platform
