// The attach dialog's two commands: attach now, or save the environment first
// and attach on the new version once it has finished saving.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/workspace/machines_kit.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using pelora::ui::Page;

namespace {

// Runs both buttons of the attach dialog as coroutines that check the typed name, lock the
// buttons, await the orchestrator and show a failure in the dialog's own error line. Both paths
// end in AttachMachine, either directly or through SaveAndAttach, which first polls until the
// saved version is complete. An empty result closes the dialog and any other text is shown to the
// user. Empty does not prove that a machine exists: refusals over credit, limits and payment are
// stored in App state and also return empty. After an await, ResumeOnUi comes before UI or App
// state is touched.
const wchar_t* const kBadName = L"A machine's name is its address: lowercase letters, digits and hyphens.";
constexpr auto kSaveWait = std::chrono::seconds(1200);
constexpr auto kSavePoll = std::chrono::seconds(5);

void ShowLine(const Ref<xaml::TextBlock>& line, const std::wstring& text) {
  line->Text(text);
  line->Visibility(xaml::Visibility::Visible);
}

}  // namespace

bool App::MachineNameAllowed(const std::wstring& name) {
  // The empty test comes first because front() and back() need at least one character. "gpu-1" and
  // "a--b" pass, while "-gpu", "GPU1" and any name of 31 characters fail.
  if (name.empty() || name.size() > 30 || name.front() == L'-' || name.back() == L'-') return false;
  for (wchar_t c : name)
    if (!((c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'-')) return false;
  return true;
}

// Runs once with the announced version as the save begins, and again through the progress callback
// if the reply names another one.
void App::AttachDialogSavingNote(const AttachDialogState& d, int32_t version) {
  d.infoLine->Text(L"Saving v" + std::to_wstring(version) +
                   L". The machine starts when the save finishes, in about three minutes.");
  d.infoLine->Visibility(xaml::Visibility::Visible);
}

fire_and_forget App::AttachDialogPrimaryClick(Ref<xaml::ContentDialog> dialog,
                                              Ref<xaml::ContentDialogButtonClickEventArgs> args,
                                              std::shared_ptr<AttachDialogState> d) {
  auto self = get_strong();
  // ContentDialog waits for this deferral, so each way out below completes it, the catch block
  // included.
  auto deferral = args->GetDeferral();
  // Cancelling the click stops the dialog from closing by itself; only the empty-result path hides
  // it.
  args->Cancel(true);
  try {
    const std::wstring name = d->nameBox->Text();
    if (!MachineNameAllowed(name)) {
      ShowLine(d->errorLine, kBadName);
      deferral->Complete();
      co_return;
    }
    d->errorLine->Visibility(xaml::Visibility::Collapsed);
    dialog->IsPrimaryButtonEnabled(false);
    d->saveButton->IsEnabled(false);
    dialog->PrimaryButtonText(L"Attaching\u2026");
    // 0 stands for the current version: with 7 current, choosing 7 sends 0 and choosing 5 sends 5.
    // AttachMachine also writes its "is starting on" note only for versions from 1 up.
    const int32_t version = d->chosenVersion == d->currentVersion ? 0 : d->chosenVersion;
    const std::wstring result = co_await AttachMachine(d->workspaceId, name, d->sizeId, version);
    co_await ResumeOnUi();
    if (result.empty()) {
      d->attached = true;
      deferral->Complete();
      dialog->Hide();
      co_return;
    }
    ShowLine(d->errorLine, result);
    RefreshAttachSizes(d);
    dialog->IsPrimaryButtonEnabled(true);
    d->saveButton->IsEnabled(true);
    deferral->Complete();
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: attach dialog primary");
    // The dialog stays open for another try.
    dialog->IsPrimaryButtonEnabled(true);
    d->saveButton->IsEnabled(true);
    deferral->Complete();
  }
}

fire_and_forget App::AttachDialogSaveClick(std::shared_ptr<AttachDialogState> d) {
  auto self = get_strong();
  try {
    const std::wstring name = d->nameBox->Text();
    if (!MachineNameAllowed(name)) {
      ShowLine(d->errorLine, kBadName);
      co_return;
    }
    d->errorLine->Visibility(xaml::Visibility::Collapsed);
    // The state holds the dialog weakly, so this may be null and each later use is checked.
    auto dialog = d->dialog.lock();
    d->saveButton->IsEnabled(false);
    if (dialog) dialog->IsPrimaryButtonEnabled(false);
    AttachDialogSavingNote(*d, d->nextVersion);
    std::weak_ptr<AttachDialogState> weak = d;
    // The callback holds the state weakly, so it does not keep the dialog's state alive by itself
    // and does nothing once the state is gone.
    auto progress = [weak](int32_t version) {
      if (auto state = weak.lock()) AttachDialogSavingNote(*state, version);
    };
    const std::wstring result =
        co_await SaveAndAttach(d->workspaceId, name, d->sizeId, d->nextVersion, d->closed, progress);
    co_await ResumeOnUi();
    // This test must come before the result is read, because SaveAndAttach also returns empty when
    // the dialog was closed during the wait, and that would count as attached.
    if (d->closed->load()) co_return;  // the dialog is gone
    if (result.empty()) {
      d->attached = true;
      if (dialog) dialog->Hide();
      co_return;
    }
    d->infoLine->Visibility(xaml::Visibility::Collapsed);
    ShowLine(d->errorLine, result);
    d->saveButton->IsEnabled(true);
    if (dialog) dialog->IsPrimaryButtonEnabled(true);
    RefreshAttachSizes(d);
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: attach save");
    // Nothing was attached; the buttons come back for another try.
    d->saveButton->IsEnabled(true);
    if (auto dialog = d->dialog.lock()) dialog->IsPrimaryButtonEnabled(true);
  }
}

IAsyncOperation<std::wstring> App::AttachMachine(std::wstring workspaceId, std::wstring name, std::wstring sizeId,
                                                 int32_t version) {
  auto self = get_strong();
  pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::ApiBaseForRegion(WorkspaceRegion(workspaceId)),
                                                  ApiTokenSource());
  // Results of an earlier attempt are dropped before the request, so what the pages show
  // afterwards belongs to this one. The first two records are cleared whatever workspace they
  // name, the third only for this workspace.
  UnpaidRefusal.reset();
  LimitRefusal.reset();
  OutOfCreditWorkspaces.erase(workspaceId);
  const std::wstring body = co_await client.CreateMachineAsync(workspaceId, name, sizeId, version);
  co_await ResumeOnUi();
  // Read after the await, since the user may have changed pages while the request ran.
  const bool onMachines = CurrentPage == Page::Machines;
  // Without a credit record for the workspace this refusal is not handled here and falls through
  // to the checks below.
  if (client.credit_exhausted && MachineCredits.count(workspaceId)) {
    OutOfCreditWorkspaces.insert(workspaceId);
    if (onMachines) {
      RenderWorkspacePages();
      FetchMachines(true);
    }
    co_return std::wstring();
  }
  std::optional<pelora::linux_client::Capacity> capacity;
  if (!client.limit_error_body.empty()) {
    try {
      capacity = pelora::linux_client::ParseMachineLimit(409, client.limit_error_body);
    } catch (const std::exception&) {
      // A limit body that cannot be parsed leaves no capacity, so the attempt goes on to the
      // payment check and then the general error text.
      capacity.reset();
    }
  }
  if (capacity) {
    LimitRefusal = LimitRefusalRecord{workspaceId, L"", *capacity};
    if (onMachines) RenderWorkspacePages();
    co_return std::wstring();
  }
  if (client.workspace_unpaid) {
    UnpaidRefusal = UnpaidRefusalRecord{workspaceId, L"", client.checkout_url};
    LoadWorkstations();
    if (onMachines) {
      RenderWorkspacePages();
      FetchMachines(true);
    }
    co_return std::wstring();
  }
  // A 2xx reply arrives as its body, or "{}" when it has none: only a failed
  // request gives an empty text.
  if (body.empty())
    co_return client.last_error.empty() ? std::wstring(L"Couldn't attach a machine.") : client.last_error;
  if (version >= 1) {
    EnvSaveNotes[workspaceId] =
        EnvSaveNote{name + L" is starting on v" + std::to_wstring(version) + L". It is on the Machines screen.", false};
    if (CurrentPage == Page::Snapshots) {
      LoadEnvironment();
      co_return std::wstring();
    }
  }
  LoadWorkstations();
  if (CurrentPage == Page::Machines) FetchMachines(true);
  co_return std::wstring();
}

// Starts a save, waits for its version to be listed as completed, then attaches on that version.
// The caller owns the closed flag and sets it to end the wait early.
IAsyncOperation<std::wstring> App::SaveAndAttach(std::wstring workspaceId, std::wstring name, std::wstring sizeId,
                                                 int32_t version, std::shared_ptr<std::atomic<bool>> closed,
                                                 std::function<void(int32_t)> progress) {
  auto self = get_strong();
  pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::ApiBaseForRegion(WorkspaceRegion(workspaceId)),
                                                  ApiTokenSource());
  const std::wstring saved = co_await client.SaveEnvironmentAsync(workspaceId, L"");
  co_await ResumeOnUi();
  pelora::orchestrator::EnvSaveResult reply;
  bool read = false;
  try {
    read = pelora::orchestrator::ParseEnvSaveResult(saved, reply);
  } catch (const std::exception&) {
    read = false;
  }
  // A 2xx without a version number is still an accepted save: the wait below
  // looks for the announced version.
  const bool accepted = read || (!saved.empty() && client.last_status >= 200 && client.last_status <= 299);
  if (!accepted)
    co_return client.last_error.empty() ? std::wstring(L"Couldn't save the workspace.") : client.last_error;
  // The number in the reply wins over the announced one: announced 7 and reply 8 waits for 8,
  // while a reply without a number waits for 7.
  const int32_t target = read && reply.version >= 1 ? reply.version : version;
  if (progress) progress(target);
  LoadEnvironment();

  auto clock = pelora::platform::current_clock();
  const auto deadline = clock->now() + kSaveWait;
  bool complete = false;
  // The flag is tested on both sides of the pause, so a dialog closed during those five seconds
  // causes no further request.
  while (!closed->load() && !complete) {
    // The limit is 1200 seconds of clock time with the requests counted in, so at five seconds a
    // round there are at most about 240 queries.
    if (clock->now() >= deadline) break;
    co_await pelora::platform::resume_after(kSavePoll);
    if (closed->load()) break;
    const std::wstring text = co_await client.GetEnvironmentAsync(workspaceId);
    pelora::orchestrator::EnvVersionList list;
    try {
      if (pelora::orchestrator::ParseEnvVersions(text, list))
        for (const auto& v : list.versions)
          if (v.version == target && v.completed) complete = true;
    } catch (const std::exception&) {
      // An unreadable reply counts as not complete.
    }
  }
  // The loop may end on another thread, and AttachMachine changes App state before its own first
  // await, so it has to start on the UI thread.
  co_await ResumeOnUi();
  if (closed->load()) co_return std::wstring();
  // Running out of time ends only the waiting; the save itself is not cancelled, and the text
  // tells the user to attach later.
  if (!complete)
    co_return L"v" + std::to_wstring(target) + L" is still saving. Attach the machine once it has finished.";
  co_return co_await AttachMachine(workspaceId, name, sizeId, target);
}

}  // namespace PeloraWindows::implementation
