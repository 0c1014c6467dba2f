// The machines and jobs of every listed workspace: the fetch, its change key,
// the 4-second machine timer and the cadence it polls at.
//
// One fetch runs at a time: its busy flag expires after 60 s, so a fetch that
// never returns cannot stop the polling; each fetch takes a generation, so an
// overtaken one drops its results; a forced fetch asked for meanwhile runs
// once after it. The timer fetches every 1, 5 or 15 ticks as machines move,
// and an unchanged answer (the change key) rebuilds nothing.
#include <algorithm>
#include <map>
#include <optional>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

namespace {

using pelora::orchestrator::MachineEntry;

constexpr auto kFetchExpiry = std::chrono::seconds(60);
constexpr auto kCreditEvery = std::chrono::seconds(60);
const wchar_t* const kMachinesUnread = L"Couldn't read this workspace's machines.";

std::chrono::steady_clock::time_point Now() { return pelora::platform::current_clock()->now(); }

bool Contains(const std::wstring& haystack, const wchar_t* needle) {
  return haystack.find(needle) != std::wstring::npos;
}

bool JobUnfinished(const pelora::orchestrator::Job& job) {
  return job.status != L"succeeded" && job.status != L"failed" && job.status != L"canceled";
}

}  // namespace

void App::LoadMachines() {
  MachinesFetchList.clear();
  const auto workspaces = Workspaces;
  if (workspaces.empty()) return;
  for (const auto& ws : workspaces)
    MachinesFetchList.push_back({ws.id, ws.region, workspaces.size() >= 2 ? ws.name : std::wstring()});
  MachineSlices.clear();
  for (const auto& entry : MachinesFetchList) {
    MachineSlice slice;
    slice.label = entry.label;
    slice.region = entry.region;
    MachineSlices[entry.workspaceId] = std::move(slice);
  }
  MachinesShownKey.clear();
  EnsureMachineTimer();
  FetchMachines(true);
}

bool App::MachineFetchInFlight() const { return MachinesFetchBusy && Now() - MachinesFetchStartedAt < kFetchExpiry; }

fire_and_forget App::FetchMachines(bool force) {
  // Other areas' screen tests read the call record.
  Trace.calls.push_back(force ? L"FetchMachines force" : L"FetchMachines");
  auto self = get_strong();
  if (MachineFetchInFlight()) {
    if (force) MachinesRefetchPending = true;
    co_return;
  }
  const uint64_t generation = ++MachinesFetchGeneration;
  MachinesFetchBusy = true;
  MachinesFetchStartedAt = Now();
  MachinePollTicks = 0;
  const auto list = MachinesFetchList;
  try {
    const bool creditDue = force || Now() - CreditFetchedAt > kCreditEvery;
    struct Owned {
      std::wstring workspaceId, orgId, orgName;
    };
    std::vector<Owned> owned;
    if (creditDue) {
      CreditFetchedAt = Now();
      for (const auto& entry : list) {
        const auto* ws = FindWorkstation(entry.workspaceId);
        if (ws && !ws->org_id.empty() && ws->org_role == L"owner")
          owned.push_back({entry.workspaceId, ws->org_id, ws->org_name});
      }
    }

    std::vector<std::pair<std::wstring, MachineSlice>> results;
    for (const auto& entry : list) {
      MachineSlice slice;
      slice.region = entry.region;
      slice.label = entry.label;
      // The EU host for exactly "eu-central-1"; anything else the default host.
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::ApiBaseForRegion(entry.region),
                                                      ApiTokenSource());
      const std::wstring machines = co_await client.ListMachinesAsync(entry.workspaceId);
      pelora::orchestrator::MachineList read;
      bool ok = false;
      try {
        ok = pelora::orchestrator::ParseMachines(machines, read);
      } catch (const std::exception&) {
        ok = false;  // a member of the wrong type: the reply is not this workspace's machines
      }
      if (ok) {
        slice.machines = std::move(read.entries);
        slice.limit = read.limit;
        slice.currentEnv = read.current_env;
      } else {
        slice.error = kMachinesUnread;
      }
      slice.loaded = true;
      const std::wstring jobs = co_await client.ListJobsAsync(entry.workspaceId);
      try {
        slice.jobs = pelora::orchestrator::ParseJobs(jobs);
      } catch (const std::exception&) {
        slice.jobs.clear();
      }
      results.emplace_back(entry.workspaceId, std::move(slice));
    }

    std::map<std::wstring, MachineCredit> credits;
    std::wstring creditKey;
    if (creditDue) {
      std::map<std::wstring, std::optional<pelora::linux_client::credit::Credit>> byOrg;
      for (const auto& o : owned) {
        if (!byOrg.count(o.orgId)) {
          const std::wstring body = co_await FetchOrgCredit(o.orgId);
          std::optional<pelora::linux_client::credit::Credit> credit;
          if (!body.empty()) {
            try {
              credit = pelora::linux_client::credit::ParseCredit(pelora::util::ToUtf8(body));
            } catch (const std::exception&) {
              credit.reset();
            }
          }
          byOrg[o.orgId] = std::move(credit);
        }
        const auto& credit = byOrg[o.orgId];
        if (!credit) continue;
        credits[o.workspaceId] = MachineCredit{*credit, o.orgId, o.orgName};
        creditKey += o.workspaceId + L"=" + std::to_wstring(credit->available_cents) + L"," +
                     (credit->auto_recharge ? std::to_wstring(credit->auto_recharge->threshold_cents) : L"-") + L";";
      }
    }

    co_await ResumeOnUi();
    if (generation != MachinesFetchGeneration) co_return;  // a newer fetch owns the busy flag
    MachinesFetchBusy = false;
    MachineSlices.clear();
    for (const auto& [id, slice] : results) MachineSlices[id] = slice;
    if (creditDue) {
      MachineCredits = std::move(credits);
      CreditKey = std::move(creditKey);
    }
    if (MachinesRefetchPending) {
      MachinesRefetchPending = false;
      FetchMachines(true);
      co_return;
    }
    const std::wstring key = MachinesKey(results) + L"|" + CreditKey;
    const bool changed = force || key != MachinesShownKey;
    MachinesShownKey = key;
    if (!changed) co_return;
    RefreshSidebar();
    // The Workspace and Snapshots pages show the figures on their cards; the
    // machine pages are drawn again from the new slices.
    if (CurrentPage == pelora::ui::Page::Workspace || CurrentPage == pelora::ui::Page::Snapshots)
      RefreshPanelTiles();
    else
      RenderWorkspacePages();
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: machines fetch");
    // A failure while merging or drawing ends this fetch only; the next tick
    // starts a new one.
    if (generation == MachinesFetchGeneration) MachinesFetchBusy = false;
  }
}

std::wstring App::MachinesKey(const std::vector<std::pair<std::wstring, MachineSlice>>& results) {
  std::wstring key;
  for (const auto& [id, slice] : results) {
    key += id + L":" + std::to_wstring(slice.limit) + L":" + std::to_wstring(slice.currentEnv) + L"!" + slice.error;
    key += L"[";
    for (const auto& e : slice.machines) {
      const auto& m = e.machine;
      key += m.id + L"|" + m.status + L"|" + m.size_id + L"|" + std::to_wstring(m.home_used_gb) + L"|" +
             std::to_wstring(m.env_version) + L"|" + m.running_since + L"|" + m.paused_since + L"|" +
             m.no_capacity_reason + L"|" + m.next_attempt_at + L"|" +
             std::to_wstring(static_cast<int32_t>(e.env_state)) + L"|" + e.wait_until + L"|";
      if (e.ssh) key += L"ssh/" + e.ssh->hostname;
      key += L"|";
      if (m.active_session) key += m.active_session->device_id + L"/" + m.active_session->held_by;
      key += L",";
    }
    key += L";";
    for (const auto& j : slice.jobs) key += j.id + L"," + j.status + L"," + std::to_wstring(j.running_seconds) + L"|";
    key += L";]";
  }
  return key;
}

void App::EnsureMachineTimer() {
  if (MachineTimer || !UiDispatcher) return;
  MachineTimer = UiDispatcher.CreateTimer();
  MachineTimer.Interval(std::chrono::seconds(4));
  MachineTimer.IsRepeating(true);
  // The App holds the timer, so its handler holds the App weakly.
  std::weak_ptr<App> weak = get_weak();
  MachineTimer.Tick([weak] {
    try {
      if (auto self = weak.lock()) self->OnMachineTick();
    } catch (...) {
      pelora::platform::log_current_exception(L"workspace: machine tick");
      // A failed tick is dropped; the next one tries again.
    }
  });
  MachineTimer.Start();
}

void App::OnMachineTick() {
  using pelora::ui::Page;
  switch (CurrentPage) {
    case Page::Workspace:
    case Page::Machines:
    case Page::Snapshots:
    case Page::Jobs:
    case Page::Files:
      break;
    default:
      return;
  }
  if (MachinesFetchList.empty() || MachineFetchInFlight()) return;
  ++MachinePollTicks;
  if (MachinePollTicks >= static_cast<uint32_t>(MachinePollInterval())) FetchMachines(false);
}

int32_t App::MachinePollInterval() const {
  if (MachineSlices.empty()) return 15;
  bool busy = false;
  for (const auto& [id, slice] : MachineSlices) {
    for (const auto& e : slice.machines) {
      const std::wstring status = pelora::util::Lower(e.machine.status);
      // Settled words: a deleted or failed machine no longer moves.
      const bool settled = Contains(status, L"capacity") || Contains(status, L"run") || Contains(status, L"paus") ||
                           Contains(status, L"stop") || Contains(status, L"deleted") || Contains(status, L"failed");
      if (!settled) return 1;
      if (Contains(status, L"capacity") && pelora::util::ParseTimestamp(e.wait_until)) busy = true;
    }
    for (const auto& j : slice.jobs)
      if (JobUnfinished(j)) busy = true;
  }
  return busy ? 5 : 15;
}

std::wstring App::SessionHoldersKey(const std::vector<MachineEntry>& machines) {
  std::vector<std::wstring> pairs;
  for (const auto& e : machines) {
    const auto& hold = e.machine.active_session;
    if (hold && !hold->device_id.empty()) pairs.push_back(pelora::util::PairKey(e.machine.name, *hold));
  }
  return pelora::util::JoinSorted(std::move(pairs));
}

std::wstring App::MachineSummaryText(int32_t running, int32_t paused) {
  if (running > 0 && paused > 0)
    return MachineCountText(running) + L" running \u00b7 " + std::to_wstring(paused) + L" paused";
  if (running > 0) return MachineCountText(running) + L" running";
  if (paused > 0) return MachineCountText(paused) + L" paused";
  return L"no machines";
}

}  // namespace PeloraWindows::implementation
