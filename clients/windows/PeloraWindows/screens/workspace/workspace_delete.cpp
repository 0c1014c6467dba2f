// Deleting a workspace: the confirmation that lists what goes and asks for
// the exact name, then the request with the panel marked as deleting.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;
namespace orch = pelora::orchestrator;

void App::FactRow(const Ref<xaml::StackPanel>& list, const std::wstring& label, const std::wstring& value,
                  const std::wstring& note) {
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(12);
  grid->AddColumn(xaml::GridLengthAuto());
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto l = Text(label, 12, FaintText(), xaml::FontWeights::Medium);
  l->Width(110);
  grid->Children().Append(l);
  // The values are the workspace's own (its machines' names, its address):
  // they wrap, so two that differ only at the end never read alike.
  auto v = Text(value, 13, TextColor(), xaml::FontWeights::SemiBold);
  v->TextWrapping(xaml::TextWrapping::Wrap);
  xaml::Grid::SetColumn(v, 1);
  grid->Children().Append(v);
  auto n = Text(note, 11, FaintText());
  xaml::Grid::SetColumn(n, 2);
  grid->Children().Append(n);
  list->Children().Append(grid);
}

fire_and_forget App::ConfirmDeleteWorkspace(std::wstring workspaceId) {
  auto self = get_strong();
  try {
    const auto* ws = FindWorkstation(workspaceId);
    if (!ws) co_return;
    const orch::Workstation record = *ws;
    const std::wstring display = record.name.empty() ? std::wstring(L"this workspace") : record.name;
    MachineSlice slice;
    if (auto it = MachineSlices.find(workspaceId); it != MachineSlices.end()) slice = it->second;

    std::wstring machines;
    for (const auto& m : slice.machines)
      if (m.machine.status != L"deleted") machines += (machines.empty() ? L"" : L", ") + m.machine.name;
    if (machines.empty()) machines = L"None";

    auto content = make<xaml::StackPanel>();
    content->Spacing(16);
    content->Width(420);
    auto lead = Text(L"Everything in this workspace goes at once, and none of it comes back.", 13, MutedText());
    lead->TextWrapping(xaml::TextWrapping::Wrap);
    content->Children().Append(lead);
    auto facts = Card();
    facts->Padding(xaml::ThicknessUniform(14));
    auto rows = make<xaml::StackPanel>();
    rows->Spacing(6);
    FactRow(rows, L"~/shared", SharedStorageText(workspaceId), L"models, datasets, outputs");
    FactRow(rows, L"Environment",
            slice.currentEnv >= 1 ? L"v" + std::to_wstring(slice.currentEnv) + L" and earlier" : L"None",
            L"every version kept");
    FactRow(rows, L"Machines", machines, L"with their disks");
    FactRow(rows, L"Jobs", slice.jobs.size() == 1 ? L"1 run" : std::to_wstring(slice.jobs.size()) + L" runs",
            L"the whole history");
    FactRow(rows, L"Address", record.slug.empty() ? std::wstring(L"\u2014") : record.slug, L"never issued again");
    facts->Child(rows);
    content->Children().Append(facts);

    std::wstring lastNote;
    if (!record.org_name.empty()) {
      int32_t inOrg = 0;
      for (const auto& w : Workspaces) inOrg += w.org_id == record.org_id;
      if (inOrg == 1) lastNote = FromUtf8(OnlyWorkspaceText(ToUtf8(record.org_name)));
    } else if (Workspaces.size() == 1) {
      lastNote =
          L"This is your only workspace. The account can live without one, and a new workspace gets a new address.";
    }
    if (!lastNote.empty()) {
      auto note = Text(lastNote, 11, FaintText());
      note->TextWrapping(xaml::TextWrapping::Wrap);
      content->Children().Append(note);
    }
    // The name to type is shown whole, wrapped, above the box: the title
    // trims a long one and the box's placeholder is cut at its edge.
    auto ask = make<xaml::StackPanel>();
    ask->Spacing(4);
    ask->Children().Append(Text(L"Type the name to confirm", 12, MutedText(), xaml::FontWeights::Medium));
    auto whole = Text(display, 13, TextColor(), xaml::FontWeights::SemiBold);
    whole->TextWrapping(xaml::TextWrapping::Wrap);
    whole->IsTextSelectionEnabled(true);
    ask->Children().Append(whole);
    content->Children().Append(ask);
    auto box = MakeTextBox(L"", false);
    box->PlaceholderText(display);
    content->Children().Append(box);

    auto dialog = MakeDialog(L"Delete " + display, content, L"Delete workspace");
    // A long name's title ends in an ellipsis within the content's width,
    // so it does not widen the dialog past its content.
    auto title = Text(L"Delete " + display, 20, TextColor(), xaml::FontWeights::SemiBold);
    title->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
    title->MaxWidth(420);
    title->HorizontalAlignment(xaml::HorizontalAlignment::Left);
    dialog->Title(title);
    // Destructive: Enter confirms nothing, and the button waits for the exact
    // name. It keeps the accent look of a primary button all the same, so it
    // looks disabled as the other dialogs' primary buttons do.
    dialog->DefaultButton(xaml::ContentDialogButton::None);
    dialog->PrimaryButtonStyle(ThemeStyle(L"AccentButtonStyle"));
    dialog->IsPrimaryButtonEnabled(false);
    std::weak_ptr<xaml::ContentDialog> weakDialog = dialog;
    std::weak_ptr<xaml::TextBox> weakBox = box;
    box->TextChanged([weakDialog, weakBox, display](const Ref<xaml::Object>&, const xaml::TextChangedEventArgs&) {
      auto d = weakDialog.lock();
      auto b = weakBox.lock();
      if (d && b) d->IsPrimaryButtonEnabled(b->Text() == display);
    });
    const auto answer = co_await ShowDialogAsync(dialog);
    if (answer == xaml::ContentDialogResult::Primary) DeleteWorkstation(workspaceId);
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: delete dialog");
    // A dialog that could not be shown deletes nothing.
  }
}

fire_and_forget App::DeleteWorkstation(std::wstring workspaceId) {
  auto self = get_strong();
  orch::ApiResult result = orch::Failed;
  try {
    DeletingWorkspaces.insert(workspaceId);
    MarkWorkspaceDeleting(workspaceId);
    orch::OrchestratorClient client(orch::ApiBaseForRegion(WorkspaceRegion(workspaceId)), ApiTokenSource());
    result = co_await client.DeleteWorkstationAsync(workspaceId);
    co_await ResumeOnUi();
  } catch (const std::exception&) {
    result = orch::Failed;
  }
  DeletingWorkspaces.erase(workspaceId);
  try {
    if (CurrentPage == Page::Workspace || CurrentPage == Page::Snapshots)
      BuildWorkstationPage(CurrentPage == Page::Snapshots);
  } catch (const std::exception&) {
    // The error below still tells the user.
  }
  if (result != orch::Ok) ShowError(L"Couldn't delete workspace", L"Please try again in a moment.");
}

}  // namespace PeloraWindows::implementation
