// The Billing page against the fake service: which requests its load sends,
// which view it draws and the order of its cards.
#include <gtest/gtest.h>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {
namespace {

pelora::testing::Failure Fail(const std::string& method, const std::string& path, int status) {
  pelora::testing::Failure f;
  f.method = method;
  f.path_prefix = path;
  f.status = status;
  return f;
}

struct BillingScreen : ScreenFixture {
  // Signed in, the service's data loaded, the Billing page shown with the
  // given workspace selected (none when empty) and its load landed.
  void Open(const std::string& sub, const std::wstring& workspace, const std::wstring& org = L"org-acme") {
    Launch(sub);
    SettleStartPage();
    LoadServiceData();
    app->CurrentOrgId = org;
    app->SelectedWorkspaceId = workspace;
    service->ClearRequests();
    app->ShowSection(Page::Billing);
    Settle();
  }
  void Settle() {
    ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
    pump.RunUntilIdle();
  }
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
    std::vector<std::wstring> out;
    for (auto& t : drv::FindAllOf<x::TextBlock>(app->BillingBody, true))
      if (t->FontSize() == 16) out.push_back(t->Text());
    return out;
  }
  bool Shows(const std::wstring& text) { return drv::FindByText(app->PageHost, text) != nullptr; }
};

TEST_F(BillingScreen, OwnerWithoutWorkspaceGetsOverviewThenCreditAndTheCreditCards) {
  Open("user-ada", L"");
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"GET /v1/billing/overview?org=org-acme", "GET /v1/orgs/org-acme/credit"}));
  EXPECT_EQ(Titles(), (std::vector<std::wstring>{L"Credit", L"Usage this period", L"Payment method", L"History"}));
  EXPECT_TRUE(Shows(L"Payment settings and invoices"));
  EXPECT_TRUE(Shows(L"Visa \u2022\u2022\u2022\u2022 4242"));
  EXPECT_TRUE(app->BillingAwaitsWorkspaces);
}

TEST_F(BillingScreen, OwnerWithoutCreditSeesTheInvoicesCard) {
  service->AddFailure(Fail("GET", "/v1/orgs/org-acme/credit", 404));
  Open("user-ada", L"");
  EXPECT_EQ(Titles(), (std::vector<std::wstring>{L"Usage this period", L"Payment method", L"Invoices"}));
}

TEST_F(BillingScreen, UnreadableOverviewSaysSoAlone) {
  service->AddFailure(Fail("GET", "/v1/billing/overview", 500));
  Open("user-ada", L"");
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody)),
            (std::vector<std::wstring>{L"Couldn't load billing. Sign out and back in to retry."}));
}

TEST_F(BillingScreen, MemberWithoutWorkspaceSendsNothingAndSeesWhoPays) {
  Open("user-bob", L"");
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Titles(), (std::vector<std::wstring>{L"Paid by"}));
  EXPECT_TRUE(Shows(L"Only an owner sees the card, the invoices and the credit."));
}

TEST_F(BillingScreen, OwnerWhoseWorkspaceBillingIs501FallsBackToTheOrgView) {
  service->AddFailure(Fail("GET", "/v1/workspaces/ws-design/billing", 501));
  Open("user-ada", L"ws-design");
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{"GET /v1/workspaces/ws-design/billing", "GET /v1/billing/overview?org=org-acme",
                                      "GET /v1/orgs/org-acme/credit"}));
  EXPECT_EQ(Titles().back(), L"History");
  EXPECT_FALSE(app->BillingAwaitsWorkspaces);
}

TEST_F(BillingScreen, OwnerWhoseWorkspaceBillingFailsSeesTheMessage) {
  service->AddFailure(Fail("GET", "/v1/workspaces/ws-design/billing", 500));
  Open("user-ada", L"ws-design");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"GET /v1/workspaces/ws-design/billing"}));
  EXPECT_TRUE(Shows(L"Couldn't load billing. Sign out and back in to retry."));
}

TEST_F(BillingScreen, ALoadThatLandsAfterThePageWasLeftDrawsNothing) {
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->CurrentOrgId = L"org-acme";
  app->SelectedWorkspaceId.clear();
  app->ShowSection(Page::Billing);
  auto body = app->BillingBody;
  app->ShowSection(Page::Settings);
  ASSERT_TRUE(pump.RunUntil([&] { return app->BillingTasks == 0; }));
  pump.RunUntilIdle();
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(body)), (std::vector<std::wstring>{L"Loading billing\u2026"}));
}

TEST_F(BillingScreen, ALoadWhoseOrganizationIsNoLongerCurrentDrawsNothingAndTheNewerLoadWins) {
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->CurrentOrgId = L"org-acme";
  app->SelectedWorkspaceId.clear();
  app->ShowSection(Page::Billing);
  app->CurrentOrgId = L"org-other";
  Settle();
  EXPECT_EQ(drv::VisibleTexts(x::Ref<x::UIElement>(app->BillingBody)),
            (std::vector<std::wstring>{L"Loading billing\u2026"}));
  // Two loads at once: only the second draws (the first's result is older).
  app->CurrentOrgId = L"org-acme";
  app->LoadBilling();
  app->LoadBilling();
  Settle();
  EXPECT_EQ(Titles().back(), L"History");
}

}  // namespace
}  // namespace pelora::ui::testing
