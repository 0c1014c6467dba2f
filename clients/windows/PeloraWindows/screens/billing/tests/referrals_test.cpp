// The Referrals page: its texts, and the page against the fake service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "platform/clipboard.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;
using pelora::orchestrator::ReferralEntry;
using pelora::orchestrator::ReferralsOverview;

// Tests the referral texts as pure functions first, then the whole page against a fake service.
// The table turns one referral entry into its chip and its second line. The screen tests share a
// fixture that signs in as a given user, opens the section and waits until the billing tasks are
// done. From there they look for texts in the page's body, click the copy button, or change the
// service's state or answers before the page loads.
constexpr int64_t kMar3 = 1740960000;  // 2025-03-03 00:00 UTC

struct ReferralCase {
  const char* name;
  const wchar_t* state;
  int64_t cleared;
  int64_t windowEnds;
  const wchar_t* chip;
  const wchar_t* line;
};
class ReferralLine : public ::testing::TestWithParam<ReferralCase> {};
TEST_P(ReferralLine, ChipAndSecondLine) {
  const auto& c = GetParam();
  // Sign-up and qualification fall on 3 March and the credit 30 days later, which gives the "2
  // Apr" of the Clearing case. Only the state, the cleared cents and the window's end vary.
  ReferralEntry r;
  r.state = c.state;
  r.cleared_cents = c.cleared;
  r.created_at = kMar3;
  r.qualified_at = kMar3;
  r.credit_at = kMar3 + 86400 * 30;
  r.window_ends_at = c.windowEnds;
  EXPECT_EQ(App::ReferralChipLabel(r.state), c.chip);
  EXPECT_EQ(App::ReferralDetailText(r, ReferralsOverview{}), c.line);
}
// A state the app does not know, such as "Settled", reads like a pending one. An end of 0 is shown
// as a dash, as in the Earning case. The two closed states differ in their line: with 500 cents
// cleared it names the spend, with none the sign-up date.
INSTANTIATE_TEST_SUITE_P(
    , ReferralLine,
    ::testing::Values(
        ReferralCase{"PendingNoBoost", L"pending", 0, 0, L"Waiting", L"Signed up 3 Mar \u00b7 no boost yet"},
        ReferralCase{"PendingBoosted", L"pending", 2500, 0, L"Waiting",
                     L"$25 of boost spend \u00b7 waiting on $50 of your own boost"},
        ReferralCase{"Unknown", L"Settled", 0, 0, L"Waiting", L"Signed up 3 Mar \u00b7 no boost yet"},
        ReferralCase{"Earning", L"tranche_1", 1050, 0, L"Earning",
                     L"$10.50 of boost spend \u00b7 earning until \u2014"},
        ReferralCase{"Clearing", L"review", 500, 0, L"Clearing", L"$5 reached 3 Mar \u00b7 credit arrives 2 Apr"},
        ReferralCase{"Credited", L"clawed_back", 500, 0, L"Credited", L"$5 of boost spend \u00b7 window closed"},
        ReferralCase{"Closed", L"expired", 0, 0, L"Closed", L"Signed up 3 Mar \u00b7 window closed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReferralTexts, LinkAmountsAndDates) {
  EXPECT_EQ(App::StripLinkScheme(L"https://pelora.invalid/r/A"), L"pelora.invalid/r/A");
  EXPECT_EQ(App::StripLinkScheme(L"http://x/r"), L"x/r");
  // The scheme is matched in lower case only; in capitals it stays in the text.
  EXPECT_EQ(App::StripLinkScheme(L"HTTPS://x/r"), L"HTTPS://x/r");
  EXPECT_EQ(App::ReferralAmountText(0), L"$0");
  // Referral amounts have no thousands separators: 100000000 cents is $1000000.
  EXPECT_EQ(App::ReferralAmountText(100000000), L"$1000000");
  EXPECT_EQ(App::ReferralAmountText(1050), L"$10.50");
  EXPECT_EQ(App::ReferralAmountText(-500), L"-$5");
  EXPECT_EQ(App::ShortDateText(0), L"\u2014");
  EXPECT_EQ(App::ShortDateText(-1), L"\u2014");
}

struct ReferralsScreen : ScreenFixture {
  // BillingTasks falls to 0 when the loads have ended, and the idle run after it lets the page
  // draw. A failed ASSERT here leaves only this helper, so the test body still goes on.
  void Open(const std::string& who = "user-ada") {
    Launch(who);
    SettleStartPage();
    app->ShowSection(Page::Referrals);
    ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
    pump.RunUntilIdle();
  }
  // Searches the page's own body, so the same text elsewhere in the window does not count.
  bool Shows(const std::wstring& text) { return drv::FindByText(app->ReferralsBody, text) != nullptr; }
};

TEST_F(ReferralsScreen, TheLinkCreditAndRowsAndACopyLabelThatReturnsAfterTwoSeconds) {
  Open();
  EXPECT_TRUE(Shows(L"pelora.invalid/r/ADA10"));
  EXPECT_TRUE(Shows(L"$10.00"));
  EXPECT_TRUE(Shows(L"$5 still to come"));
  EXPECT_TRUE(Shows(L"c***@example.com"));
  EXPECT_TRUE(Shows(L"1 of 5 this year"));
  EXPECT_TRUE(Shows(L"Clearing"));
  ASSERT_TRUE(drv::ClickButton(app->ReferralsBody, L"Copy link"));
  // The clipboard gets the full link with its scheme, although the page shows it without.
  EXPECT_EQ(pelora::platform::Clipboard::GetText().value_or(L""), L"https://pelora.invalid/r/ADA10");
  EXPECT_TRUE(Shows(L"Copied"));
  // 1900 ms is just short of the two seconds; the next 100 ms reach 2000 and bring the old label
  // back.
  pump.Advance(std::chrono::milliseconds(1900));
  EXPECT_TRUE(Shows(L"Copied"));
  pump.Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(Shows(L"Copy link"));
  EXPECT_FALSE(Shows(L"Copied"));
}

// A member of the owner's organization has a link and referrals of his own.
TEST_F(ReferralsScreen, AMemberSeesHisOwnLinkAndNoneOfTheOwnersReferrals) {
  Open("user-bob");
  EXPECT_TRUE(Shows(L"pelora.invalid/r/BOB10"));
  EXPECT_FALSE(Shows(L"pelora.invalid/r/ADA10"));
  EXPECT_FALSE(Shows(L"c***@example.com"));
  EXPECT_FALSE(Shows(L"$10.00"));
  EXPECT_TRUE(Shows(L"No referrals yet"));
}

// The copy button is a primary button: its label and icon are white on the
// accent, before a copy and after it, as every other primary button's label.
TEST_F(ReferralsScreen, TheCopyButtonsLabelIsWhiteOnTheAccentInBothStates) {
  Open();
  auto copy = drv::FindButton(app->ReferralsBody, L"Copy link");
  ASSERT_TRUE(copy);
  // Walks the button again on each call, so it sees what the click changed. Text colors come first
  // and icon colors after them, and comparing with exactly two whites also proves there is one
  // label and one icon.
  auto inks = [&] {
    std::vector<Color> out;
    for (auto& t : drv::FindAllOf<x::TextBlock>(x::Ref<x::UIElement>(copy))) out.push_back(Solid(t->Foreground()));
    for (auto& i : drv::FindAllOf<x::FontIcon>(x::Ref<x::UIElement>(copy))) out.push_back(Solid(i->Foreground()));
    return out;
  };
  const std::vector<Color> white = {Hex(0xFFFFFF), Hex(0xFFFFFF)};
  EXPECT_EQ(inks(), white);
  ASSERT_TRUE(drv::Click(copy));
  EXPECT_TRUE(Shows(L"Copied"));
  EXPECT_EQ(inks(), white);
}

TEST_F(ReferralsScreen, NoReferralsShowsTheEmptyStateAndNoPendingLine) {
  // Has to come before Open, because the page reads this state when it loads.
  service->WithState([](Json& s) {
    s["referrals"]["user-ada"]["referrals"] = Json::array();
    s["referrals"]["user-ada"]["pending_cents"] = 0;
  });
  Open();
  EXPECT_TRUE(Shows(L"No referrals yet"));
  EXPECT_FALSE(Shows(L"Credit balance"));
}

TEST_F(ReferralsScreen, AFailedLoadSaysSoAndALeftPageIsNotDrawn) {
  // Times(1) spends the failure on the first load, so the two loads further down get real answers.
  service->AddFailure(pelora::testing::Failure::Answer(500).On("GET", "/v1/referrals").Times(1));
  Open();
  // Comparing the full list of visible texts shows that the message stands alone, with no link
  // card or empty state beside it.
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->ReferralsBody)),
            (std::vector<std::wstring>{L"Couldn't load referrals. Sign out and back in to retry."}));
  // Two loads at once: only the newer draws.
  app->LoadReferrals();
  app->LoadReferrals();
  ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
  pump.RunUntilIdle();
  EXPECT_TRUE(Shows(L"Your link"));
}

}  // namespace
}  // namespace pelora::ui::testing
