// The account deletion card and the run its button starts: a fresh look at
// the organizations, the confirmation, then leave, delete what only the user
// is in, delete the account, delete the sign-in, sign out. A failed step
// brings the dialog back; confirming again carries on where the run stopped.
#include <deque>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/user_pool.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/orgs_records.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "PeloraWindows/screens/settings/account_texts.h"
#include "PeloraWindows/screens/settings/settings_kit.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using namespace settings_kit;
using xaml::make;
namespace orch = pelora::orchestrator;

namespace {
// Deletes the user's account as a chain of service calls in which each step runs only after the
// earlier ones succeeded. CheckAccountDeletion and ConfirmDeleteAccount both sort the
// organizations into those the user is alone in and those to leave, and put any blocking reason on
// the card through SetDeleteCardState. The card's look comes from DeleteNoteText,
// AccountDeletionAllowed and DeletionRunning, which ApplyDeleteButtonState turns into text and
// button state. Inside a run, a queue and a flag remember finished steps, so a retry from the same
// dialog does not repeat them. A 401 from the service in a run abandons it and shows the sign-in
// page.
bool Is2xx(int32_t status) { return status >= 200 && status <= 299; }
}  // namespace

// Builds fresh controls but takes their content from the stored fields, so a rebuilt card still
// shows an earlier note or a blocked button. Both controls must exist before
// ApplyDeleteButtonState is called at the end, because it skips a control that is null.
Ref<xaml::Border> App::BuildDeleteCard() {
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(16);
  auto intro = Text(
      L"Every organization only you are in is deleted with its workspaces. You are taken out of the "
      L"others, whose work stays.",
      13, MutedText());
  intro->TextWrapping(xaml::TextWrapping::Wrap);
  panel->Children().Append(intro);
  DeleteNote = Text(std::wstring(), 13, Danger());
  DeleteNote->TextWrapping(xaml::TextWrapping::Wrap);
  panel->Children().Append(DeleteNote);
  DeleteButton = MakeDeleteButton();
  std::weak_ptr<App> weak = get_weak();
  // The handler holds the app weakly, so the button does not keep it alive. It checks the same two
  // conditions that enable the button, and ConfirmDeleteAccount tests DeletionRunning once more
  // before it starts.
  DeleteButton->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    auto app = weak.lock();
    if (app && app->AccountDeletionAllowed && !app->DeletionRunning) app->ConfirmDeleteAccount();
  });
  panel->Children().Append(DeleteButton);
  ApplyDeleteButtonState();
  return SettingsBox(panel);
}

Ref<xaml::Button> App::MakeDeleteButton() {
  auto b = make<xaml::Button>();
  b->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  b->CornerRadius(xaml::CornerRadiusUniform(10));
  b->Padding({16, 9, 16, 9});
  b->BorderThickness(xaml::ThicknessUniform(1));
  // With no minimum height, the padding and the content decide how tall the button is.
  b->MinHeight(0);
  auto content = make<xaml::StackPanel>();
  content->Orientation(xaml::Orientation::Horizontal);
  content->Spacing(6);
  content->VerticalAlignment(xaml::VerticalAlignment::Center);
  content->Children().Append(Icon(L"\xE74D", 13, Danger()));
  auto label = Text(L"Delete account", 13, Danger(), xaml::FontWeights::SemiBold);
  label->VerticalAlignment(xaml::VerticalAlignment::Center);
  content->Children().Append(label);
  b->Content(content);
  Color clear = Rgba(0, 0, 0, 0);
  Color hover = Danger();
  // The hover and pressed fills are the danger colour at low alpha, 0x1A (26 of 255) and then 0x28
  // (40 of 255), so the label in the same colour stays readable on them.
  hover.A = 0x1A;
  Color pressed = Danger();
  pressed.A = 0x28;
  SetButtonColors(b, clear, hover, pressed, Danger(), Danger());
  // The border keeps its colour when the button is disabled; the faded look comes from the opacity
  // that ApplyDeleteButtonState sets.
  MakeBrushResource(b->Resources(), L"ButtonBorderBrushDisabled", Danger());
  return b;
}

// Copies the stored state to the controls and can be called before the card is built. An empty
// note is collapsed rather than left blank, so the panel reserves no line or spacing for it.
void App::ApplyDeleteButtonState() {
  if (DeleteNote) {
    DeleteNote->Text(pelora::util::FromUtf8(DeleteNoteText));
    DeleteNote->Visibility(DeleteNoteText.empty() ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
  }
  if (DeleteButton) {
    // Both conditions are needed: an allowed deletion still disables the button while a run is
    // going, and the end of a run does not enable it if the organizations block deletion.
    const bool usable = AccountDeletionAllowed && !DeletionRunning;
    DeleteButton->IsEnabled(usable);
    DeleteButton->Opacity(usable ? 1.0 : 0.4);
  }
}

// Stores the note and the permission together before drawing, so the text and the button cannot
// come from two different checks.
void App::SetDeleteCardState(const std::string& text, bool allowed) {
  DeleteNoteText = text;
  AccountDeletionAllowed = allowed;
  ApplyDeleteButtonState();
}

// Finds out ahead of a click whether the organizations block deletion. It is only a preview: a
// reply that can't be parsed or an exception leaves the card as it was, and ConfirmDeleteAccount
// fetches the list again before it acts.
fire_and_forget App::CheckAccountDeletion() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    orch::OrchestratorClient client(orch::DefaultApiBase(), ApiTokenSource());
    const std::wstring reply = co_await client.ListOrgsAsync();
    const int32_t status = client.last_status;
    co_await ResumeOnUi();
    // The page may have changed or a run may have begun while the list was loading. A running
    // deletion writes the card itself, and this older answer must not overwrite its note.
    if (CurrentPage != Page::Settings || DeletionRunning) co_return;
    pelora::linux_client::orgs::OrgList list;
    if (!orch::ParseOrgs(reply, status, list)) co_return;
    const std::string me = Auth ? pelora::util::ToUtf8(Auth->Subject) : std::string();
    const auto state = pelora::util::DeletionBlockedNote(pelora::util::PartitionOrgsForDeletion(list.orgs, me));
    SetDeleteCardState(state.text, state.allowed);
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: check account deletion");
  }
}

// Runs the whole deletion as one coroutine, with the dialog loop in the middle. Before the dialog,
// a failure goes to the card's note; inside the loop it goes to the dialog's error line; after the
// loop it is shown with ShowError.
fire_and_forget App::ConfirmDeleteAccount() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  if (DeletionRunning) co_return;
  // Set before the first co_await, so a second click during the list request finds it true and
  // returns. That early return comes before endOfRun exists, so it cannot clear the flag of the
  // run in progress.
  DeletionRunning = true;
  // However the run ends, its button is usable again by the card's state.
  struct EndOfRun {
    App* app;
    // Runs on each co_return and after a caught exception. Locals are destroyed in reverse order,
    // so self still holds the app when this uses the raw pointer.
    ~EndOfRun() {
      app->DeletionRunning = false;
      app->ApplyDeleteButtonState();
    }
  } endOfRun{this};
  try {
    // Clears the note of an earlier attempt. Passing true does not enable the button yet, because
    // DeletionRunning is already set.
    SetDeleteCardState("", true);
    auto auth = Auth;
    if (!auth) co_return;
    const std::string me = pelora::util::ToUtf8(auth->Subject);
    const std::string failure = pelora::util::DeleteAccountFailedText();

    orch::OrchestratorClient client(orch::DefaultApiBase(), ApiTokenSource());
    const std::wstring reply = co_await client.ListOrgsAsync();
    // The status belongs to the client object, which the later steps reuse, so it is read before
    // another request is made.
    const int32_t listStatus = client.last_status;
    co_await ResumeOnUi();
    if (listStatus == 401) {
      ShowSignIn();
      co_return;
    }
    pelora::linux_client::orgs::OrgList list;
    if (!orch::ParseOrgs(reply, listStatus, list)) {
      // Without the list nobody knows what the account would take with it.
      SetDeleteCardState(failure, true);
      co_return;
    }
    const auto partition = pelora::util::PartitionOrgsForDeletion(list.orgs, me);
    const auto blocked = pelora::util::DeletionBlockedNote(partition);
    // The block is decided on the fresh list, so a change since CheckAccountDeletion is caught
    // here, before the dialog opens and before anything is deleted.
    if (!blocked.allowed) {
      SetDeleteCardState(blocked.text, false);
      co_return;
    }

    std::vector<std::string> aloneNames, leaveNames;
    for (const auto& o : partition.alone) aloneNames.push_back(o.name);
    for (const auto& o : partition.leave) leaveNames.push_back(o.name);
    const auto summary = pelora::util::DeletionSummary(aloneNames, leaveNames);
    auto panel = make<xaml::StackPanel>();
    panel->Spacing(14);
    panel->Width(392);
    panel->Children().Append(DialogNote(L"It goes at once, and none of it comes back."));
    if (!summary.lines.empty()) panel->Children().Append(BulletList(summary.lines));
    if (!summary.owners_note.empty()) panel->Children().Append(DialogFinePrint(summary.owners_note));
    auto errorLine = DialogError();
    panel->Children().Append(errorLine);
    auto dialog = MakeDialog(L"Delete your account?", panel, L"Delete account");
    // Enter must not delete an account.
    StyleDestructiveDialog(dialog);

    // A copy that shrinks as organizations are left. With A, B and C queued and a failure at B,
    // the queue holds B and C, so confirming again starts at B and does not leave A twice.
    std::deque<pelora::linux_client::orgs::Org> leaveQueue(partition.leave.begin(), partition.leave.end());
    bool ownDataDeleted = false;
    for (;;) {
      // The same dialog object is shown on each pass, with the last error still in its panel.
      // Cancelling after a failure ends the run but does not undo the steps already done.
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      std::string error;

      while (!leaveQueue.empty()) {
        co_await client.LeaveOrgAsync(pelora::util::FromUtf8(leaveQueue.front().id));
        const int32_t status = client.last_status;
        co_await ResumeOnUi();
        if (status == 401) {
          ShowSignIn();
          co_return;
        }
        if (!Is2xx(status)) {
          error = orch::ErrorTextFromBody(status, pelora::util::ToUtf8(client.last_error_body), failure);
          break;
        }
        leaveQueue.pop_front();
      }

      // Skipped if leaving failed, if an earlier pass finished this part, or if the user is alone
      // in no organization.
      if (error.empty() && !ownDataDeleted && !partition.alone.empty()) {
        // Each deletion is checked: an organization is deleted only once its
        // workspaces are gone, and a failure leaves the rest for the retry.
        const std::wstring listed = co_await client.ListWorkstationsAsync(auth->Subject);
        co_await ResumeOnUi();
        // An empty reply counts as a failure, not as having no workspaces; otherwise the
        // organizations would be deleted without their workspaces having been looked at.
        if (listed.empty()) error = failure;
        if (error.empty()) {
          for (const auto& ws : orch::ParseWorkstations(listed)) {
            // The listing can also hold workspaces of organizations the user is only leaving.
            // Those are skipped, since their work stays.
            if (!pelora::util::WorkspaceInOrgs(pelora::util::ToUtf8(ws.org_id), partition.alone, list.default_org_id))
              continue;
            // The API base depends on the workspace's region, so each deletion gets its own client
            // instead of the one used for the account.
            orch::OrchestratorClient regional(orch::ApiBaseForRegion(ws.region), ApiTokenSource());
            const auto result = co_await regional.DeleteWorkstationAsync(ws.id);
            co_await ResumeOnUi();
            if (result == orch::Unauthorized) {
              ShowSignIn();
              co_return;
            }
            // NotFound counts as done, because the goal is that the workspace is gone. Any other
            // failure stops here, and the set error keeps the organization loop below from
            // starting.
            if (result != orch::Ok && result != orch::NotFound) {
              error = failure;
              break;
            }
          }
        }
        if (error.empty()) {
          for (const auto& org : partition.alone) {
            // An organization marked signup is passed over without a request and does not count as
            // a failure.
            if (org.signup) continue;
            co_await client.DeleteOrgAsync(pelora::util::FromUtf8(org.id),
                                           pelora::util::FromUtf8(orch::MakeNameBody(org.name)));
            const int32_t status = client.last_status;
            co_await ResumeOnUi();
            if (status == 401) {
              ShowSignIn();
              co_return;
            }
            // A retry walks this list from the start, so organizations deleted on the earlier pass
            // may answer 404, which is accepted as already gone.
            if (!Is2xx(status) && status != 404) {
              error = orch::ErrorTextFromBody(status, pelora::util::ToUtf8(client.last_error_body), failure);
              break;
            }
          }
        }
        // Set only when every workspace and organization step passed. If deleting the account then
        // fails, the next pass goes straight back to that request.
        if (error.empty()) ownDataDeleted = true;
      }

      if (error.empty()) {
        co_await client.DeleteAccountAsync();
        const int32_t status = client.last_status;
        co_await ResumeOnUi();
        if (status == 401) {
          ShowSignIn();
          co_return;
        }
        // 404: an earlier attempt deleted it and its answer was lost.
        if (!Is2xx(status) && status != 404) error = failure;
      }
      // The only way on to the steps below: every earlier step passed and the account deletion
      // answered 2xx or 404.
      if (error.empty()) break;
      ShowLine(errorLine, pelora::util::FromUtf8(error));
    }

    // The account is gone on the service: send the queued events while a
    // sign-in is still there, then remove the sign-in itself.
    co_await pelora::analytics::FlushAsync();
    co_await ResumeOnUi();
    // The token is fetched while the session still exists, because removing the sign-in needs it.
    // An empty token skips that removal, but the sign-out still happens and the user is told at
    // the end.
    const std::wstring token = co_await auth->GetAccessTokenAsync();
    co_await ResumeOnUi();
    if (!token.empty()) {
      const std::wstring refused = co_await pelora::auth::DeleteUserAsync(token);
      co_await ResumeOnUi();
      // A non-empty result is the reason for the refusal. The run returns before the sign-out, so
      // the session stays.
      if (!refused.empty()) {
        ShowError(L"Couldn't delete account", refused);
        co_return;
      }
    }
    ClearWatchers();
    SignOutSession();
    ShowSignIn();
    if (token.empty())
      ShowError(L"Couldn't delete account",
                L"Your account and its data are deleted, but your sign-in could not be removed. Sign in and delete "
                L"your account again to finish.");
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: delete account", pelora::platform::ErrorDetail::CodeOnly);
    // A dialog the platform refused: the run ends where it stands.
  }
}

}  // namespace PeloraWindows::implementation
