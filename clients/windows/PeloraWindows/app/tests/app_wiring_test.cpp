// The launch joined to the real sign-in session: a sign-in stored through the
// token store is restored, analytics and the API clients get their tokens from
// that session, and the launch shows the workspace page or the sign-in screen.
#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "testing/fake_service/fake_service.h"

namespace pelora::ui::testing {
namespace {

using LaunchWiring = AppFixture;

// Tells whether the page was built at any time since the trace began, not whether it is showing
// now; CurrentPage answers that.
bool Built(const App& app, const std::wstring& page) {
  const auto& built = app.Trace.pagesBuilt;
  return std::find(built.begin(), built.end(), page) != built.end();
}

// The marker text keeps a null token source apart from a source that has no token, which gives an
// empty string.
std::wstring TokenNow(pelora::platform::TestPump& pump, App& app) {
  auto* source = app.ApiTokenSource();
  if (source == nullptr) return L"<no token source>";
  return pump.Await(source->GetAccessTokenAsync());
}

TEST_F(LaunchWiring, StoredSignInIsRestoredAndShowsTheWorkspacePage) {
  // The sign-in must be in the store before OnLaunched, since the launch is what restores it.
  StoreSignIn("ada", "ada@example.com");
  app->OnLaunched();
  pump.RunUntilIdle();

  ASSERT_TRUE(app->Auth);
  EXPECT_TRUE(app->Auth->SignedIn);
  EXPECT_TRUE(app->SignedIn());
  EXPECT_EQ(app->Auth->Subject, L"ada");
  EXPECT_EQ(app->SignedInEmail(), L"ada@example.com");
  // ShellState is 1 with the workspace shell up and 0 on the sign-in screen.
  EXPECT_EQ(app->ShellState, 1u);
  EXPECT_EQ(app->CurrentPage, Page::Workspace);
  EXPECT_TRUE(Built(*app, L"workspace"));
  EXPECT_FALSE(app->SignInError);
  EXPECT_EQ(app->Trace.sshSetupStarted, 1);
  // Analytics and the API clients both get their tokens from this session.
  EXPECT_EQ(pelora::analytics::State().token_source, app->Auth.get());
  // The stored access token is made from the name given to StoreSignIn: "ada" becomes
  // "access-ada".
  EXPECT_EQ(TokenNow(pump, *app), L"access-ada");
}

// The session object exists even when nobody is signed in, so analytics and the API clients
// already point at it. Its token is then empty, not the marker for a missing source.
TEST_F(LaunchWiring, WithoutAStoredSignInTheSignInScreenShows) {
  app->OnLaunched();
  pump.RunUntilIdle();

  ASSERT_TRUE(app->Auth);
  EXPECT_FALSE(app->SignedIn());
  EXPECT_EQ(app->SignedInEmail(), L"");
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_TRUE(app->SignInError);
  EXPECT_FALSE(Built(*app, L"workspace"));
  EXPECT_EQ(app->Trace.sshSetupStarted, 0);
  EXPECT_EQ(pelora::analytics::State().token_source, app->Auth.get());
  EXPECT_EQ(TokenNow(pump, *app), L"");
}

TEST_F(LaunchWiring, AppOpenIsSentUnderTheRestoredSessionsToken) {
  pelora::testing::FakeService fake(pelora::testing::FixtureOptions());
  fake.Start();
  // Set before the launch so that the requests it leads to go to the fake service.
  pelora::orchestrator::SetApiBaseAddresses(pelora::util::FromUtf8(fake.DefaultBaseUrl()),
                                            pelora::util::FromUtf8(fake.EuBaseUrl()));
  // The stored access token is one the fake service accepts.
  StoreSignIn("ada", "ada@example.com");
  auto stored = pelora::auth::LoadTokens();
  ASSERT_TRUE(stored);
  // Only the access token is replaced; the rest of the stored sign-in stays as StoreSignIn wrote
  // it.
  stored->access = pelora::util::FromUtf8(fake.TokenFor());
  pelora::auth::SaveTokens(*stored);

  app->OnLaunched();
  pump.RunUntilIdle();
  // Events are held back until the flush interval has passed, so the launch alone sends nothing.
  // Advancing the test clock makes the flush due, and RunUntil then waits for the request to
  // arrive.
  EXPECT_TRUE(fake.RequestsTo("POST", "/v1/events").empty());
  pump.Advance(pelora::analytics::kFlushInterval);
  ASSERT_TRUE(pump.RunUntil([&] { return fake.RequestsTo("POST", "/v1/events").size() == 1; }));
  const auto request = fake.RequestsTo("POST", "/v1/events").front();
  EXPECT_EQ(request.HeaderValue("Authorization"), "Bearer " + fake.TokenFor());
  const auto events = nlohmann::json::parse(request.body)["events"];
  ASSERT_FALSE(events.empty());
  // The event sits first in the batch, and other events may follow it.
  EXPECT_EQ(events.front()["name"], "app_open");
}

TEST_F(LaunchWiring, SignOutFromTheFooterDropsTheStoredSignIn) {
  Launch();
  // Confirms that a sign-in is stored beforehand, so its absence later is the work of the
  // sign-out.
  ASSERT_TRUE(pelora::auth::LoadTokens());
  app->SignOutFromFooter();
  pump.RunUntilIdle();
  EXPECT_FALSE(app->SignedIn());
  EXPECT_FALSE(pelora::auth::LoadTokens());
  EXPECT_EQ(app->ShellState, 0u);
  // The token source is still there after sign-out but no longer hands out the old token.
  EXPECT_EQ(TokenNow(pump, *app), L"");
}

}  // namespace
}  // namespace pelora::ui::testing
