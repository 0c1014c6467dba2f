// Dashboard paths, the openers behind the billing buttons, the checkout
// address of an unpaid workspace, and the checked opener they all use.
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"
#include "platform/launcher.h"
#include "platform/strings.h"

namespace pelora::ui::testing {
namespace {

// Follows a billing address from its parts to the launch. The first tests call the path and
// address builders directly, with and without an organization and with ids that need escaping.
// CheckedOpener then replaces the launch handler and shows which addresses get through to it, and
// Openers calls the app's own button methods and reads the last address launched. A launch is not
// finished when the opener returns, so both run the pump until idle before they look at the
// recorded addresses.
TEST(Links, BillingAndCardPaths) {
  EXPECT_EQ(App::BillingPath(""), "/dashboard/billing");
  EXPECT_EQ(App::BillingPath("org-1"), "/o/org-1/billing");
  EXPECT_EQ(App::CardPath("org-1", false), "/o/org-1/billing/card");
  EXPECT_EQ(App::CardPath("org-1", true), "/o/org-1/billing");  // the organization pays another way
  EXPECT_EQ(App::CardPath("", false), "/dashboard/billing");
}

TEST(Links, ConfirmPathEscapesThePaymentIdAndNeedsAnOrganization) {
  // Escaping works on UTF-8 bytes, so the one character \xC3\xA9 becomes %C3%A9. Slash and
  // question mark are escaped as well, which keeps the id a single path segment. Even the dot
  // becomes %2E here, unlike in the workspace id of the checkout address below.
  const std::pair<const char*, const char*> cases[] = {{"pi_3Abc-09", "/o/org-1/billing/confirm/pi_3Abc-09"},
                                                       {"pi.3", "/o/org-1/billing/confirm/pi%2E3"},
                                                       {"pi 3", "/o/org-1/billing/confirm/pi%203"},
                                                       {"pi\xC3\xA9", "/o/org-1/billing/confirm/pi%C3%A9"},
                                                       {"a/b?c", "/o/org-1/billing/confirm/a%2Fb%3Fc"}};
  for (auto [id, path] : cases) EXPECT_EQ(App::ConfirmPaymentPath("org-1", id), path) << id;
  // Without an organization there is no confirm page: the billing page shows the charge.
  EXPECT_EQ(App::ConfirmPaymentPath("", "pi_1"), "/dashboard/billing");
}

struct CheckoutCase {
  const char* name;
  std::wstring serviceUrl;
  std::wstring workspaceId;
  std::wstring want;
};

class Checkout : public ::testing::TestWithParam<CheckoutCase> {};

TEST_P(Checkout, TheServiceAddressIsKeptOnlyWhenHttpsAndReturnAppGoesBeforeTheFragment) {
  const auto& c = GetParam();
  EXPECT_EQ(App::UnpaidUrl(c.serviceUrl, c.workspaceId), c.want);
}

// An address that is not https, or is missing, gives way to the checkout page built from the
// workspace id. One that already has a query is passed on untouched, without return=app. With a
// fragment the parameter goes before the "#", since whatever follows it stays in the browser and
// never reaches the server.
INSTANTIATE_TEST_SUITE_P(
    Links, Checkout,
    ::testing::Values(CheckoutCase{"NoServiceUrl", L"", L"ws-1",
                                   L"https://pelora.net/dashboard/checkout/ws-1?return=app"},
                      CheckoutCase{"ServiceUrl", L"https://pay.example.com/c/abc", L"ws-1",
                                   L"https://pay.example.com/c/abc?return=app"},
                      CheckoutCase{"ServiceUrlWithQuery", L"https://pay.example.com/c?s=1", L"ws-1",
                                   L"https://pay.example.com/c?s=1"},
                      CheckoutCase{"BeforeTheFragment", L"https://pay.example.com/c#pay", L"ws-1",
                                   L"https://pay.example.com/c?return=app#pay"},
                      CheckoutCase{"HttpReplaced", L"http://pay.example.com/c", L"ws-1",
                                   L"https://pelora.net/dashboard/checkout/ws-1?return=app"},
                      CheckoutCase{"FileReplaced", L"file:///etc/passwd", L"ws-1",
                                   L"https://pelora.net/dashboard/checkout/ws-1?return=app"},
                      CheckoutCase{"RelativeReplaced", L"/checkout/x", L"ws-1",
                                   L"https://pelora.net/dashboard/checkout/ws-1?return=app"},
                      CheckoutCase{"WorkspaceIdEscaped", L"", L"ws 1/../x?y#z",
                                   L"https://pelora.net/dashboard/checkout/ws%201%2F..%2Fx%3Fy%23z?return=app"}),
    [](const auto& info) { return std::string(info.param.name); });

// Makes the same choice between the service's address and the built page, but takes the site as an
// argument and adds no return=app.
TEST(Links, CheckoutPageUrlPrefersAnHttpsServiceAddress) {
  EXPECT_EQ(App::CheckoutPageUrl("https://a.example/x", "https://site", "w"), "https://a.example/x");
  EXPECT_EQ(App::CheckoutPageUrl("javascript:alert(1)", "https://site", "w"), "https://site/dashboard/checkout/w");
  EXPECT_EQ(App::CheckoutPageUrl("", "https://site", "w"), "https://site/dashboard/checkout/w");
}

TEST(CheckedOpener, OnlyAbsoluteHttpsAddressesAreLaunched) {
  // Guards the vector, because the handler runs on pool threads and two launches may overlap.
  std::mutex mu;
  std::vector<std::wstring> launched;
  pelora::platform::TestPump pump;
  pelora::platform::Launcher::SetLaunchHandlerForTesting([&](const std::wstring& url) {
    std::lock_guard lk(mu);
    launched.push_back(url);
    return true;
  });
  struct Case {
    const wchar_t* address;
    bool opens;
  };
  for (auto c : {Case{L"https://pay.example.com/c?s=1", true}, Case{L"HTTPS://Pay.Example.com/x", true},
                 Case{L"http://pay.example.com/c", false}, Case{L"file:///etc/passwd", false},
                 Case{L"javascript:alert(1)", false}, Case{L"https:/no-host", false}, Case{L"https://", false},
                 Case{L"not a url", false}, Case{L"", false}, Case{L"https://a b.example/\x01", false}})
    EXPECT_EQ(pelora::util::OpenHttpsAddress(c.address), c.opens) << pelora::platform::to_utf8(c.address);
  // A path that makes no valid address opens nothing and raises nothing out
  // of the click handler that asked for it.
  EXPECT_NO_THROW(EXPECT_FALSE(pelora::util::OpenWebsite("/o/x\x01y/billing")));
  // The queued launches must finish while the handler and the locals it captures by reference are
  // still in place. Only then is the handler removed and the vector read without the lock.
  pump.RunUntilIdle();
  pelora::platform::Launcher::SetLaunchHandlerForTesting({});
  std::sort(launched.begin(), launched.end());  // launches run on the pool, in either order
  EXPECT_EQ(launched, (std::vector<std::wstring>{L"https://pay.example.com/c?s=1", L"https://pay.example.com/x"}));
}

// The openers of the billing buttons, with what they launch.
struct Openers : AppFixture {
  // Runs the pump first, since the launch is still pending when the opener returns. Without that,
  // a test would read the address of the call before.
  std::string Last() {
    pump.RunUntilIdle();
    return launches.Last();
  }
  LaunchRecorder launches;
};

TEST_F(Openers, EachButtonOpensItsPage) {
  // The flag your_customer is what separates OpenCardPage from OpenCardPageForOrg further down.
  pelora::linux_client::orgs::Org paysOtherwise;
  paysOtherwise.id = "org-c";
  paysOtherwise.your_customer = true;
  app->OrgList.orgs = {paysOtherwise};

  app->OpenBillingPage();  // no current organization
  EXPECT_EQ(Last(), "https://pelora.net/dashboard/billing");
  // The space and slash are escaped, so the id cannot split into two path segments.
  app->CurrentOrgId = L"org a/b";
  app->OpenBillingPage();
  EXPECT_EQ(Last(), "https://pelora.net/o/org%20a%2Fb/billing");
  app->OpenOrgBillingPage(L"org-1");
  EXPECT_EQ(Last(), "https://pelora.net/o/org-1/billing");
  app->OpenCardPage(L"org-c");  // the reminder: the card page whatever the flag
  EXPECT_EQ(Last(), "https://pelora.net/o/org-c/billing/card");
  app->OpenCardPageForOrg(L"org-c");  // billed-to: never the card page of such an organization
  EXPECT_EQ(Last(), "https://pelora.net/o/org-c/billing");
  // An organization missing from OrgList has no flag to find and is treated as one that pays by
  // card.
  app->OpenCardPageForOrg(L"org-unlisted");
  EXPECT_EQ(Last(), "https://pelora.net/o/org-unlisted/billing/card");
  // Without an organization there is no card page to open, so the general billing page takes its
  // place.
  app->OpenCardPage(L"");
  EXPECT_EQ(Last(), "https://pelora.net/dashboard/billing");
}

}  // namespace
}  // namespace pelora::ui::testing
