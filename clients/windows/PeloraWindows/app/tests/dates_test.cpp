/*
 * Checks the date helpers against fixed instants: text is parsed to Unix seconds, seconds are
 * turned into calendar texts, and pairs of times become ages, countdowns and durations. Most
 * checks share one instant, T, or a fixed "now", so no result depends on the real clock. The
 * parsers differ in how they treat offsets and failures, and the formatters in how they treat
 * zero, and the tables pin those differences down.
 */
#include "PeloraWindows/app/dates.h"

#include <gtest/gtest.h>

using namespace pelora::util;

namespace {

constexpr int64_t T = 1741944413;  // 2025-03-14T09:26:53Z

// ParseTimestamp drops fractions and ignores the offset, so "+02:00" still gives T. The narrow
// form reports failure as 0.
TEST(Dates, ParsersTable) {
  for (const wchar_t* s : {L"2025-03-14T09:26:53Z", L"2025-03-14T09:26:53.123456Z", L"2025-03-14T09:26:53+02:00"})
    EXPECT_EQ(ParseTimestamp(s), T) << s;
  EXPECT_FALSE(ParseTimestamp(L"2025-03-14"));
  EXPECT_FALSE(ParseTimestamp(L""));
  EXPECT_EQ(ParseTimestamp(L"2025-13-01T00:00:00"), ParseTimestamp(L"2026-01-01T00:00:00"));  // carried over
  EXPECT_EQ(ParseTimestampNarrow("2025-03-14T09:26:53Z"), T);
  EXPECT_EQ(ParseTimestampNarrow("not a time"), 0);
  EXPECT_EQ(ParseTimestampNarrow(""), 0);

  struct Case {
    const char* in;
    int64_t want;
  } iso[] = {
      {"2025-03-14T09:26:53+02:00", T - 7200},
      {"2025-03-14T09:26:53-05:00", T + 5 * 3600},
      {"2025-03-14T09:26:53Z", T},
      {"2025-03-14T09:26:53", T},
      {"2025-03-14T09:26:53+0200", T},
      {"2025-03-14T09:26:53.5+05:30", T - 5 * 3600 - 1800},
      {"1969-12-31T23:59:59Z", -1},
      {"2025-03-14", 0},
      {"garbage", 0},
  };
  // ParseIso8601 does apply an offset written with a colon: 09:26:53+02:00 is 07:26:53 UTC, or T -
  // 7200. Without the colon, "+0200" is ignored. One second before the epoch gives -1, not the 0
  // of a failure.
  for (const auto& c : iso) EXPECT_EQ(ParseIso8601(c.in), c.want) << c.in;
}

TEST(Dates, CalendarTextsTable) {
  EXPECT_EQ(MonthYearText(0), "Undated");
  EXPECT_EQ(MonthYearText(T), "March 2025");
  EXPECT_EQ(DateText(0), "");
  EXPECT_EQ(DateText(T), "March 2025");
  EXPECT_EQ(HistoryDateText(T), "14 Mar 2025");
  EXPECT_EQ(HistoryDateText(1725148800), "1 Sep 2024");
  EXPECT_EQ(HistoryDateText(-5), "");
  EXPECT_EQ(LongDateText(T), "14 March");
  // Here 0 is a real day, the epoch, while MonthYearText and DateText treat it as no date.
  EXPECT_EQ(LongDateText(0), "1 January");
  EXPECT_EQ(MonthDayText(T), "14 March");
  EXPECT_EQ(DateText(951782400), "February 2000");  // 2000-02-29, a leap day
  EXPECT_EQ(HistoryDateText(951782400), "29 Feb 2000");
}

TEST(Dates, CivilDayArithmeticRoundTrips) {
  // The days include both sides of the epoch, 1 March 1970 (59) and the leap day 29 February 2000
  // (11016).
  for (int64_t d : {-719468LL, -1LL, 0LL, 59LL, 60LL, 11016LL, 20161LL, 2932896LL}) {
    auto c = CivilFromDays(d);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), d) << d;
  }
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(2025, 3, 14), T / 86400);
}

TEST(Dates, AgesAndDurationsTable) {
  const int64_t now = 2000000000;
  struct Ago {
    std::optional<int64_t> t;
    const wchar_t* want;
  } agos[] = {
      {std::nullopt, L"\u2014"},  {now - 59, L"just now"},   {now - 60, L"1 m ago"},   {now - 3600, L"1 h ago"},
      {now - 86399, L"23 h ago"}, {now - 86400, L"1 d ago"}, {now + 100, L"just now"},
  };
  // Ages round down to the largest whole unit: 86399 seconds is 23 h, one more makes 1 d. A time
  // in the future reads as just now.
  for (const auto& a : agos) EXPECT_EQ(FormatAgo(a.t, now), a.want);
  // Minutes do not roll over into hours: 3661 seconds is 61 minutes and 1 second.
  EXPECT_EQ(FormatCountdown(now + 3661, now), L"61:01");
  EXPECT_EQ(FormatCountdown(now + 125, now), L"2:05");
  EXPECT_EQ(FormatCountdown(now, now), L"Retrying\u2026");
  EXPECT_EQ(FormatDuration(now - 59, now), L"0m");
  EXPECT_EQ(FormatDuration(now - 7200, now), L"2h 0m");
  // 3725 seconds is 1 h 2 m 5 s, and the seconds are dropped.
  EXPECT_EQ(FormatDuration(now - 3725, now), L"1h 2m");
  EXPECT_EQ(FormatDuration(now + 5, now), L"0m");
  EXPECT_EQ(RelativeTimeAgo(1, "minute"), "1 minute ago");
  EXPECT_EQ(RelativeTimeAgo(0, "day"), "0 days ago");
  EXPECT_EQ(RelativeTimeAgo(3, "hour"), "3 hours ago");
}

}  // namespace
