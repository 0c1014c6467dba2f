// The Machines page and the renderer of the Machines, Jobs and Files pages:
// the machine list with its header, refusal notes and credit strip, the
// placeholder cards, and the 1-second session timer.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/screens/workspace/machines_kit.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

Color CaptionGrey() { return Pick(0x7A7163, 0x717171); }

// Only 2 is spelled out, because the word opens its caption: a limit of 2 gives "Two at a time on
// this account", and 3 gives "3 at a time on this account".
std::wstring LimitWord(int32_t limit) { return limit == 2 ? std::wstring(L"Two") : std::to_wstring(limit); }

Ref<xaml::TextBlock> Centered(Ref<xaml::TextBlock> t) {
  t->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  return t;
}

}  // namespace

// The order matters here. RenderWorkspacePages fills PageContent and returns at once while it is
// null, so the panel has to exist first. That first render draws what MachineSlices already holds,
// before FetchMachines is called.
void App::BuildMachinesPage() {
  Trace.pagesBuilt.push_back(L"machines");  // the shell's page record, which its tests read
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(PageHeader(L"Machines", L"Attached beside your workspace"));
  PageContent = make<xaml::StackPanel>();
  PageContent->Spacing(16);
  page->Children().Append(PageContent);
  MountPage(page);
  RenderWorkspacePages();
  EnsureMachineTimer();
  FetchMachines(true);
  StartMachineSessionsWatch();
}

std::wstring App::MachineCountText(int32_t count) {
  return count == 1 ? std::wstring(L"1 machine") : std::to_wstring(count) + L" machines";
}

// Redraws the whole content area from the App's current state instead of patching it, so it can be
// called again after a change to that state. It does nothing before a page has set PageContent,
// and for a page other than Machines, Jobs and Files it leaves the area empty.
void App::RenderWorkspacePages() {
  if (!PageContent) return;
  PageContent->Children().Clear();
  // OnSessionTick writes to the countdown labels and job lines kept in these lists. They have to
  // be emptied together with the children, or the tick would go on updating elements that have
  // left the page and the lists would grow with each render.
  CountdownLabels.clear();
  RunningJobLines.clear();
  AppStripPanels.clear();
  // An empty selection and an id that no longer matches a workspace end the same way, with the
  // hint below instead of a list.
  const auto* ws = SelectedWorkspaceId.empty() ? nullptr : FindWorkstation(SelectedWorkspaceId);
  if (!ws) {
    PageContent->Children().Append(
        Text(L"Create a workspace on the Workspace screen and this is where it will be.", 13, MutedText()));
    return;
  }
  const auto found = MachineSlices.find(ws->id);
  // This is a copy, so the builders below can hold a reference to it whatever happens to the map
  // entry. A workspace with no entry yet gets a default slice and needs no branch of its own.
  const MachineSlice slice = found != MachineSlices.end() ? found->second : MachineSlice{};
  // The notice remembers which workspace it came from, so switching to another workspace hides it
  // without clearing it.
  const bool noticeHere = MachineActionNotice && MachineActionNotice->workspaceId == ws->id;
  switch (CurrentPage) {
    case Page::Machines:
      if (noticeHere) PageContent->Children().Append(WrapText(MachineActionNotice->text, Danger()));
      PageContent->Children().Append(BuildMachineList(ws->id, slice));
      break;
    case Page::Jobs:
      if (noticeHere) PageContent->Children().Append(WrapText(MachineActionNotice->text, Danger()));
      RenderJobChips(slice);
      PageContent->Children().Append(BuildJobsSection(*ws, slice));
      break;
    case Page::Files:
      PageContent->Children().Append(BuildFilesCard(*ws));
      break;
    default:
      break;
  }
}

// Builds from the top down: header, notes about the workspace, credit strip, then the body. The
// notes come before the loaded check, so they show during loading too. An error in the slice does
// not end the build: machines the slice still holds are drawn below the error text.
Ref<xaml::FrameworkElement> App::BuildMachineList(const std::wstring& workspaceId, const MachineSlice& slice) {
  // The loaded check comes first because a currentEnv of 0 says nothing until the slice has
  // arrived. Without it, a workspace still loading would be treated as one with no snapshot.
  const bool noSnapshot = slice.loaded && slice.currentEnv <= 0;
  const auto* ws = FindWorkstation(workspaceId);
  const std::wstring name = ws ? ws->name : std::wstring();
  const bool waitingForPayment = ws && pelora::util::ToUtf8(ws->status) == "pending_payment";
  const bool unpaidHere = UnpaidRefusal && UnpaidRefusal->workspaceId == workspaceId;
  // A refusal with an empty machine name concerns the workspace and gets its note above the list.
  // One that names a machine gets its note under that machine's card in the grid below.
  // LimitRefusal is split in the same way.
  const bool refusedHere = unpaidHere && UnpaidRefusal->machine.empty();
  const std::wstring refusedMachine = unpaidHere ? UnpaidRefusal->machine : std::wstring();
  const std::wstring address = unpaidHere ? UnpaidUrl(UnpaidRefusal->checkoutUrl, workspaceId) : std::wstring();
  const bool limitHere = LimitRefusal && LimitRefusal->workspaceId == workspaceId;

  auto list = make<xaml::StackPanel>();
  list->Spacing(16);
  list->Margin({0, 16, 0, 0});
  list->Children().Append(MachineSectionHeader(workspaceId, slice, true, false, noSnapshot, waitingForPayment));
  // While the workspace waits for payment this note is left out, since the header then carries its
  // own "Add a card" button once the slice has loaded.
  if (refusedHere && !waitingForPayment) list->Children().Append(UnpaidNote(name, 0, address));
  if (limitHere && LimitRefusal->machine.empty())
    list->Children().Append(MachineLimitNote(LimitRefusal->capacity, false, workspaceId));
  if (auto credit = MachineCredits.find(workspaceId); credit != MachineCredits.end()) {
    // Being listed in OutOfCreditWorkspaces counts as a refusal, which gives the stronger strip
    // even if the balance in the credit record is still above zero.
    const int32_t kind = CreditStripKind(credit->second, OutOfCreditWorkspaces.count(workspaceId) > 0);
    if (kind != 0) list->Children().Append(CreditStripNote(credit->second, kind, slice));
  }
  if (!slice.loaded) {
    list->Children().Append(LoadingMachinesCard());
    return list;
  }
  if (!slice.error.empty()) list->Children().Append(Text(slice.error, 13, Pick(0xDC2626, 0xF87272)));
  // The order of these cases decides which card wins. A missing payment comes before a missing
  // snapshot, so a workspace lacking both is asked for a card first, and the plain empty card is
  // left for when neither applies.
  if (slice.machines.empty()) {
    if (waitingForPayment || refusedHere)
      list->Children().Append(MachinesNeedCardState(name));
    else if (noSnapshot)
      list->Children().Append(NoSnapshotCard());
    else
      list->Children().Append(NoMachinesCard());
    return list;
  }
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->ColumnSpacing(16);
  grid->RowSpacing(16);
  const size_t n = slice.machines.size();
  // Two cards to a row, rounded up: 3 machines give (3 + 1) / 2 = 2 rows, and the last one, i = 2,
  // lands in row 1, column 0.
  for (size_t r = 0; r < (n + 1) / 2; ++r) grid->AddRow(xaml::GridLengthAuto());
  for (size_t i = 0; i < n; ++i) {
    const auto& entry = slice.machines[i];
    Ref<xaml::FrameworkElement> cell = MachineCard(workspaceId, entry, slice);
    // The note shares the card's grid cell by way of a stack, so the row and column arithmetic
    // stays one cell per machine. If the unpaid note applies to the same machine, its stack goes
    // around this one and that note ends up below the limit note.
    if (limitHere && LimitRefusal->machine == entry.machine.name) {
      auto wrap = make<xaml::StackPanel>();
      wrap->Spacing(16);
      wrap->Children().Append(cell);
      wrap->Children().Append(MachineLimitNote(LimitRefusal->capacity, true, workspaceId));
      cell = wrap;
    }
    if (!refusedMachine.empty() && refusedMachine == entry.machine.name) {
      auto wrap = make<xaml::StackPanel>();
      wrap->Spacing(16);
      wrap->Children().Append(cell);
      wrap->Children().Append(UnpaidNote(L"", 1, address));
      cell = wrap;
    }
    // Placement is set on whatever cell is by now, the bare card or its outermost stack, because
    // the grid reads row and column from its direct children. Top alignment keeps a card from
    // stretching to match a neighbour made taller by a note.
    cell->VerticalAlignment(xaml::VerticalAlignment::Top);
    xaml::Grid::SetRow(cell, static_cast<int32_t>(i / 2));
    xaml::Grid::SetColumn(cell, static_cast<int32_t>(i % 2));
    grid->Children().Append(cell);
  }
  list->Children().Append(grid);
  return list;
}

// The right side is picked in a fixed order: the loading ring, then a plain caption if actions are
// off, then "Add a card", then "Attach a machine". Loading comes first, so no button is offered
// before the slice is known.
Ref<xaml::Grid> App::MachineSectionHeader(const std::wstring& workspaceId, const MachineSlice& slice, bool withActions,
                                          bool withTitle, bool quiet, bool needsCard) {
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto left = make<xaml::StackPanel>();
  left->Spacing(4);
  // Centred in the row, as the button beside it is, so a lone caption lines up
  // with the button's label instead of riding above it.
  left->VerticalAlignment(xaml::VerticalAlignment::Center);
  if (withTitle) {
    std::wstring title = L"Machines";
    if (!slice.label.empty()) title += L" \u00b7 " + slice.label;
    left->Children().Append(Text(title, 18, TextColor(), xaml::FontWeights::SemiBold));
    if (withActions) {
      std::wstring sub = slice.limit >= 1 ? L"Up to " + std::to_wstring(slice.limit) +
                                                L" at a time on this account, beside the workspace itself."
                                          : std::wstring(L"Compute attached beside your workspace.");
      left->Children().Append(Text(sub, 13, MutedText()));
    }
  } else if (slice.limit > 0) {
    auto caption = Text(LimitWord(slice.limit) + L" at a time on this account", 12, CaptionGrey());
    caption->VerticalAlignment(xaml::VerticalAlignment::Center);
    left->Children().Append(caption);
  }
  grid->Children().Append(left);

  Ref<xaml::FrameworkElement> right;
  if (!slice.loaded) {
    auto row = make<xaml::StackPanel>();
    row->Orientation(xaml::Orientation::Horizontal);
    row->Spacing(8);
    auto ring = make<xaml::ProgressRing>();
    ring->Width(14);
    ring->Height(14);
    ring->IsActive(true);
    ring->Foreground(Brush(MutedText()));
    row->Children().Append(ring);
    auto text = Text(L"Loading\u2026", 12, MutedText());
    text->VerticalAlignment(xaml::VerticalAlignment::Center);
    row->Children().Append(text);
    right = row;
  } else if (!withActions) {
    auto caption = Text(slice.limit < 1 ? std::wstring(L"Attached beside your workspace")
                                        : LimitWord(slice.limit) + L" at a time on this account",
                        12, CaptionGrey());
    caption->VerticalAlignment(xaml::VerticalAlignment::Bottom);
    right = caption;
  } else if (needsCard) {
    auto add = PrimaryButton(L"Add a card", L"\uE8C7");
    add->VerticalAlignment(xaml::VerticalAlignment::Center);
    // With no refusal at hand there is no checkout address to pass on, so UnpaidUrl gets an empty
    // one along with the workspace id. The click handler captures the finished string and needs no
    // reference to the App.
    const std::wstring address = UnpaidUrl(L"", workspaceId);
    add->Click([address](const auto&, const auto&) { pelora::util::OpenHttpsAddress(address); });
    right = add;
  } else {
    // The quiet form is used when there is no snapshot, where NoSnapshotCard can bring a primary
    // button of its own, "Set up the workspace".
    auto attach =
        quiet ? SecondaryButton(L"Attach a machine", L"\uE710") : PrimaryButton(L"Attach a machine", L"\uE710");
    attach->VerticalAlignment(xaml::VerticalAlignment::Center);
    const bool canAttach = CanAttachMore(slice);
    attach->IsEnabled(canAttach);
    if (!canAttach)
      xaml::ToolTipService::SetToolTip(attach, L"This account already runs " + std::to_wstring(slice.limit) +
                                                   L" machines. Pause or delete one to attach another.");
    // The App keeps the page content, and through it this button, so a strong pointer in the
    // handler would form a cycle. With a weak one, a click after the App has gone does nothing.
    std::weak_ptr<App> weak = get_weak();
    attach->Click([weak, workspaceId](const auto&, const auto&) {
      if (auto self = weak.lock()) self->ShowAttachMachineDialog(workspaceId, 0);
    });
    right = attach;
  }
  xaml::Grid::SetColumn(right, 1);
  grid->Children().Append(right);
  return grid;
}

bool App::CanAttachMore(const MachineSlice& slice) {
  // A limit of 0 lifts the check. The size is cast to a signed type so that the comparison with
  // the signed limit is not made unsigned.
  return slice.limit == 0 || static_cast<int64_t>(slice.machines.size()) < slice.limit;
}

Ref<xaml::FrameworkElement> App::LoadingMachinesCard() {
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(24));
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(8);
  row->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  auto ring = make<xaml::ProgressRing>();
  ring->Width(16);
  ring->Height(16);
  ring->IsActive(true);
  ring->Foreground(Brush(Accent()));
  row->Children().Append(ring);
  auto text = Text(L"Loading machines\u2026", 14, MutedText());
  text->VerticalAlignment(xaml::VerticalAlignment::Center);
  row->Children().Append(text);
  card->Child(row);
  return card;
}

namespace {

Ref<xaml::FrameworkElement> EmptyCard(const std::wstring& title, const std::wstring& body) {
  auto card = Card();
  card->Padding(xaml::ThicknessUniform(24));
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(4);
  stack->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  stack->Children().Append(Centered(Text(title, 14, TextColor(), xaml::FontWeights::SemiBold)));
  auto text = Text(body, 13, MutedText());
  text->TextWrapping(xaml::TextWrapping::Wrap);
  text->MaxWidth(460);
  stack->Children().Append(Centered(text));
  card->Child(stack);
  return card;
}

}  // namespace

Ref<xaml::FrameworkElement> App::NoMachinesCard() {
  return EmptyCard(L"No machines attached",
                   L"Attach one when a job needs a bigger card. Your files and your environment are here either way.");
}

// The name may be empty, since BuildMachineList passes an empty one when the workspace is not
// found. The text helper works in UTF-8, hence the conversion both ways.
Ref<xaml::FrameworkElement> App::MachinesNeedCardState(const std::wstring& workspaceName) {
  return EmptyCard(L"No machines yet",
                   pelora::util::FromUtf8(MachinesNeedCardText(pelora::util::ToUtf8(workspaceName))));
}

Ref<xaml::FrameworkElement> App::NoSnapshotCard() {
  auto grid = make<xaml::Grid>();
  // The outline and the stack share the grid's single cell, so the outline takes its size from the
  // content. It is appended first to be drawn beneath the text and button. Dash lengths are
  // multiples of the stroke thickness, here 1, giving dashes of 4 and gaps of 3.
  auto outline = make<xaml::Rectangle>();
  outline->RadiusX = 16;
  outline->RadiusY = 16;
  outline->Stroke(Brush(Pick(0xE6DFCC, 0x383838)));
  outline->StrokeThickness(1);
  outline->StrokeDashArray({4, 3});
  grid->Children().Append(outline);
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(8);
  stack->Padding({24, 40, 24, 40});
  stack->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  auto title = Centered(Text(L"No machines yet", 16, TextColor(), xaml::FontWeights::SemiBold));
  title->TextAlignment(xaml::TextAlignment::Center);
  stack->Children().Append(title);
  auto body = Text(L"A machine starts from a snapshot of your workspace. Install your apps there and save one first.",
                   13, MutedText());
  body->TextWrapping(xaml::TextWrapping::Wrap);
  body->TextAlignment(xaml::TextAlignment::Center);
  body->MaxWidth(460);
  stack->Children().Append(Centered(body));
  auto setUp = PrimaryButton(L"Set up the workspace");
  setUp->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  setUp->Margin({0, 8, 0, 0});
  std::weak_ptr<App> weak = get_weak();
  setUp->Click([weak](const auto&, const auto&) {
    if (auto self = weak.lock()) self->ShowSection(Page::Workspace);
  });
  stack->Children().Append(setUp);
  grid->Children().Append(stack);
  return grid;
}

// ---- credit strip ------------------------------------------------------------------

int32_t App::CreditStripKind(const MachineCredit& credit, bool refused) {
  const auto& c = credit.credit;
  // The result is 0 for no strip, 1 for low credit and 2 for none left or a refusal. This test
  // comes first, so a refusal outranks any threshold.
  if (refused || c.available_cents <= 0) return 2;
  // Without auto-recharge the mark is 500 cents: 499 gives the low strip and 500 gives none. With
  // auto-recharge its own threshold replaces that, so at a threshold of 1000 a balance of 700
  // counts as low.
  const int64_t threshold = c.auto_recharge ? c.auto_recharge->threshold_cents : 500;
  return c.available_cents < threshold ? 1 : 0;
}

Ref<xaml::FrameworkElement> App::CreditStripNote(const MachineCredit& credit, int32_t strip,
                                                 const MachineSlice& slice) {
  std::vector<std::string> paused;
  const int64_t since = credit.credit.out_of_credit_since;
  // Machines are named only while the balance is still at or below zero and the moment it ran out
  // is known. After a top-up the list stays empty, even if out_of_credit_since is still set.
  if (since >= 1 && credit.credit.available_cents <= 0) {
    for (const auto& e : slice.machines) {
      if (pelora::util::ToUtf8(e.machine.status) != "paused") continue;
      const int64_t at = pelora::util::ParseIso8601(pelora::util::ToUtf8(e.machine.paused_since));
      // Only pauses from the moment credit ran out onwards count. With since at 1000, a machine
      // paused at 900 is left out, while those paused at 1000 or 1200 are named. A pause time
      // below 1 is treated as unknown and skipped.
      if (at >= 1 && at >= since) paused.push_back(pelora::util::ToUtf8(e.machine.name));
    }
  }
  auto frame = make<xaml::Border>();
  frame->CornerRadius(xaml::CornerRadiusUniform(12));
  frame->Padding({16, 12, 12, 12});
  frame->Background(Brush(strip == 2 ? Pick(0xFEE2E2, 0x2A0F0F) : Pick(0xFFEDD5, 0x2A1505)));
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  grid->ColumnSpacing(12);
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(2);
  stack->VerticalAlignment(xaml::VerticalAlignment::Center);
  const std::string org = pelora::util::ToUtf8(OrgNameOrDefault(credit.orgName));
  auto head = Text(pelora::util::FromUtf8(CreditStripHeadline(strip, credit, org)), 13, Pick(0xC2410C, 0xFB923C),
                   xaml::FontWeights::Medium);
  head->TextWrapping(xaml::TextWrapping::Wrap);
  stack->Children().Append(head);
  stack->Children().Append(WrapText(pelora::util::FromUtf8(CreditStripAdvice(strip, credit, paused)), MutedText()));
  grid->Children().Append(stack);
  auto add = PrimaryButton(L"Add credit");
  add->VerticalAlignment(xaml::VerticalAlignment::Center);
  std::weak_ptr<App> weak = get_weak();
  // Copied because credit is a reference into MachineCredits, and that entry may have changed or
  // gone by the time the button is clicked.
  const std::wstring orgId = credit.orgId;
  add->Click([weak, orgId](const auto&, const auto&) {
    if (auto self = weak.lock()) self->OpenOrgBillingPage(orgId);
  });
  xaml::Grid::SetColumn(add, 1);
  grid->Children().Append(add);
  frame->Child(grid);
  return frame;
}

Ref<xaml::Border> App::StatusBadge(const std::wstring& text, Color textColor, Color background) {
  auto badge = make<xaml::Border>();
  badge->Background(Brush(background));
  badge->CornerRadius(xaml::CornerRadiusUniform(6));
  badge->Padding({6, 1, 6, 1});
  badge->VerticalAlignment(xaml::VerticalAlignment::Center);
  badge->Child(Text(text, 11, textColor, xaml::FontWeights::Medium));
  return badge;
}

Ref<xaml::TextBlock> App::NoteText(const std::string& utf8) {
  auto t = Text(pelora::util::FromUtf8(utf8), 12, MutedText());
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

std::wstring App::OrgNameOrDefault(const std::wstring& name) {
  return name.empty() ? std::wstring(L"Your organization") : name;
}

// ---- session timer -------------------------------------------------------------------

void App::EnsureSessionTimer() {
  // Repeated calls keep the one running timer. Without a dispatcher nothing is created, and a
  // later call can still start it.
  if (SessionTimer || !UiDispatcher) return;
  SessionTimer = UiDispatcher.CreateTimer();
  SessionTimer.Interval(std::chrono::seconds(1));
  SessionTimer.IsRepeating(true);
  // The App holds the timer and the timer holds this callback, so a strong pointer here would keep
  // the App alive for good.
  std::weak_ptr<App> weak = get_weak();
  SessionTimer.Tick([weak] {
    try {
      if (auto self = weak.lock()) self->OnSessionTick();
    } catch (...) {
      pelora::platform::log_current_exception(L"workspace: session tick");
      // A failed tick is dropped; the next one draws again.
    }
  });
  SessionTimer.Start();
}

void App::RefreshCountdownLabels() {
  // The clock is read once, so all labels in this pass count down from the same second.
  const int64_t now = pelora::platform::current_clock()->unix_seconds();
  for (auto& [label, at] : CountdownLabels)
    if (label) label->Text(L"No GPUs \u00b7 " + pelora::util::FormatCountdown(at, now));
}

void App::RefreshCardStatusTime(const WorkspaceCardEntry& card) {
  if (!card.bannerLabel) return;
  // Only two kinds of card show a time that moves: a running one, and one without GPUs that has a
  // retry time. The others keep the text they were drawn with.
  if (!(card.state == kRunning || (card.state == kNoGpus && card.retryAt))) return;
  card.bannerLabel->Text(StatusText(card.state, L"").label +
                         StatusTimeText(card.state, card.runningSince, card.retryAt));
}

// Countdown labels and job lines are refreshed on each tick, whichever page is open. The workspace
// cards come after the page check, as they are refreshed only on the Workspace and Snapshots
// pages.
void App::OnSessionTick() {
  RefreshCountdownLabels();
  const int64_t now = pelora::platform::current_clock()->unix_seconds();
  for (auto& line : RunningJobLines) RunningJobText(line, now);
  if (CurrentPage != Page::Workspace && CurrentPage != Page::Snapshots) return;
  bool countdown = false;
  // One card with a retry countdown is enough to refresh all the cards every second, since a
  // countdown shows seconds passing.
  for (const auto& c : WorkspaceCards)
    if (c.state == kNoGpus && c.retryAt) countdown = true;
  if (!countdown) {
    // Without a countdown, 59 ticks return here and the 60th refreshes the cards, about once a
    // minute. The count stands still during a countdown or on another page, so after 40 ticks, a
    // countdown and 20 more ticks the refresh comes on that twentieth.
    if (++SessionTickCount < 60) return;
    SessionTickCount = 0;
  }
  for (const auto& c : WorkspaceCards) RefreshCardStatusTime(c);
}

}  // namespace PeloraWindows::implementation
