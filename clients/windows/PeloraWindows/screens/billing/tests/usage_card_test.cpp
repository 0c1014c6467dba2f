// The usage card: its lines and total, and the period its header shows.
#include <gtest/gtest.h>

#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/screens/billing/tests/local_zone.h"

namespace pelora::ui::testing {
namespace {

using pelora::orchestrator::BillingUsage;

// Builds the usage card from made-up usage records and checks what a user would read on it. Usage
// makes a record, UsageCase pairs it with an override and the expected texts, and the
// parameterised test compares the whole list in order. The last test looks at the row structure
// instead, since dividers carry no text.
constexpr int64_t kMar1 = 1740787200;  // 2025-03-01 00:00 UTC
constexpr int64_t kApr1 = 1743465600;  // 2025-04-01 00:00 UTC

// The total is fixed at 999 cents and is not the sum of the lines: two items make 100 + 200 = 300.
// A card showing $9.99 therefore prints the given total and does not add up the lines. The first
// line alone has a sublabel, so both row shapes are covered.
BillingUsage Usage(int64_t start, int64_t end, int items) {
  BillingUsage u;
  u.period_start = start;
  u.period_end = end;
  u.currency = L"usd";
  for (int i = 0; i < items; ++i)
    u.line_items.push_back({L"li", L"Line " + std::to_wstring(i), i == 0 ? L"52 h" : L"", 100 * (i + 1)});
  u.estimated_total = 999;
  return u;
}

struct UsageCase {
  const char* name;
  std::optional<BillingUsage> usage;
  std::wstring period;  // the caller's override
  std::vector<std::wstring> texts;
};

struct UsageCard : AppFixture, ::testing::WithParamInterface<UsageCase> {};

TEST_P(UsageCard, ShowsWhatRanAndItsPeriod) {
  // The card formats the record's period in local time, so the zone is pinned first. In a zone
  // west of UTC, midnight on March 1 would fall on the last day of February. The end is exclusive:
  // April 1 00:00 is expected to read as the 31st.
  LocalZone zone(kUtc);
  const auto& c = GetParam();
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BuildUsageCard(c.usage, c.period))), c.texts);
}

INSTANTIATE_TEST_SUITE_P(
    Billing, UsageCard,
    ::testing::Values(UsageCase{"Absent", std::nullopt, L"", {L"Usage this period", L"No usage this period."}},
                      UsageCase{"AbsentWithOverride",
                                std::nullopt,
                                L"Given",
                                {L"Usage this period", L"Given", L"No usage this period."}},
                      // No lines: no total, however much the total says.
                      UsageCase{"NoLines",
                                Usage(kMar1, kApr1, 0),
                                L"",
                                {L"Usage this period", L"Mar 1 \u2013 31, 2025", L"No usage this period."}},
                      UsageCase{"TwoLines",
                                Usage(kMar1, kApr1, 2),
                                L"",
                                {L"Usage this period", L"Mar 1 \u2013 31, 2025", L"Line 0", L"52 h", L"$1.00",
                                 L"Line 1", L"$2.00", L"Estimated total", L"$9.99"}},
                      UsageCase{"NoStartNoDates",
                                Usage(0, kApr1, 1),
                                L"",
                                {L"Usage this period", L"Line 0", L"52 h", L"$1.00", L"Estimated total", L"$9.99"}},
                      UsageCase{"OverrideWins",
                                Usage(kMar1, kApr1, 1),
                                L"Mar 1 \u2013 31, 2025 (UTC)",
                                {L"Usage this period", L"Mar 1 \u2013 31, 2025 (UTC)", L"Line 0", L"52 h", L"$1.00",
                                 L"Estimated total", L"$9.99"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppFixture, UsageLinesAreDividedAndTheTotalComesLast) {
  auto card = app->BuildUsageCard(Usage(kMar1, kApr1, 2), L"");
  // Two lines and the total: three rows with a divider between each pair.
  auto panels = drv::FindAllOf<x::StackPanel>(card);
  // The stack is found by its child count, 3 rows + 2 dividers = 5, which makes index 4 the last
  // row.
  auto rows = std::find_if(panels.begin(), panels.end(), [](const auto& p) { return p->Children().Size() == 5; });
  ASSERT_NE(rows, panels.end());
  EXPECT_TRUE(drv::FindByText((*rows)->Children().GetAt(4), L"Estimated total"));
}

}  // namespace
}  // namespace pelora::ui::testing
