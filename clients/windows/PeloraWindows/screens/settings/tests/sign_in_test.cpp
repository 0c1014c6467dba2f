// The sign-in screen against the fake identity provider and its scripted
// browser, and signing out and in again as another fixture user.
#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/auth/auth_session.h"

namespace pelora::ui::testing {
namespace {

using SignInScreen = ScreenFixture;

// Searches the whole build trace, so a page that was built and later replaced by another still
// counts as built.
bool Built(const App& app, const std::wstring& page) {
  const auto& b = app.Trace.pagesBuilt;
  return std::find(b.begin(), b.end(), page) != b.end();
}

// Looks in the content shown at the moment of the call. After a screen has been rebuilt, as by
// signing out, the button has to be looked up again.
x::Ref<x::Button> SignInButton(const x::Ref<x::XamlRoot>& root) {
  return x::as<x::Button>(drv::FindButton(root->Content(), L"Sign in"));
}

// Binary mode keeps line ends as they are on disk, so a "\r\n" would not pass for the "\n" the
// tests expect. A file that can't be opened reads as an empty string and fails those comparisons.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SignInScreen, SigningInOpensTheWorkspacePageAndStartsTheCommandLineSetUp) {
  Launch("");
  // ShellState 0 is the sign-in screen and 1 the signed-in shell with its pages.
  ASSERT_EQ(app->ShellState, 0u);
  EXPECT_TRUE(drv::FindByText(Root()->Content(), L"Your GPU workspace in the cloud"));
  auto button = SignInButton(Root());
  ASSERT_TRUE(button);
  ASSERT_TRUE(drv::Click(button));
  EXPECT_FALSE(button->IsEnabled());  // one sign-in at a time
  // The click just starts the sign-in and its result arrives while the pump runs. That is why the
  // disabled button is checked before this line: afterwards the sign-in screen has given way to
  // the shell.
  ASSERT_TRUE(pump.RunUntil([&] { return app->ShellState == 1u; }));
  EXPECT_TRUE(app->SignedIn());
  EXPECT_EQ(app->SignedInEmail(), L"ada@example.com");
  EXPECT_EQ(app->CurrentPage, Page::Workspace);
  EXPECT_TRUE(Built(*app, L"workspace"));
  EXPECT_EQ(app->Trace.sshSetupStarted, 1);
  EXPECT_TRUE(app->MainWindow->IsActive());
}

TEST_F(SignInScreen, AClosedWindowStillTracksTheSignInAndHandsItOverButShowsNoPage) {
  Launch("");
  app->MainWindow->Close();
  ASSERT_TRUE(drv::Click(SignInButton(Root())));
  // Waits on the set-up counter rather than on ShellState, which stays 0 once the window is closed
  // and would keep the wait from ending.
  ASSERT_TRUE(pump.RunUntil([&] { return app->Trace.sshSetupStarted == 1; }));
  EXPECT_TRUE(app->SignedIn());
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_FALSE(Built(*app, L"workspace"));
}

// One row of the failure table. The name becomes the suffix of the test's name, so it must be
// unique and made of letters and digits.
struct Outcome {
  const char* name;
  std::string providerError;  // what the identity provider's page answers
  std::wstring shown;         // the error line; empty: stays collapsed
};

class SignInOutcomes : public ScreenFixture, public ::testing::WithParamInterface<Outcome> {};

TEST_P(SignInOutcomes, AFailedSignInEnablesTheButtonAndShowsItsError) {
  const auto& c = GetParam();
  // Scripted before the click, so that the browser the click opens meets the error.
  idp->WithState([&](pelora::testing::IdpState& s) { s.authorize_error = c.providerError; });
  Launch("");
  auto button = SignInButton(Root());
  ASSERT_TRUE(drv::Click(button));
  // The browser is shown the failure, which ends nothing: the sign-in waits
  // on for another redirect until its time limit.
  ASSERT_TRUE(pump.RunUntil([&] {
    // The lock is taken for each look at the list and released when the predicate returns, so it
    // is not held while JoinBrowsers runs.
    std::lock_guard lk(mu);
    return !browsers.empty();
  }));
  // First the browser finishes, then the pump handles whatever that left behind. Only after both
  // does a button that is still disabled show that the provider's error did not end the sign-in.
  JoinBrowsers();
  pump.RunUntilIdle();
  EXPECT_FALSE(button->IsEnabled());
  // Moves the pump's time past the limit instead of waiting three minutes. The button comes back
  // through work the pump still has to run, hence the RunUntil that follows.
  pump.Advance(std::chrono::seconds(180));
  ASSERT_TRUE(pump.RunUntil([&] { return button->IsEnabled(); }));
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_FALSE(app->SignedIn());
  // access_denied is the OAuth answer for a user who declined, so that row expects a quiet return
  // to the button with no error line.
  if (c.shown.empty()) {
    EXPECT_EQ(app->SignInError->Visibility(), x::Visibility::Collapsed);
  } else {
    EXPECT_EQ(app->SignInError->Visibility(), x::Visibility::Visible);
    EXPECT_EQ(app->SignInError->Text(), c.shown);
    // The next click hides the old message at once.
    idp->WithState([](pelora::testing::IdpState& s) { s.authorize_error.clear(); });
    ASSERT_TRUE(drv::Click(button));
    // Checked before the pump runs again, so the click handler itself must hide the line; hiding
    // it when the sign-in ends would be too late.
    EXPECT_EQ(app->SignInError->Visibility(), x::Visibility::Collapsed);
    ASSERT_TRUE(pump.RunUntil([&] { return app->ShellState == 1u; }));
  }
}

// "Canceled" takes the collapsed branch of the test. "ProviderError" expects the provider's code
// word for word and then goes on to a second sign-in that succeeds.
INSTANTIATE_TEST_SUITE_P(Screen, SignInOutcomes,
                         ::testing::Values(Outcome{"Canceled", "access_denied", L""},
                                           Outcome{"ProviderError", "server_error", L"server_error"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInScreen, AnEmptyErrorReadsSignInFailed) {
  Launch("");
  auto button = SignInButton(Root());
  // Puts the button in the state a real click leaves it in, since FinishSignIn is called here
  // without one.
  button->IsEnabled(false);
  pelora::auth::SignInResult failed;  // ok false, no error text
  app->FinishSignIn(button, failed);
  EXPECT_TRUE(button->IsEnabled());
  EXPECT_EQ(app->SignInError->Text(), L"Sign-in failed.");
  EXPECT_EQ(app->SignInError->Visibility(), x::Visibility::Visible);
  failed.error = L"Token exchange failed.";
  // The second call shows that a given error text wins over the general sentence and replaces the
  // text already there.
  app->FinishSignIn(button, failed);
  EXPECT_EQ(app->SignInError->Text(), L"Token exchange failed.");
}

TEST_F(SignInScreen, ShowingTheScreenTwiceNotesItOnce) {
  Launch("");
  app->ShowSignIn();
  int noted = 0;
  // Launch has shown the screen once and the call above shows it again. The parameters are
  // compared as a whole, so an event with an extra parameter would not be counted.
  for (const auto& t : app->Trace.tracked)
    if (t.name == L"screen_open" && t.params == decltype(t.params){{L"screen", L"sign_in"}}) ++noted;
  EXPECT_EQ(noted, 1);
}

TEST_F(SignInScreen, TheFooterLinksOpenTheWebsiteWithoutUnderlineAndTheGlowsTakeNoClicks) {
  Launch("");
  auto texts = drv::FindAllOf<x::TextBlock>(Root()->Content());
  x::Ref<x::TextBlock> legal;
  for (auto& t : texts)
    if (t->Text().rfind(L"By continuing", 0) == 0) legal = t;
  ASSERT_TRUE(legal);
  EXPECT_EQ(legal->Text(), L"By continuing you agree to the Terms of Service and Privacy Policy");
  EXPECT_EQ(legal->MaxWidth(), 440);
  std::vector<x::Ref<x::Hyperlink>> links;
  // The cast gives an empty reference for an inline that is not a link, so plain text runs are
  // skipped.
  for (auto& i : legal->Inlines())
    if (auto h = x::as<x::Hyperlink>(i)) links.push_back(h);
  ASSERT_EQ(links.size(), 2u);
  for (auto& h : links) {
    EXPECT_EQ(h->UnderlineStyle(), x::UnderlineStyle::None);
    h->Activate();
  }
  auto opened = Launched();  // each launch runs on the pool: in either order
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://pelora.net/privacy", "https://pelora.net/terms"}));
  int glows = 0;
  for (auto& e : drv::FindAllOf<x::Ellipse>(Root()->Content())) {
    // The width separates the two large glows from smaller ellipses. A glow that took part in hit
    // testing could swallow clicks meant for the controls it overlaps.
    if (e->Width() >= 520) {
      ++glows;
      EXPECT_FALSE(e->IsHitTestVisible());
    }
  }
  EXPECT_EQ(glows, 2);
}

TEST_F(SignInScreen, SigningOutAndInAsAnotherUserShowsNothingOfTheFirst) {
  Launch("user-ada");
  LoadServiceData();
  ASSERT_EQ(app->SelectedWorkspaceId, L"ws-design");
  // This record, and the deletion flag and note below, are given values that differ from what
  // sign-out must leave. Otherwise the checks after it would pass even if nothing were cleared.
  app->RememberedWorkspace = App::RememberedWorkspaceRecord{L"Render farm", L"Acme Studio"};
  app->ShowSection(Page::Workspace);
  ASSERT_NE(Shown().find(L"Render farm"), std::wstring::npos);
  app->AccountDeletionAllowed = false;
  app->DeleteNoteText = "Leave Acme Studio first.";
  const std::wstring orgBefore = app->CurrentOrgId;
  ASSERT_EQ(orgBefore, L"org-acme");

  // The sidebar button that carries the user's address opens the menu with the sign-out item.
  ASSERT_TRUE(drv::Click(drv::FindButton(app->SidebarHost, L"ada@example.com")));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Sign out"));
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_TRUE(app->Workspaces.empty());
  EXPECT_TRUE(app->SelectedWorkspaceId.empty());
  EXPECT_TRUE(app->WorkspaceRegions.empty());
  EXPECT_FALSE(app->RememberedWorkspace);
  EXPECT_FALSE(app->OrgList.loaded);
  EXPECT_TRUE(app->OrgList.orgs.empty());
  EXPECT_TRUE(app->AccountDeletionAllowed);
  EXPECT_EQ(app->DeleteNoteText, "");
  // The current organization stays, so the next sign-in starts there.
  EXPECT_EQ(app->CurrentOrgId, orgBefore);
  EXPECT_EQ(ReadFile(App::CurrentOrgPath()), "org-acme\n");

  // Chooses the fixture user for the next browser sign-in, so it has to come before the click.
  SignInAs("user-bob");
  ASSERT_TRUE(drv::Click(SignInButton(Root())));
  ASSERT_TRUE(pump.RunUntil([&] { return app->ShellState == 1u; }));
  EXPECT_EQ(app->SignedInEmail(), L"bob@example.com");
  // Before Bob's list has loaded: no switcher, no workspace, no notice.
  std::wstring shown = Shown();
  // "Design" is in this list although Bob may see it: before his own data has loaded, it could
  // only be left over from Ada.
  for (const wchar_t* first : {L"Render farm", L"New one", L"Design", L"Acme Studio", L"Choose a workspace"})
    EXPECT_EQ(shown.find(first), std::wstring::npos) << pelora::util::ToUtf8(first);
  EXPECT_TRUE(drv::FindButton(app->SidebarHost, L"Workspace")->IsEnabled());

  LoadServiceData();
  app->ShowSection(Page::Workspace);
  shown = Shown();
  EXPECT_NE(shown.find(L"Design"), std::wstring::npos);  // shared with Bob
  EXPECT_EQ(shown.find(L"Render farm"), std::wstring::npos);
  EXPECT_EQ(shown.find(L"New one"), std::wstring::npos);
}

TEST_F(SignInScreen, SignOutSendsItsEventWithTheSessionThatEnds) {
  Launch("user-ada");
  app->SignOutFromFooter();
  // The event goes out while the pump runs, after the footer call has returned, so the test waits
  // until the fake service has received it.
  ASSERT_TRUE(pump.RunUntil([&] { return !service->RequestsTo("POST", "/v1/events").empty(); }));
  const auto request = service->RequestsTo("POST", "/v1/events").back();
  // Ada's token must still be on the request although the session is over by then. Sending that
  // looked the token up after clearing the session would fail here.
  EXPECT_EQ(request.HeaderValue("Authorization"), "Bearer " + service->TokenFor("user-ada"));
  const auto body = nlohmann::json::parse(request.body);
  bool signOut = false;
  // One request carries a list of events, so the sign-out may stand beside others and the whole
  // list is searched.
  for (const auto& e : body["events"]) signOut = signOut || e["name"] == "sign_out";
  EXPECT_TRUE(signOut);
  EXPECT_FALSE(app->SignedIn());
}

TEST_F(SignInScreen, SwitchOrgSelectsTheFirstWorkspaceOfTheNewOrganization) {
  Launch("user-bob");
  LoadServiceData();
  // A record from the other organization, which the switch has to drop along with the old
  // selection.
  app->RememberedWorkspace = App::RememberedWorkspaceRecord{L"Old", L"Acme Studio"};
  app->SwitchOrg(L"org-bob", Page::Workspace);
  EXPECT_EQ(app->CurrentOrgId, L"org-bob");
  EXPECT_EQ(app->SelectedWorkspaceId, L"ws-lab");
  EXPECT_FALSE(app->RememberedWorkspace);
  EXPECT_EQ(ReadFile(App::CurrentOrgPath()), "org-bob\n");
  EXPECT_EQ(app->Trace.pagesBuilt.back(), L"workspace");
  EXPECT_TRUE(drv::FindByText(app->SidebarHost, L"Bob's Lab"));
  EXPECT_GE(app->Trace.CallsTo(L"ResetWorkspaceState"), 1);

  // Switching back with another page shows that the page argument is followed and that the
  // selection is made anew: ws-lab gives way to ws-design.
  app->SwitchOrg(L"org-acme", Page::Billing);
  EXPECT_EQ(app->SelectedWorkspaceId, L"ws-design");
  EXPECT_EQ(app->CurrentPage, Page::Billing);
  EXPECT_TRUE(drv::FindByText(app->SidebarHost, L"Acme Studio"));
}

}  // namespace
}  // namespace pelora::ui::testing
