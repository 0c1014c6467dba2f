// The live-status watches of the workspace pages: the workspace list, the
// selected workspace's machine sessions and one watch per listed workspace.
// The socket callbacks only post to the UI queue; every change happens there.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/watchers.h"
#include "PeloraWindows/screens/workspace/card_data.h"
#include "platform/debug.h"
#include "platform/json_text.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
namespace orch = pelora::orchestrator;

namespace {

// Posts fn to the App's UI queue; without a queue (start-up, shut-down) the
// work is dropped. A handler that raises is contained here.
void Post(const DispatcherQueue& queue, std::function<void()> fn) {
  if (!queue) return;
  (void)queue.TryEnqueue([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      pelora::platform::log_current_exception(L"workspace: live update");
      // Dropped: a live update that could not be applied waits for the next one.
    }
  });
}

// Only a message that reads as the list document counts; anything else
// (a garbled frame, another shape) is ignored rather than read as "no
// workspaces", which would stop every files provider.
bool ReadListMessage(const std::wstring& text, std::vector<orch::Workstation>& list) {
  try {
    auto doc = pelora::platform::ParseOutsideJson(pelora::util::ToUtf8(text));
    if (!doc.is_object()) return false;
    auto it = doc.find("workstations");
    if (it == doc.end() || !it->is_array()) return false;
    list = orch::ParseWorkstations(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

fire_and_forget OpenListWatch(Ref<App> app, std::shared_ptr<orch::WorkstationsListWatcher> watcher, std::wstring base,
                              bool sessions) {
  try {
    auto* tokens = app->ApiTokenSource();
    if (!tokens) co_return;
    const std::wstring token = co_await tokens->GetAccessTokenAsync();
    if (token.empty()) co_return;
    co_await app->ResumeOnUi();
    const DispatcherQueue queue = app->UiQueue();
    // Weak: a message may still be queued when the App goes away.
    std::weak_ptr<App> weak = app;
    watcher->Start(base, token, [queue, weak, sessions](const std::wstring& text) {
      Post(queue, [weak, text, sessions] {
        auto raw = weak.lock();
        if (!raw) return;
        if (sessions)
          raw->OnMachineSessionsUpdate(text);
        else
          raw->OnWorkstationsUpdate(text);
      });
    });
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: list watch");
    // The watch stays closed until the next load opens another.
  }
}

fire_and_forget OpenWorkspaceWatch(Ref<App> app, std::shared_ptr<orch::WorkstationWatcher> watcher, std::wstring id) {
  try {
    auto* tokens = app->ApiTokenSource();
    if (!tokens) co_return;
    const std::wstring token = co_await tokens->GetAccessTokenAsync();
    if (token.empty()) co_return;
    co_await app->ResumeOnUi();
    const DispatcherQueue queue = app->UiQueue();
    std::weak_ptr<App> weak = app;
    watcher->Start(
        orch::ApiBaseForRegion(app->WorkspaceRegion(id)), id, token,
        [queue, weak, id](const std::wstring& status, const std::optional<std::wstring>& stage) {
          const int32_t kind = StatusKindOf(status);
          Post(queue, [weak, id, status, kind, stage] {
            auto raw = weak.lock();
            if (!raw) return;
            for (auto& w : raw->Workspaces)
              if (w.id == id && w.status != status) {
                w.status = status;
                raw->RefreshSidebar();
                break;
              }
            raw->NotifyWorkspaceReady(id, kind, stage);
          });
        },
        [queue, weak, id](uint16_t code) {
          // 1008: the service ended the user's access to this workspace.
          if (code != 1008) return;
          Post(queue, [weak, id] {
            if (auto raw = weak.lock()) raw->OnWorkstationWatchClosed(id);
          });
        });
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: workspace watch");
    // As above.
  }
}

}  // namespace

void App::StartListWatch() {
  if (ListWatcher) ListWatcher->Stop();
  ListWatcher = std::make_shared<orch::WorkstationsListWatcher>();
  OpenListWatch(get_strong(), ListWatcher, orch::DefaultApiBase(), false);
}

void App::StartMachineSessionsWatch() {
  if (SelectedWorkspaceId.empty()) return;
  const auto* ws = FindWorkstation(SelectedWorkspaceId);
  if (!ws) return;
  if (SessionsWatcher) SessionsWatcher->Stop();
  SessionsWatchId = ws->id;
  LastSessionsKey.reset();
  SessionsWatcher = std::make_shared<orch::WorkstationsListWatcher>();
  OpenListWatch(get_strong(), SessionsWatcher, orch::ApiBaseForRegion(ws->region), true);
}

void App::StartWatch(const orch::Workstation& ws) {
  auto watcher = std::make_shared<orch::WorkstationWatcher>();
  OpenWorkspaceWatch(get_strong(), watcher, ws.id);
  Watchers.push_back(std::move(watcher));
}

void App::OnWorkstationsUpdate(const std::wstring& text) {
  if (!ContentPanel || (CurrentPage != Page::Workspace && CurrentPage != Page::Snapshots)) return;
  std::vector<orch::Workstation> list;
  if (!ReadListMessage(text, list)) return;
  try {
    CanProvision = orch::ParseCanProvision(text);
    SizeAvailability = orch::ParseSizeAvailability(text);
  } catch (const std::exception&) {
    // The list itself was read; these keep their last values.
  }
  NoteSpendCapState(text);
  if (CapacityNotice) ApplyCapacityGate(CapacityNotice);

  bool idsChanged = list.size() != Workspaces.size();
  for (const auto& w : list)
    if (!FindWorkstation(w.id)) idsChanged = true;
  if (idsChanged) {
    if (ListWatcher) ListWatcher->Stop();
    LoadWorkstations();
    return;
  }
  bool changed = false;
  for (const auto& w : list)
    for (auto& known : Workspaces) {
      if (known.id != w.id) continue;
      if (known.status != w.status || known.name != w.name || known.org_name != w.org_name ||
          known.org_role != w.org_role)
        changed = true;
      known.status = w.status;
      known.name = w.name;
      known.org_name = w.org_name;
      known.org_role = w.org_role;
    }
  if (changed) RefreshSidebar();
  for (const auto& w : list) NotifyWorkspaceReady(w.id, StatusKindOf(w.status), std::nullopt);

  // Files of a workspace that is no longer listed stop syncing. Only the
  // workspaces this run syncs (or is attaching) are looked at: the roots file
  // also remembers the folders of other accounts' workspaces, which this
  // account's list never names, and those names must stay with their folders.
  std::set<std::wstring> synced(FilesAttaching.begin(), FilesAttaching.end());
  for (const auto& [id, provider] : FilesProviders) synced.insert(id);
  for (const auto& [id, state] : FilesWorkspaceStates) synced.insert(id);
  std::vector<std::wstring> gone;
  for (const auto& id : synced)
    if (std::none_of(list.begin(), list.end(), [&](const orch::Workstation& w) { return w.id == id; }))
      gone.push_back(id);
  for (const auto& id : gone) {
    StopFilesSync(id);
    FilesRoots.erase(id);
    SaveFilesRoots();
  }
}

void App::OnMachineSessionsUpdate(const std::wstring& text) {
  if (CurrentPage != Page::Machines || !SessionsWatcher || SelectedWorkspaceId != SessionsWatchId) return;
  std::vector<orch::Workstation> list;
  if (!ReadListMessage(text, list)) return;
  const orch::Workstation* record = nullptr;
  for (const auto& w : list)
    if (w.id == SessionsWatchId) {
      record = &w;
      break;
    }
  if (!record) return;
  const std::wstring key = MachineSessionsKey(*record);
  const bool keyChanged = !LastSessionsKey || *LastSessionsKey != key;
  LastSessionsKey = key;
  if (!keyChanged) return;
  auto it = MachineSlices.find(SessionsWatchId);
  if (it == MachineSlices.end() || !it->second.loaded) return;
  // The machines page shows holds of its own slice; a different set means
  // machines started or stopped being used since the last fetch.
  std::vector<std::wstring> pieces;
  for (const auto& m : it->second.machines)
    if (m.machine.active_session && !m.machine.active_session->device_id.empty())
      pieces.push_back(pelora::util::PairKey(m.machine.name, *m.machine.active_session));
  if (pelora::util::JoinSorted(std::move(pieces)) != key) FetchMachines(true);
}

void App::OnWorkstationWatchClosed(const std::wstring& workspaceId) {
  if (ShellState != 1 || !FindWorkstation(workspaceId)) return;
  if (workspaceId != SelectedWorkspaceId) {
    if (CurrentPage == Page::Workspace || CurrentPage == Page::Snapshots) LoadWorkstations();
    return;
  }
  const orch::Workstation record = *FindWorkstation(workspaceId);
  NoteLostAccess(record);
  std::erase_if(Workspaces, [&](const orch::Workstation& w) { return w.id == workspaceId; });
  SelectedWorkspaceId.clear();
  for (const auto& w : Workspaces)
    if (w.org_id == CurrentOrgId) {
      SelectedWorkspaceId = w.id;
      break;
    }
  ResetWorkspaceState();
  ShowSection(Page::Workspace);
}

}  // namespace PeloraWindows::implementation
