// The billing cards' dates: the kit's local-time texts in two time zones, and
// the UTC period of a workspace's bill, which no time zone moves.
#include "PeloraWindows/screens/billing/billing_dates.h"

#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/screens/billing/tests/local_zone.h"

namespace pelora::ui::testing {
namespace {

using PeloraWindows::implementation::App;

constexpr int64_t kMar1 = 1740787200;   // 2025-03-01 00:00 UTC
constexpr int64_t kApr1 = 1743465600;   // 2025-04-01 00:00 UTC
constexpr int64_t kMar15 = 1741996800;  // 2025-03-15 00:00 UTC
constexpr int64_t kApr15 = 1744675200;  // 2025-04-15 00:00 UTC
constexpr int64_t kDec15 = 1734220800;  // 2024-12-15 00:00 UTC
constexpr int64_t kJan15 = 1736899200;  // 2025-01-15 00:00 UTC

TEST(BillingDates, NoTimeIsADashInEveryZone) {
  for (const char* tz : {kUtc, kWestOfUtc}) {
    LocalZone zone(tz);
    for (int64_t t : {int64_t{0}, int64_t{-1}}) {
      EXPECT_EQ(App::DateShortText(t), L"\u2014") << tz << " " << t;
      EXPECT_EQ(App::MonthYearLocalText(t), L"\u2014") << tz << " " << t;
    }
  }
}

TEST(BillingDates, ShortDateAndMonthFollowTheLocalDay) {
  {
    LocalZone zone(kUtc);
    EXPECT_EQ(App::DateShortText(kMar1), L"Mar 1, 2025");
    EXPECT_EQ(App::MonthYearLocalText(kMar1), L"March 2025");
    EXPECT_EQ(App::MonthYearLocalText(kDec15), L"December 2024");
  }
  LocalZone zone(kWestOfUtc);  // midnight UTC is still the evening before
  EXPECT_EQ(App::DateShortText(kMar1), L"Feb 28, 2025");
  EXPECT_EQ(App::MonthYearLocalText(kMar1), L"February 2025");
}

struct PeriodCase {
  const char* name;
  int64_t start;
  int64_t end;
  const wchar_t* utc;   // PeriodText with the computer on UTC
  const wchar_t* west;  // PeriodText five hours west of UTC
  const char* range;    // PeriodRangeText, in UTC whatever the zone
};

class Period : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(Period, LocalTextMovesWithTheZoneAndTheRangeStaysInUtc) {
  const auto& c = GetParam();
  {
    LocalZone zone(kUtc);
    EXPECT_EQ(App::PeriodText(c.start, c.end), c.utc);
    EXPECT_EQ(pelora::util::PeriodRangeText(c.start, c.end), c.range);
  }
  LocalZone zone(kWestOfUtc);
  EXPECT_EQ(App::PeriodText(c.start, c.end), c.west);
  EXPECT_EQ(pelora::util::PeriodRangeText(c.start, c.end), c.range);
}

INSTANTIATE_TEST_SUITE_P(BillingDates, Period,
                         ::testing::Values(
                             // Midnight to midnight of a calendar month (UTC): one month in UTC, two to the west.
                             PeriodCase{"SameMonth", kMar1, kApr1, L"Mar 1 \u2013 31, 2025",
                                        L"Feb 28 \u2013 Mar 31, 2025", "Mar 1 \u2013 31, 2025"},
                             PeriodCase{"CrossedMonth", kMar15, kApr15, L"Mar 15 \u2013 Apr 14, 2025",
                                        L"Mar 14 \u2013 Apr 14, 2025", "Mar 15 \u2013 Apr 14, 2025"},
                             PeriodCase{"CrossedYear", kDec15, kJan15, L"Dec 15, 2024 \u2013 Jan 14, 2025",
                                        L"Dec 14, 2024 \u2013 Jan 14, 2025", "Dec 15, 2024 \u2013 Jan 14, 2025"},
                             // An end of 0 shows second 0 as the last day; the range has nothing to show.
                             PeriodCase{"EndZero", kMar1, 0, L"Mar 1, 2025 \u2013 Jan 1, 1970",
                                        L"Feb 28, 2025 \u2013 Dec 31, 1969", ""},
                             PeriodCase{"OneSecond", kMar1, kMar1 + 1, L"Mar 1 \u2013 1, 2025",
                                        L"Feb 28 \u2013 28, 2025", "Mar 1 \u2013 1, 2025"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeriodRangeText, EmptyWithoutAStartOrWhenTheEndIsNotAfterIt) {
  EXPECT_EQ(pelora::util::PeriodRangeText(0, kApr1), "");
  EXPECT_EQ(pelora::util::PeriodRangeText(-5, kApr1), "");
  EXPECT_EQ(pelora::util::PeriodRangeText(kMar1, kMar1), "");
  EXPECT_EQ(pelora::util::PeriodRangeText(kApr1, kMar1), "");
}

}  // namespace
}  // namespace pelora::ui::testing
