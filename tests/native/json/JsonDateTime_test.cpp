/*
 * Checks the conversions between calendar parts, ticks and JSON date text. Ticks count
 * 100-nanosecond steps from the first day of year 1, and all the text tests build their expected
 * values from them through the Ticks helper. The formatters have a round-trip form with a fixed
 * fraction and an ISO form with a trimmed one. The master parser reads everything as UTC, while
 * the ISO parser keeps what the text says about its zone.
 */
#include <gtest/gtest.h>

#include "halvern/json/JsonDateTime.hpp"

namespace halvern::json {
namespace {

// Dereferences the result unchecked, so the parts must name a real date and time. The last
// argument is a count of ticks below one second, from 0 to 9999999.
std::int64_t Ticks(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int frac = 0) {
  return *TicksFromParts({y, mo, d, h, mi, s, frac});
}

TEST(JsonDateTimeTest, TicksAndPartsRoundTripAcrossTheCalendar) {
  EXPECT_EQ(Ticks(1, 1, 1), 0);
  EXPECT_EQ(Ticks(1970, 1, 1), kUnixEpochTicks);
  EXPECT_EQ(Ticks(9999, 12, 31, 23, 59, 59, 9999999), kMaxTicks);
  for (const auto& p :
       {DateTimeParts{2000, 2, 29, 12, 0, 1, 5}, DateTimeParts{2026, 12, 15, 8, 17, 5, 1234567},
        DateTimeParts{1900, 3, 1}, DateTimeParts{2400, 12, 31, 23, 59, 59, 9999999}}) {
    const DateTimeParts back = PartsFromTicks(*TicksFromParts(p));
    EXPECT_EQ(back.year, p.year);
    EXPECT_EQ(back.month, p.month);
    EXPECT_EQ(back.day, p.day);
    EXPECT_EQ(back.hour, p.hour);
    EXPECT_EQ(back.second, p.second);
    EXPECT_EQ(back.fraction, p.fraction);
  }
  // Every day of common, leap and century years, at its first and last tick:
  // the month and day come back across every month boundary.
  for (const int year : {1, 1900, 2000, 2023, 2024, 9999}) {
    for (int month = 1; month <= 12; ++month) {
      for (int day = 1; day <= 31; ++day) {
        const auto first = TicksFromParts({year, month, day});
        // Days a month does not have, such as 31 April, are refused by the conversion and skipped
        // here.
        if (!first) continue;
        // The second value is the day's last tick; one more would be midnight of the next day.
        for (const std::int64_t ticks : {*first, *first + 24 * 60 * kTicksPerMinute - 1}) {
          const DateTimeParts back = PartsFromTicks(ticks);
          EXPECT_EQ(back.year, year) << ticks;
          EXPECT_EQ(back.month, month) << ticks;
          EXPECT_EQ(back.day, day) << ticks;
        }
      }
    }
  }
  // 1900 divides by 100 but not by 400, so it has no 29 February. Hour 24 is refused as well,
  // rather than carried into the next day.
  EXPECT_FALSE(TicksFromParts({1900, 2, 29}));
  EXPECT_FALSE(TicksFromParts({2026, 13, 1}));
  EXPECT_FALSE(TicksFromParts({2026, 1, 1, 24}));
}

TEST(JsonDateTimeTest, RoundTripAndIsoForms) {
  const DateTimeOffset utc{Ticks(2026, 12, 15, 8, 17, 5, 1234567), 0};
  EXPECT_EQ(FormatRoundTrip(utc), "2026-12-15T08:17:05.1234567+00:00");
  EXPECT_EQ(FormatRoundTrip(DateTimeOffset{}), "0001-01-01T00:00:00.0000000+00:00");
  // The ticks are UTC and the offset is added only for display: 10:00 with 120 minutes prints as
  // 12:00+02:00.
  const DateTimeOffset plus2{Ticks(2024, 5, 1, 10), 120};
  EXPECT_EQ(FormatRoundTrip(plus2), "2024-05-01T12:00:00.0000000+02:00");
  EXPECT_EQ(FormatIso(plus2), "2024-05-01T12:00:00+02:00");
  // 10:00 less 90 minutes is 08:30, and 1200000 ticks are .1200000 of a second, trimmed to .12.
  EXPECT_EQ(FormatIso(DateTimeOffset{Ticks(2024, 5, 1, 10, 0, 0, 1200000), -90}),
            "2024-05-01T08:30:00.12-01:30");
  EXPECT_EQ(FormatIso(DateTime{Ticks(2024, 5, 1, 10), DateTimeKind::Utc}), "2024-05-01T10:00:00Z");
  // Five ticks need all seven digits. An unspecified kind writes no zone at all.
  EXPECT_EQ(FormatIso(DateTime{Ticks(2024, 5, 1, 10, 0, 0, 5), DateTimeKind::Unspecified}),
            "2024-05-01T10:00:00.0000005");
  EXPECT_EQ(FormatRoundTrip(DateTime{Ticks(2024, 5, 1, 10), DateTimeKind::Utc}),
            "2024-05-01T10:00:00.0000000Z");
  EXPECT_EQ(FormatGeneral(plus2), "05/01/2024 12:00:00 +02:00");
}

TEST(JsonDateTimeTest, MasterPatternsReadAsUtc) {
  struct Case {
    std::string_view text;
    std::int64_t utc;
  };
  // Fraction digits count from the left, so .1 means 1000000 ticks. An offset is taken off to
  // reach UTC: 12:00+02:00 becomes 10:00.
  const Case ok[] = {
      {"2024-05-01T12:00:00.1234567Z", Ticks(2024, 5, 1, 12, 0, 0, 1234567)},
      {"2024-05-01T12:00:00.1Z", Ticks(2024, 5, 1, 12, 0, 0, 1000000)},
      {"2024-05-01T12:00:00Z", Ticks(2024, 5, 1, 12)},
      {"2024-05-01T12:00:00", Ticks(2024, 5, 1, 12)},  // no zone: taken as UTC
      {"2024-05-01T12:00:00+02:00", Ticks(2024, 5, 1, 10)},
      {"20240501T120000.5+02:00", Ticks(2024, 5, 1, 10, 0, 0, 5000000)},
      {"20240501T120000Z", Ticks(2024, 5, 1, 12)},
  };
  for (const auto& c : ok) {
    const auto v = ParseMasterDateTime(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind, DateTimeKind::Utc);
    EXPECT_EQ(v->ticks, c.utc) << c.text;
  }
  // Among the refusals are a space for the T, eight fraction digits, missing seconds, a month of
  // one digit, a point with no digits after it, 30 February and text after the zone.
  for (std::string_view bad : {"2024-05-01 12:00:00Z", "2024-05-01T12:00:00.12345678Z", "2024-05-01T12:00Z",
                               "2024-05-01", "2024-5-01T12:00:00Z", "2024-05-01T12:00:00.Z",
                               "2024-02-30T00:00:00Z", "2024-05-01T12:00:00Zx", ""}) {
    EXPECT_FALSE(ParseMasterDateTime(bad)) << bad;
  }
  EXPECT_EQ(ParseMasterDate("2024-05-01"), (DateOnly{2024, 5, 1}));
  EXPECT_EQ(ParseMasterDate("20240501"), (DateOnly{2024, 5, 1}));
  EXPECT_FALSE(ParseMasterDate("2024-5-1"));
  EXPECT_FALSE(ParseMasterDate(" 2024-05-01"));
}

TEST(JsonDateTimeTest, IsoReadingKeepsTheZoneKind) {
  const auto utc = ParseIsoDateTime("2024-05-01T10:00:00.5Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->kind, DateTimeKind::Utc);
  EXPECT_EQ(utc->ticks, Ticks(2024, 5, 1, 10, 0, 0, 5000000));
  // Unlike the master patterns, this form may leave out the seconds. Without a zone the kind stays
  // unspecified instead of becoming UTC.
  const auto plain = ParseIsoDateTime("2024-05-01T10:00");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kind, DateTimeKind::Unspecified);
  const auto dto = ParseIsoDateTimeOffset("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(dto);
  // The offset form keeps both facts: the instant in UTC and the offset it was written with.
  EXPECT_EQ(dto->utc_ticks, Ticks(2024, 5, 1, 10));
  EXPECT_EQ(dto->offset_minutes, 120);
  // Minutes are still required after the hour, and an offset of 15 hours is out of range.
  EXPECT_FALSE(ParseIsoDateTime("2024-05-01T10"));
  EXPECT_FALSE(ParseIsoDateTime("2024-05-01T10:00:00+15:00"));
}

}  // namespace
}  // namespace halvern::json
