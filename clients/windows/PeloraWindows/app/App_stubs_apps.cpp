// STAND-IN for the apps, environments and jobs screens and for files sync:
// replace this file when they land.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"

namespace PeloraWindows::implementation {

void App::LoadApps(std::function<void()> done) {
  ++Stubs.loadAppsCalls;
  if (done) done();
}

void App::BuildJobsPage() {
  Stubs.pagesBuilt.push_back(L"jobs");
  MountPage(StubPage(*this, L"Jobs", L""));
}

void App::RefreshAppStrips() { ++Stubs.appStripRefreshes; }

void App::SyncWorkspaceFiles(const std::wstring& id, int32_t state) { Stubs.filesSyncCalls.emplace_back(id, state); }

}  // namespace PeloraWindows::implementation
