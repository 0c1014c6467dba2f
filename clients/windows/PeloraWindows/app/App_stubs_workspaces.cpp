// STAND-IN for the machine screens: replace this file when they land. The
// workspace page, its watches and actions live in screens/workspace/.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"
#include "PeloraWindows/app/text_blocks.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

Ref<xaml::StackPanel> StubPage(App& app, const std::wstring& title, const std::wstring& subtitle) {
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(app.PageHeader(title, subtitle));
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(24));
  card->Child(Text(L"This page is on its way.", 14, MutedText()));
  page->Children().Append(card);
  return page;
}

void App::BuildMachinesPage() {
  Stubs.pagesBuilt.push_back(L"machines");
  MountPage(StubPage(*this, L"Machines", L""));
}

void App::BuildFilesPage() {
  Stubs.pagesBuilt.push_back(L"files");
  MountPage(StubPage(*this, L"Files", L""));
}

// Machines.
void App::LoadMachines() { Stubs.calls.push_back(L"LoadMachines"); }

fire_and_forget App::FetchMachines(bool force) {
  Stubs.calls.push_back(force ? L"FetchMachines force" : L"FetchMachines");
  co_return;
}

fire_and_forget App::RunMachineAction(std::wstring workspaceId, std::wstring target, int32_t action) {
  Stubs.calls.push_back(L"RunMachineAction " + workspaceId + L" " + target + L" " + std::to_wstring(action));
  co_return;
}

fire_and_forget App::ShowAttachMachineDialog(std::wstring workspaceId, int32_t version) {
  Stubs.calls.push_back(L"ShowAttachMachineDialog " + workspaceId + L" " + std::to_wstring(version));
  co_return;
}

void App::EnsureSessionTimer() { Stubs.calls.push_back(L"EnsureSessionTimer"); }

}  // namespace PeloraWindows::implementation
