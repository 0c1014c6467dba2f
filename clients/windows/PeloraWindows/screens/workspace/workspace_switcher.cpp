// The sidebar's workspace switcher: the button, its flyout of workspaces
// grouped by organization, the rows and their dots, what a pick does, and the
// lost-access notice the switcher sends the user to.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;
namespace orch = pelora::orchestrator;

namespace {

// Every click of the flyout first closes it, when it is still there.
void HideFlyout(const std::weak_ptr<xaml::Flyout>& flyout) {
  if (auto f = flyout.lock()) f->Hide();
}

// The pages that show one workspace's content. Picking an organization without a workspace leads
// from these to the Workspace page, while other pages stay open.
bool IsWorkspaceGroup(Page page) {
  return page == Page::Workspace || page == Page::Machines || page == Page::Snapshots || page == Page::Jobs ||
         page == Page::Files;
}

}  // namespace

// The selection and organization are set before the reset and ShowSection, so the page is drawn
// for the new workspace.
void App::SelectWorkstation(const std::wstring& id) {
  // Picking the current workspace again does nothing, unless a lost-access record is held: then
  // the pick goes through so that the record is cleared and the page drawn anew.
  if (id == SelectedWorkspaceId && !RememberedWorkspace) return;
  SelectedWorkspaceId = id;
  RememberedWorkspace.reset();
  // An id that is not in the list leaves the organization as it was.
  if (const auto* ws = FindWorkstation(id)) SetCurrentOrg(ws->org_id);
  ResetWorkspaceState();
  ShowSection(CurrentPage);
}

// Keeps the names of a workspace that is gone, because the list can no longer supply them, and
// clears the selection. BuildLostAccessState shows the record; a pick in the switcher drops it.
void App::NoteLostAccess(const orch::Workstation& ws) {
  RememberedWorkspace = RememberedWorkspaceRecord{WorkspaceName(ws), ws.org_name};
  SelectedWorkspaceId.clear();
  // Falls back to the default organization when one is known; otherwise the current one stays.
  if (OrgList.loaded && !OrgList.default_org_id.empty()) SetCurrentOrg(FromUtf8(OrgList.default_org_id));
}

void App::ResetWorkspaceState() {
  // What is kept per shown workspace is the apps section's: its filter,
  // search, pending app and error, and the callbacks queued behind a load,
  // which are dropped without being run. The call is recorded for the
  // organization switch's tests.
  Trace.calls.push_back(L"ResetWorkspaceState");
  AppsFilterKind = 0;
  AppsSearchText.clear();
  AppsFilterCategory.clear();
  AppsPendingApp.clear();
  AppsError.clear();
  AppsLoadWaiters.clear();
  AppsSignature.clear();
  if (AppsSearchBox && !AppsSearchBox->Text().empty()) AppsSearchBox->Text(L"");
}

// Groups follow the order of orgs, and an organization without workspaces keeps an empty group so
// the switcher can show a row for it. With orgs A and B and workspaces 1 in B, 2 in C and 3 in B,
// the result is A with none, B with 1 and 3, then C with 2.
std::vector<App::OrgGroup> App::GroupWorkspacesByOrg(const std::vector<pelora::linux_client::orgs::Org>& orgs,
                                                     const std::vector<WorkspaceOrgEntry>& workspaces) {
  std::vector<OrgGroup> groups;
  for (const auto& org : orgs) groups.push_back({org.id, org.name, org.role == "owner", {}});
  for (const auto& ws : workspaces) {
    OrgGroup* group = nullptr;
    for (auto& g : groups)
      if (g.id == ws.orgId) {
        group = &g;
        break;
      }
    // A workspace whose organization is not in the list gets a group at the end, named and given
    // its owner flag from the first such workspace.
    if (!group) {
      groups.push_back({ws.orgId, ws.orgName, ws.role == "owner", {}});
      // Taken again after the push, as growing the vector may move its elements. The pointer is
      // not kept past this turn of the loop for the same reason.
      group = &groups.back();
    }
    group->workspaces.push_back(ws.id);
  }
  return groups;
}

// Returns 0 for active and 1 for idle, the numbers StatusDot takes. The workspace's own status is
// checked first; after that a single machine in a state other than deleted, paused or no_capacity
// makes it active.
int32_t App::IsWorkspaceIdle(const orch::Workstation& ws) const {
  if (ws.status == L"running" || ws.status == L"provisioning") return 0;
  auto it = MachineSlices.find(ws.id);
  // With no machine data the workspace's status decides alone, and it was found not to be active.
  if (it == MachineSlices.end()) return 1;
  for (const auto& m : it->second.machines) {
    const auto& s = m.machine.status;
    if (s != L"deleted" && s != L"paused" && s != L"no_capacity") return 0;
  }
  return 1;
}

// State 0 is the active colour, 1 the idle one, and other values take the line colour; the
// switcher passes 2 when no workspace is selected.
Ref<xaml::Ellipse> App::StatusDot(int32_t state) {
  auto dot = make<xaml::Ellipse>();
  dot->Width(8);
  dot->Height(8);
  dot->VerticalAlignment(xaml::VerticalAlignment::Center);
  Color fill = state == 0 ? Pick(0x047857, 0x3FB950) : state == 1 ? Pick(0xB45309, 0xE3A821) : LineColor();
  dot->Fill(Brush(fill));
  return dot;
}

// Machines that are neither deleted, paused nor no_capacity count as running, one still
// provisioning among them. For running, provisioning, paused and deleted the counts are 2 running
// and 1 paused. Without machine data both are 0.
std::wstring App::WorkspaceMachinesSummary(const orch::Workstation& ws) const {
  int32_t running = 0, paused = 0;
  auto it = MachineSlices.find(ws.id);
  if (it != MachineSlices.end())
    for (const auto& m : it->second.machines) {
      const auto& s = m.machine.status;
      if (s == L"deleted") continue;
      if (s == L"paused" || s == L"no_capacity")
        ++paused;
      else
        ++running;
    }
  return MachineSummaryText(running, paused);
}

// The dot may be null and the summary empty; each is then left out. The caller adds the click
// handler.
Ref<xaml::Button> App::SwitcherRow(const Ref<xaml::UIElement>& dot, const std::wstring& title,
                                   const std::wstring& summary, bool selected) {
  auto b = make<xaml::Button>();
  b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  b->HorizontalContentAlignment(xaml::HorizontalAlignment::Stretch);
  b->Padding({10, 7, 10, 7});
  b->CornerRadius(xaml::CornerRadiusUniform(8));
  b->BorderThickness(xaml::ThicknessUniform(0));
  SetButtonColors(b, selected ? LineColor() : Transparent(), LineColor(), LineColor(), TextColor(), Transparent());
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(10);
  // Columns are numbered as parts are added, so a missing dot leaves no gap: with a dot the text
  // is in column 1 and the check mark in 2, without one they are in 0 and 1.
  int32_t column = 0;
  if (dot) {
    grid->AddColumn(xaml::GridLengthAuto());
    xaml::Grid::SetColumn(dot, column++);
    grid->Children().Append(dot);
  }
  grid->AddColumn(xaml::GridLengthStar(1));
  auto texts = make<xaml::StackPanel>();
  texts->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto name = Text(title, 13, TextColor(), xaml::FontWeights::Medium);
  name->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  texts->Children().Append(name);
  if (!summary.empty()) texts->Children().Append(Text(summary, 11, MutedText()));
  xaml::Grid::SetColumn(texts, column++);
  grid->Children().Append(texts);
  if (selected) {
    grid->AddColumn(xaml::GridLengthAuto());
    auto check = Icon(L"\xE73E", 12, TextColor());
    check->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(check, column);
    grid->Children().Append(check);
  }
  b->Content(grid);
  return b;
}

Ref<xaml::Border> App::SwitcherDivider() {
  auto rule = make<xaml::Border>();
  rule->Height(1);
  rule->Background(Brush(LineColor()));
  rule->Margin({8, 6, 8, 6});
  return rule;
}

// Builds the button and its whole flyout from the current lists. The rows are fixed at this point,
// so a change in workspaces, machines or the selection shows after the next build.
Ref<xaml::UIElement> App::BuildWorkspaceSwitch() {
  // A new switcher replaces the old one with its flyout: a flyout that went
  // with a whole-shell rebuild must not hold the sidebar's refreshes back.
  SidebarRebuildBusy = false;
  const orch::Workstation* selected = SelectedWorkspace();
  auto button = make<xaml::Button>();
  button->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  button->HorizontalContentAlignment(xaml::HorizontalAlignment::Stretch);
  button->Padding({12, 8, 12, 8});
  button->CornerRadius(xaml::CornerRadiusUniform(10));
  button->BorderThickness(xaml::ThicknessUniform(1));
  button->Margin({0, 0, 0, 12});
  SetButtonColors(button, CardSurface(), LineColor(), LineColor(), TextColor(), LineColor());

  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(10);
  grid->AddColumn(xaml::GridLengthAuto());
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto dot = StatusDot(selected ? IsWorkspaceIdle(*selected) : 2);
  grid->Children().Append(dot);
  auto lines = make<xaml::StackPanel>();
  lines->VerticalAlignment(xaml::VerticalAlignment::Center);
  std::wstring title;
  // Without a selection the title depends on what is known: a neutral word until the organizations
  // load, then a text for an owner, who can make a workspace, or for a member, who has to be given
  // one.
  if (selected)
    title = WorkspaceName(*selected);
  else if (!OrgList.loaded)
    title = L"Workspace";
  else
    title = CurrentOrgIsOwner() ? L"No workspace yet" : L"Nothing shared yet";
  auto titleText = Text(title, 13, TextColor(), xaml::FontWeights::Medium);
  titleText->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  lines->Children().Append(titleText);
  // The second line is the organization's name; the slug takes its place when that name is empty,
  // and with neither the button has a single line.
  const std::wstring orgName = CurrentOrgDisplayName();
  if (!orgName.empty()) {
    auto second = Text(orgName, 11, MutedText());
    second->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
    lines->Children().Append(second);
  } else if (selected && !selected->slug.empty()) {
    auto slug = Text(selected->slug, 10, FaintText());
    slug->FontFamily(kMonoFont);
    slug->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
    lines->Children().Append(slug);
  }
  xaml::Grid::SetColumn(lines, 1);
  grid->Children().Append(lines);
  auto chevron = Icon(L"\xE70D", 12, MutedText());
  chevron->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetColumn(chevron, 2);
  grid->Children().Append(chevron);
  button->Content(grid);

  auto flyout = make<xaml::Flyout>();
  flyout->Placement(xaml::FlyoutPlacementMode::BottomEdgeAlignedLeft);
  // The handlers sit on controls inside the flyout. Holding it strongly would make it keep itself
  // alive, so they hold it weakly.
  std::weak_ptr<xaml::Flyout> weakFlyout = flyout;
  std::weak_ptr<App> weak = get_weak();
  auto list = make<xaml::StackPanel>();
  list->Width(262);
  list->Spacing(2);

  // Used just during this build, so it may capture by reference. The click handler stays behind
  // and takes its own copy of the id, as the Workstation may be gone by the time of the click.
  auto rowFor = [&](const orch::Workstation& ws) {
    auto row = SwitcherRow(StatusDot(IsWorkspaceIdle(ws)), WorkspaceName(ws), WorkspaceMachinesSummary(ws),
                           ws.id == SelectedWorkspaceId);
    row->Click([weak, weakFlyout, id = ws.id](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      HideFlyout(weakFlyout);
      if (auto app = weak.lock()) try {
          app->SelectWorkstation(id);
        } catch (...) {
          pelora::platform::log_current_exception(L"workspace: switch");
          // Returned to the platform; the page stays as it was.
        }
    });
    list->Children().Append(row);
  };

  // Grouping works on UTF-8 strings while the App's workspaces hold wide ones. The ids are
  // converted here and turned back with FromUtf8 for the lookup below.
  std::vector<WorkspaceOrgEntry> entries;
  for (const auto& ws : Workspaces)
    entries.push_back({ToUtf8(ws.id), ToUtf8(ws.org_id), ToUtf8(ws.org_name), ToUtf8(ws.org_role)});
  const auto groups = GroupWorkspacesByOrg(OrgList.orgs, entries);
  bool first = true;
  for (const auto& group : groups) {
    if (!first) list->Children().Append(HorizontalRule());
    first = false;
    auto header = make<xaml::Grid>();
    header->Padding({10, 6, 4, 2});
    header->AddColumn(xaml::GridLengthStar(1));
    header->AddColumn(xaml::GridLengthAuto());
    auto name = Text(group.name, 11, MutedText(), xaml::FontWeights::Medium);
    name->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
    name->VerticalAlignment(xaml::VerticalAlignment::Center);
    header->Children().Append(name);
    // The flag comes from the user's role in this group's organization, so the create button can
    // appear in one group and be missing in the next.
    if (group.owner) {
      auto add = make<xaml::Button>();
      auto addRow = make<xaml::StackPanel>();
      addRow->Orientation(xaml::Orientation::Horizontal);
      addRow->Spacing(4);
      auto plus = Icon(L"\xE710", 10, MutedText());
      plus->VerticalAlignment(xaml::VerticalAlignment::Center);
      addRow->Children().Append(plus);
      addRow->Children().Append(Text(L"New workspace", 11, MutedText()));
      add->Content(addRow);
      add->Padding({6, 2, 6, 2});
      add->CornerRadius(xaml::CornerRadiusUniform(6));
      add->BorderThickness(xaml::ThicknessUniform(0));
      SetButtonColors(add, Transparent(), LineColor(), LineColor(), MutedText(), Transparent());
      xaml::Grid::SetColumn(add, 1);
      // The id and name are copied, converted to wide strings, because groups is local to this
      // build.
      add->Click([weak, weakFlyout, id = FromUtf8(group.id), orgName = FromUtf8(group.name)](
                     const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
        HideFlyout(weakFlyout);
        try {
          if (auto app = weak.lock()) app->ShowCreateWorkstationDialog(id, orgName);
        } catch (...) {
          pelora::platform::log_current_exception(L"workspace: new workspace");
          // Returned to the platform.
        }
      });
      header->Children().Append(add);
    }
    list->Children().Append(header);
    bool any = false;
    for (const auto& id : group.workspaces)
      if (const auto* ws = FindWorkstation(FromUtf8(id))) {
        rowFor(*ws);
        any = true;
      }
    // The placeholder is for a group that has no workspace ids at all. It gets no dot, and picking
    // it moves to the organization without selecting a workspace.
    if (!any && group.workspaces.empty()) {
      const std::wstring orgId = FromUtf8(group.id);
      auto row = SwitcherRow(nullptr, group.owner ? L"No workspace yet" : L"Nothing shared yet",
                             group.owner ? L"Make one with New workspace" : L"An owner chooses what you can use",
                             SelectedWorkspaceId.empty() && orgId == CurrentOrgId);
      row->Click([weak, weakFlyout, orgId](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
        HideFlyout(weakFlyout);
        auto app = weak.lock();
        if (!app) return;
        try {
          // The selection and the lost-access record are cleared before the organization changes
          // and the page is shown, so the page does not draw the earlier workspace.
          app->SelectedWorkspaceId.clear();
          app->RememberedWorkspace.reset();
          app->SetCurrentOrg(orgId);
          app->ResetWorkspaceState();
          // From Jobs or Files this opens the Workspace page, as there is no workspace whose
          // content they could show. A page outside that group is shown again for the new
          // organization.
          app->ShowSection(IsWorkspaceGroup(app->CurrentPage) ? Page::Workspace : app->CurrentPage);
        } catch (...) {
          pelora::platform::log_current_exception(L"workspace: all workspaces");
          // Returned to the platform.
        }
      });
      list->Children().Append(row);
    }
  }
  if (groups.empty())
    for (const auto& ws : Workspaces) rowFor(ws);

  list->Children().Append(HorizontalRule());
  // Once organizations are loaded the last button makes a new one. Before that it offers a new
  // workspace, with an empty organization id and name passed to the dialog.
  const bool orgsKnown = OrgList.loaded;
  auto bottom = make<xaml::Button>();
  bottom->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  bottom->HorizontalContentAlignment(xaml::HorizontalAlignment::Left);
  bottom->Padding({10, 8, 10, 8});
  bottom->CornerRadius(xaml::CornerRadiusUniform(8));
  bottom->BorderThickness(xaml::ThicknessUniform(0));
  SetButtonColors(bottom, Transparent(), LineColor(), LineColor(), TextColor(), Transparent());
  auto bottomRow = make<xaml::StackPanel>();
  bottomRow->Orientation(xaml::Orientation::Horizontal);
  bottomRow->Spacing(8);
  bottomRow->Children().Append(Icon(L"\xE710", 13, MutedText()));
  bottomRow->Children().Append(Text(orgsKnown ? L"New organization" : L"New workspace", 13, TextColor()));
  bottom->Content(bottomRow);
  bottom->Click([weak, weakFlyout](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    HideFlyout(weakFlyout);
    auto app = weak.lock();
    if (!app) return;
    try {
      if (app->OrgList.loaded)
        app->ShowCreateOrgDialog();
      else
        app->ShowCreateWorkstationDialog(L"", L"");
    } catch (...) {
      pelora::platform::log_current_exception(L"workspace: new organization");
      // Returned to the platform.
    }
  });
  list->Children().Append(bottom);

  auto scroller = make<xaml::ScrollViewer>();
  // A long list scrolls inside the flyout and does not stretch it past this height; sideways
  // scrolling is off so that long names are trimmed.
  scroller->MaxHeight(560);
  scroller->HorizontalScrollBarVisibility(xaml::ScrollBarVisibility::Disabled);
  scroller->Content(list);
  flyout->Content(scroller);
  // While the flyout is open the flag holds back sidebar rebuilds, which would replace the button
  // the flyout hangs from.
  flyout->Opened([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    if (auto app = weak.lock()) app->SidebarRebuildBusy = true;
  });
  flyout->Closed([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    auto app = weak.lock();
    if (!app) return;
    // The flag is lowered before the refresh that was put off, so that this refresh is not held
    // back in turn.
    app->SidebarRebuildBusy = false;
    if (app->SidebarRefreshPending) app->RefreshSidebar();
  });
  button->Flyout(flyout);
  return button;
}

// Needs both the content panel and a record from NoteLostAccess, and leaves the page untouched
// without them. The checks come before Clear, so a call with nothing to show does not blank the
// page.
void App::BuildLostAccessState() {
  if (!ContentPanel || !RememberedWorkspace) return;
  ContentPanel->Children().Clear();
  const auto& lost = *RememberedWorkspace;
  ContentPanel->Children().Append(PageHeader(lost.workspaceName, lost.orgName));
  ContentPanel->Children().Append(StateNotice(L"You no longer have access to " + lost.workspaceName,
                                              FromUtf8(AccessRemovedText(ToUtf8(lost.orgName)))));
}

}  // namespace PeloraWindows::implementation
