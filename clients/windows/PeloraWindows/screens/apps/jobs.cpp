// The Jobs page: the state chips with their counts, "Run a job", the list
// of the selected workspace's jobs with "Stop", and the run-a-job dialog.
// The page fetches nothing itself: it renders the workspace's machine slice.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::orchestrator::Job;
using xaml::make;

namespace {

// Turns a workspace's MachineSlice into controls and sends the user's choices back through App.
// BuildJobsPage makes the frame and keeps its button, chip row and content panel in App members,
// which have to be set before a render can fill them. RenderJobChips counts over the whole slice,
// while BuildJobsSection hands JobsList a copy narrowed by JobsFilter, the state a chip click
// changes. A new job goes from the button to ShowRunJobDialog and on to SubmitJob, which ends in a
// forced fetch: the job reaches the screen with the machine data and is not added by hand.
struct JobChip {
  const wchar_t* key;
  const wchar_t* label;
};
constexpr JobChip kJobChips[] = {
    {L"all", L"All"}, {L"running", L"Running"}, {L"failed", L"Failed"}, {L"finished", L"Finished"}};

// Queued jobs count as running and canceled ones as finished, while failed jobs have a chip of
// their own. A status that no branch names shows up under "all" alone. Any other key, an empty one
// included, lets every job through.
bool InFilter(const std::wstring& filter, const Job& job) {
  if (filter == L"running") return job.status == L"running" || job.status == L"queued";
  if (filter == L"failed") return job.status == L"failed";
  if (filter == L"finished") return job.status == L"succeeded" || job.status == L"canceled";
  return true;
}

// Decides whether a row gets a Stop button. An unknown status counts as not ended, so such a job
// can still be stopped.
bool Ended(const Job& job) {
  return job.status == L"succeeded" || job.status == L"failed" || job.status == L"canceled";
}

// Queued, running and unknown statuses share the last colour.
Color StatusColor(const std::wstring& status) {
  if (status == L"succeeded") return Pick(0x047857, 0x3FB950);
  if (status == L"failed") return Pick(0xDC2626, 0xF87272);
  if (status == L"canceled") return MutedText();
  return Pick(0x0369A1, 0x3ABFF8);
}

const wchar_t kNoMachineTip[] = L"Attach a machine, or resume a paused one, and a job can run on it.";

}  // namespace

// For a failed job the exit code wins over the reason. The test is for a code being present, not
// for its value: code 137 gives "Failed · exit 137" even when a reason came too. A status without
// a label here is shown as it arrived.
std::wstring App::JobStatusLabel(const Job& job) {
  const std::wstring& s = job.status;
  if (s == L"queued") return L"Queued";
  if (s == L"running") return L"Running";
  if (s == L"succeeded") return L"Finished";
  if (s == L"canceled") return L"Canceled";
  if (s == L"failed") {
    if (job.exit_code) return L"Failed \u00B7 exit " + std::to_wstring(*job.exit_code);
    if (job.reason.empty()) return L"Failed";
    return L"Failed \u00B7 " + job.reason;
  }
  return s;
}

// Rounds down to whole units: 59 gives "59s", 119 gives "1m", and 7325 is 122 minutes and gives
// "2h 2m". Zero or less gives a dash. Hours do not roll over into days, so 86400 gives "24h 0m".
std::wstring App::JobLengthText(int64_t seconds) {
  if (seconds <= 0) return L"\u2014";
  if (seconds < 60) return std::to_wstring(seconds) + L"s";
  const int64_t minutes = seconds / 60;
  if (minutes < 60) return std::to_wstring(minutes) + L"m";
  return std::to_wstring(minutes / 60) + L"h " + std::to_wstring(minutes % 60) + L"m";
}

void App::BuildJobsPage() {
  Trace.pagesBuilt.push_back(L"jobs");  // the shell's tests follow the pages built
  auto root = make<xaml::StackPanel>();
  root->Spacing(20);
  root->Padding({40, 32, 40, 40});
  auto run = PrimaryButton(L"Run a job", L"\uE768");
  run->VerticalAlignment(xaml::VerticalAlignment::Center);
  // App holds the button and the button holds its handler, so a strong reference in the handler
  // would be a cycle that keeps App alive.
  std::weak_ptr<App> weak = get_weak();
  run->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    if (auto self = weak.lock()) self->ShowRunJobDialog();
  });
  RunJobButton = run;
  // The button's tooltip sits on a border around it, which shows it also
  // while the button is disabled.
  auto holder = make<xaml::Border>();
  // A XAML border without a background gets no pointer input over its empty area. The transparent
  // brush makes it hoverable, which the tooltip needs.
  holder->Background(Brush(Transparent()));
  holder->VerticalAlignment(xaml::VerticalAlignment::Center);
  holder->Child(run);
  root->Children().Append(PageHeader(L"Jobs", L"Every command that ran, and how it ended", holder));
  JobChipsRow = make<xaml::StackPanel>();
  JobChipsRow->Orientation(xaml::Orientation::Horizontal);
  JobChipsRow->Spacing(8);
  root->Children().Append(JobChipsRow);
  PageContent = make<xaml::StackPanel>();
  PageContent->Spacing(16);
  root->Children().Append(PageContent);
  MountPage(root);
  // What is known already shows at once; the machines timer keeps it fresh
  // and the forced fetch brings it up to date now.
  RenderWorkspacePages();
  EnsureMachineTimer();
  FetchMachines(true);
}

// Rebuilds the chips from nothing and sets the state of the run button. It needs the unfiltered
// slice: given the list BuildJobsSection makes, the chips that are not selected would lose their
// counts.
void App::RenderJobChips(const MachineSlice& slice) {
  // Without the chip row the page frame is not there, and the button below is left alone too.
  if (!JobChipsRow) return;
  JobChipsRow->Children().Clear();
  std::weak_ptr<App> weak = get_weak();
  for (const auto& chip : kJobChips) {
    size_t count = 0;
    for (const auto& j : slice.jobs)
      if (InFilter(chip.key, j)) ++count;
    const bool selected = JobsFilter == chip.key;
    auto b = make<xaml::Button>();
    b->Content(
        Text(std::wstring(chip.label) + L" " + std::to_wstring(count), 12, selected ? TextColor() : MutedText()));
    b->Padding({12, 6, 12, 6});
    b->CornerRadius({999, 999, 999, 999});
    b->BorderThickness(xaml::ThicknessUniform(1));
    SetButtonColors(b, selected ? CardSurface() : Transparent(), CardSurface(), LineColor(), TextColor(), LineColor());
    // The key is copied into the handler as a string. The filter is stored before the render
    // because BuildJobsSection reads it to choose the rows.
    b->Click([weak, key = std::wstring(chip.key)](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      auto self = weak.lock();
      if (!self) return;
      self->JobsFilter = key;
      self->RenderWorkspacePages();
    });
    JobChipsRow->Children().Append(b);
  }
  if (RunJobButton) {
    bool running = false;
    // One running machine is enough. ShowRunJobDialog offers the machines that pass this same
    // test, so an enabled button matches a dialog with something to pick.
    for (const auto& m : slice.machines)
      if (m.machine.status == L"running") running = true;
    RunJobButton->IsEnabled(running);
    // The parent is the border that BuildJobsPage put around the button. If there is none, the tip
    // goes on the button itself.
    auto holder = xaml::as<xaml::UIElement>(RunJobButton->Parent());
    // The reason goes when a machine runs again, so an enabled button
    // claims nothing that is no longer so.
    const Ref<xaml::UIElement> target = holder ? holder : Ref<xaml::UIElement>(RunJobButton);
    if (running)
      xaml::ToolTipService::SetToolTip(target, Ref<xaml::Object>());
    else
      xaml::ToolTipService::SetToolTip(target, std::wstring(kNoMachineTip));
  }
}

Ref<xaml::UIElement> App::BuildJobsSection(const pelora::orchestrator::Workstation& workspace,
                                           const MachineSlice& slice) {
  // JobsList takes a whole slice, so the filter works on a copy. The caller's slice keeps all its
  // jobs, and those that pass stay in their order.
  MachineSlice copy = slice;
  copy.jobs.clear();
  for (const auto& j : slice.jobs)
    if (InFilter(JobsFilter, j)) copy.jobs.push_back(j);
  return JobsList(workspace.id, copy);
}

Ref<xaml::UIElement> App::JobsList(const std::wstring& workspaceId, const MachineSlice& slice) {
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(8);
  panel->Children().Append(Text(L"Jobs", 14, TextColor(), xaml::FontWeights::SemiBold));
  if (slice.jobs.empty()) {
    auto t = Text(L"Nothing has run here yet. `pelora run` submits a command to a machine.", 12, MutedText());
    t->TextWrapping(xaml::TextWrapping::Wrap);
    panel->Children().Append(t);
  } else {
    auto card = Card();
    auto rows = make<xaml::StackPanel>();
    for (size_t i = 0; i < slice.jobs.size(); ++i) {
      // The line goes before each row but the first, so three jobs give five children: three rows
      // with two lines between them.
      if (i > 0) {
        auto line = make<xaml::Border>();
        line->Height(1);
        line->Background(Brush(LineColor()));
        rows->Children().Append(line);
      }
      rows->Children().Append(JobRow(workspaceId, slice.jobs[i]));
    }
    card->Child(rows);
    panel->Children().Append(card);
  }
  auto note = Text(
      L"A job's output is written on the machine that ran it. Read it there \u2014 `pelora job logs <id>`, or over SSH "
      L"from ~/.pelora/jobs/. Stopping a job leaves its machine running. We email you when a job over two minutes "
      L"ends, whether it worked or not. Change that in Settings.",
      11, MutedText());
  note->TextWrapping(xaml::TextWrapping::Wrap);
  panel->Children().Append(note);
  return panel;
}

// Lays out five columns: the command takes the free width, then come machine, status, length and
// Stop, each as wide as its content. Each row is a grid of its own, so these widths are not shared
// between rows.
Ref<xaml::UIElement> App::JobRow(const std::wstring& workspaceId, const Job& job) {
  auto grid = make<xaml::Grid>();
  grid->Padding({14, 10, 14, 10});
  grid->ColumnSpacing(12);
  grid->AddColumn(xaml::GridLengthStar());
  for (int i = 0; i < 4; ++i) grid->AddColumn(xaml::GridLengthAuto());
  auto command = Text(job.command, 12, TextColor());
  command->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  // The command is cut with an ellipsis when its column is too narrow, and the tooltip keeps the
  // full text within reach.
  xaml::ToolTipService::SetToolTip(command, job.command);
  grid->Children().Append(command);
  const std::vector<Ref<xaml::TextBlock>> cells = {Text(job.machine_name, 12, MutedText()),
                                                   Text(JobStatusLabel(job), 12, StatusColor(job.status)),
                                                   Text(JobLengthText(job.running_seconds), 12, MutedText())};
  for (size_t i = 0; i < cells.size(); ++i) {
    cells[i]->VerticalAlignment(xaml::VerticalAlignment::Center);
    // Column 0 is the command's, so cell i goes to column i + 1, and the three cells fill columns
    // 1 to 3.
    xaml::Grid::SetColumn(cells[i], static_cast<int32_t>(i + 1));
    grid->Children().Append(cells[i]);
  }
  command->VerticalAlignment(xaml::VerticalAlignment::Center);
  if (!Ended(job)) {
    auto stop = SecondaryButton(L"Stop");
    std::weak_ptr<App> weak = get_weak();
    // The ids are captured as copies. The job reference may point into the filtered slice of
    // BuildJobsSection, which is gone by the time of a click. The id passed on is the job's, not a
    // machine's.
    stop->Click([weak, workspaceId, id = job.id](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      auto self = weak.lock();
      if (!self) return;
      self->RunMachineAction(workspaceId, id, 3);
    });
    xaml::Grid::SetColumn(stop, 4);
    grid->Children().Append(stop);
  }
  return grid;
}

fire_and_forget App::ShowRunJobDialog() {
  // The coroutine goes on after its caller has returned, and this reference keeps App alive while
  // the dialog is open.
  auto self = get_strong();
  if (self->SelectedWorkspaceId.empty()) co_return;
  const auto* record = self->FindWorkstation(self->SelectedWorkspaceId);
  if (!record) co_return;
  // Copied along with the machine names, because the selection and the slices can change while the
  // dialog waits. The job goes to the workspace the dialog was opened for.
  const std::wstring workspaceId = record->id;
  std::vector<std::wstring> names;
  if (auto it = self->MachineSlices.find(workspaceId); it != self->MachineSlices.end())
    for (const auto& m : it->second.machines)
      if (m.machine.status == L"running") names.push_back(m.machine.name);
  // The button may have been enabled by an earlier render, so the running machines are looked up
  // again here. With none left, no dialog opens.
  if (names.empty()) co_return;

  auto panel = make<xaml::StackPanel>();
  panel->Spacing(16);
  panel->Width(400);
  // The sentence is wider than the panel: it wraps rather than lose its end.
  auto intro = Text(L"It runs on the machine you pick, and keeps running when you close this.", 13, MutedText());
  intro->TextWrapping(xaml::TextWrapping::Wrap);
  panel->Children().Append(intro);
  panel->Children().Append(Text(L"Machine", 12, MutedText(), xaml::FontWeights::Medium));
  auto combo = make<xaml::ComboBox>();
  // The items go in the order of names, so the selected index can be used to look up the name
  // afterwards.
  for (const auto& n : names) combo->Items().push_back(xaml::box_value(n));
  combo->SelectedIndex(0);
  combo->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  panel->Children().Append(combo);
  panel->Children().Append(Text(L"Command", 12, MutedText(), xaml::FontWeights::Medium));
  auto box = make<xaml::TextBox>();
  box->PlaceholderText(L"python train.py");
  box->IsSpellCheckEnabled(false);
  box->IsTextPredictionEnabled(false);
  panel->Children().Append(box);
  auto hint =
      Text(L"It runs in your home directory, with your environment. We email you when it ends.", 11, FaintText());
  hint->TextWrapping(xaml::TextWrapping::Wrap);
  panel->Children().Append(hint);

  auto dialog = make<xaml::ContentDialog>();
  // A ContentDialog has to know which XAML tree it belongs to before it can be shown.
  if (self->RootGrid) dialog->XamlRoot(self->RootGrid->XamlRoot());
  dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  dialog->Title(std::wstring(L"Run a job"));
  dialog->Content(self->DialogScroller(panel, 0));
  dialog->PrimaryButtonText(L"Run");
  dialog->CloseButtonText(L"Cancel");
  dialog->DefaultButton(xaml::ContentDialogButton::Primary);
  StyleAccentButton(dialog);
  xaml::ContentDialogResult result = xaml::ContentDialogResult::None;
  // Nobody awaits a fire_and_forget coroutine, so an exception has no caller to go to. A dialog
  // that fails to show ends like a canceled one.
  try {
    result = co_await ShowDialogAsync(dialog);
  } catch (const std::exception&) {
    co_return;
  }
  if (result != xaml::ContentDialogResult::Primary) co_return;
  const int32_t index = combo->SelectedIndex();
  // An index of -1 means nothing is selected. With three names, 0 to 2 pass.
  if (index < 0 || index >= static_cast<int32_t>(names.size())) co_return;
  const std::wstring command = box->Text();
  if (command.empty()) co_return;
  self->SubmitJob(workspaceId, names[index], command);
}

// The strings are taken by value because the work goes on after ShowRunJobDialog, which owns the
// originals, has ended.
fire_and_forget App::SubmitJob(std::wstring workspaceId, std::wstring machine, std::wstring command) {
  auto self = get_strong();
  std::wstring text, error;
  {
    pelora::orchestrator::OrchestratorClient client(
        pelora::orchestrator::ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
    try {
      // An empty text is the sign of failure from here on, which is why the catch clears it. The
      // message has to wait until after the block, since C++ allows no co_await inside a catch
      // handler.
      text = co_await client.StartJobAsync(workspaceId, machine, command);
    } catch (const std::exception&) {
      text.clear();
    }
    // Copied out now, as the client is destroyed at the end of this block.
    error = client.last_error;
  }
  // The request may finish on another thread, and what follows touches the interface.
  co_await self->ResumeOnUi();
  if (text.empty()) {
    self->ShowInfo(L"Couldn't start that job", error.empty() ? std::wstring(L"Try again.") : error);
    co_return;
  }
  self->FetchMachines(true);
}

}  // namespace PeloraWindows::implementation
