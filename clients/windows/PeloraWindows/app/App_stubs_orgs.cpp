// STAND-IN for the organization pages and dialogs: replace this file when
// they land.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"

namespace PeloraWindows::implementation {

void App::BuildPeoplePage() {
  Stubs.pagesBuilt.push_back(L"people");
  MountPage(StubPage(*this, L"People", L""));
}

fire_and_forget App::ShowWorkspaceAccessDialog(std::wstring workspaceId) {
  Stubs.calls.push_back(L"ShowWorkspaceAccessDialog " + workspaceId);
  co_return;
}

}  // namespace PeloraWindows::implementation
