// A workspace's monthly budget: its card on the workspace billing view and
// the dialog that changes it on the workspace's own regional API base.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/money.h"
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

// Shared by the card heading and the dialog title, so the two always read the same; the card
// appends its " passed on" date after this text.
std::string App::BudgetTitle(const std::string& workspaceName) { return "Budget for " + workspaceName; }

// The amount is formatted from cents in US dollars. The closing sentence matches ParseBudgetInput,
// which turns an empty box into 0 cents, the value that means no budget.
std::string App::BudgetSpentNote(const std::string& workspaceName, int64_t cents) {
  return workspaceName + " has spent " + pelora::util::AmountText(cents, "usd") +
         " of it this month. Leave it empty to have no budget.";
}

// Returns an empty string on success and the message to show otherwise. The result goes out
// through cents in whole-dollar steps: "$1,200" keeps the digits 1200 and gives 120000. On an
// error cents is left untouched, so callers must test the message first.
std::string App::ParseBudgetInput(const std::string& text, int64_t& cents) {
  std::string digits;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\t' || c == ',') continue;
    // A dollar sign counts only before the first digit: "$400" is read as 400, while "400$"
    // reaches the error below. A decimal point or a minus sign is refused too, so "12.50" never
    // turns into 1250.
    if (c == '$' && digits.empty()) continue;
    if (c >= '0' && c <= '9') {
      digits.push_back(static_cast<char>(c));
      continue;
    }
    return "Enter an amount in whole dollars, or leave it empty.";
  }
  // Nothing but blanks, commas or a dollar sign counts as empty, which clears the budget instead
  // of being an error.
  if (digits.empty()) {
    cents = 0;
    return {};
  }
  // The length test comes first so that std::stoll never sees a number too long to convert, which
  // would throw. Leading zeros count towards the five digits. "10,000" passes and gives 1000000
  // cents; "12,500" has five digits but fails the second test.
  if (digits.size() > 5 || std::stoll(digits) > 10000) return "Enter an amount between $1 and $10,000.";
  cents = std::stoll(digits) * 100;
  return {};
}

// Builds the card from the given billing data and returns it for the caller to place. Its three
// looks follow from cap and passed: no budget, a budget not yet met, and a budget passed, which
// turns heading, bar and border amber. readOnly takes away the button and changes the note.
Ref<xaml::Border> App::BuildWorkspaceBudgetCard(const pelora::linux_client::wsbill::Billing& billing, bool readOnly) {
  const int64_t cap = billing.budget_cap_cents;
  const int64_t spentCents = billing.budget_spent_cents;
  // Both values are needed: a reached time without a cap doesn't count as passed, so a budget that
  // was removed leaves no amber card behind.
  const bool passed = cap >= 1 && billing.budget_reached_at >= 1;
  const Color amber = Pick(0xB45309, 0xE3A821);
  // The name in the billing data wins; the loaded workspace record only fills in when that one is
  // empty.
  const std::string name = billing.workspace.empty() ? ToUtf8(BillingWorkspace.name) : billing.workspace;
  std::string title = BudgetTitle(name);
  if (passed) title += " passed on " + pelora::util::MonthDayText(billing.budget_reached_at);
  auto heading = CardTitle(FromUtf8(title));
  if (passed) heading->Foreground(Brush(amber));
  heading->TextWrapping(xaml::TextWrapping::Wrap);
  // Stays null for a read-only viewer and is handed to BillingRow like that, so the heading stands
  // without a button.
  Ref<xaml::Button> button;
  if (!readOnly) {
    button = SecondaryButton(passed ? L"Raise it" : L"Change");
    // The handler holds the app weakly, so a button that outlives it does nothing and doesn't keep
    // it alive. The cap and the spent amount are copied, so the dialog opens with the figures this
    // card shows.
    std::weak_ptr<App> weak = get_weak();
    button->Click([weak, cap, spentCents](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      try {
        if (auto app = weak.lock()) app->ShowWorkspaceBudgetDialog(cap, spentCents);
      } catch (...) {
        pelora::platform::log_current_exception(L"billing: budget button");
      }
    });
  }
  auto body = make<xaml::StackPanel>();
  body->Orientation(xaml::Orientation::Vertical);
  body->Spacing(10);
  auto amount = make<xaml::StackPanel>();
  amount->Orientation(xaml::Orientation::Horizontal);
  amount->Spacing(8);
  auto spent = MonoText(MoneyText(spentCents, L"usd"), 22, TextColor());
  spent->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  amount->Children().Append(spent);
  auto line =
      Text(cap > 0 ? L"of " + WholeDollarsText(cap) + L" this month" : std::wstring(L"this month"), 12, MutedText());
  line->VerticalAlignment(xaml::VerticalAlignment::Bottom);
  line->Margin(xaml::Thickness{0, 0, 0, 3});
  amount->Children().Append(line);
  body->Children().Append(amount);
  // The bar is drawn only with a positive cap, so a share is never worked out against zero.
  if (cap > 0) body->Children().Append(UsageBar(UsedShare(spentCents, cap), passed ? amber : Hex(0xD7263D)));
  // The order of the cases matters. Read-only comes first because the later texts speak to
  // somebody who can change the budget or was emailed; passed comes before the cap test because it
  // already implies a cap.
  const wchar_t* note =
      readOnly   ? L"An owner sets the budget. Reaching it emails the owners and stops nothing."
      : passed   ? L"We emailed you when you passed it and changed nothing else."
      : cap <= 0 ? L"No budget is set, so no email comes as the month adds up. Set one at any time."
                 : L"A budget tells you; it does not stop you. Reaching it sends an email and leaves every running job "
                   L"alone \u2014 a two-day training run is not something to kill over a number.";
  auto noteText = Text(note, 11, MutedText());
  noteText->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(noteText);
  auto card = BillingCard(BillingRow(heading, button, 0), body);
  if (passed) card->BorderBrush(Brush(amber));
  return card;
}

// Runs as a coroutine on its own: it shows the dialog, checks the input, saves, and loops back to
// the same dialog with a message when something fails. It ends on cancel, on an unchanged figure
// or after a successful save.
fire_and_forget App::ShowWorkspaceBudgetDialog(int64_t capCents, int64_t spentCents) {
  // A strong reference for the whole coroutine, since the app is used again after each wait.
  auto self = get_strong();
  try {
    // Where this dialog saves is fixed now: a later load for another
    // workspace does not move it.
    const BillingWorkspaceRecord ws = self->BillingWorkspace;
    // Without a workspace id there is nothing to save to, so the dialog doesn't open.
    if (ws.id.empty()) co_return;
    const std::string name = ToUtf8(ws.name);
    auto content = make<xaml::StackPanel>();
    content->Orientation(xaml::Orientation::Vertical);
    content->Spacing(12);
    content->Width(392);
    content->Children().Append(
        DialogNote(L"An email at 80% and another when it is met. Nothing is stopped, whatever the figure."));
    // Rounds to the nearest dollar by adding 50 cents before the division: 12350 becomes 12400 /
    // 100, shown as "$124", and 12349 shows "$123". With no cap the box starts empty.
    const std::wstring prefilled = capCents > 0 ? L"$" + std::to_wstring((capCents + 50) / 100) : L"";
    auto box = self->MakeTextBox(prefilled, false);
    box->PlaceholderText(L"$400");
    // Leaves room for the largest accepted amount as people write it: "$10,000" takes seven
    // characters.
    box->MaxLength(9);
    content->Children().Append(self->Field(L"Monthly budget", box));
    content->Children().Append(DialogFinePrint(BudgetSpentNote(name, spentCents)));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = make<xaml::ContentDialog>();
    if (self->RootGrid) dialog->XamlRoot(self->RootGrid->XamlRoot());
    dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
    // A long workspace name wraps within the content rather than widening the dialog past it.
    dialog->Title(DialogTitle(FromUtf8(BudgetTitle(name)), content));
    dialog->Content(content);
    dialog->PrimaryButtonText(L"Save budget");
    dialog->CloseButtonText(L"Cancel");
    dialog->DefaultButton(xaml::ContentDialogButton::Primary);
    StyleAccentButton(dialog);
    // Each pass shows the same dialog object again, so the typed text and the last error are still
    // there after a failed attempt.
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // The box shows the budget in whole dollars: saving it unchanged would
      // move it (12350 cents to 12400) or drop one under 50 cents.
      if (box->Text() == prefilled) co_return;
      int64_t cents = 0;
      const std::string message = ParseBudgetInput(ToUtf8(box->Text()), cents);
      if (!message.empty()) {
        error->Text(FromUtf8(message));
        error->Visibility(xaml::Visibility::Visible);
        // Nothing has been sent at this point; the dialog comes back with the message in it.
        continue;
      }
      int32_t status = 0;
      {
        // The client lives only in this block, so its status is copied out before it goes. The
        // region comes from the copy taken at the start, so address and workspace id belong to the
        // same workspace.
        pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::ApiBaseForRegion(ws.region),
                                                        self->ApiTokenSource());
        co_await client.SetWorkspaceBudgetAsync(ws.id, cents);
        status = client.last_status;
      }
      // The request may finish on another thread. The page state and the error text below belong
      // to the UI thread, so this has to come before either is touched.
      co_await self->ResumeOnUi();
      if (status >= 200 && status <= 299) {
        // The user may have moved to another page while the request ran; the billing view is
        // reloaded only if it is still the one showing.
        if (self->CurrentPage == Page::Billing) self->LoadBilling();
        co_return;
      }
      error->Text(L"Couldn't change the budget. Please try again.");
      error->Visibility(xaml::Visibility::Visible);
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"billing: budget dialog");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

}  // namespace PeloraWindows::implementation
