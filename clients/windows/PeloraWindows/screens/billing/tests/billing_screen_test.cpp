// The Billing page against the fake service: which requests its load sends,
// which view it draws and the order of its cards.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {
namespace {

// Builds a scripted error answer for one method and path, for the caller to hand to
// service->AddFailure. The path carries no query: the failure for "/v1/billing/overview" is
// expected to hit the request sent as "/v1/billing/overview?org=org-acme". Callers may still
// change fields before adding it, as the tests do with body for an unreadable reply and times for
// a failure that happens once.
pelora::testing::Failure Fail(const std::string& method, const std::string& path, int status) {
  return pelora::testing::Failure::Answer(status).On(method, path);
}

// Drives the real page load against the fake service, then lets a test compare two things: the
// requests the load sent, through Sent, and what it drew, through Titles and Shows. Tests that
// must act while a load is still running repeat Open's steps by hand, because Open returns only
// after the load has landed.
struct BillingScreen : ScreenFixture {
  // Signed in, the service's data loaded, the Billing page shown with the
  // given workspace selected (none when empty) and its load landed.
  void Open(const std::string& sub, const std::wstring& workspace, const std::wstring& org = L"org-acme") {
    Launch(sub);
    SettleStartPage();
    LoadServiceData();
    // Both ids are set after the service's data is loaded and before the page is shown, so the
    // load started by ShowSection sees the test's selection.
    app->CurrentOrgId = org;
    app->SelectedWorkspaceId = workspace;
    // Cleared last before the page is shown, so Sent lists the page's own requests and none from
    // the launch or the data load.
    service->ClearRequests();
    app->ShowSection(Page::Billing);
    Settle();
  }
  // Waits until no billing load is counted as running, then drains the pump so that work the load
  // queued has run before anything is checked. A failed ASSERT here leaves only this method: the
  // calling test goes on to its next line.
  void Settle() {
    ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
    pump.RunUntilIdle();
  }
  // Keeps the billing and credit requests in the order the service recorded them, with their query
  // strings, and drops all others. A budget save, "PUT /v1/workspaces/ws-design/budget", matches
  // none of the three patterns and so is not listed.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& r : service->Requests())
      if (r.target.rfind("/v1/billing", 0) == 0 || r.target.find("/credit") != std::string::npos ||
          r.target.find("/billing") != std::string::npos)
        out.push_back(r.method + " " + r.target);
    return out;
  }
  // The card titles of the page body, in order.
  std::vector<std::wstring> Titles() {
    // A title is recognized by its font size of 16 alone. Another text of that size in the body
    // would be counted as a card, and a title drawn in another size would go missing from the
    // list.
    std::vector<std::wstring> out;
    for (auto& t : drv::FindAllOf<x::TextBlock>(app->BillingBody, true))
      if (t->FontSize() == 16) out.push_back(t->Text());
    return out;
  }
  // Searches the whole PageHost and not just BillingBody, so text of the page outside the cards
  // counts too.
  bool Shows(const std::wstring& text) { return drv::FindByText(app->PageHost, text) != nullptr; }
  // A card's title: its first 16-point text.
  std::wstring TitleOf(const x::Ref<x::Border>& card) {
    for (auto& t : drv::FindAllOf<x::TextBlock>(x::Ref<x::UIElement>(card), true))
      if (t->FontSize() == 16) return t->Text();
    // A card without a 16-point text gives an empty string, which matches no expected title.
    return L"";
  }
  // Builds a spare card from empty data, outside the page, just to read its title. The expected
  // lists then check where the card stands and keep passing when its wording changes.
  std::wstring HistoryTitle() { return TitleOf(app->BuildHistoryCard({})); }
  std::wstring InvoicesTitle() { return TitleOf(app->BuildInvoicesCard({})); }
};

TEST_F(BillingScreen, OwnerWithoutWorkspaceGetsOverviewThenCreditAndTheCreditCards) {
  Open("user-ada", L"");
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"GET /v1/billing/overview?org=org-acme", "GET /v1/orgs/org-acme/credit"}));
  EXPECT_EQ(Titles(),
            (std::vector<std::wstring>{L"Credit", L"Tier 1", L"Usage this period", L"Payment method", HistoryTitle()}));
  EXPECT_TRUE(Shows(L"Payment settings and invoices"));
  EXPECT_TRUE(Shows(L"Visa ending in 4242"));
  // The auto-recharge strip names the card on file by its label.
  EXPECT_TRUE(
      Shows(L"Below $10, we add $25 from Visa \u2022\u2022\u2022\u2022 4242, plus tax. If the bank declines, "
            L"it turns off and we email you."));
  // The card on file is Ada's own: nobody asks her to replace it.
  EXPECT_FALSE(Shows(L"Replace card"));
  // The flag stays true when the selection is empty or names a workspace that is not in the list.
  // The cases below show it false as soon as a listed workspace is selected, even if its billing
  // fails.
  EXPECT_TRUE(app->BillingAwaitsWorkspaces);
}

TEST_F(BillingScreen, OwnerWithoutCreditSeesTheInvoicesCard) {
  // A 404 for the credit means that the organization does not run on credit, so it is no error for
  // the page. The credit and tier cards go, the invoices card replaces the history, and the
  // "Credit" title after the payment method is the balance that comes off the next invoice.
  service->AddFailure(Fail("GET", "/v1/orgs/org-acme/credit", 404));
  Open("user-ada", L"");
  EXPECT_EQ(Titles(), (std::vector<std::wstring>{L"Usage this period", L"Payment method", L"Credit", InvoicesTitle()}));
  EXPECT_TRUE(Shows(L"comes off your next invoice"));
}

TEST_F(BillingScreen, UnreadableOverviewSaysSoAlone) {
  service->AddFailure(Fail("GET", "/v1/billing/overview", 500));
  Open("user-ada", L"");
  // Compares every visible text of the body, so a card drawn next to the message would fail the
  // test.
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody)),
            (std::vector<std::wstring>{L"Couldn't load billing. Sign out and back in to retry."}));
}

TEST_F(BillingScreen, MemberWithoutWorkspaceSendsNothingAndSeesWhoPays) {
  Open("user-bob", L"");
  // A member's page without a workspace is drawn without asking the billing service anything: the
  // "Paid by" card needs no billing or credit request.
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Titles(), (std::vector<std::wstring>{L"Paid by"}));
  EXPECT_TRUE(Shows(L"Only an owner sees the card, the invoices and the credit."));
}

TEST_F(BillingScreen, OwnerWhoseWorkspaceBillingIs501FallsBackToTheOrgView) {
  service->AddFailure(Fail("GET", "/v1/workspaces/ws-design/billing", 501));
  Open("user-ada", L"ws-design");
  // A 501 is read as "no billing per workspace" and not as a failure: the load goes on to the
  // overview and the credit and draws the organization's cards.
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"GET /v1/workspaces/ws-design/billing", "GET /v1/billing/overview?org=org-acme",
                                      "GET /v1/orgs/org-acme/credit"}));
  EXPECT_EQ(Titles().back(), HistoryTitle());
  EXPECT_FALSE(app->BillingAwaitsWorkspaces);
}

TEST_F(BillingScreen, OwnerWhoseWorkspaceBillingFailsSeesTheMessage) {
  service->AddFailure(Fail("GET", "/v1/workspaces/ws-design/billing", 500));
  Open("user-ada", L"ws-design");
  // Unlike a 501, a 500 ends the load at its first request: neither the overview nor the credit is
  // asked for, and the message is shown.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /v1/workspaces/ws-design/billing"}));
  EXPECT_TRUE(Shows(L"Couldn't load billing. Sign out and back in to retry."));
}

TEST_F(BillingScreen, ALoadThatLandsAfterThePageWasLeftDrawsNothing) {
  // The steps of Open without its Settle, because the page has to be left while the load is still
  // running.
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->CurrentOrgId = L"org-acme";
  app->SelectedWorkspaceId.clear();
  app->ShowSection(Page::Billing);
  // Holds on to the body that was on screen when the load began, so the check below looks at that
  // same panel after the section has changed.
  auto body = app->BillingBody;
  app->ShowSection(Page::Settings);
  ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
  pump.RunUntilIdle();
  // The placeholder is still the only text, which shows that the late result was dropped and not
  // drawn into the old panel.
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(body)), (std::vector<std::wstring>{L"Loading billing\u2026"}));
}

TEST_F(BillingScreen, ALoadWhoseOrganizationIsNoLongerCurrentDrawsNothingAndTheNewerLoadWins) {
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->CurrentOrgId = L"org-acme";
  app->SelectedWorkspaceId.clear();
  app->ShowSection(Page::Billing);
  // Only the id changes and no new load is started, so the running load finds another organization
  // current when it lands. Nothing replaces the placeholder.
  app->CurrentOrgId = L"org-other";
  Settle();
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody)),
            (std::vector<std::wstring>{L"Loading billing\u2026"}));
  // Two loads at once: only the second draws (the first's result is older).
  app->CurrentOrgId = L"org-acme";
  app->LoadBilling();
  app->LoadBilling();
  Settle();
  EXPECT_EQ(Titles().back(), HistoryTitle());
}

// What the load sends and draws, by role, selection, the workspace billing's
// answer and whether the organization list has arrived. The EU host's
// requests come first: only the workspace billing goes there, and it is the
// load's first request.
enum class Reply { Ok, Unreadable, NoBillingPerWorkspace, Missing };

// One row of the table below. The reply applies to the workspace billing request alone; the
// overview and the credit keep the fake's usual answers in every row.
struct DecisionCase {
  const char* name;
  const char* sub;
  const wchar_t* workspace;
  // Ok adds no failure. Unreadable is status 200 with a body that is not JSON,
  // NoBillingPerWorkspace is 501 and Missing is 404.
  Reply reply;
  bool listLoaded;
  // The exact requests expected, in order. Those sent to the EU host start with "EU ", the others
  // have no prefix.
  std::vector<std::string> requests;
  std::vector<std::wstring> titles;  // "<history>" / "<invoices>": those cards' own titles
  // When null, the card titles are compared. When set, the body must hold this one line and titles
  // is not looked at, so such rows leave it empty.
  const wchar_t* message;            // the page's only line instead of cards
  bool awaitsWorkspaces;
};

// Takes the parameter through WithParamInterface because BillingScreen already brings the test
// base class; TestWithParam would add a second one.
class BillingDecision : public BillingScreen, public ::testing::WithParamInterface<DecisionCase> {
 public:
  // Reads each host's own log, so a request sent to the wrong host shows up by its prefix. The two
  // logs are joined one after the other, which means the order between hosts is not checked, only
  // the order within each.
  std::vector<std::string> SentByHost() {
    std::vector<std::string> out;
    auto add = [&](const std::vector<pelora::testing::Request>& rs, const std::string& host) {
      for (const auto& r : rs)
        if (r.target.find("/billing") != std::string::npos || r.target.find("/credit") != std::string::npos)
          out.push_back(host + r.method + " " + r.target);
    };
    add(service->EuHost().Requests(), "EU ");
    add(service->DefaultHost().Requests(), "");
    return out;
  }
};

TEST_P(BillingDecision, SendsAndDraws) {
  const auto& c = GetParam();
  const std::wstring ws = c.workspace;
  // With no workspace the path has an empty segment, but it is then unused: the rows without a
  // selection all have Reply::Ok, which adds no failure.
  const std::string path = "/v1/workspaces/" + pelora::util::ToUtf8(ws) + "/billing";
  if (c.reply == Reply::Unreadable) {
    // The status is 200 so that the request itself succeeds and only reading the body fails, which
    // is a different case from an error status.
    auto f = Fail("GET", path, 200);
    f.body = "not json";
    service->AddFailure(f);
  } else if (c.reply == Reply::NoBillingPerWorkspace) {
    service->AddFailure(Fail("GET", path, 501));
  } else if (c.reply == Reply::Missing) {
    service->AddFailure(Fail("GET", path, 404));
  }
  Launch(c.sub);
  SettleStartPage();
  LoadServiceData();
  app->CurrentOrgId = L"org-acme";
  app->SelectedWorkspaceId = ws;
  // Set after LoadServiceData, so that the row's value is the one in force when the page loads.
  // The workspaces stay known either way: with false, the "ws-design" rows still find the name
  // Design.
  app->OrgList.loaded = c.listLoaded;
  service->ClearRequests();
  app->ShowSection(Page::Billing);
  Settle();
  EXPECT_EQ(SentByHost(), c.requests);
  if (c.message) {
    EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody)), (std::vector<std::wstring>{c.message}));
  } else {
    std::vector<std::wstring> want;
    // The rows are built before any test has an app, so they cannot hold these two titles. The
    // marks are exchanged here, where cards can be built.
    for (const auto& t : c.titles)
      want.push_back(t == L"<history>" ? HistoryTitle() : t == L"<invoices>" ? InvoicesTitle() : t);
    EXPECT_EQ(Titles(), want);
  }
  EXPECT_EQ(app->BillingAwaitsWorkspaces, c.awaitsWorkspaces);
}

const char* const kWsBilling = "GET /v1/workspaces/ws-design/billing";
const char* const kOverview = "GET /v1/billing/overview?org=org-acme";
const char* const kCredit = "GET /v1/orgs/org-acme/credit";
const wchar_t* const kFailed = L"Couldn't load billing. Sign out and back in to retry.";
// What an owner sees without a workspace of their own to show: when none is selected, when the
// selected one is not in the list, and when its billing answers 501.
const std::vector<std::wstring> kOrgView{L"Credit", L"Tier 1", L"Usage this period", L"Payment method", L"<history>"};
// What is left for a member when there is no workspace billing to draw. The user-bob rows send at
// most the workspace request, and when it is unreadable, 501 or 404 the page shows this card and
// no error message.
const std::vector<std::wstring> kPaidBy{L"Paid by"};

// In the owner's rows the loaded list decides how much is asked. Without it, "ws-design" sends
// only its own billing and ends with the invoices card, and no workspace sends the overview
// without "?org=" and skips the credit. The failures differ too: an unreadable reply still lets
// the overview and the credit go out before the message is drawn, while a 404 stops after the
// first request.
INSTANTIATE_TEST_SUITE_P(
    Loads, BillingDecision,
    ::testing::Values(
        DecisionCase{
            "OwnerNoWorkspace", "user-ada", L"", Reply::Ok, true, {kOverview, kCredit}, kOrgView, nullptr, true},
        DecisionCase{"OwnerNoWorkspaceListNotLoaded",
                     "user-ada",
                     L"",
                     Reply::Ok,
                     false,
                     {"GET /v1/billing/overview"},
                     {L"Usage this period", L"Payment method", L"Credit", L"<invoices>"},
                     nullptr,
                     true},
        DecisionCase{"OwnerWorkspaceNotInList",
                     "user-ada",
                     L"ws-gone",
                     Reply::Ok,
                     true,
                     {kOverview, kCredit},
                     kOrgView,
                     nullptr,
                     true},
        DecisionCase{"OwnerWorkspace",
                     "user-ada",
                     L"ws-design",
                     Reply::Ok,
                     true,
                     {kWsBilling, kOverview, kCredit},
                     {L"Credit", L"Tier 1", L"Budget for Design", L"Usage this period", L"Billed to", L"<history>"},
                     nullptr,
                     false},
        DecisionCase{"OwnerEuWorkspaceOnTheEuBase",
                     "user-ada",
                     L"ws-render",
                     Reply::Ok,
                     true,
                     {"EU GET /v1/workspaces/ws-render/billing", kOverview, kCredit},
                     {L"Credit", L"Tier 1", L"Budget for Render farm", L"Usage this period", L"<history>"},
                     nullptr,
                     false},
        DecisionCase{"OwnerWorkspaceListNotLoaded",
                     "user-ada",
                     L"ws-design",
                     Reply::Ok,
                     false,
                     {kWsBilling},
                     {L"Budget for Design", L"Usage this period", L"Billed to", L"<invoices>"},
                     nullptr,
                     false},
        DecisionCase{"OwnerWorkspaceUnreadable",
                     "user-ada",
                     L"ws-design",
                     Reply::Unreadable,
                     true,
                     {kWsBilling, kOverview, kCredit},
                     {},
                     kFailed,
                     false},
        DecisionCase{"OwnerWorkspace501FallsBackToTheOrgView",
                     "user-ada",
                     L"ws-design",
                     Reply::NoBillingPerWorkspace,
                     true,
                     {kWsBilling, kOverview, kCredit},
                     kOrgView,
                     nullptr,
                     false},
        DecisionCase{
            "OwnerWorkspace404", "user-ada", L"ws-design", Reply::Missing, true, {kWsBilling}, {}, kFailed, false},
        DecisionCase{"MemberNoWorkspace", "user-bob", L"", Reply::Ok, true, {}, kPaidBy, nullptr, true},
        DecisionCase{"MemberWorkspaceNotInList", "user-bob", L"ws-gone", Reply::Ok, true, {}, kPaidBy, nullptr, true},
        DecisionCase{"MemberWorkspace",
                     "user-bob",
                     L"ws-design",
                     Reply::Ok,
                     true,
                     {kWsBilling},
                     {L"Paid by", L"Budget for Design", L"Usage this period"},
                     nullptr,
                     false},
        DecisionCase{"MemberWorkspaceListNotLoaded",
                     "user-bob",
                     L"ws-design",
                     Reply::Ok,
                     false,
                     {kWsBilling},
                     {L"Paid by", L"Budget for Design", L"Usage this period"},
                     nullptr,
                     false},
        DecisionCase{"MemberWorkspaceUnreadable",
                     "user-bob",
                     L"ws-design",
                     Reply::Unreadable,
                     true,
                     {kWsBilling},
                     kPaidBy,
                     nullptr,
                     false},
        DecisionCase{"MemberWorkspace501",
                     "user-bob",
                     L"ws-design",
                     Reply::NoBillingPerWorkspace,
                     true,
                     {kWsBilling},
                     kPaidBy,
                     nullptr,
                     false},
        DecisionCase{"MemberWorkspace404",
                     "user-bob",
                     L"ws-design",
                     Reply::Missing,
                     true,
                     {kWsBilling},
                     kPaidBy,
                     nullptr,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BillingScreen, AWorkspaceChangedMidLoadDropsTheOlderResultAndTheNewerSelectionWins) {
  // Again Open's steps without waiting, since the selection has to change between the start of the
  // load and its reply.
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->CurrentOrgId = L"org-acme";
  app->SelectedWorkspaceId = L"ws-design";
  app->ShowSection(Page::Billing);
  app->SelectedWorkspaceId = L"ws-render";  // selected elsewhere before the reply came
  Settle();
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody)),
            (std::vector<std::wstring>{L"Loading billing\u2026"}));
  // Both loads run; the newer one (no workspace: the organization view) draws,
  // whichever lands last.
  app->SelectedWorkspaceId = L"ws-design";
  app->LoadBilling();
  app->SelectedWorkspaceId.clear();
  app->LoadBilling();
  Settle();
  // The list has no "Budget for Design", which the older load for ws-design would have drawn had
  // it won.
  EXPECT_EQ(Titles(),
            (std::vector<std::wstring>{L"Credit", L"Tier 1", L"Usage this period", L"Payment method", HistoryTitle()}));
}

TEST_F(BillingScreen, TheWorkspaceSubtitleSaysWhetherTheCreditPays) {
  Open("user-ada", L"ws-design");
  EXPECT_EQ(app->BillingSubtitle->Text(), L"Acme Studio's credit, and what Design ran this month.");
  // The same page is loaded again with the credit now answering 404, so the subtitle has to be
  // rewritten by the load and not just set when the page is built.
  service->AddFailure(Fail("GET", "/v1/orgs/org-acme/credit", 404));
  app->LoadBilling();
  Settle();
  EXPECT_EQ(app->BillingSubtitle->Text(),
            L"What Design ran this month. It is a section of its own on Acme Studio's monthly invoice.");
}

// The organization view's cards by whether billing is set up, whether the
// organization runs on credit, its spend cap and its credit balance.
TEST_F(BillingScreen, CardOrderFollowsSetUpCreditCapAndBalance) {
  // The page is opened once; each case then changes the service's state and loads again in place.
  Open("user-ada", L"");
  // NoCap removes the spend cap from the state. The other two write the same cap and differ only
  // in its "fixed" flag.
  enum Cap { NoCap, FixedCap, OpenCap };
  struct Case {
    const char* name;
    bool configured;
    bool credit;
    Cap cap;
    // In cents, written to the overview's credit_balance_cents. It matters only for an
    // organization that is set up and not on credit.
    int64_t balance;
    std::vector<std::wstring> titles;
  };
  const std::wstring history = HistoryTitle(), invoices = InvoicesTitle();
  // The cases pin three rules. Not set up gives the single "Billing" card whatever else is true.
  // On credit, the spend cap card appears only for a cap that is not fixed, while without credit
  // it appears for both kinds. The balance card needs a balance above zero: 1500 shows it, 0 and
  // -200 do not.
  const Case cases[] = {
      {"NotSetUp", false, true, OpenCap, 1500, {L"Billing"}},
      {"NotSetUpByCard", false, false, NoCap, 1500, {L"Billing"}},
      {"CreditNoCap",
       true,
       true,
       NoCap,
       1500,
       {L"Credit", L"Tier 1", L"Usage this period", L"Payment method", history}},
      {"CreditCapFixedByTheCredit",
       true,
       true,
       FixedCap,
       0,
       {L"Credit", L"Tier 1", L"Usage this period", L"Payment method", history}},
      {"CreditOpenCap",
       true,
       true,
       OpenCap,
       1500,
       {L"Credit", L"Tier 1", L"Spend cap", L"Usage this period", L"Payment method", history}},
      {"CardNoCapNoBalance", true, false, NoCap, 0, {L"Usage this period", L"Payment method", invoices}},
      {"CardFixedCapBalance",
       true,
       false,
       FixedCap,
       1500,
       {L"Spend cap", L"Usage this period", L"Payment method", L"Credit", invoices}},
      {"CardOpenCapNegativeBalance",
       true,
       false,
       OpenCap,
       -200,
       {L"Spend cap", L"Usage this period", L"Payment method", invoices}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures last from case to case, so without this the 404 of a case without credit would also
    // hit the next one that has it.
    service->ClearFailures();
    if (!c.credit) service->AddFailure(Fail("GET", "/v1/orgs/org-acme/credit", 404));
    // The state also carries over, so each case writes every value it depends on, including the
    // removal of a cap left by the case before.
    service->WithState([&](nlohmann::json& state) {
      for (auto& org : state["orgs"]) {
        if (org["id"] != "org-acme") continue;
        org["billing_overview"]["configured"] = c.configured;
        org["billing_overview"]["credit_balance_cents"] = c.balance;
      }
      if (c.cap == NoCap)
        state.erase("spend_cap");
      else
        state["spend_cap"] = {{"cap_cents", 50000},
                              {"spent_cents", 1000},
                              {"reached", false},
                              {"reached_at", 0},
                              {"fixed", c.cap == FixedCap}};
    });
    app->LoadBilling();
    Settle();
    EXPECT_EQ(Titles(), c.titles);
  }
}

// A refused budget save says so in the dialog, which stays open with what was
// typed; the next save goes through and the page loads again.
TEST_F(BillingScreen, AFailedBudgetSaveIsSaidAndTheDialogStays) {
  Open("user-ada", L"ws-design");
  // With times at 1 only the first save is refused, so the second one reaches the service without
  // the failure being cleared.
  service->AddFailure([] {
    auto f = Fail("PUT", "/v1/workspaces/ws-design/budget", 500);
    f.times = 1;
    return f;
  }());
  // Finds the budget card first because other cards can have a "Change" button too, as the
  // auto-recharge strip does. Elements that are not a Border give null, which is tested before
  // TitleOf is called.
  const auto budgetCard = drv::Find(x::Ref<x::UIElement>(app->BillingBody), [&](const x::Ref<x::UIElement>& e) {
    auto b = x::as<x::Border>(e);
    return b && TitleOf(b) == L"Budget for Design";
  });
  ASSERT_TRUE(budgetCard);
  ASSERT_TRUE(drv::ClickButton(budgetCard, L"Change"));
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(app->MainWindow->XamlRoot()) != nullptr; }));
  auto root = app->MainWindow->XamlRoot();
  auto dialog = drv::OpenDialog(root);
  auto box = drv::FindOf<x::TextBox>(dialog);
  ASSERT_TRUE(box);
  ASSERT_TRUE(drv::Type(box, L"$250"));
  ASSERT_TRUE(drv::AnswerDialog(root, x::ContentDialogButton::Primary));
  auto says = [&](const std::wstring& text) { return drv::FindByText(dialog, text) != nullptr; };
  ASSERT_TRUE(pump.RunUntil([&] { return says(L"Couldn't change the budget. Please try again."); }));
  EXPECT_TRUE(dialog->IsOpen());
  EXPECT_EQ(box->Text(), L"$250");
  // Everything still queued runs before the loads are counted, so that only those caused by the
  // second save are added to the number.
  pump.RunUntilIdle();
  const auto loads = app->Trace.CallsTo(L"LoadBilling");
  ASSERT_TRUE(drv::AnswerDialog(root, L"Save budget"));
  // Two, because the refused request was recorded as well.
  ASSERT_TRUE(pump.RunUntil([&] { return service->RequestsTo("PUT", "/v1/workspaces/ws-design/budget").size() == 2; }));
  ASSERT_TRUE(pump.RunUntil([&] { return !drv::OpenDialog(root); }));
  // The page reloads once after the save, on its own turn: wait for it, then
  // see that nothing more came.
  EXPECT_TRUE(pump.RunUntil([&] { return app->Trace.CallsTo(L"LoadBilling") > loads; }));
  Settle();
  EXPECT_EQ(app->Trace.CallsTo(L"LoadBilling"), loads + 1);
  // The typed "$250" arrives as 25000 cents, so the sign is accepted and the amount converted.
  service->WithState(
      [](nlohmann::json& s) { EXPECT_EQ(s["workspace_billing"]["ws-design"]["budget"]["cap_cents"], 25000); });
}

TEST_F(BillingScreen, SomeoneElsesCardLeadsThePageWithTheReminder) {
  // Changed before Open, so the page's first load already reads the other person's card.
  service->WithState([](nlohmann::json& s) {
    for (auto& o : s["orgs"])
      if (o["id"] == "org-acme") {
        // The fake answers card_added_by_you for the one who asks.
        o["card_added_by"] = {{"sub", "user-bob"}, {"name", "Bob Member"}, {"email", "bob@example.com"}};
      }
  });
  Open("user-ada", L"");
  auto first = x::as<x::Border>(app->BillingBody->Children().GetAt(0));
  ASSERT_TRUE(first);
  // The full name says who added the card and the first name alone is used in the second sentence:
  // "Bob Member", then "Bob".
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(first)),
            (std::vector<std::wstring>{L"Acme Studio pays with a card Bob Member added. Replace it with yours, unless "
                                       L"Bob means to keep paying.",
                                       L"Replace card"}));
}

TEST_F(BillingScreen, TheCardsButtonsOpenTheirPages) {
  service->WithState([](nlohmann::json& s) {
    for (auto& o : s["orgs"])
      if (o["id"] == "org-acme")
        o["card_added_by"] = {{"sub", "user-bob"}, {"name", "Bob Member"}, {"email", "bob@example.com"}};
  });
  Open("user-ada", L"");
  const std::string base = pelora::util::ToUtf8(pelora::util::WebsiteBase());
  // The strip's "Change", "Add credit" and the payment method's "Manage" open the billing page,
  // which gives the three equal addresses below; "Replace card" gives the one that ends in
  // "/card".
  for (const wchar_t* label : {L"Replace card", L"Add credit", L"Change", L"Manage"})
    ASSERT_TRUE(drv::ClickButton(app->BillingBody, label)) << pelora::util::ToUtf8(label);
  auto opened = Launched();
  std::sort(opened.begin(), opened.end());  // launches run on the pool, in any order
  // The reminder opens the card page whatever the organization's flag; the
  // payment method's button does not for an organization whose customer it is.
  EXPECT_EQ(opened, (std::vector<std::string>{base + "/o/org-acme/billing", base + "/o/org-acme/billing",
                                              base + "/o/org-acme/billing", base + "/o/org-acme/billing/card"}));
}

}  // namespace
}  // namespace pelora::ui::testing
