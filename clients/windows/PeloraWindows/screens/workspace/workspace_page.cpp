// The Workspace and Snapshots pages: the page skeleton, the workspace load
// that fills it, and the catalog lookups the workspace screens share.
#include <algorithm>
#include <set>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/watchers.h"
#include "PeloraWindows/screens/workspace/card_data.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;
namespace orch = pelora::orchestrator;

// The pointer aims into Workspaces, so it holds only until that vector is next replaced, as
// LoadWorkstations does on a successful load. Code that needs the record past that point or across
// a co_await takes a copy, and an unknown id gives null.
const orch::Workstation* App::FindWorkstation(const std::wstring& id) const {
  for (auto& w : Workspaces)
    if (w.id == id) return &w;
  return nullptr;
}

// An empty id is turned away first, so it can't match a base size whose own id is still empty. The
// base is tried before the list, and the result points into Catalog, which a later load may
// replace.
const orch::SizeOption* App::FindSizeOption(const std::wstring& sizeId) const {
  if (sizeId.empty()) return nullptr;
  if (Catalog.base.id == sizeId) return &Catalog.base;
  for (const auto& s : Catalog.sizes)
    if (s.id == sizeId) return &s;
  return nullptr;
}

// The memory must match exactly; a larger size is no substitute. The strict comparison keeps the
// earlier entry on a tie: with matching prices of 40, 30 and 30 cents, the first 30 wins.
// Catalog.base is not considered, and null means no listed size matches.
const orch::SizeOption* App::CheapestSizeWithVram(int32_t vramMb) const {
  const orch::SizeOption* best = nullptr;
  for (const auto& s : Catalog.sizes)
    if (s.vram_mb == vramMb && (!best || s.hourly_cents < best->hourly_cents)) best = &s;
  return best;
}

// Runs before a page is rebuilt and again before a load starts new watches, so repeated loads
// don't stack them. The null checks let it run when nothing is being watched.
void App::ClearWatchers() {
  ++Trace.watchersCleared;  // the shell's tests count the stops
  // Dropping a single watcher's last reference closes its socket.
  Watchers.clear();
  if (ListWatcher) {
    ListWatcher->Stop();
    ListWatcher.reset();
  }
  if (SessionsWatcher) {
    SessionsWatcher->Stop();
    SessionsWatcher.reset();
  }
}

// ContentPanel has to exist before ShowPageMessage, which otherwise returns without showing
// anything. The load comes last because it fills the panels made here.
void App::BuildWorkstationPage(bool snapshots) {
  Trace.pagesBuilt.push_back(snapshots ? L"snapshots" : L"workspace");  // read by the shell's tests
  ClearWatchers();
  WorkspaceCards.clear();
  EnvSaveSlot = nullptr;
  auto root = make<xaml::StackPanel>();
  root->Spacing(24);
  root->Padding({40, 32, 40, 40});
  ContentPanel = make<xaml::StackPanel>();
  ContentPanel->Spacing(16);
  root->Children().Append(ContentPanel);
  // Built here but not attached to the page: LoadWorkstations adds it to ContentPanel once a
  // workspace is selected, and only on the Workspace page.
  AppsHost = make<xaml::StackPanel>();
  AppsHost->Spacing(16);
  ResetWorkspaceState();
  BuildAppsSection();
  MountPage(root);
  ShowPageMessage(L"Loading workspaces\u2026");
  LoadWorkstations();
}

void App::ShowPageMessage(const std::wstring& text) {
  if (!ContentPanel) return;
  ContentPanel->Children().Clear();
  auto line = Text(text, 14, MutedText());
  line->Margin(xaml::ThicknessUniform(4));
  ContentPanel->Children().Append(line);
}

namespace {

// What the list reply says, read outside the coroutine: GCC 12 destroys a
// temporary made inside one twice. The readers raise on a key of the wrong
// type: such a reply counts as one that could not be read.
struct ListReply {
  // Tells an unreadable reply from a readable one that lists no workspaces; the list is empty in
  // both cases.
  bool read = false;
  std::vector<orch::Workstation> list;
  bool canProvision = false;
  std::map<std::wstring, bool> sizes;
};

// All or nothing: if the list parses but the size availability throws, the list is dropped too, so
// the caller never mixes new and missing parts. Empty text counts as unread.
ListReply ReadListReply(const std::wstring& text) {
  ListReply r;
  if (text.empty()) return r;
  try {
    r.list = orch::ParseWorkstations(text);
    r.canProvision = orch::ParseCanProvision(text);
    r.sizes = orch::ParseSizeAvailability(text);
    r.read = true;
  } catch (const std::exception&) {
    r = ListReply();
  }
  return r;
}

// A failed parse may leave the catalog partly filled, so the caller passes a local one and moves
// it into the shared Catalog only on true.
bool ReadCatalog(const std::wstring& text, orch::Catalog& catalog) {
  try {
    return orch::ParseCatalog(text, catalog);
  } catch (const std::exception&) {
    return false;
  }
}

// Text that can't be parsed reads as no capacity. The caller skips empty text, so a region that
// gave no answer has no entry at all, rather than a false one.
bool ReadCapacity(const std::wstring& text) {
  try {
    return orch::ParseCanProvision(text);
  } catch (const std::exception&) {
    return false;
  }
}

bool ReadOrgs(const std::wstring& text, int32_t status, pelora::linux_client::orgs::OrgList& orgs) {
  try {
    return orch::ParseOrgs(text, status, orgs);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Replies are gathered into locals first; the page and the shared lists are touched only after the
// return to the UI thread and the generation check.
fire_and_forget App::LoadWorkstations() {
  auto self = get_strong();
  // If load 4 starts while load 3 is waiting, load 3 later finds 4 in LoadGeneration and leaves
  // without storing its lists.
  const uint64_t generation = ++LoadGeneration;
  try {
    orch::OrchestratorClient client(orch::DefaultApiBase(), ApiTokenSource());
    const std::wstring userId = Auth ? Auth->Subject : std::wstring();
    const std::wstring listText = co_await client.ListWorkstationsAsync(userId);
    ListReply reply = ReadListReply(listText);
    const bool listRead = reply.read;
    std::vector<orch::Workstation>& list = reply.list;
    const std::wstring catalogText = co_await client.GetCatalogAsync();
    orch::Catalog catalog;
    const bool catalogRead = ReadCatalog(catalogText, catalog);
    // Zero means not yet known, so the question is asked only until a 200 or a 501 settles it.
    if (PayersSupport.load() == 0) {
      const int32_t status = co_await client.ListPayersAsync();
      // Only a clear answer is kept; anything else is asked again next load.
      if (status == 200) PayersSupport.store(1);
      if (status == 501) PayersSupport.store(-1);
    }
    // A set, so three workspaces in two regions cost two capacity requests. Those run one after
    // another.
    std::set<std::wstring> regions;
    for (const auto& ws : list)
      if (!ws.region.empty()) regions.insert(ws.region);
    std::map<std::wstring, bool> capacity;
    for (const auto& region : regions) {
      orch::OrchestratorClient regional(orch::ApiBaseForRegion(region), ApiTokenSource());
      const std::wstring capacityText = co_await regional.GetCapacityAsync();
      if (!capacityText.empty()) capacity[region] = ReadCapacity(capacityText);
    }
    const std::wstring orgsText = co_await client.ListOrgsAsync();
    pelora::linux_client::orgs::OrgList orgs;
    const int32_t orgsStatus = client.last_status;
    const bool orgsRead = ReadOrgs(orgsText, orgsStatus, orgs);
    co_await ResumeOnUi();

    // A newer load started while this one ran: it decides what is shown.
    if (generation != LoadGeneration) co_return;
    // A catalog, list or organization reply that failed leaves the earlier values in place.
    // Capacity differs: its map is replaced whole, so a region that didn't answer loses its old
    // entry.
    if (catalogRead) Catalog = std::move(catalog);
    if (listRead) {
      CanProvision = reply.canProvision;
      SizeAvailability = std::move(reply.sizes);
      NoteSpendCapState(listText);
    }
    CapacityByRegion = std::move(capacity);
    if (orgsRead) {
      OrgList.orgs = std::move(orgs.orgs);
      OrgList.default_org_id = std::move(orgs.default_org_id);
      OrgList.loaded = true;
    }
    // Kept as a step to call later because the lost-access check below needs the old Workspaces.
    // The region map is rebuilt with the list so the two stay in step.
    auto storeList = [this, &list] {
      Workspaces = list;
      WorkspaceRegions.clear();
      for (const auto& ws : Workspaces) WorkspaceRegions[ws.id] = ws.region;
    };

    // Billing waits for the list to name its workspaces: hand it over, and
    // leave its page alone.
    if (ShellState == 1 && CurrentPage == Page::Billing && BillingAwaitsWorkspaces && SignedIn() && listRead) {
      storeList();
      RestoreCurrentOrg();
      // The list (and with it the selection) changed under the switcher.
      RefreshSidebar();
      LoadBilling();
      co_return;
    }
    if (!ContentPanel || ShellState != 1) co_return;
    const bool snapshots = CurrentPage == Page::Snapshots;
    if (CurrentPage != Page::Workspace && !snapshots) co_return;
    if (CapacityNotice) ApplyCapacityGate(CapacityNotice);
    if (!SignedIn()) {
      ShowSignIn();
      co_return;
    }
    if (!listRead) {
      NoteScreen(snapshots ? L"snapshots" : L"workspace");
      ShowPageMessage(L"Couldn't load workspaces. Sign out and back in to retry.");
      co_return;
    }

    // Needs a loaded organization list: an empty one that was never read proves nothing about the
    // account.
    if (OrgList.loaded && OrgList.orgs.empty()) {
      RememberedWorkspace.reset();
      storeList();
      SetCurrentOrg(L"");
      SelectedWorkspaceId.clear();
      if (snapshots) {
        ShowSection(Page::Workspace);
        co_return;
      }
      NoteScreen(L"no_workspace");
      ClearWatchers();
      WorkspaceCards.clear();
      RefreshSidebar();
      BuildNoOrgState();
      StartListWatch();
      co_return;
    }

    // Compares the old record with the new list, so it must run before storeList. A selected
    // workspace that vanished is noted when the user was a plain member or its organization is
    // gone too; an owner's vanished workspace in a surviving organization is not.
    if (!SelectedWorkspaceId.empty()) {
      if (const auto* old = FindWorkstation(SelectedWorkspaceId)) {
        const bool present =
            std::any_of(list.begin(), list.end(), [&](const orch::Workstation& w) { return w.id == old->id; });
        const bool orgGone = OrgList.loaded && !old->org_id.empty() && !FindOrg(OrgList, ToUtf8(old->org_id));
        if (!present && (old->org_role == L"member" || orgGone)) {
          const orch::Workstation copy = *old;
          NoteLostAccess(copy);
        }
      }
    }

    ClearWatchers();
    WorkspaceCards.clear();
    ContentPanel->Children().Clear();
    storeList();
    RestoreCurrentOrg();
    // Looked up afresh, since storeList has replaced the vector that earlier pointers aimed into
    // and RestoreCurrentOrg may have changed the selection.
    const orch::Workstation* selected = SelectedWorkspaceId.empty() ? nullptr : FindWorkstation(SelectedWorkspaceId);
    if (selected && !RememberedWorkspace)
      NoteScreen(snapshots ? L"snapshots" : L"workspace");
    else
      NoteScreen(L"no_workspace");
    RefreshSidebar();
    // Every workspace is watched, not just the selected one whose panel is shown.
    for (const auto& ws : Workspaces) StartWatch(ws);

    // A remembered lost workspace takes precedence even over a valid selection. These states still
    // start the list watch and load machines before leaving.
    if (!selected || RememberedWorkspace) {
      if (RememberedWorkspace)
        BuildLostAccessState();
      else if (OrgList.loaded && !CurrentOrgIsOwner())
        BuildOrgMemberState();
      else
        BuildEmptyState();
      StartListWatch();
      LoadMachines();
      co_return;
    }

    const std::wstring selectedId = SelectedWorkspaceId;
    for (const auto& ws : Workspaces)
      if (ws.id == selectedId) ContentPanel->Children().Append(BuildWorkspacePanel(MakeCardData(ws, Catalog)));
    if (!snapshots) {
      if (AppsHost) {
        AppsHost->Margin({0, 0, 0, 16});
        ContentPanel->Children().Append(AppsHost);
      }
      RenderApplications();
      BeginAppsPoll();
      LoadApps(nullptr);
      LoadEnvironment();
    } else {
      AppendLoading();
    }
    RefreshWorkspaceDetails();
    EnsureSessionTimer();
    StartListWatch();
    LoadMachines();
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: load workstations");
    // A failure past the replies (a control that could not be built) leaves
    // the page as far as it got; the next load starts afresh.
  }
}

}  // namespace PeloraWindows::implementation
