// A machine card's action row, the machine and job actions with the notes a
// refusal leaves for the machine list, and the delete confirmation.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/workspace/machines_kit.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "platform/debug.h"
#include "platform/ui/overlays.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

// Builds the row of buttons on a machine card and carries out what they ask for. A card's status
// text is first reduced to one of four states, which decide the buttons; their click handlers pass
// a workspace id, a machine name and an action code to RunMachineAction, while Delete goes through
// ConfirmDeleteMachine first. The codes are 0 pause, 1 resume, 2 delete and 3 cancel a job.
// RunMachineAction sends the request, returns to the UI thread, stores a refusal in App fields or
// shows it in a dialog, then asks for fresh data, so the service's answer and not the click
// decides what a card shows.
enum class MachineState { Paused, Settled, Between, Running };

// Matches on parts of words in lowercase, and the first match wins, so the order of the tests
// matters. "Stopping" contains "stop" and counts as Paused; "Provisioning" matches none of the
// words and becomes Between. An empty or unfamiliar status also ends up as Between, which offers
// Cancel.
MachineState StateOf(const std::wstring& status) {
  const std::wstring s = pelora::util::Lower(status);
  if (Has(s, L"paus") || Has(s, L"stop") || Has(s, L"capacity")) return MachineState::Paused;
  // A deleted or failed machine is not on its way anywhere: nothing to cancel.
  if (Has(s, L"deleted") || Has(s, L"failed")) return MachineState::Settled;
  if (!Has(s, L"run")) return MachineState::Between;
  return MachineState::Running;
}

// Used both for the notice on the workspace pages and for the dialog, so the two wordings stay the
// same.
const wchar_t* const kSpendCapText = L"This account has reached the ceiling set on it.";

// Takes the same action codes as RunMachineAction. Code 3 falls to the default; a code outside 0
// to 3 sends nothing there and so never asks for a title.
std::wstring FailureTitle(int32_t action) {
  switch (action) {
    case 0:
      return L"Couldn't pause the machine";
    case 1:
      return L"Couldn't resume the machine";
    case 2:
      return L"Couldn't delete the machine";
    default:
      return L"Couldn't cancel the job";
  }
}

// The pages on which a spend notice is drawn in place; on other pages RunMachineAction opens a
// dialog instead.
bool IsWorkspacePage(pelora::ui::Page p) {
  return p == pelora::ui::Page::Machines || p == pelora::ui::Page::Jobs || p == pelora::ui::Page::Files;
}

}  // namespace

Ref<xaml::Panel> App::MachineActions(const std::wstring& workspaceId, const pelora::orchestrator::Machine& machine,
                                     bool waitingForCapacity, const MachineHold& hold) {
  // The row wraps in a narrow card, so "⋯" (the only way to Delete) stays in it.
  auto row = make<FlowPanel>();
  row->Spacing = 8;
  row->LineSpacing = 8;
  const MachineState state = StateOf(machine.status);
  // The handlers hold the App weakly and lock it at click time, so a control that outlives the App
  // does nothing and does not keep it alive.
  std::weak_ptr<App> weak = get_weak();
  const std::wstring ws = workspaceId, name = machine.name;
  // Makes a click handler for one action code. The ids are captured by value because the
  // references passed to MachineActions may be gone by the time of the click.
  auto action = [weak, ws, name](int32_t code) {
    return [weak, ws, name, code](const auto&, const auto&) {
      if (auto self = weak.lock()) self->RunMachineAction(ws, name, code);
    };
  };

  if (state == MachineState::Running) {
    const Color ink = TextColor();
    auto content = make<xaml::StackPanel>();
    content->Orientation(xaml::Orientation::Horizontal);
    content->Spacing(6);
    auto icon = Icon(L"\uE7F4", 13, ink);
    icon->VerticalAlignment(xaml::VerticalAlignment::Center);
    content->Children().Append(icon);
    auto label = Text(L"Connect", 13, ink, xaml::FontWeights::SemiBold);
    label->VerticalAlignment(xaml::VerticalAlignment::Center);
    content->Children().Append(label);
    auto connect = make<xaml::SplitButton>();
    connect->Content(content);
    connect->CornerRadius(xaml::CornerRadiusUniform(10));
    connect->BorderThickness(xaml::ThicknessUniform(1));
    connect->BorderBrush(Brush(Pick(0xE6DFCC, 0x383838)));
    connect->Background(Brush(Transparent()));
    connect->Padding({12, 6, 12, 6});
    connect->VerticalAlignment(xaml::VerticalAlignment::Center);
    connect->Click([weak, ws, name](const auto&, const auto&) {
      if (auto self = weak.lock()) self->ShowPairing(ws, name);
    });
    auto menu = make<xaml::MenuFlyout>();
    auto caption = make<xaml::MenuFlyoutItem>();
    caption->Text(L"Open in my browser");
    // Disabled so that it reads as a heading above the apps and cannot be clicked.
    caption->IsEnabled(false);
    menu->Items().Append(caption);
    for (const auto& app : pelora::ssh::KnownApps()) {
      auto item = make<xaml::MenuFlyoutItem>();
      item->Text(app.name);
      item->Icon(Icon(L"\uE774", 14, Pick(0x5A5247, 0xA3A3A3)));
      // Captures a copy of app, since the loop's reference does not last until the click.
      item->Click([weak, app, ws, name](const auto&, const auto&) {
        if (auto self = weak.lock()) self->OpenAppTunnel(app, ws, name);
      });
      menu->Items().Append(item);
    }
    connect->Flyout(menu);
    if (hold.kind != 0) {
      // Held elsewhere: dimmed and inert, with the hold's detail on hover.
      connect->IsEnabled(false);
      // With hit testing off, the pointer reaches the frame around the button. The tooltip sits on
      // that frame because a disabled control does not show its own, and the frame's transparent
      // brush, unlike no brush, lets it receive the hover.
      connect->IsHitTestVisible(false);
      connect->Opacity(0.4);
      auto frame = make<xaml::Border>();
      frame->Background(Brush(Transparent()));
      frame->VerticalAlignment(xaml::VerticalAlignment::Center);
      frame->Child(connect);
      xaml::ToolTipService::SetToolTip(frame, hold.detail);
      row->Children().Append(frame);
    } else {
      row->Children().Append(connect);
    }
  }

  // Tested before the state because a status containing "capacity" counts as Paused and would
  // otherwise get a plain Resume. Both buttons reuse ordinary codes: trying now is a resume,
  // giving up is a pause.
  if (waitingForCapacity) {
    auto tryNow = PrimaryButton(L"Try now");
    tryNow->Click(action(1));
    row->Children().Append(tryNow);
    auto stop = SecondaryButton(L"Stop trying");
    stop->Click(action(0));
    row->Children().Append(stop);
  } else if (state == MachineState::Paused) {
    auto resume = PrimaryButton(L"Resume");
    resume->Click(action(1));
    row->Children().Append(resume);
  } else if (state == MachineState::Running) {
    auto pause = SecondaryButton(L"Pause");
    pause->Click(action(0));
    row->Children().Append(pause);
  } else if (state == MachineState::Between) {
    auto cancel = SecondaryButton(L"Cancel");
    // Cancelling a machine that is between states sends the pause code. Code 3 is for jobs and
    // would treat the name as a job.
    cancel->Click(action(0));
    row->Children().Append(cancel);
  }

  const Color grey = Pick(0x5A5247, 0xA3A3A3), line = Pick(0xE6DFCC, 0x383838), red = Pick(0xDC2626, 0xF87272);
  auto more = make<xaml::Button>();
  more->Content(Icon(L"\uE712", 16, grey));
  more->Padding(xaml::ThicknessUniform(7));
  more->Margin({8, 0, 0, 0});
  more->CornerRadius(xaml::CornerRadiusUniform(8));
  more->BorderThickness(xaml::ThicknessUniform(1));
  more->VerticalAlignment(xaml::VerticalAlignment::Center);
  SetButtonColors(more, Transparent(), line, line, grey, line);
  auto moreMenu = make<xaml::MenuFlyout>();
  auto del = make<xaml::MenuFlyoutItem>();
  del->Text(L"Delete");
  del->Foreground(Brush(red));
  del->Icon(Icon(L"\uE74D", 14, red));
  del->Click([weak, ws, name](const auto&, const auto&) {
    if (auto self = weak.lock()) self->ConfirmDeleteMachine(ws, name);
  });
  moreMenu->Items().Append(del);
  more->Flyout(moreMenu);
  row->Children().Append(more);
  return row;
}

// The strings are taken by value because the coroutine suspends and may outlive the caller's
// copies. target is a machine name for codes 0 to 2 and a job for code 3.
fire_and_forget App::RunMachineAction(std::wstring workspaceId, std::wstring target, int32_t action) {
  // Other areas' screen tests read the call record.
  Trace.calls.push_back(L"RunMachineAction " + workspaceId + L" " + target + L" " + std::to_wstring(action));
  // Keeps the App alive across each co_await below.
  auto self = get_strong();
  try {
    pelora::orchestrator::OrchestratorClient client(
        pelora::orchestrator::ApiBaseForRegion(WorkspaceRegion(workspaceId)), ApiTokenSource());
    // Clears what an earlier attempt left, before sending, so an old notice is not shown beside a
    // new answer. Notices of other workspaces stay.
    if (MachineActionNotice && MachineActionNotice->workspaceId == workspaceId) MachineActionNotice.reset();
    // Only a resume clears these refusals; pausing or deleting leaves them standing.
    if (action == 1) {
      UnpaidRefusal.reset();
      LimitRefusal.reset();
      OutOfCreditWorkspaces.erase(workspaceId);
    }
    pelora::orchestrator::ApiResult result = pelora::orchestrator::Ok;
    bool sent = true;
    switch (action) {
      case 0:
        result = co_await client.PauseMachineAsync(workspaceId, target);
        break;
      case 1:
        result = co_await client.ResumeMachineAsync(workspaceId, target);
        break;
      case 2:
        result = co_await client.DeleteMachineAsync(workspaceId, target);
        break;
      case 3:
        result = co_await client.CancelJobAsync(workspaceId, target);
        break;
      default:
        sent = false;
        break;
    }
    // Page state is read and drawn below, which has to happen on the UI thread; the client calls
    // may resume elsewhere.
    co_await ResumeOnUi();
    const bool onMachines = CurrentPage == pelora::ui::Page::Machines;
    if (sent) {
      // FetchMachines fills MachineCredits only for workspaces whose organization the user owns
      // and whose credit could be read. Those are marked out of credit; for others the same result
      // falls through to the spend cap notice in the next branch.
      if (result == pelora::orchestrator::CreditExhausted && MachineCredits.count(workspaceId)) {
        OutOfCreditWorkspaces.insert(workspaceId);
        if (onMachines) RenderWorkspacePages();
      } else if (result == pelora::orchestrator::SpendCapReached || result == pelora::orchestrator::CreditExhausted) {
        // Shown where the user is: on the workspace pages of this workspace,
        // else in a dialog.
        MachineActionNotice = MachineActionNoticeRecord{workspaceId, kSpendCapText};
        if (IsWorkspacePage(CurrentPage))
          RenderWorkspacePages();
        else
          ShowInfo(FailureTitle(action), kSpendCapText);
      } else if (result == pelora::orchestrator::WorkspaceUnpaid) {
        // The checkout address is read from the client that made the call, so it has to be copied
        // before that client goes away.
        UnpaidRefusal = UnpaidRefusalRecord{workspaceId, target, client.checkout_url};
        if (onMachines) RenderWorkspacePages();
      } else if (result == pelora::orchestrator::MachineLimitReached) {
        std::optional<pelora::linux_client::Capacity> capacity;
        try {
          // A body that fails to parse is caught right here; letting it reach the outer catch
          // would skip the reload at the end.
          capacity = pelora::linux_client::ParseMachineLimit(409, client.limit_error_body);
        } catch (const std::exception&) {
          capacity.reset();
        }
        if (capacity) {
          LimitRefusal = LimitRefusalRecord{workspaceId, target, *capacity};
          if (onMachines) RenderWorkspacePages();
        }
      } else if (result == pelora::orchestrator::Unauthorized) {
        ShowInfo(FailureTitle(action), L"Sign out and back in to retry.");
      } else if (result == pelora::orchestrator::NotFound || result == pelora::orchestrator::Failed) {
        ShowInfo(FailureTitle(action), L"Please try again in a moment.");
      }
    }
    // Whatever the answer: the list and the machines show what the service now says.
    LoadWorkstations();
    // Forced, so it does not wait for the poll interval and redraws even when nothing changed. If
    // a fetch is already in flight, the request is remembered and runs after it, because that
    // fetch may have read the state from before this action.
    if (CurrentPage == pelora::ui::Page::Machines) FetchMachines(true);
  } catch (...) {
    // Nothing awaits this coroutine, so an exception has to end here.
    pelora::platform::log_current_exception(L"workspace: machine action");
    // The next machine poll shows what the service now says.
  }
}

fire_and_forget App::ConfirmDeleteMachine(std::wstring workspaceId, std::wstring machine) {
  auto self = get_strong();
  try {
    auto content = make<xaml::StackPanel>();
    content->Spacing(12);
    content->Width(400);
    content->Children().Append(WrapText(
        L"Its disk goes with it \u2014 the environment it cloned, and anything written outside ~/shared. Your files "
        L"in ~/shared and your workspace are untouched, and the name is free to take again.",
        MutedText()));
    auto dialog = make<xaml::ContentDialog>();
    // A ContentDialog needs the XamlRoot of the window it is to appear in.
    if (RootGrid) dialog->XamlRoot(RootGrid->XamlRoot());
    // Set from the app's own light or dark choice, which may differ from the system's.
    dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
    // The machine's name is its address: the title wraps within the content.
    dialog->Title(DialogTitle(L"Delete " + machine + L"?", content));
    dialog->Content(content);
    dialog->PrimaryButtonText(L"Delete");
    dialog->CloseButtonText(L"Cancel");
    // Enter must never delete a disk.
    dialog->DefaultButton(xaml::ContentDialogButton::Close);
    StyleAccentButton(dialog);
    const auto result = co_await ShowDialogAsync(dialog);
    // Only the Delete button gives Primary; Cancel and Escape give another result and send
    // nothing. RunMachineAction keeps its own copies of the strings, so it can go on after this
    // coroutine has ended.
    if (result == xaml::ContentDialogResult::Primary) RunMachineAction(workspaceId, machine, 2);
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: delete machine dialog");
    // A dialog that could not show deletes nothing.
  }
}

}  // namespace PeloraWindows::implementation
