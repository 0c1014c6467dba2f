// STAND-IN for the apps, environments and jobs screens: replace this file
// when they land.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"
#include "platform/clock.h"

namespace PeloraWindows::implementation {

// Counts the call and runs done before returning, so a caller must be ready for its callback to
// fire inside LoadApps. An empty done is accepted.
void App::LoadApps(std::function<void()> done) {
  ++Stubs.loadAppsCalls;
  if (done) done();
}

void App::BuildJobsPage() {
  Stubs.pagesBuilt.push_back(L"jobs");
  MountPage(StubPage(*this, L"Jobs", L""));
}

void App::BuildAppsSection() { Stubs.calls.push_back(L"BuildAppsSection"); }

void App::RenderApplications() { Stubs.calls.push_back(L"RenderApplications"); }

// Sets the deadline 180 seconds ahead on the platform clock, so a replaced clock moves it too: a
// call at second 1000 gives 1180. A repeated call pushes the deadline out again.
void App::BeginAppsPoll() {
  Stubs.calls.push_back(L"BeginAppsPoll");
  AppsPollDeadline = pelora::platform::current_clock()->now() + std::chrono::seconds(180);
}

void App::AppendLoading() { Stubs.calls.push_back(L"AppendLoading"); }

fire_and_forget App::LoadEnvironment() {
  Stubs.calls.push_back(L"LoadEnvironment");
  co_return;
}

// Ignores the catalog and rows and returns the ids themselves as names, in the same order and
// number.
std::vector<std::string> App::AppNames(const pelora::linux_client::apps::AppCatalog& /*catalog*/,
                                       const std::vector<pelora::linux_client::apps::AppRow>& /*rows*/,
                                       const std::vector<std::string>& ids) {
  return ids;
}

}  // namespace PeloraWindows::implementation
