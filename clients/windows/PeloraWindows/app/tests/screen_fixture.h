// A launched App against the fakes, for screen tests: the fake service runs
// in-process with both API bases pointed at it, the fake identity provider
// (with its scripted browser behind the launcher) serves the browser sign-in,
// a fixture user's sign-in is stored before launch, and the UI thread runs
// on TestPump's manual clock.
//
//   struct MyScreen : ScreenFixture {};
//   TEST_F(MyScreen, X) { Launch("user-ada"); LoadServiceData(); ... }
//
// Launches that are not the identity provider's authorize page are only
// recorded (Launched()), so a test sees which service address a button opened.
#pragma once

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/fixture_data.h"
#include "PeloraWindows/app/tests/ui_fixture.h"
#include "platform/launcher.h"
#include "platform/net/http_client.h"
#include "testing/fake_idp/fake_idp.h"
#include "testing/fake_service/fake_service.h"
#include "testing/kit/ports.h"

namespace pelora::ui::testing {

struct ScreenFixture : KitFixture {
  void SetUp() override {
    KitFixture::SetUp();
    g_light = true;
    service = std::make_unique<pelora::testing::FakeService>(pelora::testing::FixtureOptions());
    service->Start();
    pelora::orchestrator::SetApiBaseAddresses(pelora::util::FromUtf8(service->DefaultBaseUrl()),
                                              pelora::util::FromUtf8(service->EuBaseUrl()));
    pelora::testing::FakeIdpOptions o;
    o.users = pelora::testing::LoadIdpUsers(pelora::testing::DefaultFixturePath());
    idp = std::make_unique<pelora::testing::FakeIdp>(o);
    idp->Start();
    pelora::platform::SetProcessTrustedCertificates(idp->CertificatePem());
    caFile = (home.path() / "idp-ca.pem").string();
    std::ofstream(caFile) << idp->CertificatePem();
    pelora::auth::AuthSettings settings;
    settings.sign_in_domain = pelora::util::FromUtf8(idp->Domain());
    settings.user_pool_host = pelora::util::FromUtf8(idp->Domain());
    settings.loopback_port = pelora::testing::FreeLoopbackPort();
    pelora::auth::SetAuthSettings(settings);
    pelora::platform::Launcher::SetLaunchHandlerForTesting([this](const std::wstring& url) { return OnLaunch(url); });
    app = x::make<App>();
  }
  void TearDown() override {
    // A dialog left open holds the action that awaits it, and that action
    // the App: closed (as the window's end would), both finish here.
    for (int i = 0; i < 4 && app && app->MainWindow; ++i) {
      auto open = drv::OpenDialog(app->MainWindow->XamlRoot());
      if (!open) break;
      open->Hide();
      pump.RunUntilIdle();
    }
    pelora::platform::Launcher::SetLaunchHandlerForTesting({});
    JoinBrowsers();
    pump.RunUntil([] { return pelora::analytics::SendsRunningForTesting() == 0; });
    pump.RunUntilIdle();
    pelora::analytics::ResetForTesting();
    idp->Stop();
    service->Stop();
    pelora::platform::SetProcessTrustedCertificates({});
    pelora::orchestrator::SetApiBaseAddresses(L"", L"");
    pelora::auth::SetAuthSettings({});
  }

  // A sign-in of the fixture user stored as a finished browser sign-in leaves
  // it, with the access token the fake service accepts for that user.
  void StoreFixtureSignIn(const std::string& sub) {
    StoreSignIn(sub, EmailOf(sub));
    auto stored = pelora::auth::LoadTokens();
    stored->access = pelora::util::FromUtf8(service->TokenFor(sub));
    pelora::auth::SaveTokens(*stored);
  }
  // Launches signed in as the user (signed out with an empty sub).
  void Launch(const std::string& sub) {
    if (!sub.empty()) StoreFixtureSignIn(sub);
    app->OnLaunched();
    pump.RunUntilIdle();
  }
  // The Workspace page a launch shows loads on its own (the list, then the
  // machines, apps and environment): until those loads have landed, so the
  // requests a test counts are its own.
  void SettleStartPage() {
    pump.RunUntil([&] {
      // A running workspace's files attach may pair with its host through
      // the service: its requests would land in what a test counts next.
      return StartPageLoaded() && app->FilesAttaching.empty();
    });
    pump.RunUntilIdle();
  }
  // The page's own loads (list, machines, apps, environment) have landed.
  bool StartPageLoaded() const {
    const bool listing = app->ContentPanel && app->ContentPanel->Children().Size() == 1 &&
                         drv::OwnText(app->ContentPanel->Children().GetAt(0)) == L"Loading workspaces\u2026";
    return !listing && app->EnvLoadsRunning == 0 && !app->MachinesFetchBusy && app->AppsLoading.empty();
  }
  // The organizations, workspaces and catalog of the signed-in user, into App.
  void LoadServiceData() {
    ApplyServiceData(*app, ReadServiceData(pump.Await(app->ApiTokenSource()->GetAccessTokenAsync())));
  }
  std::string EmailOf(const std::string& sub) const {
    for (const auto& u : pelora::testing::LoadIdpUsers(pelora::testing::DefaultFixturePath()))
      if (u.sub == sub) return u.email;
    return sub + "@example.com";
  }
  // Who the identity provider's page signs in next.
  void SignInAs(const std::string& sub) {
    idp->WithState([&](pelora::testing::IdpState& s) { s.signed_in_sub = sub; });
  }

  bool OnLaunch(const std::wstring& url) {
    const std::string u = pelora::util::ToUtf8(url);
    std::lock_guard lk(mu);
    if (u.find("/oauth2/authorize") == std::string::npos) {
      launched.push_back(u);
      return true;
    }
    browsers.emplace_back([this, u] { pelora::testing::Browse(u, caFile); });
    return true;
  }
  void JoinBrowsers() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu);
      ts.swap(browsers);
    }
    for (auto& t : ts) t.join();
  }
  // The addresses opened so far, other than sign-ins (launches run on the pool).
  std::vector<std::string> Launched() {
    pump.RunUntilIdle();
    std::lock_guard lk(mu);
    return launched;
  }

  x::Ref<x::XamlRoot> Root() const { return app->MainWindow->XamlRoot(); }
  std::wstring Shown() const { return drv::Dump(Root(), true); }

  std::unique_ptr<pelora::testing::FakeService> service;
  std::unique_ptr<pelora::testing::FakeIdp> idp;
  std::string caFile;
  x::Ref<App> app;
  std::mutex mu;
  std::vector<std::thread> browsers;
  std::vector<std::string> launched;
};

}  // namespace pelora::ui::testing
