// The credit tier card: where the paid total stands on the ladder, the
// caption under each tier, the ladder's drawing and what the card shows.
#include <gtest/gtest.h>

#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/screens/billing/tier_ladder.h"

namespace pelora::ui::testing {
namespace {

using pelora::linux_client::credit::Credit;
using pelora::linux_client::credit::Tier;

// The defaults give $100 per month and 2 machines at once, which is what the card tests expect
// wherever they don't set their own values.
Tier MakeTier(int32_t level, int64_t needPaid, int32_t machines = 2, int64_t perMonth = 10000, int32_t days = 0) {
  Tier t;
  t.level = level;
  t.need_paid_cents = needPaid;
  t.machines_at_once = machines;
  t.credit_per_30_days_cents = perMonth;
  t.need_days = days;
  return t;
}

// A ladder of the given (level, need_paid_cents) pairs, at the given level,
// with that paid total; the next tier is the one after the current, if any.
Credit MakeCredit(std::vector<std::pair<int32_t, int64_t>> steps, int32_t level, int64_t paid) {
  Credit c;
  for (auto [l, need] : steps) c.ladder.push_back(MakeTier(l, need));
  // Just the level of the current tier is filled in. A test that reads the tier's limits from the
  // card must assign the whole tier itself.
  c.tier.level = level;
  c.paid_cents = paid;
  // Writing i + 1 < size rather than i < size - 1 matters for an empty ladder, where the unsigned
  // subtraction would wrap to a huge number. The top level, or one not on the ladder, leaves next
  // unset. With repeated levels the last match wins.
  for (size_t i = 0; i + 1 < c.ladder.size(); ++i)
    if (c.ladder[i].level == level) c.next = c.ladder[i + 1];
  return c;
}

struct ProgressCase {
  const char* name;
  std::vector<std::pair<int32_t, int64_t>> steps;
  int32_t level;
  int64_t paid;
  // The filled share of the whole bar, from 0 to 1.
  double want;
};

class TierProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(TierProgressTest, StandsWhereThePaidTotalIs) {
  const auto& c = GetParam();
  EXPECT_DOUBLE_EQ(App::TierProgress(MakeCredit(c.steps, c.level, c.paid)), c.want);
}

// The bar has one equal segment between each two neighbouring tiers, whatever they cost.
// HalfwayToTheSecond stands at tier index 0 with 2500 of 5000 paid, so (0 + 0.5) / 2 = 0.25. The
// part within a segment is held between 0 and 1: $10 paid at tier 2 stays at 1 / 2, and $900 at
// tier 1 stops there too. Equal thresholds leave no span to divide by, so they add nothing. For
// repeated levels the last index counts: (1 + 0.5) / 2 = 0.75.
INSTANTIATE_TEST_SUITE_P(
    Ladders, TierProgressTest,
    ::testing::Values(ProgressCase{"NoLadder", {}, 1, 100, 0}, ProgressCase{"OneTier", {{1, 0}}, 1, 100, 0},
                      ProgressCase{"LevelNotInLadder", {{1, 0}, {3, 5000}}, 2, 2500, 0},
                      ProgressCase{"TopTierIsAll", {{1, 0}, {2, 5000}, {3, 50000}}, 3, 0, 1},
                      ProgressCase{"HalfwayToTheSecond", {{1, 0}, {2, 5000}, {3, 50000}}, 1, 2500, 0.25},
                      ProgressCase{"BelowItsOwnThresholdNoFill", {{1, 0}, {2, 5000}, {3, 50000}}, 2, 1000, 0.5},
                      ProgressCase{
                          "PastTheNextThresholdOneSegmentAtMost", {{1, 0}, {2, 5000}, {3, 50000}}, 1, 90000, 0.5},
                      ProgressCase{"EqualThresholdsNoPartialFill", {{1, 0}, {2, 5000}, {3, 5000}}, 2, 5000, 0.5},
                      ProgressCase{"TheLastOfRepeatedLevelsCounts", {{1, 0}, {1, 0}, {2, 5000}}, 1, 2500, 0.75}),
    [](const auto& info) { return std::string(info.param.name); });

// The current tier shows the total paid, here $25, although it needs just one cent. Other tiers
// show their own threshold.
TEST(TierPaidText, PaidTotalForTheCurrentTierElseWhatItNeeds) {
  const Credit c = MakeCredit({{0, 0}, {1, 1}, {2, 50000}, {3, 2550}}, 1, 2500);
  EXPECT_EQ(App::TierPaidText(c, c.ladder[0]), "First top-up");  // need 0
  EXPECT_EQ(App::TierPaidText(c, c.ladder[1]), "$25 paid");      // the current tier shows what was paid
  EXPECT_EQ(App::TierPaidText(c, c.ladder[2]), "$500 paid");
  EXPECT_EQ(App::TierPaidText(c, c.ladder[3]), "$25.50 paid");
  // Level 0 is never "paid", even as the current tier.
  const Credit start = MakeCredit({{0, 0}, {1, 1}}, 0, 0);
  // Level 1 needs one cent, which any payment meets, so it reads "First top-up" rather than "$0.01
  // paid" until it becomes the current tier.
  EXPECT_EQ(App::TierPaidText(start, start.ladder[0]), "First top-up");
  EXPECT_EQ(App::TierPaidText(start, start.ladder[1]), "First top-up");  // need 1
}

// The ladder's parts: its track's segments and marks, and its label stacks.
struct Ladder {
  // Relies on the order of the panel's children: the track first, then the labels. In the track,
  // segments are grids and marks are borders, so the type of a child tells which it is. Both lists
  // keep the drawing order, from the lowest tier up.
  explicit Ladder(const Credit& c) : root(TierLadder(c)) {
    track = x::as<x::Grid>(root->Children().GetAt(0));
    labels = x::as<x::Grid>(root->Children().GetAt(1));
    for (auto& child : track->Children()) {
      if (auto g = x::as<x::Grid>(child)) segments.push_back(g);
      if (auto b = x::as<x::Border>(child)) marks.push_back(b);
    }
  }
  // The filled share of segment i (its first star column).
  double Fill(size_t i) const {
    // Star widths are relative, so the first one has to be divided by the sum of both. Widths of
    // 0.5 and 0.5 give 0.5, as 1 and 1 would.
    const auto& cols = segments[i]->ColumnDefinitions();
    return cols[0]->Width().Value / (cols[0]->Width().Value + cols[1]->Width().Value);
  }
  // A reached mark holds a tick as its child and one not yet reached holds nothing, so the child
  // alone tells them apart.
  bool Reached(size_t j) const { return marks[j]->Child() != nullptr; }
  x::Ref<x::StackPanel> root;
  x::Ref<x::Grid> track, labels;
  std::vector<x::Ref<x::Grid>> segments;
  std::vector<x::Ref<x::Border>> marks;
};

struct TierLadderTest : KitFixture {
  void SetUp() override {
    KitFixture::SetUp();
    // Set after the base SetUp so that nothing there can override it. The colours expected below
    // belong to the light theme.
    g_light = true;
  }
};

TEST_F(TierLadderTest, TheTopTierFillsTheWholeBarAndReachesEveryMark) {
  Ladder l(MakeCredit({{1, 0}, {2, 5000}, {3, 50000}}, 3, 60000));
  // Three tiers have two gaps between them, hence two segments but three marks. The ASSERT stops
  // the test here if the counts differ, before the loops index past the end.
  ASSERT_EQ(l.segments.size(), 2u);
  ASSERT_EQ(l.marks.size(), 3u);
  EXPECT_EQ(l.track->ColumnDefinitions().size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_DOUBLE_EQ(l.Fill(i), 1) << i;
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_TRUE(l.Reached(j)) << j;
    EXPECT_EQ(Solid(l.marks[j]->Background()), Hex(0xD7263D));
    EXPECT_EQ(drv::OwnText(l.marks[j]->Child()), L"\u2713");
  }
}

TEST_F(TierLadderTest, PartialFillMarksByLevelAndPlacesEachLabelUnderItsMark) {
  // The total progress of 0.25 over two segments is half of the first one and nothing of the
  // second.
  Ladder l(MakeCredit({{1, 0}, {2, 5000}, {3, 50000}}, 1, 2500));
  EXPECT_DOUBLE_EQ(l.Fill(0), 0.5);
  EXPECT_DOUBLE_EQ(l.Fill(1), 0);
  EXPECT_TRUE(l.Reached(0));
  // Marks follow the level and not the money: tier 2 stays open although half of its price is
  // paid.
  EXPECT_FALSE(l.Reached(1));
  EXPECT_EQ(Solid(l.marks[1]->BorderBrush()), Hex(0xE6DFCC));
  EXPECT_EQ(Solid(l.marks[1]->Background()), Hex(0xF8F4E6));
  // First mark left in column 0, the middle one on the boundary, the last right in the last column.
  EXPECT_EQ(x::Grid::GetColumn(l.marks[0]), 0);
  EXPECT_EQ(l.marks[0]->HorizontalAlignment(), x::HorizontalAlignment::Left);
  EXPECT_EQ(x::Grid::GetColumn(l.marks[1]), 1);
  // Half of the mark's width of 16, so its centre sits on the left edge of column 1, where the two
  // segments meet.
  EXPECT_EQ(l.marks[1]->Margin().Left, -8);
  EXPECT_EQ(x::Grid::GetColumn(l.marks[2]), 1);
  EXPECT_EQ(l.marks[2]->HorizontalAlignment(), x::HorizontalAlignment::Right);
  // Labels: four columns, the middle stack spanning two.
  ASSERT_EQ(l.labels->ColumnDefinitions().size(), 4u);
  std::vector<int32_t> columns;
  for (auto& s : l.labels->Children()) columns.push_back(x::Grid::GetColumn(s));
  // Column 2 is missing because the middle stack starts in column 1 and covers both.
  EXPECT_EQ(columns, (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(l.labels)),
            (std::vector<std::wstring>{L"Tier 1", L"$25 paid", L"Tier 2", L"$50 paid", L"Tier 3", L"$500 paid"}));
  // The current and the next tier stand out; the others are muted.
  auto names = drv::FindAllOf<x::TextBlock>(x::Ref<x::UIElement>(l.labels));
  // The text blocks alternate between a tier's name and its paid text, so the names are at the
  // even indexes 0, 2 and 4.
  EXPECT_EQ(names[0]->FontWeight(), x::FontWeights::SemiBold);
  EXPECT_EQ(names[2]->FontWeight(), x::FontWeights::SemiBold);
  EXPECT_EQ(names[4]->FontWeight(), x::FontWeights::Medium);
  EXPECT_EQ(Solid(names[4]->Foreground()), Hex(0x5A5247));
}

// Level 4 lies between tiers 3 and 5. The fill needs an exact match on the ladder and so stays at
// 0, even with $200 paid. The marks just compare levels, so 1 and 3 are reached and 5 is not.
TEST_F(TierLadderTest, ALevelOutsideTheLadderFillsNothingButReachesTheLowerMarks) {
  Ladder l(MakeCredit({{1, 0}, {3, 5000}, {5, 50000}}, 4, 20000));
  EXPECT_DOUBLE_EQ(l.Fill(0), 0);
  EXPECT_DOUBLE_EQ(l.Fill(1), 0);
  EXPECT_TRUE(l.Reached(0));
  EXPECT_TRUE(l.Reached(1));
  EXPECT_FALSE(l.Reached(2));
}

// The card itself, appended to the page body.
struct TierCardTest : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    g_light = true;
    // TierCard adds its elements to this panel, so it must exist before the first call to Card.
    app->BillingBody = x::make<x::StackPanel>();
    // The clock is fixed because the card counts the days since the first payment. Real time would
    // change "20 days" from one day to the next.
    pump.Clock().set_unix_seconds(now);
  }
  std::vector<std::wstring> Card(const Credit& c) {
    // Clearing first lets one test draw several cards and read back just the latest one.
    app->BillingBody->Children().Clear();
    app->TierCard(c);
    return drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody));
  }
  bool HasLadder() {
    // The ladder is the only element drawing marks of 16 x 16.
    for (auto& b : drv::FindAllOf<x::Border>(x::Ref<x::UIElement>(app->BillingBody)))
      if (b->Width() == 16 && b->Height() == 16) return true;
    return false;
  }
  const int64_t now = 1'800'000'000;
};

TEST_F(TierCardTest, WithANextTierSaysWhatItNeedsAndDrawsTheLadder) {
  Credit c = MakeCredit({{1, 0}, {2, 5000}, {3, 50000}}, 1, 2500);
  // MakeCredit sets only the level, while the header line also needs the limits: $100 per month
  // and 2 machines come from this copy.
  c.tier = c.ladder[0];
  // These values feed the "Unlocks" sentence and the days still needed. The ladder shows neither,
  // so its own entry for tier 2 can keep the defaults.
  c.next->machines_at_once = 4;
  c.next->credit_per_30_days_cents = 50000;
  c.next->need_days = 30;
  // Ten of the 30 days have passed, which leaves 20. Of the $50 needed $25 is paid, which leaves
  // $25.
  c.first_paid_at = now - 10 * 86400;
  EXPECT_EQ(Card(c),
            (std::vector<std::wstring>{
                L"Tier 1", L"Current", L"$100 per month \u00b7 2 machines at once", L"$25 and 20 days to Tier 2",
                L"Unlocks $500 per month and 4 machines at once. Credit we gave you "
                L"doesn't count.",
                L"\u2713", L"Tier 1", L"$25 paid", L"Tier 2", L"$50 paid", L"Tier 3", L"$500 paid"}));
  EXPECT_TRUE(HasLadder());
}

TEST_F(TierCardTest, TheTopTierShowsOnlyItsHeaderAndAOneTierLadderNoLadder) {
  // No tier follows level 3, so next stays unset, and the progress line, the "Unlocks" line and
  // the ladder are all left out.
  Credit top = MakeCredit({{1, 0}, {2, 5000}, {3, 50000}}, 3, 60000);
  top.tier = MakeTier(3, 50000, 8, 200000);
  EXPECT_EQ(Card(top),
            (std::vector<std::wstring>{L"Tier 3", L"Current", L"$2,000 per month \u00b7 8 machines at once"}));
  EXPECT_FALSE(HasLadder());

  Credit single = MakeCredit({{0, 0}}, 0, 0);
  single.tier = MakeTier(0, 0, 1, 0);
  // Set by hand, since a ladder with one entry gives MakeCredit nothing to take it from. It shows
  // that the two sentences depend on the next tier, while the drawing needs at least two tiers on
  // the ladder.
  single.next = MakeTier(1, 1, 2, 10000);
  EXPECT_EQ(Card(single), (std::vector<std::wstring>{L"Tier 0", L"Current", L"$0 per month \u00b7 1 machine at once",
                                                     L"Your first top-up opens Tier 1",
                                                     L"Unlocks $100 per month and 2 machines at once. Credit we gave "
                                                     L"you doesn't count."}));
  EXPECT_FALSE(HasLadder());
}

}  // namespace
}  // namespace pelora::ui::testing
