// STAND-IN for the workspace and machine screens: replace this file when
// they land. The lookups here are the real rules; the pages are placeholders.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/App_stubs_pages.h"
#include "PeloraWindows/app/buttons.h"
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

const pelora::orchestrator::Workstation* App::FindWorkstation(const std::wstring& id) const {
  for (auto& w : Workspaces)
    if (w.id == id) return &w;
  return nullptr;
}

void App::ClearWatchers() { ++Stubs.watchersCleared; }

void App::BuildWorkstationPage(bool snapshots) {
  Stubs.pagesBuilt.push_back(snapshots ? L"snapshots" : L"workspace");
  MountPage(StubPage(*this, snapshots ? L"Snapshots" : L"Workspace", L""));
  NoteScreen(snapshots ? L"snapshots" : L"workspace");
}

void App::BuildMachinesPage() {
  Stubs.pagesBuilt.push_back(L"machines");
  MountPage(StubPage(*this, L"Machines", L""));
}

void App::BuildFilesPage() {
  Stubs.pagesBuilt.push_back(L"files");
  MountPage(StubPage(*this, L"Files", L""));
}

Ref<xaml::UIElement> App::BuildWorkspaceSwitch() {
  auto ws = SelectedWorkspace();
  auto b = SecondaryButton(ws ? (ws->name.empty() ? L"Workspace" : ws->name) : L"Choose a workspace");
  b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  return b;
}

Ref<xaml::UIElement> App::BuildWorkstationActions(const pelora::ui::CardData& card) {
  ++Stubs.actionsBuilt;
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(8);
  switch (card.statusKind) {
    case 0:
      row->Children().Append(PrimaryButton(L"Connect"));
      break;
    case 1:
      row->Children().Append(PrimaryButton(L"Resume"));
      break;
    case 3:
      row->Children().Append(PrimaryButton(L"Finish payment"));
      break;
    default:
      row->Children().Append(SecondaryButton(L"Starting"));
      break;
  }
  return row;
}

IAsyncAction App::Relaunch() {
  ++Stubs.relaunches;
  co_return;
}

}  // namespace PeloraWindows::implementation
