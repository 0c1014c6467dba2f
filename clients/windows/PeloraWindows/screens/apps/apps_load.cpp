// Loading a workspace's apps, the operations on them (install, update,
// cancel, check again, hide the setup steps), the apps poll and the install
// log dialog.
//
// One load runs per workspace: calls while it runs collapse into one reload
// after it, and their waiters are answered when the last one has run, so a
// burst of changes costs two loads. The poll is a one-shot 3-second timer
// whose tick holds App weakly, set again while an operation runs or rows are
// still settling.
#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/apps/apps_logic.h"
#include "platform/clock.h"
#include "platform/json_text.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::apps::Applications;
using pelora::orchestrator::ApiBaseForRegion;
using pelora::orchestrator::OrchestratorClient;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {

// The reply text as a JSON object; a discarded value for anything else.
nlohmann::json ObjectOf(const std::wstring& text) {
  // Callers clear the text when a request throws, so a failed call arrives here as an empty string
  // and takes the same discarded path as a reply that isn't an object.
  if (text.empty()) return nlohmann::json(nlohmann::json::value_t::discarded);
  auto v = pelora::platform::ParseOutsideJson(ToUtf8(text));
  if (!v.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return v;
}

bool Ok(int32_t status) { return status >= 200 && status <= 299; }

// Clears the pending-app marker once the load after a request has run,
// unless a newer request put another app there.
std::function<void()> ClearPending(const Ref<App>& self, std::string appId) {
  // The comparison matters when requests overlap: ask for "a", then for "b" before a's load ends,
  // and the marker holds "b", which a's closure leaves alone. The closure holds App strongly while
  // it sits in App's own waiter list, and that cycle ends when LoadAppsTask empties the list.
  return [self, appId = std::move(appId)] {
    if (self->AppsPendingApp == appId) self->AppsPendingApp.clear();
  };
}

// Runs one load for ws, which LoadApps must already have put in AppsLoading. Results stay in
// locals across the requests and are written to App only after ResumeOnUi.
fire_and_forget LoadAppsTask(Ref<App> self, std::wstring ws) {
  OrchestratorClient client(ApiBaseForRegion(self->WorkspaceRegion(ws)), self->ApiTokenSource());
  std::optional<pelora::linux_client::apps::AppCatalog> catalog;
  std::wstring text;
  int32_t status = 0;
  try {
    // The catalog is requested only while none is held. If this request throws, the applications
    // request is skipped too and status stays 0, so the workspace's last record is kept.
    if (self->AppsCatalog.apps.empty()) {
      auto v = ObjectOf(co_await client.ListAppCatalogAsync());
      if (!v.is_discarded()) catalog = pelora::linux_client::apps::ParseAppCatalog(v);
    }
    text = co_await client.GetApplicationsAsync(ws);
    status = client.last_status;
  } catch (const std::exception&) {
    text.clear();
    status = 0;
  }
  co_await self->ResumeOnUi();
  // Must come before the LoadApps call below, which would otherwise find ws still loading and only
  // mark another reload.
  self->AppsLoading.erase(ws);
  if (catalog && !catalog->apps.empty()) self->AppsCatalog = std::move(*catalog);
  auto old = self->AppsByWorkspace.find(ws);
  // Read before the record is replaced, because finished compares the old state with the new one:
  // busy before and idle now means an operation ended between two loads.
  const bool wasBusy =
      old != self->AppsByWorkspace.end() && pelora::linux_client::apps::HasActiveOperation(old->second);
  bool finished = false;
  // A 501 reply marks the workspace as unsupported and drops its record. Any other failure changes
  // neither, so the rows from the last good load stay on screen.
  if (status == 501) {
    self->AppsUnsupported.insert(ws);
    self->AppsByWorkspace.erase(ws);
  } else if (Ok(status)) {
    auto v = ObjectOf(text);
    if (!v.is_discarded()) {
      self->AppsUnsupported.erase(ws);
      Applications record = pelora::linux_client::apps::ParseApplications(v);
      finished = wasBusy && !pelora::linux_client::apps::HasActiveOperation(record);
      // Opens a new settling window, so rows still "unknown" after the operation ends go on being
      // polled.
      if (finished) self->BeginAppsPoll();
      self->AppsByWorkspace[ws] = std::move(record);
    }
  }
  // A call came in during this load, so what was just read may be out of date. The waiters are
  // left in the list for the next load to answer.
  if (self->AppsReloadPending.erase(ws)) {
    self->RenderApplications();
    self->LoadApps({});
    co_return;
  }
  // Moved out before any of them runs, since a waiter may call LoadApps and add to the list while
  // this loop walks it. They run before the render below, so a marker cleared by ClearPending is
  // already gone when the page is drawn.
  auto waiters = std::move(self->AppsLoadWaiters);
  self->AppsLoadWaiters.clear();
  for (auto& w : waiters)
    if (w) w();
  self->RenderApplications();
  if (finished && ws == self->SelectedWorkspaceId && self->CurrentPage == Page::Workspace) self->LoadEnvironment();
  self->ScheduleAppsPoll();
}

}  // namespace

// Loads the selected workspace's apps and calls done afterwards, or at once when no workspace is
// selected. With three quick calls, the first starts the task and the other two put the same id in
// a set, which holds it once and so causes one reload.
void App::LoadApps(std::function<void()> done) {
  ++Trace.loadAppsCalls;  // the shell's tests count the loads they start
  const std::wstring ws = SelectedWorkspaceId;
  if (ws.empty()) {
    if (done) done();
    return;
  }
  if (done) AppsLoadWaiters.push_back(std::move(done));
  if (AppsLoading.count(ws)) {
    AppsReloadPending.insert(ws);
    return;
  }
  AppsLoading.insert(ws);
  LoadAppsTask(get_strong(), ws);
}

// The deadline limits only the polling for settling rows; an active operation is polled however
// long it takes. At 3 seconds a tick, 180 seconds allow at most about 60 polls.
void App::BeginAppsPoll() { AppsPollDeadline = pelora::platform::current_clock()->now() + std::chrono::seconds(180); }

// Lowercases ASCII letters and looks for "run" anywhere in the status, so "Running" and "RUNNING"
// both count. An id not in the list gives false.
bool App::WorkspaceRunning(const std::wstring& workspaceId) const {
  for (const auto& w : Workspaces) {
    if (w.id != workspaceId) continue;
    std::wstring s = w.status;
    for (auto& c : s)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return s.find(L"run") != std::wstring::npos;
  }
  return false;
}

// Two passes, so the operation working on the app now wins over one that merely plans it. If the
// first operation is on "a" with plan a, b and the second is on "b", cancelling "b" picks the
// second. An empty result means no active operation involves the app.
std::string App::OperationToCancel(const Applications& apps, const std::string& appId) {
  const auto active = pelora::linux_client::apps::ActiveOperations(apps);
  for (const auto& op : active)
    if (op.current == appId) return op.id;
  for (const auto& op : active)
    if (std::find(op.plan.begin(), op.plan.end(), appId) != op.plan.end()) return op.id;
  return {};
}

// Each character takes the low four bits of one random draw, so 32 characters carry 128 bits; a
// draw ending in hex B gives "b".
std::wstring App::NewRequestId() {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::random_device rd;
  std::wstring id(32, L'0');
  for (auto& c : id) c = kHex[rd() & 0xF];
  return id;
}

// Marks the app as pending and draws that before sending, so the page responds at once. Success
// and failure both end in a load, which clears the marker.
fire_and_forget App::RunAppOperation(std::wstring workspaceId, std::wstring verb, std::string appId) {
  auto self = get_strong();
  self->AppsError.clear();
  self->AppsPendingApp = appId;
  self->RenderApplications();
  OrchestratorClient client(ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
  std::wstring text;
  try {
    std::vector<std::wstring> ids;
    ids.push_back(FromUtf8(appId));
    text = co_await client.StartAppOperationAsync(workspaceId, verb, std::move(ids), NewRequestId());
  } catch (const std::exception&) {
    text.clear();
  }
  const int32_t status = client.last_status;
  const std::wstring error = client.last_error;
  co_await self->ResumeOnUi();
  if (Ok(status)) {
    // Stays 0 when the reply isn't a JSON object; the event is sent all the same.
    int64_t bytes = 0;
    auto v = ObjectOf(text);
    if (!v.is_discarded()) bytes = pelora::linux_client::apps::ParseAppOperation(v).download_bytes;
    std::vector<pelora::analytics::Param> params;
    params.emplace_back(std::wstring(L"apps"), FromUtf8(appId));
    params.emplace_back(std::wstring(L"download_bytes"), bytes);
    pelora::analytics::Track(L"apps_install_started", std::move(params));
  } else {
    self->AppsError = error.empty() ? std::wstring(L"That didn't go through. Try again.") : error;
  }
  // Loading doesn't touch AppsError, so a message set above is still there when the page is drawn
  // again.
  self->LoadApps(ClearPending(self, appId));
}

// Follows the same steps as RunAppOperation, but ignores the reply body and judges the outcome by
// the client's last status alone.
fire_and_forget App::CancelAppOperation(std::wstring workspaceId, std::string appId, std::wstring operationId) {
  if (operationId.empty()) co_return;
  auto self = get_strong();
  self->AppsError.clear();
  self->AppsPendingApp = appId;
  self->RenderApplications();
  OrchestratorClient client(ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
  try {
    (void)co_await client.CancelAppOperationAsync(workspaceId, operationId);
  } catch (const std::exception&) {
  }
  const int32_t status = client.last_status;
  const std::wstring error = client.last_error;
  co_await self->ResumeOnUi();
  if (Ok(status))
    pelora::analytics::Track(L"apps_install_cancelled", {});
  else
    self->AppsError = error.empty() ? std::wstring(L"Couldn't cancel that. Try again.") : error;
  self->LoadApps(ClearPending(self, appId));
}

fire_and_forget App::ProbeApps(std::wstring workspaceId) {
  auto self = get_strong();
  self->AppsError.clear();
  self->RenderApplications();
  OrchestratorClient client(ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
  try {
    (void)co_await client.ProbeApplicationsAsync(workspaceId);
  } catch (const std::exception&) {
  }
  const int32_t status = client.last_status;
  const std::wstring error = client.last_error;
  co_await self->ResumeOnUi();
  if (!Ok(status)) {
    self->AppsError = error.empty() ? std::wstring(L"Couldn't reach your workspace. Try again.") : error;
    // No load follows on this path, so the error has to be drawn here.
    self->RenderApplications();
    co_return;
  }
  // The workspace looks again on its own time; the reload waits for that.
  self->AppsProbeWaiting.insert(workspaceId);
  co_await pelora::platform::resume_after(std::chrono::seconds(4));
  co_await self->ResumeOnUi();
  self->AppsProbeWaiting.erase(workspaceId);
  self->LoadApps({});
}

// Changes the local record first and puts it back if the request fails. Without a record for the
// workspace nothing is sent.
fire_and_forget App::SetAppsSetupHidden(std::wstring workspaceId, bool hidden) {
  auto self = get_strong();
  auto it = self->AppsByWorkspace.find(workspaceId);
  if (it == self->AppsByWorkspace.end()) co_return;
  const bool before = it->second.setup.hidden;
  it->second.setup.hidden = hidden;
  self->AppsError.clear();
  self->RenderApplications();
  OrchestratorClient client(ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
  try {
    (void)co_await client.SetAppsSetupHiddenAsync(workspaceId, hidden);
  } catch (const std::exception&) {
  }
  const int32_t status = client.last_status;
  const std::wstring error = client.last_error;
  co_await self->ResumeOnUi();
  if (Ok(status)) co_return;
  // Looked up again because a load may have replaced or removed the record during the request,
  // leaving the earlier iterator unusable. The old value returns only if the record still holds
  // the one set here.
  if (auto again = self->AppsByWorkspace.find(workspaceId);
      again != self->AppsByWorkspace.end() && again->second.setup.hidden == hidden)
    again->second.setup.hidden = before;
  self->AppsError = error.empty() ? std::wstring(L"Couldn't update the setup steps. Try again.") : error;
  self->RenderApplications();
}

// Decides after each completed load whether another is due. Settling means the record isn't
// capable yet or a row is "unknown", and counts only while the workspace runs and the deadline
// hasn't passed.
void App::ScheduleAppsPoll() {
  if (!UiDispatcher) return;
  auto it = AppsByWorkspace.find(SelectedWorkspaceId);
  const bool found = it != AppsByWorkspace.end();
  const bool busy = found && pelora::linux_client::apps::HasActiveOperation(it->second);
  bool settling = false;
  if (found && WorkspaceRunning(SelectedWorkspaceId) && pelora::platform::current_clock()->now() < AppsPollDeadline) {
    const auto& rows = it->second.rows;
    settling = !it->second.capable ||
               std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.state == "unknown"; });
  }
  if (!busy && !settling) {
    if (AppsPollTimer) AppsPollTimer.Stop();
    return;
  }
  if (!AppsPollTimer) {
    AppsPollTimer = UiDispatcher.CreateTimer();
    AppsPollTimer.Interval(std::chrono::seconds(3));
    // The next tick is set only when a load has finished, so slow replies can't make ticks pile
    // up.
    AppsPollTimer.IsRepeating(false);
    // The timer lives in App: a weak reference keeps the two from holding
    // each other alive.
    std::weak_ptr<App> weak = get_weak();
    AppsPollTimer.Tick([weak] {
      auto self = weak.lock();
      // On another page the tick does nothing, and polling rests until some other load completes.
      if (self && self->CurrentPage == Page::Workspace) self->LoadApps({});
    });
  }
  // Restarts the full interval: a load ending 2 seconds into a wait puts the next tick 3 seconds
  // away, not 1.
  AppsPollTimer.Stop();
  AppsPollTimer.Start();
}

// Opens the dialog with a placeholder, then fetches the operation and fills in the title, note and
// log while it is showing.
fire_and_forget App::ShowInstallLog(std::wstring workspaceId, std::wstring operationId) {
  if (operationId.empty()) co_return;
  auto self = get_strong();
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(12);
  // As wide as a dialog's content can be, so the log wraps inside it
  // rather than being cut at both edges.
  panel->Width(kDialogContentMaxWidth);
  auto note = Text(L"Loading\u2026", 13, MutedText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  panel->Children().Append(note);
  auto log = make<xaml::TextBox>();
  log->IsReadOnly(true);
  log->AcceptsReturn(true);
  log->TextWrapping(xaml::TextWrapping::Wrap);
  log->FontFamily(kMonoFont);
  log->FontSize(11);
  log->Height(360);
  panel->Children().Append(log);
  auto dialog = make<xaml::ContentDialog>();
  // A ContentDialog needs the XamlRoot of the window's content to know where to appear.
  if (self->RootGrid) dialog->XamlRoot(self->RootGrid->XamlRoot());
  dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  dialog->Title(std::wstring(L"Log"));
  dialog->Content(panel);
  dialog->CloseButtonText(L"Close");
  pelora::platform::IAsyncOperation<xaml::ContentDialogResult> shown{nullptr};
  try {
    shown = ShowDialogAsync(dialog);
  } catch (const std::exception&) {
    co_return;
  }
  OrchestratorClient client(ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
  std::wstring text;
  try {
    text = co_await client.GetAppOperationAsync(workspaceId, operationId);
  } catch (const std::exception&) {
    text.clear();
  }
  co_await self->ResumeOnUi();
  auto v = ObjectOf(text);
  if (v.is_discarded()) {
    note->Text(L"Couldn't load the log. Try again.");
  } else {
    const auto op = pelora::linux_client::apps::ParseAppOperation(v);
    // Uses the plan when there is one and the operation's apps otherwise. Names A, B and C give
    // the title "What A, then B, then C printed".
    const auto names = AppNames(self->AppsCatalog, {}, op.plan.empty() ? op.apps : op.plan);
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", then " : "") + names[i];
    dialog->Title(L"What " + FromUtf8(joined) + L" printed");
    note->Text(op.log_truncated ? L"The last 64 KB of the install's output." : L"The install's output.");
    log->Text(op.log_tail.empty() ? std::wstring(L"Nothing was printed.") : FromUtf8(op.log_tail));
  }
  // Awaited last, so the reply can be filled in while the dialog is open and the coroutine lasts
  // until it closes.
  try {
    (void)co_await shown;
  } catch (const std::exception&) {
  }
}

}  // namespace PeloraWindows::implementation
