// The Snapshots page's frame and the environment loader: the page body, its
// message line, the load of the selected workspace's environment and
// machines, the renderer and the 15-second refresh while a snapshot runs.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::orchestrator::ApiBaseForRegion;
using pelora::orchestrator::OrchestratorClient;
using xaml::make;

namespace {

// True while a snapshot is still being taken. It decides whether the refresh timer runs and helps
// LoadEnvironment notice the moment a snapshot ends.
bool HasUnfinished(const App::EnvEntry& e) {
  return std::any_of(e.versions.begin(), e.versions.end(), [](const auto& v) { return !v.completed; });
}

}  // namespace

// The panel has to exist before the load starts, because on the Snapshots page LoadEnvironment
// drops its result when there is no panel to show it in.
void App::AppendLoading() {
  if (!ContentPanel) return;
  SnapshotsPanel = make<xaml::StackPanel>();
  SnapshotsPanel->Spacing(32);
  ContentPanel->Children().Append(SnapshotsPanel);
  ShowEnvMessage(L"Loading");
  LoadEnvironment();
}

// Replaces the page body and also removes the save button, which would otherwise stay beside a
// message that has no entry behind it. Without a Snapshots panel it does nothing.
void App::ShowEnvMessage(const std::wstring& message) {
  if (!SnapshotsPanel) return;
  if (EnvSaveSlot) EnvSaveSlot->Children().Clear();
  SnapshotsPanel->Children().Clear();
  auto t = Text(message, 14, MutedText());
  t->Margin(xaml::ThicknessUniform(4));
  SnapshotsPanel->Children().Append(t);
}

// Fetches the workspace list, then the environment and machines of the selected workspace, and
// goes back to the UI thread before touching the page. Overlapping calls are fine: each takes a
// new generation number, and only the newest applies its result. EnvEntries ends up with one
// entry, or none.
fire_and_forget App::LoadEnvironment() {
  auto self = get_strong();
  // Read once before the first wait, so a change of selection during the load cannot mix two
  // workspaces.
  const std::wstring selected = self->SelectedWorkspaceId;
  const uint64_t generation = ++self->EnvLoadGeneration;
  ++self->EnvLoadsRunning;
  const std::wstring user = self->Auth ? self->Auth->Subject : std::wstring();

  std::wstring listText, envText, machinesText;
  std::optional<EnvEntry> entry;
  try {
    OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
    listText = co_await client.ListWorkstationsAsync(user);
    const auto list = pelora::orchestrator::ParseWorkstations(listText);
    const pelora::orchestrator::Workstation* pick = nullptr;
    for (const auto& w : list)
      if (selected.empty() || w.id == selected) {
        pick = &w;
        break;
      }
    if (pick) {
      entry.emplace();
      entry->workspace_id = pick->id;
      entry->workspace_name = pick->name.empty() ? std::wstring(L"Workspace") : pick->name;
      entry->region = pick->region;
      entry->status = pick->status;
      // The list comes from the default address, but the environment and machines are asked for at
      // the address of the workspace's own region.
      OrchestratorClient regional(ApiBaseForRegion(pick->region), self->ApiTokenSource());
      envText = co_await regional.GetEnvironmentAsync(pick->id);
      machinesText = co_await regional.ListMachinesAsync(pick->id);
    }
  } catch (const std::exception&) {
    // Both are reset, so an exception in any of the three requests counts as a failed load and not
    // as a half-filled entry.
    listText.clear();
    entry.reset();
  }
  co_await self->ResumeOnUi();
  // Lowered before the generation check, so that superseded loads are counted down too.
  --self->EnvLoadsRunning;

  // A newer load has started meanwhile: its result is the one to show.
  if (generation != self->EnvLoadGeneration) co_return;
  const Page page = self->CurrentPage;
  // The user may have left for a page that shows none of this. The Workspace page needs no
  // Snapshots panel, since it draws through RenderApplications.
  if (!((page == Page::Snapshots && self->SnapshotsPanel) || page == Page::Workspace)) co_return;
  if (self->Auth && !self->Auth->SignedIn) {
    self->ShowSignIn();
    co_return;
  }
  // An empty reply means that the list could not be fetched. EnvEntries is left as it was.
  if (listText.empty()) {
    self->ShowEnvMessage(L"Couldn't load your workspaces. Try again.");
    co_return;
  }

  std::vector<EnvEntry> fresh;
  self->EnvLoadError.clear();
  if (entry) {
    // Points into the current EnvEntries, so it is valid only until that vector is replaced
    // further down.
    const EnvEntry* previous = nullptr;
    for (const auto& e : self->EnvEntries)
      if (e.workspace_id == entry->workspace_id) previous = &e;
    // A reply that did not come or does not read says nothing about the
    // versions: the ones read before stay, so the page does not claim that
    // nothing is saved.
    pelora::orchestrator::EnvVersionList versions;
    const bool envRead = !envText.empty() && pelora::orchestrator::ParseEnvVersions(envText, versions);
    pelora::orchestrator::MachineList machines;
    const bool machinesRead = !machinesText.empty() && pelora::orchestrator::ParseMachines(machinesText, machines);
    // With nothing read before there is nothing to fall back on, so both replies must be readable
    // the first time. After that, either half can be kept from the previous entry on its own.
    if ((!envRead || !machinesRead) && previous == nullptr) {
      self->EnvEntries.clear();
      self->ShowEnvMessage(L"Couldn't load this workspace's environment. Try again.");
      self->EnsureEnvTimer();
      self->RenderApplications();
      co_return;
    }
    if (envRead) {
      entry->versions = std::move(versions.versions);
      entry->retention = versions.retention;
      entry->current = versions.current;
    } else {
      entry->versions = previous->versions;
      entry->retention = previous->retention;
      entry->current = previous->current;
    }
    if (machinesRead) {
      entry->machines = std::move(machines.entries);
      entry->machine_limit = machines.limit;
      entry->current_env = machines.current_env;
    } else {
      entry->machines = previous->machines;
      entry->machine_limit = previous->machine_limit;
      entry->current_env = previous->current_env;
    }
    if (!envRead || !machinesRead) self->EnvLoadError = L"Couldn't refresh the environment. Try again.";
    fresh.push_back(std::move(*entry));
  }

  // Compares old and new entries to catch a snapshot that has just ended: v5 unfinished before and
  // completed now sets the flag. An entry that has vanished counts as ended too.
  bool finished = false;
  for (const auto& old : self->EnvEntries) {
    if (!HasUnfinished(old)) continue;
    auto it =
        std::find_if(fresh.begin(), fresh.end(), [&](const EnvEntry& e) { return e.workspace_id == old.workspace_id; });
    if (it == fresh.end() || !HasUnfinished(*it)) finished = true;
  }
  // Has to come after the comparison above, which still needs the old entries, and before the
  // renders and the timer, which read the new ones.
  self->EnvEntries = std::move(fresh);
  // A finished snapshot changes which apps count as saved, so the applications record is fetched
  // again.
  if (finished && self->CurrentPage == Page::Workspace) self->LoadApps({});
  self->RenderEnvironment();
  self->EnsureEnvTimer();
  if (!self->PendingEnvSave.empty()) {
    // Taken out before the confirmation opens, so one request leads to one dialog. The clear is
    // needed because a moved-from string has no guaranteed content.
    const std::wstring ws = std::move(self->PendingEnvSave);
    self->PendingEnvSave.clear();
    for (const auto& e : self->EnvEntries)
      if (e.workspace_id == ws) {
        self->ConfirmEnvSave(ws);
        break;
      }
  }
  // The version numbers in the apps section come from EnvEntries, so it may need a redraw even
  // though its own record has not changed.
  self->RenderApplications();
}

void App::RenderEnvironment() {
  if (EnvSaveSlot) EnvSaveSlot->Children().Clear();
  if (EnvEntries.empty()) {
    ShowEnvMessage(L"An environment belongs to a workspace, and you have none yet.");
    return;
  }
  // LoadEnvironment stores at most one entry, so the first is the one on show.
  const EnvEntry& entry = EnvEntries.front();
  if (EnvSaveSlot) EnvSaveSlot->Children().Append(EnvSaveButton(entry));
  if (SnapshotsPanel) {
    SnapshotsPanel->Children().Clear();
    if (!EnvLoadError.empty()) {
      auto t = Text(EnvLoadError, 13, Danger());
      t->TextWrapping(xaml::TextWrapping::Wrap);
      t->Margin(xaml::ThicknessUniform(4));
      SnapshotsPanel->Children().Append(t);
    }
    SnapshotsPanel->Children().Append(BuildEnvironmentCard(entry));
  }
}

// Brings the timer in line with EnvEntries and can be called after any load: it runs while a
// version is unfinished and stops otherwise. The timer is created once and then reused.
void App::EnsureEnvTimer() {
  const bool unfinished = std::any_of(EnvEntries.begin(), EnvEntries.end(), HasUnfinished);
  if (!unfinished || !UiDispatcher) {
    if (EnvTimer) EnvTimer.Stop();
    return;
  }
  if (EnvTimer) {
    EnvTimer.Start();
    return;
  }
  EnvTimer = UiDispatcher.CreateTimer();
  EnvTimer.Interval(std::chrono::seconds(15));
  EnvTimer.IsRepeating(true);
  // The timer lives in App: a weak reference keeps the two from holding
  // each other alive.
  std::weak_ptr<App> weak = get_weak();
  EnvTimer.Tick([weak] {
    auto self = weak.lock();
    if (!self) return;
    if (self->CurrentPage == Page::Workspace || self->CurrentPage == Page::Snapshots)
      self->LoadEnvironment();
    else
      self->EnvTimer.Stop();
  });
  EnvTimer.Start();
}

// Returns copies, newest first, so the result stays valid after a reload: 3 done, 5 unfinished and
// 4 done give 4, 3.
std::vector<pelora::orchestrator::EnvVersion> App::CompletedVersions(const EnvEntry& entry) {
  std::vector<pelora::orchestrator::EnvVersion> out;
  for (const auto& v : entry.versions)
    if (v.completed) out.push_back(v);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version > b.version; });
  return out;
}

}  // namespace PeloraWindows::implementation
