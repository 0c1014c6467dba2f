// The "Attach a machine" dialog: its body, the size rows (GPU memory, then
// system RAM), the environment version section and the save-first notice.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/workspace/card_data.h"
#include "PeloraWindows/screens/workspace/machines_kit.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace pelora::ui {

// The column is added before the index is read, so the element lands in the newest one: on an
// empty grid the count becomes 1 and the element goes to column 0. Each column has a weight of one
// star, so everything added this way shares the row's width equally.
void AppendStarColumn(const xaml::Ref<xaml::Grid>& grid, const xaml::Ref<xaml::UIElement>& element) {
  grid->AddColumn(xaml::GridLengthStar(1));
  xaml::Grid::SetColumn(element, static_cast<int32_t>(grid->ColumnDefinitions().size()) - 1);
  grid->Children().Append(element);
}

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

Color Faint() { return Pick(0x7A7163, 0x717171); }

// V(0) would read "v0", so the code below makes sure a version is at least 1 before naming the
// chosen or the current one.
std::wstring V(int32_t n) { return L"v" + std::to_wstring(n); }

}  // namespace

// Lists the installed apps that a version's snapshot lacks, in installed order: installed {a, b,
// c} against a snapshot of {a, c} gives {b}. An empty result does not prove that everything is
// saved, because it also stands for "cannot tell": no version, no snapshot entry for it, or one
// not marked known.
std::vector<std::string> App::AppsNotInVersion(const pelora::linux_client::apps::Applications& apps, int32_t version) {
  std::vector<std::string> out;
  if (version < 1) return out;
  auto snap = apps.snapshots.find(version);
  // A snapshot whose contents are not known must not count as an empty one, or every installed app
  // would be reported as missing and the dialog would ask for a needless save.
  if (snap == apps.snapshots.end() || !snap->second.known) return out;
  for (const auto& id : apps.installed)
    if (std::find(snap->second.apps.begin(), snap->second.apps.end(), id) == snap->second.apps.end()) out.push_back(id);
  return out;
}

// The verb follows the number of names, so one name with version 3 ends in " is not in v3" and two
// end in " are not in v3". The result is UTF-8 and the caller widens it for display.
std::string App::NotInVersionText(const std::vector<std::string>& names, int32_t version) {
  return pelora::util::JoinAnd(names) + (names.size() == 1 ? " is" : " are") + " not in v" + std::to_string(version);
}

// The pronoun is chosen once and used in both sentences, so they agree with each other and with
// the title made by NotInVersionText from the same names.
std::string App::UnsavedAppsNote(size_t count, int32_t version) {
  const std::string it = count == 1 ? "it" : "them";
  return "You installed " + it + " after saving v" + std::to_string(version) +
         ". A machine starts from a snapshot, so save the workspace first or this one won\u2019t have " + it + ".";
}

// The first entry with this version number decides the result. An unlisted version and a creation
// time that gives no usable timestamp both return an empty string, which callers take as the sign
// to use other wording or leave the text out.
std::wstring App::PromotedText(const std::vector<pelora::orchestrator::EnvVersion>& versions, int32_t version,
                               int64_t now) {
  for (const auto& v : versions) {
    if (v.version != version) continue;
    auto t = pelora::util::ParseTimestamp(v.created_at);
    return t ? L"Promoted " + pelora::util::FormatAgo(t, now) : std::wstring();
  }
  return {};
}

// Builds the look of one choice for either size row and attaches no click handler;
// RefreshAttachSizes adds that. Selection shows only in the border, 2 px in the accent colour
// against 1 px in the neutral one, so a change of selection means building the button again.
Ref<xaml::Button> App::AttachChoiceButton(const std::wstring& title, const std::wstring& detail, bool selected) {
  auto b = make<xaml::Button>();
  b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  b->VerticalAlignment(xaml::VerticalAlignment::Stretch);
  b->HorizontalContentAlignment(xaml::HorizontalAlignment::Center);
  b->VerticalContentAlignment(xaml::VerticalAlignment::Center);
  b->CornerRadius(xaml::CornerRadiusUniform(10));
  b->Padding({8, 10, 8, 10});
  b->BorderThickness(xaml::ThicknessUniform(selected ? 2 : 1));
  SetButtonColors(b, Pick(0xF8F4E6, 0x1A1A1A), Pick(0xE6DFCC, 0x383838), Pick(0xE6DFCC, 0x383838), TextColor(),
                  selected ? Accent() : Pick(0xE6DFCC, 0x383838));
  // A busy size that is chosen still shows it is the chosen one, and shows
  // it cannot be had: no fill, and its label in the faint colour.
  MakeBrushResource(b->Resources(), L"ButtonBorderBrushDisabled", selected ? Accent() : Pick(0xE6DFCC, 0x383838));
  MakeBrushResource(b->Resources(), L"ButtonBackgroundDisabled", Transparent());
  MakeBrushResource(b->Resources(), L"ButtonForegroundDisabled", FaintText());
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(2);
  // The label takes the button's foreground of each state, as the platform's
  // own content does, so a disabled choice draws in the disabled colour.
  auto t = Text(title, 14, TextColor(), xaml::FontWeights::Medium);
  t->Foreground(nullptr);
  t->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  stack->Children().Append(t);
  // The GPU memory row passes the GPU's name here, while the RAM row passes an empty string and
  // gets a button with one line.
  if (!detail.empty()) {
    auto d = Text(detail, 11, MutedText());
    d->HorizontalAlignment(xaml::HorizontalAlignment::Center);
    stack->Children().Append(d);
  }
  b->Content(stack);
  return b;
}

Ref<xaml::TextBlock> App::AttachStepHeading(const std::wstring& label) {
  auto t = Text(label, 11, MutedText());
  t->Margin({0, 20, 0, 8});
  return t;
}

// Changing the memory size drops any earlier RAM choice, since a size id belongs to one memory
// amount. The cheapest size with the new amount takes its place, or an empty id if there is none,
// and the refresh then redraws both rows and the price.
void App::PickAttachGpuMemory(const std::shared_ptr<AttachDialogState>& d, int32_t vramMb) {
  d->selectedVram = vramMb;
  const auto* size = CheapestSizeWithVram(vramMb);
  d->sizeId = size ? size->id : std::wstring();
  RefreshAttachSizes(d);
}

// Redraws everything that depends on the chosen size: the labels of the action buttons and both
// rows of choices. It reads selectedVram, sizeId, saveFirst and the version numbers from the
// state, so callers change those first. The rows and the save button must already exist; the
// dialog may be gone, in which case its label is skipped.
void App::RefreshAttachSizes(const std::shared_ptr<AttachDialogState>& d) {
  auto dialog = d->dialog.lock();
  std::wstring suffix;
  // With no matching size the suffix stays empty and the labels simply carry no price.
  if (const auto* size = FindSizeOption(d->sizeId)) suffix = L" \u00b7 " + HourlyPriceText(HourlyUsd(*size));
  // When saving first is advised, the price moves to the save button and the dialog's own button
  // becomes the "anyway" choice. RenderAttachEnvironment sets saveFirst only when apps are missing
  // from a real version, so the chosen version named here is at least 1.
  if (d->saveFirst) {
    d->saveButton->Content(L"Save as " + V(d->nextVersion) + L" and attach" + suffix);
    if (dialog) dialog->PrimaryButtonText(L"Attach with " + V(d->chosenVersion) + L" anyway");
  } else if (dialog) {
    // With version 3 chosen and 5 current the label starts "Attach on v3"; with 5 chosen, or no
    // version at all, it is plain "Attach".
    const bool earlier = d->chosenVersion >= 1 && d->chosenVersion != d->currentVersion;
    dialog->PrimaryButtonText((earlier ? L"Attach on " + V(d->chosenVersion) : std::wstring(L"Attach")) + suffix);
  }

  // The state holds the rows, the rows hold the buttons and the buttons hold their handlers. A
  // strong pointer to the state in a handler would close that loop and keep the state alive after
  // the dialog is gone.
  std::weak_ptr<App> weakApp = get_weak();
  std::weak_ptr<AttachDialogState> weak = d;
  // Columns go with the children: a refresh rebuilds the row from nothing.
  d->vramRow->Children().Clear();
  d->vramRow->ColumnDefinitions().clear();
  for (int32_t vram : VramChoices()) {
    // The cheapest size with this memory stands for the whole group and supplies both its label
    // and its GPU name. An amount without such a size gets no button.
    const auto* cheapest = CheapestSizeWithVram(vram);
    if (!cheapest) continue;
    auto b = AttachChoiceButton(cheapest->vram_label, cheapest->gpu, vram == d->selectedVram);
    b->Click([weakApp, weak, vram](const auto&, const auto&) {
      auto app = weakApp.lock();
      auto state = weak.lock();
      if (app && state) app->PickAttachGpuMemory(state, vram);
    });
    AppendStarColumn(d->vramRow, b);
  }
  d->ramRow->Children().Clear();
  d->ramRow->ColumnDefinitions().clear();
  // Only sizes with the selected memory are shown, so this row changes whenever the GPU memory
  // does.
  for (const auto& size : Catalog.sizes) {
    if (size.vram_mb != d->selectedVram) continue;
    auto b = AttachChoiceButton(size.ram_label, L"", size.id == d->sizeId);
    // Disabling the button leaves sizeId alone, so a busy size that is already selected stays
    // selected and keeps its accent border.
    b->IsEnabled(size.available);
    if (!size.available)
      xaml::ToolTipService::SetToolTip(b, std::wstring(L"That size is busy right now \u2014 try another."));
    // The loop variable refers to an entry in the catalog, and the click comes later, so the
    // handler keeps its own copy of the id.
    const std::wstring id = size.id;
    b->Click([weakApp, weak, id](const auto&, const auto&) {
      auto app = weakApp.lock();
      auto state = weak.lock();
      if (!app || !state) return;
      // The id is stored before the refresh, because the refresh clears the row that contains the
      // clicked button.
      if (state->sizeId != id) state->sizeId = id;
      app->RefreshAttachSizes(state);
    });
    AppendStarColumn(d->ramRow, b);
  }
}

// Rebuilds the environment section from the state, then decides whether to advise saving first. It
// runs when the dialog is built, when the list is opened or closed, when a version is picked and
// when fresh versions arrive. It does not change the chosen version, and all the dialog's controls
// that it writes to must exist before the first call.
void App::RenderAttachEnvironment(const std::shared_ptr<AttachDialogState>& d) {
  const int32_t S = d->chosenVersion, C = d->currentVersion;
  // "Earlier" means any real version other than the current one; the numbers are not compared for
  // order. It is also true when a version is chosen and no current one is known.
  const bool earlier = S >= 1 && S != C;
  const int64_t now = pelora::platform::current_clock()->unix_seconds();
  d->intro->Text(earlier ? L"Pick the size the job needs. It starts from " + V(S) + L" of your environment."
                         : std::wstring(L"Pick the size the job needs. Your environment and your files come with it."));

  // The order is the current version, then the other completed ones from newest to oldest, then
  // the chosen one if it is still absent. With 5 current, 2 chosen and completed entries 3, 5, 4,
  // 3, done becomes {3, 4}, is sorted to {4, 3}, and the list ends as 5, 4, 3, 2.
  std::vector<int32_t> offered;
  if (C >= 1) offered.push_back(C);
  std::vector<int32_t> done;
  for (const auto& v : d->versions)
    if (v.completed && v.version != C && std::find(done.begin(), done.end(), v.version) == done.end())
      done.push_back(v.version);
  // Sorting through reverse iterators puts the highest number first.
  std::sort(done.rbegin(), done.rend());
  offered.insert(offered.end(), done.begin(), done.end());
  // The chosen version can come from the caller, so it may be unlisted or not marked completed.
  // Adding it keeps the selection visible among the rows.
  if (S >= 1 && std::find(offered.begin(), offered.end(), S) == offered.end()) offered.push_back(S);

  std::weak_ptr<App> weakApp = get_weak();
  std::weak_ptr<AttachDialogState> weak = d;
  d->envPanel->Children().Clear();
  const std::wstring promoted = PromotedText(d->versions, S, now);
  std::wstring title, sub;
  if (S < 1) {
    title = L"The image's own software";
    sub = L"Nothing has been saved from this workspace yet";
  } else if (earlier) {
    title = V(S);
    sub = promoted.empty() ? std::wstring(L"An earlier version") : promoted + L" \u00b7 an earlier version";
  } else {
    title = V(S) + L" \u00b7 current";
    sub = promoted.empty() ? std::wstring(L"Saved from your workspace") : promoted + L" from your workspace";
  }
  auto summary = make<xaml::Border>();
  summary->Background(Brush(Pick(0xF8F4E6, 0x1A1A1A)));
  summary->BorderBrush(Brush(Pick(0xE6DFCC, 0x383838)));
  summary->BorderThickness(xaml::ThicknessUniform(1));
  summary->CornerRadius(xaml::CornerRadiusUniform(10));
  summary->Padding({12, 10, 12, 10});
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  texts->Children().Append(Text(title, 14, TextColor(), xaml::FontWeights::Medium));
  texts->Children().Append(Text(sub, 11, Faint()));
  grid->Children().Append(texts);
  // With a single version on offer there is nothing to change to, so the summary has no button.
  if (offered.size() > 1) {
    auto toggle = make<xaml::Button>();
    toggle->Content(Text(d->expanded ? L"Done" : L"Change", 12, Accent(), xaml::FontWeights::Medium));
    SetButtonColors(toggle, Transparent(), Pick(0xE6DFCC, 0x383838), Pick(0xE6DFCC, 0x383838), Accent(), Transparent());
    toggle->VerticalAlignment(xaml::VerticalAlignment::Center);
    toggle->Click([weakApp, weak](const auto&, const auto&) {
      auto app = weakApp.lock();
      auto state = weak.lock();
      if (!app || !state) return;
      // The flag lives in the shared state because the render throws this button away and builds a
      // new one with the other label.
      state->expanded = !state->expanded;
      app->RenderAttachEnvironment(state);
    });
    xaml::Grid::SetColumn(toggle, 1);
    grid->Children().Append(toggle);
  }
  summary->Child(grid);
  d->envPanel->Children().Append(summary);

  if (d->expanded) {
    for (int32_t n : offered) {
      auto row = make<xaml::Button>();
      row->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
      row->HorizontalContentAlignment(xaml::HorizontalAlignment::Stretch);
      row->CornerRadius(xaml::CornerRadiusUniform(8));
      row->Padding({12, 8, 12, 8});
      row->BorderThickness(xaml::ThicknessUniform(n == S ? 2 : 1));
      SetButtonColors(row, Pick(0xF8F4E6, 0x1A1A1A), Pick(0xE6DFCC, 0x383838), Pick(0xE6DFCC, 0x383838), TextColor(),
                      n == S ? Accent() : Pick(0xE6DFCC, 0x383838));
      auto line = make<xaml::Grid>();
      line->AddColumn(xaml::GridLengthStar(1));
      line->AddColumn(xaml::GridLengthAuto());
      line->Children().Append(
          Text(n == C ? V(n) + L" \u00b7 current" : V(n), 13, TextColor(), xaml::FontWeights::Medium));
      // Without a promotion text nothing is placed in the second column, which is sized to its
      // content and so takes no width.
      if (auto p = PromotedText(d->versions, n, now); !p.empty()) {
        auto right = Text(p, 11, Faint());
        right->VerticalAlignment(xaml::VerticalAlignment::Center);
        xaml::Grid::SetColumn(right, 1);
        line->Children().Append(right);
      }
      row->Content(line);
      row->Click([weakApp, weak, n](const auto&, const auto&) {
        auto app = weakApp.lock();
        auto state = weak.lock();
        if (!app || !state) return;
        // Picking a row also closes the list. The render that follows checks the installed apps
        // against the new version, so the save-first notice can appear or vanish with the choice.
        state->chosenVersion = n;
        state->expanded = false;
        app->RenderAttachEnvironment(state);
      });
      d->envPanel->Children().Append(row);
    }
  }
  // The sentence names the current version, so it is left out when there is none, even though a
  // chosen version counts as earlier then.
  if (earlier && C >= 1)
    d->envPanel->Children().Append(WrapText(L"Your current environment stays " + V(C) +
                                                L". Nothing else moves, and this machine keeps " + V(S) +
                                                L" for as long as it exists.",
                                            MutedText()));

  std::vector<std::string> missing;
  // This points into the map's own entry and is used only within this call. It is read only when
  // something is missing, which cannot happen unless the entry was found, so it is never null
  // there.
  const pelora::linux_client::apps::Applications* apps = nullptr;
  if (auto a = AppsByWorkspace.find(d->workspaceId); a != AppsByWorkspace.end()) {
    apps = &a->second;
    // The check is against the chosen version, not the current one. Going back to a version from
    // before an app was installed therefore brings up the notice too.
    missing = AppsNotInVersion(a->second, S);
  }
  d->saveFirst = !missing.empty();
  if (d->saveFirst) {
    const auto names = AppNames({}, apps->rows, missing);
    d->noticeTitle->Text(pelora::util::FromUtf8(NotInVersionText(names, S)));
    d->noticeBody->Text(pelora::util::FromUtf8(UnsavedAppsNote(names.size(), S)));
  }
  const auto shown = d->saveFirst ? xaml::Visibility::Visible : xaml::Visibility::Collapsed;
  d->notice->Visibility(shown);
  d->saveButton->Visibility(shown);
  // With no default button, pressing Enter does not start an attach that would leave the missing
  // apps behind.
  if (auto dialog = d->dialog.lock())
    dialog->DefaultButton(d->saveFirst ? xaml::ContentDialogButton::None : xaml::ContentDialogButton::Primary);
  // The notice and the save button sit below the scroller, not in it, so its height limit is
  // worked out with a larger figure while they are showing.
  d->scroller->MaxHeight(DialogMaxHeight(d->saveFirst ? 230 : 48));
  // This comes last because the button labels depend on saveFirst, which was settled just above.
  RefreshAttachSizes(d);
}

// Fetches the workspace's versions while the dialog is already open and redraws the section with
// them. The state is taken by value so that it outlives the awaits. Only the version list is
// replaced; the user's chosen version, size and name stay as they are. Nothing awaits this
// coroutine, so failures end here and the dialog carries on with its first list.
fire_and_forget App::LoadAttachVersions(std::shared_ptr<AttachDialogState> d) {
  auto self = get_strong();
  try {
    pelora::orchestrator::OrchestratorClient client(
        pelora::orchestrator::ApiBaseForRegion(WorkspaceRegion(d->workspaceId)), ApiTokenSource());
    const std::wstring text = co_await client.GetEnvironmentAsync(d->workspaceId);
    pelora::orchestrator::EnvVersionList list;
    bool ok = false;
    // A reply that cannot be parsed is treated like one the parser rejects: the function returns
    // quietly and does not reach the outer handler's log.
    try {
      ok = pelora::orchestrator::ParseEnvVersions(text, list);
    } catch (const std::exception&) {
      ok = false;
    }
    // The checks and the redraw must run on the UI thread, and the dialog may have been closed
    // during the request. That is why the open flag is read after this switch and not before it.
    co_await ResumeOnUi();
    if (!ok || !d->open) co_return;
    d->versions = std::move(list.versions);
    RenderAttachEnvironment(d);
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: attach versions");
    // The dialog keeps the versions it opened with.
  }
}

// Builds the dialog, shows it and moves to the machines section if something was attached. A
// version of 1 or more preselects that version; anything lower means the current one. The order
// matters: controls first, then the starting values, then the first render, then the background
// load. The workspace id is taken by value because it is needed again after the dialog closes.
fire_and_forget App::ShowAttachMachineDialog(std::wstring workspaceId, int32_t version) {
  auto self = get_strong();
  try {
    if (Catalog.base.id.empty()) co_return;
    const auto choices = VramChoices();
    // An empty list would leave nothing to offer, and the default picked below by index needs at
    // least one entry.
    if (choices.empty()) co_return;

    // This coroutine holds the state for as long as the dialog is shown, which lets every handler
    // refer to it weakly.
    auto d = std::make_shared<AttachDialogState>();
    d->workspaceId = workspaceId;

    const Color muted = MutedText();
    // The form takes the scroller's width (the outer panel's 420 px) and
    // narrows beside the scroll bar when it scrolls, so the bar never rests
    // on a field's border.
    auto form = make<xaml::StackPanel>();
    d->intro = Text(L"Pick the size the job needs. Your environment and your files come with it.", 13, muted);
    d->intro->TextWrapping(xaml::TextWrapping::Wrap);
    form->Children().Append(d->intro);
    form->Children().Append(AttachStepHeading(L"1 \u00b7 Name"));
    // The kit's field: padded, so the placeholder does not sit on the border
    // and read like typed text.
    d->nameBox = MakeTextBox(L"", false);
    d->nameBox->PlaceholderText(L"train");
    form->Children().Append(d->nameBox);
    auto hint = WrapText(
        L"This becomes the machine's address and cannot be changed later. Lowercase letters, digits "
        L"and hyphens.",
        muted);
    hint->Margin({0, 6, 0, 0});
    form->Children().Append(hint);
    form->Children().Append(AttachStepHeading(L"2 \u00b7 GPU memory"));
    d->vramRow = make<xaml::Grid>();
    d->vramRow->ColumnSpacing(8);
    form->Children().Append(d->vramRow);
    form->Children().Append(AttachStepHeading(L"3 \u00b7 System RAM"));
    d->ramRow = make<xaml::Grid>();
    d->ramRow->ColumnSpacing(8);
    form->Children().Append(d->ramRow);
    form->Children().Append(AttachStepHeading(L"4 \u00b7 Environment"));
    d->envPanel = make<xaml::StackPanel>();
    d->envPanel->Spacing(6);
    form->Children().Append(d->envPanel);

    auto slice = MachineSlices.find(workspaceId);
    auto apps = AppsByWorkspace.find(workspaceId);
    // The machine slice wins if it names a real version. A slice holding 0 falls through to the
    // applications record, and with neither source the field keeps its initial value.
    if (slice != MachineSlices.end() && slice->second.currentEnv >= 1)
      d->currentVersion = slice->second.currentEnv;
    else if (apps != AppsByWorkspace.end())
      d->currentVersion = apps->second.current_version;
    // The versions already in memory fill the section at once, and LoadAttachVersions replaces
    // them when its reply arrives. If several entries match the workspace, the last one is kept.
    for (const auto& e : EnvEntries)
      if (e.workspace_id == workspaceId) d->versions = e.versions;
    d->chosenVersion = version >= 1 ? version : d->currentVersion;
    d->nextVersion = NextVersionNumber(workspaceId);
    // Starts from the middle choice, or the later of the two middle ones: index 1 of three, index
    // 2 of four, index 0 of one.
    d->selectedVram = choices[choices.size() / 2];
    if (const auto* size = CheapestSizeWithVram(d->selectedVram)) d->sizeId = size->id;

    // Only the form scrolls. The notice, the message lines and the save button are added to the
    // outer panel, so they stay in view however far the form is scrolled.
    d->scroller = DialogScroller(form, 48);
    auto outer = make<xaml::StackPanel>();
    outer->Width(420);
    outer->Children().Append(d->scroller);
    d->notice = make<xaml::Border>();
    // The notice and the save button start hidden, and RenderAttachEnvironment shows or hides them
    // together. The two notice texts start empty and are filled there as well.
    d->notice->Visibility(xaml::Visibility::Collapsed);
    d->notice->Background(Brush(Pick(0xFEF3C7, 0x2E2305)));
    d->notice->BorderBrush(Tint(Pick(0xB45309, 0xE3A821), 128));
    d->notice->BorderThickness(xaml::ThicknessUniform(1));
    d->notice->CornerRadius(xaml::CornerRadiusUniform(10));
    d->notice->Padding({14, 12, 14, 12});
    d->notice->Margin({0, 16, 0, 0});
    auto noticeGrid = make<xaml::Grid>();
    noticeGrid->ColumnSpacing(10);
    noticeGrid->AddColumn(xaml::GridLengthAuto());
    noticeGrid->AddColumn(xaml::GridLengthStar(1));
    auto warn = Icon(L"\uE7BA", 14, Pick(0xB45309, 0xE3A821));
    warn->VerticalAlignment(xaml::VerticalAlignment::Top);
    warn->Margin({0, 2, 0, 0});
    noticeGrid->Children().Append(warn);
    auto noticeTexts = make<xaml::StackPanel>();
    noticeTexts->Spacing(4);
    d->noticeTitle = Text(std::wstring(), 13, TextColor(), xaml::FontWeights::SemiBold);
    d->noticeTitle->TextWrapping(xaml::TextWrapping::Wrap);
    d->noticeBody = Text(std::wstring(), 12, muted);
    d->noticeBody->TextWrapping(xaml::TextWrapping::Wrap);
    noticeTexts->Children().Append(d->noticeTitle);
    noticeTexts->Children().Append(d->noticeBody);
    xaml::Grid::SetColumn(noticeTexts, 1);
    noticeGrid->Children().Append(noticeTexts);
    d->notice->Child(noticeGrid);
    outer->Children().Append(d->notice);
    d->errorLine = WrapText(std::wstring(), Pick(0xDC2626, 0xF87272));
    d->errorLine->Margin({0, 12, 0, 0});
    d->errorLine->Visibility(xaml::Visibility::Collapsed);
    outer->Children().Append(d->errorLine);
    d->infoLine = WrapText(std::wstring(), muted);
    d->infoLine->Margin({0, 12, 0, 0});
    d->infoLine->Visibility(xaml::Visibility::Collapsed);
    outer->Children().Append(d->infoLine);
    // This label is replaced by RefreshAttachSizes, with the version number and price, whenever
    // the button is to be shown.
    d->saveButton = PrimaryButton(L"Save and attach");
    d->saveButton->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
    d->saveButton->Margin({0, 16, 0, 0});
    d->saveButton->Visibility(xaml::Visibility::Collapsed);
    outer->Children().Append(d->saveButton);

    auto dialog = make<xaml::ContentDialog>();
    // In a desktop window a ContentDialog has to be given the XamlRoot it belongs to before it can
    // be shown.
    if (RootGrid) dialog->XamlRoot(RootGrid->XamlRoot());
    dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
    dialog->Title(L"Attach a machine");
    dialog->CloseButtonText(L"Cancel");
    StyleAccentButton(dialog);
    // This must be set before the first render, which reaches the dialog through this weak
    // reference to set its primary label and default button. The local variable is what keeps the
    // dialog alive here.
    d->dialog = dialog;

    RenderAttachEnvironment(d);
    dialog->Content(outer);
    LoadAttachVersions(d);

    std::weak_ptr<App> weakApp = get_weak();
    std::weak_ptr<AttachDialogState> weak = d;
    dialog->PrimaryButtonClick([weakApp, weak](const Ref<xaml::ContentDialog>& sender,
                                               const Ref<xaml::ContentDialogButtonClickEventArgs>& args) {
      auto app = weakApp.lock();
      auto state = weak.lock();
      if (app && state) app->AttachDialogPrimaryClick(sender, args, state);
    });
    dialog->Closed([weak](const auto&, const auto&) {
      if (auto state = weak.lock()) {
        // The closed flag is reached through a pointer and written with an explicit store, while
        // open is the plain flag that LoadAttachVersions tests before it redraws.
        state->closed->store(true);
        state->open = false;
      }
    });
    d->saveButton->Click([weakApp, weak](const auto&, const auto&) {
      auto app = weakApp.lock();
      auto state = weak.lock();
      if (app && state) app->AttachDialogSaveClick(state);
    });

    co_await ShowDialogAsync(dialog);
    // Sets both flags again, so they hold from here on whether or not the Closed handler has run
    // yet.
    d->closed->store(true);
    d->open = false;
    // Closing the dialog without an attach leaves the user on the page they were on.
    if (!d->attached) co_return;
    // The user may have moved on while the dialog was up, so both branches require this workspace
    // to be still selected. From its workspace page the machines section always opens; from any
    // other page it opens only when there is an unpaid refusal for this same workspace, and not if
    // that section is already showing.
    if (CurrentPage == Page::Workspace && SelectedWorkspaceId == workspaceId) {
      ShowSection(Page::Machines);
    } else if (UnpaidRefusal && UnpaidRefusal->workspaceId == workspaceId && CurrentPage != Page::Machines &&
               SelectedWorkspaceId == workspaceId) {
      ShowSection(Page::Machines);
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: attach machine dialog");
    // A dialog that could not be built or shown attaches nothing.
  }
}

}  // namespace PeloraWindows::implementation
