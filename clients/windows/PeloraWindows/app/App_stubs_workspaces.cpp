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

// A stand-in page that lists the workspaces the App holds, so a dump shows
// which account's data is loaded.
Ref<xaml::StackPanel> StubWorkspacePage(App& app, const std::wstring& title) {
  auto page = StubPage(app, title, app.CurrentOrgDisplayName());
  for (const auto& ws : app.Workspaces) {
    if (ws.org_id != app.CurrentOrgId) continue;
    auto line =
        Text(App::WorkspaceName(ws) + (ws.id == app.SelectedWorkspaceId ? L" (selected)" : L""), 14, TextColor());
    page->Children().Append(line);
  }
  return page;
}

const pelora::orchestrator::Workstation* App::FindWorkstation(const std::wstring& id) const {
  for (auto& w : Workspaces)
    if (w.id == id) return &w;
  return nullptr;
}

void App::ClearWatchers() {
  ++Stubs.watchersCleared;
  Watchers.clear();
  ListWatcher.reset();
  SessionsWatcher.reset();
}

void App::BuildWorkstationPage(bool snapshots) {
  Stubs.pagesBuilt.push_back(snapshots ? L"snapshots" : L"workspace");
  MountPage(StubWorkspacePage(*this, snapshots ? L"Snapshots" : L"Workspace"));
  NoteScreen(snapshots ? L"snapshots" : L"workspace");
}

Ref<xaml::UIElement> App::BuildWorkspaceSwitch() {
  auto ws = SelectedWorkspace();
  auto b = SecondaryButton(ws ? WorkspaceName(*ws) : L"Choose a workspace");
  b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  return b;
}

Ref<xaml::UIElement> App::BuildWorkstationActions(const pelora::ui::CardData& card) {
  ++Stubs.actionsBuilt;
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(8);
  switch (card.statusKind) {
    case kRunning:
      row->Children().Append(PrimaryButton(L"Connect"));
      break;
    case kPaused:
      row->Children().Append(PrimaryButton(L"Resume"));
      break;
    case kPaymentDue:
      row->Children().Append(PrimaryButton(L"Finish payment"));
      break;
    default:
      row->Children().Append(SecondaryButton(L"Starting"));
      break;
  }
  return row;
}

void App::ResetWorkspaceState() { Stubs.calls.push_back(L"ResetWorkspaceState"); }

Ref<xaml::Button> App::BusyButton(const std::wstring& label, bool primary) {
  Stubs.calls.push_back(L"BusyButton " + label);
  auto b = primary ? PrimaryButton(label) : SecondaryButton(label);
  b->IsEnabled(false);
  b->Opacity(0.5);
  return b;
}

IAsyncAction App::Relaunch() {
  ++Stubs.relaunches;
  co_return;
}

}  // namespace PeloraWindows::implementation
