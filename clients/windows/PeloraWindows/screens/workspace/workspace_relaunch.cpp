// After a lost stream: relaunch on the same host, reconnect to a moved one,
// or wait while the service moves the workspace. And the detail refresh that
// fills the panel's Shared figure and the SSH host names.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
namespace orch = pelora::orchestrator;

namespace {
// Decides what to do when a stream is lost. Relaunch asks the service where the workspace or
// machine runs now, then launches on the same host, connects to a new address, or lets WaitForMove
// arm a timer that calls Relaunch again. MoveWaitStart carries the start of the wait from one try
// to the next, and zero means that no wait is running. RefreshWorkspaceDetails is a separate path:
// it reads the workspaces one by one, stores shared sizes and SSH host names, and has
// RefreshPanelTiles write the figures into the panels.
constexpr int64_t kMoveWaitLimitNs = 240'000'000'000;  // 4 minutes
constexpr auto kMoveWaitStep = std::chrono::seconds(2);

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             pelora::platform::current_clock()->now().time_since_epoch())
      .count();
}
}  // namespace

// A lookup that fails is not an end: without a usable answer the method falls through to a plain
// launch on the host it already has.
IAsyncAction App::Relaunch() {
  auto self = get_strong();
  ++Trace.relaunches;  // read by the stream's tests
  try {
    if (!Stream || !HostTransport) co_return;
    // A connect or an end of the stream while the lookup runs leaves this
    // relaunch behind: it must not launch into the newer stream.
    const uint64_t generation = ConnectGeneration;
    // A stream without a workspace id has no service to ask about a move, so it launches again at
    // once.
    if (StreamWorkspaceId.empty()) {
      co_await DoLaunch(StreamAppId, true);
      co_return;
    }
    const std::wstring workspaceId = StreamWorkspaceId;
    const std::wstring machine = StreamMachineId;
    orch::OrchestratorClient client(orch::ApiBaseForRegion(WorkspaceRegion(workspaceId)), ApiTokenSource());
    bool read = false;
    std::optional<orch::RuntimeInfo> runtime;
    std::wstring status;
    // An empty machine id means the stream runs on the workspace itself, so its own record is
    // read; otherwise the machine's record is. Both branches fill the same three values.
    if (machine.empty()) {
      const std::wstring reply = co_await client.GetWorkstationAsync(workspaceId);
      orch::WorkstationDetail detail;
      // A reply that cannot be parsed counts as no answer. Caught here, it still reaches the
      // launch at the end and not the outer catch, which would launch nothing.
      try {
        read = !reply.empty() && orch::ParseWorkstationDetail(reply, detail);
      } catch (const std::exception&) {
        read = false;
      }
      if (read) {
        runtime = detail.runtime;
        status = detail.workstation.status;
      }
    } else {
      const std::wstring reply = co_await client.GetMachineAsync(workspaceId, machine);
      orch::MachineEntry entry;
      try {
        read = !reply.empty() && orch::ParseMachine(reply, entry);
      } catch (const std::exception&) {
        read = false;
      }
      if (read) {
        runtime = entry.runtime;
        status = entry.machine.status;
      }
    }
    co_await ResumeOnUi();
    if (!Stream || ConnectGeneration != generation) co_return;
    // An address ends the wait, so the start is zeroed and a later move gets its full time. The
    // same address means the host did not change; a different one needs a new connection, not a
    // launch on the old one.
    if (read && runtime && !runtime->node_ip.empty()) {
      MoveWaitStart = 0;
      if (runtime->node_ip == StreamHostAddress) {
        co_await DoLaunch(StreamAppId, true);
        co_return;
      }
      ShowStreamStatus(L"Moving your workspace\u2026");
      ConnectToMachine(workspaceId, machine);
      co_return;
    }
    // Provisioning without an address is taken as a move in progress. When WaitForMove returns
    // true its timer will call back; when it returns false the wait is over or cannot be timed,
    // and the launch below is tried.
    if (read && status == L"provisioning" && WaitForMove()) co_return;
    MoveWaitStart = 0;
    co_await DoLaunch(StreamAppId, true);
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: relaunch");
    // The stream screen reports what the launch itself could not do.
  }
}

// Returns true when a timer has been armed and the caller should stop, false when the caller must
// go on by itself.
bool App::WaitForMove() {
  const int64_t now = SteadyNowNs();
  // Set on the first try and kept by the next ones, so the limit covers the whole wait. With a
  // start at 0 s, a try at 238 s still arms the timer and one at 240 s returns false; Relaunch
  // then zeroes the start.
  if (MoveWaitStart == 0) MoveWaitStart = now;
  if (now - MoveWaitStart >= kMoveWaitLimitNs || !UiDispatcher) return false;
  ShowStreamStatus(L"Moving your workspace\u2026");
  if (MoveTimer) MoveTimer.Stop();
  MoveTimer = UiDispatcher.CreateTimer();
  MoveTimer.Interval(kMoveWaitStep);
  // One shot: the next tick is armed by the next Relaunch, so a slow lookup cannot have ticks
  // piling up behind it.
  MoveTimer.IsRepeating(false);
  // The App holds the timer, so the tick holds the App weakly.
  std::weak_ptr<App> weak = get_weak();
  MoveTimer.Tick([weak](const DispatcherQueueTimer& t) {
    try {
      t.Stop();
      auto app = weak.lock();
      if (!app) return;
      // Dropped before Relaunch runs, so the member does not keep a spent timer and the next wait
      // sets its own.
      app->MoveTimer = nullptr;
      if (app->Stream && app->HostTransport) {
        auto op = app->Relaunch();
        (void)op;
      }
    } catch (...) {
      pelora::platform::log_current_exception(L"workspace: move timer");
      // Returned to the platform.
    }
  });
  MoveTimer.Start();
  return true;
}

fire_and_forget App::RefreshWorkspaceDetails() {
  auto self = get_strong();
  try {
    // The ids are copied first, since Workspaces may be replaced while a request is awaited and a
    // loop over it would then be left with dead iterators.
    std::vector<std::wstring> ids;
    for (const auto& w : Workspaces) ids.push_back(w.id);
    for (const auto& id : ids) {
      auto region = WorkspaceRegions.find(id);
      orch::OrchestratorClient client(
          orch::ApiBaseForRegion(region == WorkspaceRegions.end() ? std::wstring() : region->second), ApiTokenSource());
      const std::wstring reply = co_await client.GetWorkstationAsync(id);
      co_await ResumeOnUi();
      orch::WorkstationDetail detail;
      bool read = false;
      try {
        read = !reply.empty() && orch::ParseWorkstationDetail(reply, detail);
      } catch (const std::exception&) {
        read = false;
      }
      // One workspace that cannot be read is skipped and the rest still get their turn.
      if (!read) continue;
      // A missing size leaves the stored one in place, so the figure does not drop back to a dash.
      if (detail.shared_bytes) {
        SharedBytes[id] = *detail.shared_bytes;
        RefreshPanelTiles();
      }
      if (detail.runtime && detail.runtime->ssh && !detail.runtime->ssh->hostname.empty())
        SshHosts[id] = detail.runtime->ssh->hostname;
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: refresh details");
    // Silent: the figures keep what they showed.
  }
}

void App::RefreshPanelTiles() {
  for (auto& entry : WorkspaceCards) {
    auto it = MachineSlices.find(entry.id);
    // Without a machine slice the entry is skipped whole, and its Shared figure waits as well.
    if (it == MachineSlices.end()) continue;
    if (entry.machinesValue) {
      int32_t count = 0;
      // Adds one for a machine that is not deleted. Three machines with one deleted give "2 of 5"
      // at a limit of 5 and plain "2" at a limit of 0; with none left the text is "None" whatever
      // the limit.
      for (const auto& m : it->second.machines) count += m.machine.status != L"deleted";
      std::wstring text = L"None";
      if (count > 0)
        text = it->second.limit < 1 ? std::to_wstring(count)
                                    : std::to_wstring(count) + L" of " + std::to_wstring(it->second.limit);
      entry.machinesValue->Text(text);
    }
    if (entry.sharedValue) entry.sharedValue->Text(SharedStorageText(entry.id));
  }
}

}  // namespace PeloraWindows::implementation
