// The apps, environment and jobs screens against the fake service: the
// fixture user signed in with the fixture's workspaces, and the page frames
// the workspace screens build (the apps host, the content panel, the save
// slot) made here the way those screens make them.
#pragma once

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {

struct AppsScreens : ScreenFixture {
  void SetUp() override {
    ScreenFixture::SetUp();
    Launch("user-ada");
    SettleStartPage();
    // What that page loaded is forgotten: each test starts the apps screens afresh.
    if (app->AppsPollTimer) app->AppsPollTimer.Stop();
    if (app->EnvTimer) app->EnvTimer.Stop();
    app->AppsByWorkspace.clear();
    app->AppLogoSources.clear();
    app->AppsCatalog = {};
    app->AppsPollDeadline = {};
    app->AppsSignature.clear();
    app->EnvEntries.clear();
    service->ClearRequests();
    LoadServiceData();
    app->SelectedWorkspaceId = L"ws-design";
  }

  // The Workspace page's apps section, laid out at a width.
  void ShowApps(double width = 1000) {
    app->CurrentPage = Page::Workspace;
    auto page = x::make<x::StackPanel>();
    page->Width(width);
    app->AppsHost = x::make<x::StackPanel>();
    app->AppsHost->Spacing(16);
    page->Children().Append(app->AppsHost);
    app->MountPage(page);
    app->AppsSignature.clear();
    app->BuildAppsSection();
    Root()->UpdateLayout();
  }

  // The Snapshots page's frame with the save slot of the workspace panel.
  void ShowSnapshots() {
    app->CurrentPage = Page::Snapshots;
    auto page = x::make<x::StackPanel>();
    app->EnvSaveSlot = x::make<x::StackPanel>();
    page->Children().Append(app->EnvSaveSlot);
    app->ContentPanel = x::make<x::StackPanel>();
    page->Children().Append(app->ContentPanel);
    app->SnapshotsPanel = nullptr;
    app->MountPage(page);
    service->ClearRequests();  // the requests counted are the page's
    app->AppendLoading();
    SettleEnv();
  }

  // The HTTP exchanges run on threads of their own, which the pump does not
  // see: a test waits for what the screen does with the reply.
  void Settle(const std::function<bool()>& done) {
    ASSERT_TRUE(pump.RunUntil(done)) << "the screen did not get there";
    pump.RunUntilIdle();
  }
  void SettleApps() {
    Settle([&] { return app->AppsLoading.empty() && app->AppsPendingApp.empty() && app->EnvLoadsRunning == 0; });
  }
  void SettleEnv() {
    Settle([&] { return app->EnvLoadsRunning == 0 && app->EnvSaving.empty(); });
  }
  void LoadApps() {
    app->LoadApps({});
    SettleApps();
  }

  void Edit(const std::function<void(nlohmann::json&)>& fn) { service->WithState(fn); }

  size_t Count(const char* method, const std::string& path) { return service->RequestsTo(method, path).size(); }

  std::vector<std::wstring> Texts() const { return drv::VisibleTexts(Root()); }
  bool Shows(const std::wstring& text) const {
    for (const auto& t : Texts())
      if (t == text) return true;
    return false;
  }
  bool ShowsPart(const std::wstring& part) const {
    for (const auto& t : Texts())
      if (t.find(part) != std::wstring::npos) return true;
    return false;
  }

  // The card of a catalog app in the grid (the card that shows its name).
  x::Ref<x::UIElement> CardOf(const std::wstring& name) {
    if (!app->AppsGridPanel) return nullptr;
    for (const auto& b : drv::FindAllOf<x::Border>(app->AppsGridPanel, true)) {
      if (b->Padding() != x::ThicknessUniform(16)) continue;
      for (const auto& t : drv::VisibleTexts(b))
        if (t == name) return b;
    }
    return nullptr;
  }

  static void Fail(pelora::testing::FakeService& s, const char* method, const std::string& path, int status,
                   std::string body = "{}", int times = 1, std::string contentType = "application/json") {
    s.AddFailure(pelora::testing::Failure::Answer(status, std::move(body))
                     .On(method, path)
                     .Times(times)
                     .WithContentType(std::move(contentType)));
  }
};

}  // namespace pelora::ui::testing
