// The spend cap and the workspace budget: their texts and input rules, the
// cap-reached notice, and both dialogs against the fake service.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;
using pelora::orchestrator::BillingSpendCap;

// Covers the monthly spend cap of an account and the budget of a single workspace, from their
// texts and input rules to the two dialogs that change them. The first tests call static helpers
// of App with plain values. The screen tests sign in against a fake service, open a dialog
// directly, from a list reply or from the Billing page, answer it, and check the requests that
// were sent. The notice for a reached cap also keeps its last shown moment in a file, which the
// tests read and write. Requests are cleared after the start, so that only the dialog's own are
// counted.
TEST(SpendCapDollarsText, PlainDollarsAndTwoDigitCents) {
  EXPECT_EQ(App::SpendCapDollarsText(0), L"$0");
  EXPECT_EQ(App::SpendCapDollarsText(100000), L"$1000");
  EXPECT_EQ(App::SpendCapDollarsText(123456), L"$1234.56");
  // The cents are padded to two digits: 1005 is $10.05, not $10.5.
  EXPECT_EQ(App::SpendCapDollarsText(1005), L"$10.05");
  EXPECT_EQ(App::SpendCapDollarsText(-1005), L"-$10.05");
  // The smallest int64_t has no positive counterpart in its type, so simply negating it would
  // overflow. Its magnitude of 9223372036854775808 cents has to come out in full.
  EXPECT_EQ(App::SpendCapDollarsText(INT64_MIN), L"-$92233720368547758.08");
}

TEST(SpendCapNoteText, ByMode) {
  BillingSpendCap s;
  s.cap_cents = 5000;
  s.spent_cents = 5125;
  // Mode 1 is the notice that the cap is reached and mode 2 the refused creation of a workspace;
  // both name the amounts. Mode 0 gives the plain caption, even though the cap is overspent here.
  EXPECT_EQ(App::SpendCapNoteText(s, 1),
            L"$51.25 of $50 this month. Anything already running keeps going \u2014 starting something new needs a "
            L"higher cap.");
  EXPECT_EQ(App::SpendCapNoteText(s, 2), L"This month's $50 cap is spent. Raise it or turn it off to create one.");
  EXPECT_EQ(App::SpendCapNoteText(s, 0), L"The most this account can spend in a month");
}

TEST(UsedShare, HeldBetweenNoneAndAll) {
  // 10000 of 40000 is exactly 0.25. Shares above 1 are cut to 1, and a cap of 0 gives 0 instead of
  // a division by zero.
  EXPECT_EQ(App::UsedShare(10000, 40000), 0.25);
  EXPECT_EQ(App::UsedShare(50000, 40000), 1.0);
  EXPECT_EQ(App::UsedShare(-500, 40000), 0.0);  // a refund: never a negative bar
  EXPECT_EQ(App::UsedShare(500, 0), 0.0);
  // Rounds to the nearest percent with halves going up: 12.4 gives 12 and 12.5 gives 13.
  EXPECT_EQ(App::UsedPercent(0.124), 12);
  EXPECT_EQ(App::UsedPercent(0.125), 13);
  EXPECT_EQ(App::UsedPercent(1.0), 100);
}

struct BudgetInputCase {
  const char* name;
  const char* text;
  const char* message;  // empty: accepted
  int64_t cents;        // the output; -1 left unchanged
};
class BudgetInput : public ::testing::TestWithParam<BudgetInputCase> {};
TEST_P(BudgetInput, ReadsWholeDollars) {
  // Starts at a value no accepted input produces, so a rejected text that still wrote to the
  // output would be noticed. An empty text is accepted and writes 0, which means no budget.
  int64_t cents = -1;
  EXPECT_EQ(App::ParseBudgetInput(GetParam().text, cents), GetParam().message);
  EXPECT_EQ(cents, GetParam().cents);
}
constexpr const char* kWhole = "Enter an amount in whole dollars, or leave it empty.";
constexpr const char* kRange = "Enter an amount between $1 and $10,000.";
// A dollar sign in front, commas and spaces are ignored, so "$ 1000" and "1,000" both give 100000
// cents. The length counts as well as the value: "00010" is $10, but the six digits of "000010"
// are out of range. A non-breaking space is not taken for a space and is refused like a letter.
INSTANTIATE_TEST_SUITE_P(
    , BudgetInput,
    ::testing::Values(BudgetInputCase{"Empty", "", "", 0}, BudgetInputCase{"Spaces", "   ", "", 0},
                      BudgetInputCase{"Zero", "0", "", 0}, BudgetInputCase{"Grouped", "1,000", "", 100000},
                      BudgetInputCase{"DollarSpace", "$ 1000", "", 100000},
                      BudgetInputCase{"Most", "10000", "", 1000000}, BudgetInputCase{"LeadingZeros", "00010", "", 1000},
                      BudgetInputCase{"SixDigits", "000010", kRange, -1},
                      BudgetInputCase{"TooMuch", "10001", kRange, -1}, BudgetInputCase{"Decimals", "12.50", kWhole, -1},
                      BudgetInputCase{"DollarAfter", "1000$", kWhole, -1}, BudgetInputCase{"Letter", "12k", kWhole, -1},
                      BudgetInputCase{"NonAscii", "12\xc2\xa0", kWhole, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BudgetTexts, TitleAndSpentNote) {
  EXPECT_EQ(App::BudgetTitle("Studio"), "Budget for Studio");
  EXPECT_EQ(App::BudgetSpentNote("Studio", 12345),
            "Studio has spent $123.45 of it this month. Leave it empty to have no budget.");
}

struct SpendCapScreen : ScreenFixture {
  // CurrentOrgId is set by hand, and the cap requests then carry it as their org parameter.
  void Start() {
    Launch("user-ada");
    SettleStartPage();
    LoadServiceData();
    app->CurrentOrgId = L"org-acme";
  }
  // Returns null when no dialog opened in time, so callers assert the result before using it.
  x::Ref<x::ContentDialog> WaitDialog() {
    pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; });
    return drv::OpenDialog(Root());
  }
  bool WaitClosed() {
    return pump.RunUntil([&] { return drv::OpenDialog(Root()) == nullptr; });
  }
  // The card of the Billing page that shows the text (the credit card above
  // the budget card has a "Change" button of its own).
  x::Ref<x::UIElement> CardShowing(const std::wstring& text) {
    for (const auto& card : app->BillingBody->Children())
      if (drv::FindByText(card, text)) return card;
    return nullptr;
  }
  // Compares whole texts among everything visible under the root; a part of a longer text does not
  // match.
  bool DialogShows(const std::wstring& text) {
    for (const auto& t : drv::VisibleTexts(Root()))
      if (t == text) return true;
    return false;
  }
  // Returns copies in the order the service recorded them, matched on the path without its query.
  std::vector<pelora::testing::Request> Sent(const std::string& method, const std::string& path) {
    std::vector<pelora::testing::Request> out;
    for (const auto& r : service->Requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  // A file that does not exist reads as an empty string.
  std::string SeenFile() {
    std::ifstream in(std::filesystem::path(App::SpendCapSeenPath()));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Builds a workspace list reply whose cap is overspent, $51.25 of $50. Only the moment it was
  // reached varies, because that decides whether the notice shows again.
  static std::wstring Reply(int64_t reachedAt) {
    return pelora::util::FromUtf8(
        Json{{"workstations", Json::array()},
             {"spend_cap", {{"cap_cents", 5000}, {"spent_cents", 5125}, {"reached", true}, {"reached_at", reachedAt}}}}
            .dump());
  }
};

TEST_F(SpendCapScreen, TheNoticeShowsOncePerMomentAlsoAfterARestart) {
  Start();
  app->NoteSpendCapState(Reply(0));
  EXPECT_TRUE(app->SpendCapState && app->SpendCapState->reached);
  EXPECT_EQ(app->Trace.CallsTo(L"ShowSpendCapDialog 1"), 0);  // reached, but at no moment: nothing opens

  app->NoteSpendCapState(Reply(1700000000));
  auto dialog = WaitDialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(DialogShows(L"You've reached your spend cap"));
  EXPECT_TRUE(
      DialogShows(L"$51.25 of $50 this month. Anything already running keeps going \u2014 starting something "
                  L"new needs a higher cap."));
  EXPECT_TRUE(DialogShows(L"50"));
  // The moment is stored as plain decimal text once the notice is on screen.
  EXPECT_EQ(SeenFile(), "1700000000");
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Not now"));
  ASSERT_TRUE(WaitClosed());
  app->NoteSpendCapState(Reply(1700000000));
  pump.RunUntilIdle();
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_EQ(app->Trace.CallsTo(L"ShowSpendCapDialog 1"), 1);

  // A fresh program on the same folder remembers the moment; a later one shows.
  auto fresh = x::make<App>();
  fresh->NoteSpendCapState(Reply(1700000000));
  // The fresh instance has a Trace of its own, so 0 means that it opened nothing, whatever the
  // first one did.
  EXPECT_EQ(fresh->Trace.CallsTo(L"ShowSpendCapDialog 1"), 0);
  // A moment 500 seconds later counts as a new event: the notice returns and the file is
  // overwritten.
  app->NoteSpendCapState(Reply(1700000500));
  ASSERT_TRUE(WaitDialog());
  EXPECT_EQ(SeenFile(), "1700000500");

  // A reply without a readable cap clears the state.
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Not now"));
  app->NoteSpendCapState(L"{\"workstations\": []}");
  EXPECT_FALSE(app->SpendCapState);
}

TEST_F(SpendCapScreen, ANoticeBehindAnOpenDialogIsRecordedOnlyOnceShown) {
  Start();
  // Content that is no number counts as no remembered moment, so the notice is still due. It also
  // serves as a marker that shows when the file is first written.
  std::ofstream(std::filesystem::path(App::SpendCapSeenPath())) << "not a number";
  app->ShowInfo(L"Other", L"Another dialog is open.");
  ASSERT_TRUE(WaitDialog());
  app->NoteSpendCapState(Reply(42));
  app->NoteSpendCapState(Reply(42));  // a live update while it waits
  pump.RunUntilIdle();
  // The second reply names the same moment and does not queue another notice, though the first one
  // is not on screen yet.
  EXPECT_EQ(app->Trace.CallsTo(L"ShowSpendCapDialog 1"), 1);
  EXPECT_EQ(pelora::ui::QueuedDialogs(Root()), 1u);
  // The file must stay untouched while the notice waits. If the moment were stored already,
  // closing the program now would lose the notice for good.
  EXPECT_EQ(SeenFile(), "not a number");
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"OK"));
  ASSERT_TRUE(pump.RunUntil([&] { return DialogShows(L"You've reached your spend cap"); }));
  EXPECT_EQ(SeenFile(), "42");
}

// The two last fields together pick the outcome. An empty message with an amount expects a
// request, and an empty message with -1 expects the dialog to close unsent. With a message the
// dialog stays open and the amount is not looked at.
struct CapInputCase {
  const char* name;
  const wchar_t* text;
  const wchar_t* message;  // empty: sent
  int64_t sent;            // -1: nothing sent
};
struct CapInput : SpendCapScreen, ::testing::WithParamInterface<CapInputCase> {};
TEST_P(CapInput, SavesWholeDollarsOrSaysWhy) {
  const auto& c = GetParam();
  Start();
  service->ClearRequests();
  BillingSpendCap state;
  // 20000 cents is the "200" the box starts with, and the amount the Unchanged case types again.
  state.cap_cents = 20000;
  app->ShowSpendCapDialog(state, 0, {});
  auto dialog = WaitDialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(DialogShows(L"Monthly spend cap"));
  auto box = drv::FindOf<x::TextBox>(dialog);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->Text(), L"200");
  ASSERT_TRUE(drv::Type(box, c.text));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save"));
  if (std::wstring(c.message).empty() && c.sent >= 0) {
    ASSERT_TRUE(pump.RunUntil([&] { return Sent("PUT", "/v1/billing/spend-cap").size() == 1; }));
    // Copies the request, because the vector Sent returns is gone at the end of this statement.
    const auto put = Sent("PUT", "/v1/billing/spend-cap")[0];
    EXPECT_EQ(Json::parse(put.body), (Json{{"cap_cents", c.sent}}));
    EXPECT_EQ(put.QueryParam("org"), "org-acme");
    EXPECT_TRUE(WaitClosed());
  } else if (c.sent < 0 && std::wstring(c.message).empty()) {
    EXPECT_TRUE(WaitClosed());
    EXPECT_TRUE(Sent("PUT", "/v1/billing/spend-cap").empty());
  } else {
    ASSERT_TRUE(pump.RunUntil([&] { return DialogShows(c.message); }));
    EXPECT_TRUE(Sent("PUT", "/v1/billing/spend-cap").empty());
    EXPECT_EQ(box->Text(), c.text);  // what was typed stays
  }
}
const wchar_t* kCapEmpty = L"Enter an amount, or turn the cap off.";
const wchar_t* kCapRange = L"Enter an amount between $1 and $10,000.";
// Stricter than the budget's input: a dollar sign, a comma or a decimal point is refused, and only
// the spaces around the number are dropped. Zero and an empty box are refused too, since turning
// the cap off has its own button. The limit itself, 10000, is accepted as 1000000 cents.
INSTANTIATE_TEST_SUITE_P(
    , CapInput,
    ::testing::Values(CapInputCase{"Plain", L"250", L"", 25000}, CapInputCase{"Spaced", L" 250 ", L"", 25000},
                      CapInputCase{"Most", L"10000", L"", 1000000}, CapInputCase{"Unchanged", L"200", L"", -1},
                      CapInputCase{"Dollar", L"$250", kCapEmpty, 0}, CapInputCase{"Grouped", L"2,500", kCapEmpty, 0},
                      CapInputCase{"Decimal", L"12.5", kCapEmpty, 0}, CapInputCase{"Zero", L"0", kCapEmpty, 0},
                      CapInputCase{"Empty", L"", kCapEmpty, 0}, CapInputCase{"TooMuch", L"10001", kCapRange, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpendCapScreen, TheBoxRoundsToWholeDollarsAndOnlyACapCanBeTurnedOff) {
  Start();
  // $123.45 shows as 123 and $123.50 as 124. A cap of 0 leaves the box empty and the dialog
  // without its second button, as there is nothing to turn off.
  for (auto [cents, shown] : {std::pair<int64_t, const wchar_t*>{12345, L"123"}, {12350, L"124"}, {0, L""}}) {
    BillingSpendCap state;
    state.cap_cents = cents;
    app->ShowSpendCapDialog(state, 0, {});
    auto dialog = WaitDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(drv::FindOf<x::TextBox>(dialog)->Text(), shown);
    EXPECT_EQ(dialog->SecondaryButtonText(), cents > 0 ? L"Turn the cap off" : L"");
    ASSERT_TRUE(drv::AnswerDialog(Root(), L"Cancel"));
    ASSERT_TRUE(WaitClosed());
  }
  service->ClearRequests();
  BillingSpendCap state;
  state.cap_cents = 12345;
  app->ShowSpendCapDialog(state, 0, {});
  ASSERT_TRUE(WaitDialog());
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Turn the cap off"));
  ASSERT_TRUE(pump.RunUntil([&] { return Sent("PUT", "/v1/billing/spend-cap").size() == 1; }));
  // Off is sent as a cap of 0, the value the box itself refuses.
  EXPECT_EQ(Json::parse(Sent("PUT", "/v1/billing/spend-cap")[0].body), (Json{{"cap_cents", 0}}));
}

TEST_F(SpendCapScreen, AFailedSaveKeepsTheDialogAndARefusedCreationRetriesAfterTheCapIsRaised) {
  Start();
  // With no state from a list reply and no amounts in the one passed below, the dialog has to get
  // the $300 from the service.
  app->SpendCapState.reset();
  service->WithState([](Json& s) {
    s["spend_cap"] = {{"cap_cents", 30000}, {"spent_cents", 30000}, {"reached", true}, {"fixed", false}};
  });
  int retried = 0;
  BillingSpendCap state;
  state.reached = true;
  app->ShowSpendCapDialog(state, 2, [&] { ++retried; });
  ASSERT_TRUE(WaitDialog());
  // No list reply had named the cap: the overview's is shown, not a $0 one.
  ASSERT_TRUE(pump.RunUntil(
      [&] { return DialogShows(L"This month's $300 cap is spent. Raise it or turn it off to create one."); }));
  EXPECT_TRUE(DialogShows(L"A new workspace needs a higher cap"));
  auto box = drv::FindOf<x::TextBox>(drv::OpenDialog(Root()));
  ASSERT_TRUE(drv::Type(box, L"400"));
  // Only the first save fails; pressing Save again with the same text goes through.
  service->AddFailure(pelora::testing::Failure::Answer(500).On("PUT", "/v1/billing/spend-cap").Times(1));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save"));
  ASSERT_TRUE(pump.RunUntil([&] { return DialogShows(L"Couldn't change the cap. Please try again."); }));
  // The callback stands for the refused creation. It may run only after a cap is saved, as the
  // creation would otherwise be refused again.
  EXPECT_EQ(retried, 0);
  EXPECT_EQ(box->Text(), L"400");
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save"));
  ASSERT_TRUE(pump.RunUntil([&] { return retried == 1; }));
  EXPECT_TRUE(WaitClosed());
}

TEST_F(SpendCapScreen, TheCreditFormOpensTheOrganizationsBillingAndSendsNothing) {
  Start();
  app->OrgList.loaded = true;
  service->ClearRequests();
  BillingSpendCap state;
  state.cap_cents = 2000;
  state.spent_cents = 2000;
  // This flag turns the dialog into its credit form even in mode 0, with a button to the billing
  // page in place of a cap to edit.
  state.fixed = true;
  app->ShowSpendCapDialog(state, 0, [] { FAIL() << "the credit form runs no callback"; });
  ASSERT_TRUE(WaitDialog());
  EXPECT_TRUE(DialogShows(L"This account runs on credit"));
  EXPECT_TRUE(
      DialogShows(L"$20 of the $20 on this account is spent. Add a payment method to keep going \u2014 "
                  L"everything on your disk is kept."));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Billing"));
  ASSERT_TRUE(WaitClosed());
  const auto opened = Launched();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], pelora::util::ToUtf8(pelora::util::WebsiteBase()) + "/o/org-acme/billing");
  EXPECT_TRUE(Sent("PUT", "/v1/billing/spend-cap").empty());
}

TEST_F(SpendCapScreen, TheBudgetOfAnEuWorkspaceIsSavedThereAndThePageReloads) {
  // Set before Start, so the first load of the Billing page already finds the name and the $400
  // budget.
  service->WithState([](Json& s) {
    for (auto& w : s["workstations"])
      if (w["id"] == "ws-render") w["name"] = "Studio";
    s["workspace_billing"]["ws-render"] = {
        {"spent_cents", 10000},
        {"budget", {{"cap_cents", 40000}, {"spent_cents", 10000}, {"reached_at", 0}}},
        {"period", {{"start", "2025-03-01T00:00:00Z"}, {"end", "2025-04-01T00:00:00Z"}}},
        {"lines", Json::array()},
        {"invoices", Json::array()}};
  });
  Start();
  app->SelectedWorkspaceId = L"ws-render";
  app->ShowSection(Page::Billing);
  ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
  pump.RunUntilIdle();
  EXPECT_TRUE(drv::FindByText(app->BillingBody, L"Budget for Studio"));
  EXPECT_TRUE(drv::FindByText(app->BillingBody, L"of $400 this month"));
  // Forgets the page's first load, so the single GET counted at the end is the reload after the
  // save.
  service->ClearRequests();
  ASSERT_TRUE(drv::ClickButton(CardShowing(L"Budget for Studio"), L"Change"));
  auto dialog = WaitDialog();
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(DialogShows(L"Budget for Studio"));
  auto box = drv::FindOf<x::TextBox>(dialog);
  EXPECT_EQ(box->Text(), L"$400");
  ASSERT_TRUE(drv::Type(box, L"1,000"));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save budget"));
  ASSERT_TRUE(pump.RunUntil([&] { return Sent("PUT", "/v1/workspaces/ws-render/budget").size() == 1; }));
  const auto put = Sent("PUT", "/v1/workspaces/ws-render/budget")[0];
  EXPECT_EQ(Json::parse(put.body), (Json{{"cap_cents", 100000}}));
  // The Host header has to be part of the EU service's address, which shows that the save went to
  // the workspace's own region.
  EXPECT_NE(service->EuBaseUrl().find(put.HeaderValue("Host")), std::string::npos);
  // The new amount appears because the page loads its billing again after the save and draws the
  // answer.
  ASSERT_TRUE(pump.RunUntil([&] { return drv::FindByText(app->BillingBody, L"of $1,000 this month") != nullptr; }));
  EXPECT_EQ(Sent("GET", "/v1/workspaces/ws-render/billing").size(), 1u);
}

TEST_F(SpendCapScreen, AnUnchangedBudgetSendsNothing) {
  // $123.50 is shown rounded, as $124. Saving the untouched text must not send it, or the budget
  // would silently move up by 50 cents.
  service->WithState([](Json& s) { s["workspace_billing"]["ws-design"]["budget"]["cap_cents"] = 12350; });
  Start();
  app->SelectedWorkspaceId = L"ws-design";
  app->ShowSection(Page::Billing);
  ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
  pump.RunUntilIdle();
  service->ClearRequests();
  ASSERT_TRUE(drv::ClickButton(CardShowing(L"Budget for Design"), L"Change"));
  auto dialog = WaitDialog();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(drv::FindOf<x::TextBox>(dialog)->Text(), L"$124");
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save budget"));
  ASSERT_TRUE(WaitClosed());
  // Gives a late request the chance to arrive before the check that there was none.
  pump.RunUntilIdle();
  EXPECT_TRUE(Sent("PUT", "/v1/workspaces/ws-design/budget").empty());
}

}  // namespace
}  // namespace pelora::ui::testing
