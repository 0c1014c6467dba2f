// The workspace panel (header, actions, more menu, figures), its action
// handlers (pause, wake, rename, the deleting mark) and the payment notices.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/workspace/card_data.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;
namespace orch = pelora::orchestrator;

namespace {

// Builds a workspace's title, action buttons, owner's menu and figures, and runs the pause, wake
// and rename behind them. BuildWorkspacePanel also adds a WorkspaceCards entry that keeps the live
// controls, so later calls can swap the action row or clear it without building the panel again. A
// click on Pause or Resume goes to RunWorkstationAction, which marks the id in PendingActions,
// redraws the row, awaits the service, comes back to the UI thread and redraws. PendingActions,
// DeletingWorkspaces and WorkspaceCards are the shared state, and a redraw shows what they hold at
// that moment, so they are changed first.
bool ShowsWorkspacePage(Page page) { return page == Page::Workspace || page == Page::Snapshots; }

}  // namespace

// The factory gets an empty label because the content is replaced below by a ring and the text.
// The button is disabled and has no click handler: it shows progress and cannot start a second
// action.
Ref<xaml::Button> App::BusyButton(const std::wstring& label, bool primary) {
  auto b = primary ? PrimaryButton(L"") : SecondaryButton(L"");
  b->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(8);
  auto ring = make<xaml::ProgressRing>();
  ring->Width(13);
  ring->Height(13);
  ring->Foreground(Brush(TextColor()));
  row->Children().Append(ring);
  auto text = Text(label, 14, TextColor(), xaml::FontWeights::SemiBold);
  text->VerticalAlignment(xaml::VerticalAlignment::Center);
  row->Children().Append(text);
  b->Content(row);
  b->IsEnabled(false);
  b->Opacity(0.5);
  return b;
}

// Picks the buttons from card.statusKind and PendingActions alone, so the same card gives a
// different row once an action starts or ends. The returned row may be empty, as for kDeleting.
Ref<xaml::UIElement> App::BuildWorkstationActions(const CardData& card) {
  ++Trace.actionsBuilt;  // the banner's tests count the rebuilt rows
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(8);
  // The handlers live inside controls that the App itself keeps in WorkspaceCards. A strong
  // reference here would tie the two in a cycle, so each click locks the weak one and does nothing
  // when the App is gone.
  std::weak_ptr<App> weak = get_weak();
  const std::wstring id = card.id;
  // Makes a click handler for one action. The id is copied into it, since the card reference need
  // not outlive this call.
  auto act = [weak, id](WorkstationAction action) {
    return [weak, id, action](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->RunWorkstationAction(id, action);
    };
  };
  // Connect comes before the pending check, so a running workspace keeps it while its pause is
  // under way: the row is then Connect followed by the busy Pausing button.
  if (card.statusKind == kRunning) {
    auto connect = MakeButton(L"Connect", L"\xE7F4", 13, TextColor());
    SetButtonColors(connect, RaisedControl(), LineColor(), PressedNeutral(), TextColor(), LineColor());
    connect->BorderThickness(xaml::ThicknessUniform(1));
    connect->VerticalAlignment(xaml::VerticalAlignment::Center);
    connect->Click([weak, id](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      try {
        if (auto app = weak.lock()) app->ShowPairing(id, L"");
      } catch (...) {
        pelora::platform::log_current_exception(L"workspace: connect");
        // Returned to the platform; the panel stays as it was.
      }
    });
    row->Children().Append(connect);
  }
  // A pending action replaces the status button altogether. The status may still be the old one
  // here, and a live Pause or Resume beside the ring would offer the same action twice.
  if (auto pending = PendingActions.find(id); pending != PendingActions.end()) {
    // Anything but kPause counts as a wake, which gives the label Starting and the primary style
    // that Resume has too.
    const bool wake = pending->second != kPause;
    row->Children().Append(BusyButton(wake ? L"Starting" : L"Pausing", wake));
    return row;
  }
  Ref<xaml::Button> button;
  switch (card.statusKind) {
    case kRunning:
      button = SecondaryButton(L"Pause");
      button->Click(act(kPause));
      break;
    case kPaused:
    case kNoGpus:
      button = PrimaryButton(L"Resume");
      button->Click(act(kWake));
      break;
    case kPaymentDue:
      button = PrimaryButton(L"Finish payment", L"\xE8C7");
      button->Click([id](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
        // Through the checked opener: the id is escaped into the path and
        // only an https address reaches the browser.
        pelora::util::OpenHttpsAddress(UnpaidUrl(L"", id));
      });
      break;
    // No button for a workspace on its way out; the null check after the switch leaves the row
    // without one.
    case kDeleting:
      break;
    // Kinds not named above get the starting button. It stays clickable and pauses, so a start can
    // be called off.
    default:
      button = StartingButton();
      button->Click(act(kPause));
      break;
  }
  if (button) {
    button->VerticalAlignment(xaml::VerticalAlignment::Center);
    row->Children().Append(button);
  }
  return row;
}

// Returns the panel and also pushes an entry to WorkspaceCards. An earlier entry for the same id
// is not looked for or removed here, so calling this twice without clearing the list leaves two.
Ref<xaml::FrameworkElement> App::BuildWorkspacePanel(const CardData& card) {
  // The local deleting mark wins over the status in the card, which may have been read before the
  // delete began. A card that says running is then drawn and stored as kDeleting, without
  // controls.
  const bool deleting = DeletingWorkspaces.count(card.id) > 0;
  const int32_t kind = deleting ? kDeleting : card.statusKind;
  auto root = make<xaml::StackPanel>();
  root->Spacing(24);

  auto header = make<xaml::Grid>();
  header->ColumnSpacing(12);
  header->AddColumn(xaml::GridLengthStar(1));
  header->AddColumn(xaml::GridLengthAuto());
  auto titleColumn = make<xaml::StackPanel>();
  titleColumn->Spacing(4);
  titleColumn->VerticalAlignment(xaml::VerticalAlignment::Center);
  const std::wstring title = WorkspaceTitle(card);
  auto titleText = Text(title, 24, TextColor(), xaml::FontWeights::SemiBold);
  titleText->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  titleColumn->Children().Append(titleText);
  header->Children().Append(titleColumn);

  // This grid becomes entry.actionsRow. Its child order matters: the action row is child 0 and the
  // side panel child 1, and RebuildWorkspaceActions replaces child 0 by index. While deleting, the
  // grid stays empty, which that method takes as the sign to leave it alone.
  auto controls = make<xaml::Grid>();
  controls->VerticalAlignment(xaml::VerticalAlignment::Center);
  controls->ColumnSpacing(8);
  controls->AddColumn(xaml::GridLengthAuto());
  controls->AddColumn(xaml::GridLengthAuto());
  xaml::Grid::SetColumn(controls, 1);
  header->Children().Append(controls);
  if (!deleting) {
    CardData shown = card;
    shown.statusKind = kind;
    auto actions = BuildWorkstationActions(shown);
    xaml::Grid::SetColumn(actions, 0);
    controls->Children().Append(actions);
    auto side = make<xaml::StackPanel>();
    side->Orientation(xaml::Orientation::Horizontal);
    side->Spacing(8);
    side->VerticalAlignment(xaml::VerticalAlignment::Center);
    // The slot is kept in a member and is left empty here. A new panel puts a new slot in the
    // member, so a reference taken from an older panel no longer points to what is on screen. It
    // is collapsed for a paused workspace or one without GPUs.
    EnvSaveSlot = make<xaml::StackPanel>();
    EnvSaveSlot->VerticalAlignment(xaml::VerticalAlignment::Center);
    EnvSaveSlot->Visibility(kind == kPaused || kind == kNoGpus ? xaml::Visibility::Collapsed
                                                               : xaml::Visibility::Visible);
    side->Children().Append(EnvSaveSlot);
    if (IsWorkspaceOwner(card.id)) {
      auto more = make<xaml::Button>();
      more->Content(Icon(L"\xE712", 16, MutedText()));
      more->Padding(xaml::ThicknessUniform(7));
      more->CornerRadius(xaml::CornerRadiusUniform(8));
      more->BorderThickness(xaml::ThicknessUniform(1));
      more->VerticalAlignment(xaml::VerticalAlignment::Center);
      SetButtonColors(more, Transparent(), LineColor(), LineColor(), MutedText(), LineColor());
      auto menu = make<xaml::MenuFlyout>();
      std::weak_ptr<App> weak = get_weak();
      const std::wstring id = card.id;
      // Captures by reference, which is fine because it is called just while the menu is being
      // built. The click handler inside outlives this call, so it copies the weak App and onClick
      // instead.
      auto item = [&](const std::wstring& text, const std::wstring& glyph, Color color,
                      std::function<void(App&)> onClick) {
        auto entry = make<xaml::MenuFlyoutItem>();
        entry->Text(text);
        entry->Icon(Icon(glyph, 14, color));
        if (color != MutedText()) entry->Foreground(Brush(color));
        entry->Click([weak, onClick](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
          // The locked App is passed to onClick, so the menu actions need to capture no more than
          // plain strings and the App stays alive during the call.
          if (auto app = weak.lock()) try {
              onClick(*app);
            } catch (...) {
              pelora::platform::log_current_exception(L"workspace: panel menu");
              // Returned to the platform.
            }
        });
        menu->Items().Append(entry);
      };
      // People depends on the organization list, so the item is left out until that list has
      // loaded. The check is made when the panel is built, and a later load shows the item after
      // the next build.
      if (OrgList.loaded) item(L"People", L"\xE716", MutedText(), [id](App& a) { a.ShowWorkspaceAccessDialog(id); });
      item(L"Rename", L"\xE70F", MutedText(), [id, title](App& a) { a.RenameWorkstation(id, title); });
      item(L"Delete", L"\xE74D", Danger(), [id](App& a) { a.ConfirmDeleteWorkspace(id); });
      more->Flyout(menu);
      side->Children().Append(more);
    }
    xaml::Grid::SetColumn(side, 1);
    controls->Children().Append(side);
  }
  root->Children().Append(header);

  auto figures = make<xaml::Border>();
  figures->Background(Brush(CardSurface()));
  figures->CornerRadius(xaml::CornerRadiusUniform(16));
  figures->Padding(xaml::ThicknessUniform(20));
  auto figuresStack = make<xaml::StackPanel>();
  figuresStack->Spacing(20);
  auto tiles = make<xaml::Grid>();
  // InfoTile hands back the text block of each value through its last argument. Machines and
  // Shared start with placeholders and are kept in the entry, where RefreshPanelTiles rewrites
  // them; the Environment figure is set once from the card.
  Ref<xaml::TextBlock> machinesValue, environmentValue, sharedValue;
  std::vector<Ref<xaml::UIElement>> cells = {
      InfoTile(L"Machines", L"None", machinesValue),
      InfoTile(L"Environment", pelora::util::DiskSizeText(card.homeUsedGb), environmentValue),
      InfoTile(L"Shared", L"\u2014", sharedValue)};
  // Counts grid columns, not cells, as a rule takes a column of its own. With three cells the
  // columns are: cell 0 in 0, rule in 1, cell 1 in 2, rule in 3, cell 2 in 4. Rules are auto sized
  // and the cells share the rest equally.
  int32_t column = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) {
      tiles->AddColumn(xaml::GridLengthAuto());
      auto rule = VerticalRule();
      xaml::Grid::SetColumn(rule, column++);
      tiles->Children().Append(rule);
    }
    tiles->AddColumn(xaml::GridLengthStar(1));
    xaml::Grid::SetColumn(cells[i], column++);
    tiles->Children().Append(cells[i]);
  }
  figuresStack->Children().Append(tiles);
  figures->Child(figuresStack);
  root->Children().Append(figures);

  WorkspaceCardEntry entry;
  entry.id = card.id;
  entry.state = kind;
  entry.actionsRow = controls;
  entry.card = card;
  // The stored card must carry the effective kind, because RebuildWorkspaceActions builds from
  // entry.card and not from entry.state.
  entry.card.statusKind = kind;
  entry.runningSince = pelora::util::ParseTimestamp(card.runningSince);
  entry.retryAt = pelora::util::ParseTimestamp(card.nextAttemptAt);
  entry.machinesValue = machinesValue;
  entry.sharedValue = sharedValue;
  WorkspaceCards.push_back(std::move(entry));
  return root;
}

// Swaps the action row in place and leaves the rest of the panel, such as the side panel with its
// menu, untouched.
void App::RebuildWorkspaceActions(const std::wstring& workspaceId) {
  for (auto& entry : WorkspaceCards) {
    // An empty grid belongs to a workspace being deleted: it was built empty or cleared by
    // MarkWorkspaceDeleting. Skipping it keeps buttons from coming back, and also keeps
    // RemoveAt(0) from running on an empty list.
    if (entry.id != workspaceId || !entry.actionsRow || entry.actionsRow->Children().Size() == 0) continue;
    auto actions = BuildWorkstationActions(entry.card);
    xaml::Grid::SetColumn(actions, 0);
    // The new row goes back in at index 0, so the next rebuild finds it there and does not remove
    // the side panel.
    entry.actionsRow->Children().RemoveAt(0);
    entry.actionsRow->Children().InsertAt(0, actions);
  }
}

// The id is taken by value because the coroutine outlives the caller's string at the first
// co_await. Failures of a wake are shown to the user; a failed pause shows no message here, just
// the redrawn row.
fire_and_forget App::RunWorkstationAction(std::wstring workspaceId, WorkstationAction action) {
  auto self = get_strong();
  // One action at a time for a workspace. The mark is set before the first co_await, so a second
  // click that arrives while the request runs ends here.
  if (PendingActions.count(workspaceId)) co_return;
  try {
    // Marked first, then redrawn: BuildWorkstationActions reads the mark to choose the busy
    // button.
    PendingActions[workspaceId] = action;
    RebuildWorkspaceActions(workspaceId);
    orch::OrchestratorClient client(orch::ApiBaseForRegion(WorkspaceRegion(workspaceId)), ApiTokenSource());
    const orch::ApiResult result = action == kPause ? co_await client.PauseWorkstationAsync(workspaceId)
                                                    : co_await client.WakeWorkstationAsync(workspaceId);
    const std::wstring message = client.error_message;
    const std::wstring checkout = client.checkout_url;
    co_await ResumeOnUi();
    // The mark goes before the redraw, or the new row would show the busy button again with
    // nothing left to remove it.
    PendingActions.erase(workspaceId);
    // On the workspace pages the whole page is rebuilt, keeping the Snapshots view if that is the
    // one open. Elsewhere the row alone is swapped in the entries that exist.
    if (ShowsWorkspacePage(CurrentPage))
      BuildWorkstationPage(CurrentPage == Page::Snapshots);
    else
      RebuildWorkspaceActions(workspaceId);
    // Past this line there is a failed wake to report. Unauthorized ends quietly here too, with no
    // dialog from this method.
    if (action != kWake || result == orch::Ok || result == orch::Unauthorized) co_return;
    if (result == orch::WorkspaceUnpaid) {
      // The workspace waits for a card: offer the page where it is added.
      auto content = DialogNote(message.empty() ? std::wstring(L"This workspace is waiting for a card.") : message);
      auto dialog = MakeDialog(L"Couldn't resume the workspace", content, L"Add a card");
      const std::wstring url = UnpaidUrl(checkout, workspaceId);
      const auto answer = co_await ShowDialogAsync(dialog);
      if (answer == xaml::ContentDialogResult::Primary) pelora::util::OpenHttpsAddress(url);
      co_return;
    }
    std::wstring text = message;
    // The service's own message comes first; these texts fill in when it sent none, with a
    // conflict read as a busy workspace.
    if (text.empty())
      text = result == orch::Conflict ? L"The workspace is busy. Try again in a moment." : L"Try again.";
    ShowInfo(L"Couldn't resume the workspace", text);
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: workstation action");
    PendingActions.erase(workspaceId);
  }
}

// Shows the dialog until the rename succeeds, the name is left as it was, or the user cancels.
// Both strings are copies, as they are used after the waits.
fire_and_forget App::RenameWorkstation(std::wstring workspaceId, std::wstring currentName) {
  auto self = get_strong();
  try {
    auto content = make<xaml::StackPanel>();
    content->Width(360);
    content->Spacing(12);
    if (OrgList.loaded) content->Children().Append(DialogNote(L"Everyone who can use it sees the new name."));
    auto box = MakeTextBox(currentName, false);
    content->Children().Append(Field(L"Name", box));
    auto error = Text(L"", 13, Danger());
    error->TextWrapping(xaml::TextWrapping::Wrap);
    error->Visibility(xaml::Visibility::Collapsed);
    content->Children().Append(error);
    auto dialog = MakeDialog(L"Rename workspace", content, L"Save");
    dialog->PrimaryButtonText(L"Save");
    // Captures the error text by reference. Both live in the coroutine's frame, so the reference
    // holds across the waits in the loop.
    auto showError = [&](const std::wstring& text) {
      error->Text(text);
      error->Visibility(xaml::Visibility::Visible);
    };
    // The same dialog is shown again after an error, so the box still has what the user typed and
    // the message appears below it.
    while (true) {
      const auto answer = co_await ShowDialogAsync(dialog);
      if (answer != xaml::ContentDialogResult::Primary) co_return;
      // Trimmed before the checks: a name of spaces counts as empty, and spaces added around the
      // current name count as no change, so neither sends a request.
      const std::wstring name = pelora::util::TrimHstring(box->Text());
      if (name.empty()) {
        showError(L"Enter a name.");
        continue;
      }
      if (name == currentName) co_return;
      orch::OrchestratorClient client(orch::ApiBaseForRegion(WorkspaceRegion(workspaceId)), ApiTokenSource());
      const orch::ApiResult result = co_await client.RenameWorkstationAsync(workspaceId, name);
      co_await ResumeOnUi();
      if (result == orch::Ok) {
        if (ShowsWorkspacePage(CurrentPage)) BuildWorkstationPage(CurrentPage == Page::Snapshots);
        co_return;
      }
      showError(client.error_message.empty() ? L"Couldn't rename. Please try again." : client.error_message);
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: rename");
    // A dialog that could not be shown ends the rename; nothing was sent.
  }
}

// Turns a panel already on screen into its deleting form without a page rebuild. It does not touch
// DeletingWorkspaces, which is what BuildWorkspacePanel reads, so the mark made here lasts as long
// as the entry.
void App::MarkWorkspaceDeleting(const std::wstring& workspaceId) {
  for (auto& entry : WorkspaceCards) {
    if (entry.id != workspaceId) continue;
    // The state and the card's kind are changed together, as they are set together when the entry
    // is made.
    entry.state = kDeleting;
    entry.card.statusKind = kDeleting;
    if (entry.banner) entry.bannerLabel = StatusBanner(entry.banner, kDeleting, std::nullopt, std::nullopt, L"");
    // Clearing the grid removes the actions and the menu at once, and its zero size makes
    // RebuildWorkspaceActions pass this entry by.
    if (entry.actionsRow) entry.actionsRow->Children().Clear();
    return;
  }
}

// A notice with the text on the left and a card button on the right. The url is copied into the
// click handler, so the caller's string may go away after this returns.
Ref<xaml::FrameworkElement> App::UnpaidNote(const std::wstring& name, int32_t reason, const std::wstring& url) {
  auto box = make<xaml::Border>();
  box->Background(Brush(Pick(0xFFEDD5, 0x2A1505)));
  box->CornerRadius(xaml::CornerRadiusUniform(12));
  box->Padding({16, 12, 16, 12});
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(12);
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  auto title = Text(WaitingForCardText(ToUtf8(name)), 13, Pick(0xC2410C, 0xFB923C), xaml::FontWeights::Medium);
  title->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(title);
  // The reason picks the next step the user reads: 0 asks to attach the machine again, any other
  // value to resume it.
  auto body = Text(reason == 0 ? L"Add one, then attach the machine again." : L"Add one, then resume the machine.", 11,
                   MutedText());
  body->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(body);
  grid->Children().Append(texts);
  auto add = SecondaryButton(L"Add a card", L"\xE8C7");
  add->VerticalAlignment(xaml::VerticalAlignment::Center);
  add->Click([url](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) { pelora::util::OpenHttpsAddress(url); });
  xaml::Grid::SetColumn(add, 1);
  grid->Children().Append(add);
  box->Child(grid);
  return box;
}

// The frame and the text share the grid's single cell. The rectangle is appended first so that it
// is drawn behind the text, and it stretches to the height that the text and its padding give the
// cell.
Ref<xaml::FrameworkElement> App::NoMachinesNeedCard(const std::wstring& name) {
  auto grid = make<xaml::Grid>();
  auto frame = make<xaml::Rectangle>();
  frame->Stroke(Brush(LineColor()));
  frame->StrokeThickness(1);
  frame->RadiusX = 16;
  frame->RadiusY = 16;
  grid->Children().Append(frame);
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(6);
  stack->Padding({24, 36, 24, 36});
  stack->Children().Append(Text(L"No machines yet", 15, TextColor(), xaml::FontWeights::SemiBold));
  auto sentence = Text(MachinesNeedCardText(ToUtf8(name)), 13, MutedText());
  sentence->TextWrapping(xaml::TextWrapping::Wrap);
  sentence->TextAlignment(xaml::TextAlignment::Center);
  sentence->MaxWidth(520);
  stack->Children().Append(sentence);
  grid->Children().Append(stack);
  return grid;
}

}  // namespace PeloraWindows::implementation
