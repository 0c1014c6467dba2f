// STAND-IN for the app strip of the machine cards (the command-line bridge
// builds it): replace it when it lands.
#include "PeloraWindows/app/App.h"

namespace PeloraWindows::implementation {

void App::RefreshAppStrips() { ++Stubs.appStripRefreshes; }

void App::FillAppStrip(const std::wstring& workspaceId, const std::wstring& machine, const Ref<xaml::Panel>& panel) {
  Stubs.calls.push_back(L"FillAppStrip " + workspaceId + L" " + machine);
  if (panel) panel->Children().Clear();
}

}  // namespace PeloraWindows::implementation
