// Creating a workspace: the empty state with its form, the New-workspace
// dialog, the two create handlers and the creation request.
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/money.h"
#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/workspace/card_data.h"
#include "platform/debug.h"
#include "platform/json_text.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;
namespace orch = pelora::orchestrator;

namespace {

Ref<xaml::TextBlock> Wrapped(const std::wstring& text, double size, Color color) {
  auto t = Text(text, size, color);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

// Re-enables the button once the dialog that took the refusal over has
// closed, so the user can try again; right away when none is open.
void EnableAfterDialog(const Ref<xaml::Button>& button, const Ref<xaml::XamlRoot>& root) {
  // With no dialog open there is no later event to wait for, and the button would stay disabled.
  if (!root || !root->OpenDialog()) {
    button->IsEnabled(true);
    return;
  }
  // The handler is kept by the root and can outlive the page, so it holds the button weakly. The
  // token is shared because its value is known only after the registration that already needs the
  // handler.
  std::weak_ptr<xaml::Button> weak = button;
  auto token = std::make_shared<xaml::event_token>();
  std::weak_ptr<xaml::XamlRoot> weakRoot = root;
  *token = root->OpenDialogChanged([weak, weakRoot, token](const Ref<xaml::XamlRoot>& r) {
    // The event also comes when a dialog opens, so the handler goes on waiting until none is open.
    if (r->OpenDialog()) return;
    if (auto b = weak.lock()) b->IsEnabled(true);
    // Removes itself after its one use; otherwise each refusal would leave another handler on the
    // root.
    if (auto rr = weakRoot.lock()) rr->OpenDialogChanged(*token);
  });
}

}  // namespace

// One line of the price table. The star column takes the free width and pushes the price and its
// suffix to the right edge. Without showPrice the row keeps its label and ignores both price
// texts.
Ref<xaml::Grid> App::PriceRow(bool showPrice, const std::wstring& label, const std::wstring& price,
                              const std::wstring& suffix) {
  auto grid = make<xaml::Grid>();
  grid->Padding({16, 12, 16, 12});
  grid->ColumnSpacing(6);
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  grid->AddColumn(xaml::GridLengthAuto());
  auto name = Text(label, 13, MutedText());
  name->VerticalAlignment(xaml::VerticalAlignment::Center);
  grid->Children().Append(name);
  if (!showPrice) return grid;
  auto amount = Text(price, 13, TextColor(), xaml::FontWeights::SemiBold);
  amount->FontFamily(kMonoFont);
  amount->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetColumn(amount, 1);
  grid->Children().Append(amount);
  auto tail = Text(suffix, 11, FaintText());
  tail->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetColumn(tail, 2);
  grid->Children().Append(tail);
  return grid;
}

// The error and the note share one place: exactly one of them is visible, the error for a message
// and the note for an empty one. Hiding the error leaves its old text in the collapsed block.
void App::ShowCreateFormError(const PlanChoice& form, const std::wstring& message) {
  // Both blocks can be missing, since the text handler builds its form from weak references. With
  // only one of them the swap would leave a gap or show both.
  if (!form.error_text || !form.note_text) return;
  if (!message.empty()) form.error_text->Text(message);
  form.error_text->Visibility(message.empty() ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
  form.note_text->Visibility(message.empty() ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);
}

// Copies the text into the form's shared name, which is what the create handlers read; they never
// look at the box. Typing also takes back an earlier error.
void App::OnCreateFormNameChanged(const PlanChoice& form, const Ref<xaml::TextBox>& box) {
  if (form.name) *form.name = box->Text();
  ShowCreateFormError(form, L"");
}

// Builds the fields into the panel and returns their record. The record is copied into the
// handlers, but its members are shared pointers, so each copy sees the typed name and the same two
// text blocks. The caller adds its own button.
App::PlanChoice App::AppendCreateForm(const Ref<xaml::StackPanel>& panel, bool showPricing, const std::wstring& orgName,
                                      bool payerChargeable) {
  PlanChoice form;
  // The quality is taken from the catalog when the form is built; a catalog that arrives later
  // doesn't change an open form.
  form.quality = std::make_shared<std::wstring>(Catalog.stream_quality_default);
  form.name = std::make_shared<std::wstring>();
  panel->Children().Append(Text(L"Name", 14, TextColor(), xaml::FontWeights::Medium));
  auto box = make<xaml::TextBox>();
  box->IsSpellCheckEnabled(false);
  box->IsTextPredictionEnabled(false);
  box->PlaceholderText(L"e.g. Video lab");
  box->MaxLength(80);
  form.note_text = Text(L"You can rename it later. Its address is minted now and never changes.", 11, FaintText());
  form.error_text = Wrapped(L"", 11, Danger());
  form.error_text->Visibility(xaml::Visibility::Collapsed);
  std::weak_ptr<xaml::TextBox> weakBox = box;
  // Weak: the handler lives in the box, which the form's record holds.
  std::weak_ptr<std::wstring> weakName = form.name;
  std::weak_ptr<xaml::TextBlock> weakError = form.error_text, weakNote = form.note_text;
  box->TextChanged(
      [weakBox, weakName, weakError, weakNote](const Ref<xaml::Object>&, const xaml::TextChangedEventArgs&) {
        auto b = weakBox.lock();
        if (!b) return;
        // Puts a form together from what is still alive. References that have expired become null,
        // and the two functions it goes through check for that.
        PlanChoice f;
        f.name = weakName.lock();
        f.error_text = weakError.lock();
        f.note_text = weakNote.lock();
        OnCreateFormNameChanged(f, b);
      });
  panel->Children().Append(box);
  panel->Children().Append(form.note_text);
  panel->Children().Append(form.error_text);

  // Prices are shown by the dialog, which asks for them, or when the payer can already be charged.
  // In the remaining case a card is needed first, and that decides the note and require_checkout
  // below.
  const bool pricing = showPricing || payerChargeable;
  if (pricing) {
    auto frame = make<xaml::Border>();
    frame->Background(Brush(PageBackground()));
    frame->BorderBrush(Brush(LineColor()));
    frame->BorderThickness(xaml::ThicknessUniform(1));
    frame->CornerRadius(xaml::CornerRadiusUniform(12));
    auto rows = make<xaml::StackPanel>();
    // A catalog without a base plan has no prices to show, so the rows keep their labels and leave
    // the amounts out instead of showing zero.
    const bool showPrice = !Catalog.base.id.empty();
    rows->Children().Append(
        PriceRow(showPrice, L"Workspace", HourlyPriceText(HourlyUsd(Catalog.base)), L"while it runs"));
    auto rule = make<xaml::Border>();
    rule->Height(1);
    rule->Background(Brush(LineColor()));
    rows->Children().Append(rule);
    // Adding 0.5 before the cast rounds to the nearest cent, as the cast alone cuts off: 2.6
    // becomes 3 and 2.3 becomes 2. This holds for prices that aren't negative.
    const auto storageCents = static_cast<int64_t>(Catalog.storage_cents_per_gb_month + 0.5);
    rows->Children().Append(
        PriceRow(showPrice, L"Storage", pelora::ui::MoneyText(storageCents, L"usd"), L"per GB written"));
    frame->Child(rows);
    panel->Children().Append(frame);
  }
  // An empty place between the prices and the closing note. The dialog puts its list of people
  // here after this function has returned; the empty state leaves it empty.
  form.extras = make<xaml::StackPanel>();
  form.extras->Spacing(8);
  panel->Children().Append(form.extras);
  std::wstring note;
  // The order matters: the need for a card comes first, then whether payers are supported at all,
  // and only then the wording about the invoice section, with the organization's name if there is
  // one.
  if (!pricing)
    note =
        L"We take a card before the first one starts \u2014 nothing is paid up front, every minute is billed at the "
        L"end "
        L"of the month.";
  else if (PayersSupport.load() != 1)
    note = L"Everything is billed at the end of the month.";
  else if (!orgName.empty())
    note = FromUtf8(InvoiceSectionText(ToUtf8(orgName)));
  else
    note = L"It gets a section of its own on the monthly invoice, with its own subtotal.";
  panel->Children().Append(Wrapped(note, 11, FaintText()));
  // The opposite of pricing, so the request asks for a checkout exactly when the note above has
  // announced the card.
  form.require_checkout = !pricing;
  return form;
}

// Replaces the content panel with the header, an introduction and the create form. Nothing is
// requested here; the service is called only from the button.
void App::BuildEmptyState() {
  if (!ContentPanel) return;
  ContentPanel->Children().Clear();
  ContentPanel->Children().Append(PageHeader(L"Workspace", L"Your files, your environment, your machines"));
  auto intro = make<xaml::StackPanel>();
  intro->Spacing(8);
  intro->Margin({0, 48, 0, 8});
  intro->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  auto icon = Icon(L"\xE7F4", 40, FaintText());
  icon->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  intro->Children().Append(icon);
  auto headline = Text(L"No workspace yet", 18, TextColor(), xaml::FontWeights::SemiBold);
  headline->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  headline->Margin({0, 8, 0, 0});
  intro->Children().Append(headline);
  auto explain =
      Wrapped(L"Create one for your files, your environment and a desktop. Attach a machine when you need a whole GPU.",
              13, MutedText());
  explain->TextAlignment(xaml::TextAlignment::Center);
  explain->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  explain->MaxWidth(420);
  intro->Children().Append(explain);
  ContentPanel->Children().Append(intro);

  auto card = Card();
  card->CornerRadius(xaml::CornerRadiusUniform(16));
  card->Padding(xaml::ThicknessUniform(24));
  card->MaxWidth(440);
  card->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(20);
  // There may be no current organization. Its payer then counts as not chargeable, and the form
  // announces the card.
  const auto* org = CurrentOrg();
  auto form = AppendCreateForm(stack, false, L"", org && org->payer_chargeable);
  auto create = PrimaryButton(L"Create workspace");
  create->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  std::weak_ptr<App> weak = get_weak();
  // The app is held weakly because the handler lives in a button that the app's own page holds.
  // The button comes in as the sender, so the handler doesn't capture it and can't keep it alive.
  create->Click([weak, form](const Ref<xaml::Object>& sender, const xaml::RoutedEventArgs&) {
    auto app = weak.lock();
    auto button = xaml::as<xaml::Button>(sender);
    try {
      if (app && button) app->CreateWorkspaceFromEmptyState(button, form);
    } catch (...) {
      pelora::platform::log_current_exception(L"workspace: create from empty state");
      // Returned to the platform; the form stays as it was.
    }
  });
  stack->Children().Append(create);
  card->Child(stack);
  ContentPanel->Children().Append(card);
}

// Runs one creation from the page's form. The parameters are taken by value, because the click
// handler has returned long before the answer arrives, and self keeps the app alive across the
// waits.
fire_and_forget App::CreateWorkspaceFromEmptyState(Ref<xaml::Button> button, PlanChoice form) {
  auto self = get_strong();
  try {
    // The name is checked before the button is disabled, so a blank one only shows the message and
    // leaves the form ready.
    const std::wstring name = pelora::util::TrimHstring(form.name);
    if (name.empty()) {
      ShowCreateFormError(form, L"Give the workspace a name.");
      co_return;
    }
    ShowCreateFormError(form, L"");
    // Disabled until the answer, so that a second click can't create a second workspace.
    button->IsEnabled(false);
    // Named arguments: GCC 12 destroys temporaries of an awaited call twice.
    const std::wstring quality = form.quality ? *form.quality : std::wstring();
    // Copied before the wait, since the user may switch to another organization while the request
    // runs.
    const std::wstring orgId = CurrentOrgId;
    const std::vector<std::wstring> access;
    const std::wstring message = co_await CreateWorkstation(name, quality, orgId, access, form.require_checkout);
    // The form may be touched only on the UI thread, so this comes before the message is looked
    // at.
    co_await ResumeOnUi();
    if (!message.empty()) {
      ShowCreateFormError(form, message);
      button->IsEnabled(true);
      co_return;
    }
    // Handed to the billing dialog: the form is back once it has closed.
    if (RootGrid && RootGrid->XamlRoot() && RootGrid->XamlRoot()->OpenDialog())
      EnableAfterDialog(button, RootGrid->XamlRoot());
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: create from empty state");
    // Gives the button back after an exception too, or the form would stay locked.
    button->IsEnabled(true);
  }
}

fire_and_forget App::CreateWorkspaceFromDialog(Ref<xaml::ContentDialog> dialog,
                                               Ref<xaml::ContentDialogButtonClickEventArgs> args, PlanChoice form,
                                               std::wstring orgId, PersonChoices people) {
  auto self = get_strong();
  // The choices are read from the boxes before the first wait, so the request carries what was
  // ticked at the click. A box without a value counts as not ticked.
  std::vector<std::wstring> access;
  if (people)
    for (const auto& [sub, box] : *people)
      if (box && box->IsChecked().value_or(false)) access.push_back(sub);
  auto deferral = args->GetDeferral();
  // Cancelling first keeps the dialog open while the request runs; a click on the primary button
  // would otherwise close it and lose the form. Success closes it with Hide instead. The deferral
  // has to be completed on each way out, the exception included.
  args->Cancel(true);
  try {
    const std::wstring name = pelora::util::TrimHstring(form.name);
    if (name.empty()) {
      ShowCreateFormError(form, L"Give the workspace a name.");
      deferral->Complete();
      co_return;
    }
    ShowCreateFormError(form, L"");
    dialog->IsPrimaryButtonEnabled(false);
    dialog->PrimaryButtonText(L"Creating");
    const std::wstring quality = form.quality ? *form.quality : std::wstring();
    const std::wstring message = co_await CreateWorkstation(name, quality, orgId, access, form.require_checkout);
    co_await ResumeOnUi();
    if (message.empty()) {
      // The click is completed before the dialog is hidden, so that it isn't closed while its own
      // click is still pending.
      deferral->Complete();
      dialog->Hide();
      co_return;
    }
    ShowCreateFormError(form, message);
    // A refusal restores the label and the button but not the fields, so the user can correct the
    // name and send again.
    dialog->PrimaryButtonText(L"Create workspace");
    dialog->IsPrimaryButtonEnabled(true);
    deferral->Complete();
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: create from dialog");
    dialog->PrimaryButtonText(L"Create workspace");
    dialog->IsPrimaryButtonEnabled(true);
    deferral->Complete();
  }
}

// Sends the creation and deals with the answer. The result is the message for the form to show. It
// is empty on success, but also when something else has taken over: the page for a user without an
// organization, or the billing dialog.
IAsyncOperation<std::wstring> App::CreateWorkstation(std::wstring name, std::wstring quality, std::wstring orgId,
                                                     std::vector<std::wstring> access, bool requireCheckout) {
  auto self = get_strong();
  orch::OrchestratorClient client(orch::DefaultApiBase(), ApiTokenSource());
  const std::wstring userId = Auth ? Auth->Subject : std::wstring();
  const std::wstring reply =
      co_await client.CreateWorkstationAsync(name, quality, userId, orgId, access, requireCheckout);
  // The outcome is copied out of the client before the switch to the UI thread; the code below
  // works from these values alone.
  const orch::ApiResult result = client.last_result;
  const std::wstring errorMessage = client.error_message;
  const bool noOrg = client.no_org;
  co_await ResumeOnUi();
  // The service says that the user has no organization. The Workspace page has a form for that, so
  // the create form gets no message.
  if (noOrg) {
    ShowSection(Page::Workspace);
    co_return std::wstring();
  }
  if (result == orch::SpendCapReached || result == orch::CreditExhausted) {
    // Starts from the last known cap, if there is one, and marks it as reached: the refusal is
    // newer than that record.
    orch::BillingSpendCap state;
    if (SpendCapState) state = *SpendCapState;
    state.reached = true;
    std::function<void()> retry;
    // Exhausted credit is marked as fixed and gets no retry. A spend cap can be raised, so its
    // dialog receives a function that repeats the creation.
    if (result == orch::CreditExhausted) {
      state.fixed = true;
    } else {
      // Everything is captured by value, because the form and this call are gone when the billing
      // dialog uses it.
      retry = [self, name, quality, orgId, access, requireCheckout]() {
        // The coroutine takes its values as parameters and captures nothing. A lambda's captures
        // live in the lambda object, which is destroyed at the end of this statement, while
        // parameters are copied into the coroutine and last through its waits.
        [](Ref<App> app, std::wstring n, std::wstring q, std::wstring o, std::vector<std::wstring> a,
           bool c) -> fire_and_forget {
          try {
            const std::wstring message = co_await app->CreateWorkstation(n, q, o, a, c);
            co_await app->ResumeOnUi();
            // The form that started it may be gone: the message gets a dialog of its own.
            if (!message.empty()) app->ShowError(L"Couldn't create the workspace", message);
          } catch (...) {
            pelora::platform::log_current_exception(L"workspace: create workstation");
            // Nothing left to report to.
          }
        }(self, name, quality, orgId, access, requireCheckout);
      };
    }
    ShowSpendCapDialog(state, 2, retry);
    co_return std::wstring();
  }
  // No reply means that the creation failed. The service's own message is preferred; the general
  // one is used only when there is none.
  if (reply.empty())
    co_return errorMessage.empty() ? std::wstring(L"Couldn't create the workspace. Try again.") : errorMessage;
  auto doc = pelora::platform::ParseOutsideJson(ToUtf8(reply));
  if (doc.is_object()) {
    // The record is the reply itself or, as the service sends it, its "workstation".
    const nlohmann::json* record = &doc;
    // The inner record is used only when the reply has no id of its own, so both shapes are read
    // by the same code below.
    if (!doc.contains("id") && doc.contains("workstation") && doc["workstation"].is_object())
      record = &doc["workstation"];
    // A missing field or one that isn't a string reads as empty, so an unexpected reply doesn't
    // throw here.
    auto text = [&](const char* key) {
      auto it = record->find(key);
      return it != record->end() && it->is_string() ? FromUtf8(it->get<std::string>()) : std::wstring();
    };
    const std::wstring status = text("status");
    const std::wstring id = text("id");
    // Without an id there is nothing to select, but the creation still counts as done and the page
    // is shown below.
    if (!id.empty()) {
      SelectedWorkspaceId = id;
      // A remembered workspace belongs to the notice about a lost one; the new selection replaces
      // it.
      RememberedWorkspace.reset();
      if (!orgId.empty()) SetCurrentOrg(orgId);
      // A workspace that waits for its payment sends the user straight to the payment page in the
      // browser.
      if (status == L"pending_payment") pelora::util::OpenHttpsAddress(UnpaidUrl(L"", id));
    }
  }
  // Comes after the selection is set, because the page is built for the selected workspace.
  // Workspace and Snapshots are rebuilt in place; from another page the user is taken to
  // Workspace.
  if (CurrentPage == Page::Workspace || CurrentPage == Page::Snapshots)
    BuildWorkstationPage(CurrentPage == Page::Snapshots);
  else
    ShowSection(Page::Workspace);
  co_return std::wstring();
}

std::string App::NewWorkspaceTitle(const std::string& orgName) { return "New workspace in " + orgName; }

std::string App::NewWorkspaceIntro(const std::string& orgName) {
  return "Your files, your programs and your machines live in it. " + orgName + " pays for it.";
}

// Loads the organization's people first and builds the dialog afterwards, so that the choices are
// there when it appears. If they can't be read, the dialog still opens, just without that section.
fire_and_forget App::ShowCreateWorkstationDialog(std::wstring orgId, std::wstring orgName) {
  auto self = get_strong();
  try {
    std::vector<pelora::linux_client::orgs::Person> candidates;
    if (!orgId.empty()) {
      orch::OrchestratorClient client(orch::DefaultApiBase(), ApiTokenSource());
      const std::wstring body = co_await client.ListOrgPeopleAsync(orgId);
      const int32_t status = client.last_status;
      co_await ResumeOnUi();
      pelora::linux_client::orgs::People people;
      auto doc = pelora::platform::ParseOutsideJson(ToUtf8(body));
      bool read = false;
      // Only a 200 with readable JSON is parsed, and a parser that throws counts as not read.
      // People that were filled in before such a failure are then ignored.
      if (status == 200 && !doc.is_discarded()) {
        try {
          read = pelora::linux_client::orgs::ParsePeople(doc, people);
        } catch (const std::exception&) {
          read = false;
        }
      }
      // Owners are left out because they can use every workspace anyway, and so is the user who is
      // creating this one.
      if (read)
        for (const auto& p : people.people)
          if (p.role != "owner" && !p.you) candidates.push_back(p);
    }
    auto panel = make<xaml::StackPanel>();
    panel->Spacing(16);
    panel->Width(392);
    panel->Children().Append(Wrapped(
        orgName.empty() ? L"Your files, your programs and your machines live in it. An account can hold more than one."
                        : FromUtf8(NewWorkspaceIntro(ToUtf8(orgName))),
        13, MutedText()));
    // The dialog asks for the prices, so this form never requires a checkout first, and the last
    // argument makes no difference here.
    auto form = AppendCreateForm(panel, true, orgName, false);
    // Pairs each person's id with their check box. It is shared with the click handler, which
    // reads the boxes only when the button is pressed.
    auto people = std::make_shared<std::vector<std::pair<std::wstring, Ref<xaml::CheckBox>>>>();
    if (!candidates.empty()) {
      form.extras->Children().Append(
          Text(L"Who else can use it \u00B7 optional", 13, TextColor(), xaml::FontWeights::Medium));
      std::vector<Ref<xaml::UIElement>> rows;
      for (const auto& p : candidates) {
        auto box = make<xaml::CheckBox>();
        box->IsChecked(false);
        // Someone without a name is listed by email, so no row has an empty title.
        rows.push_back(ChoiceRow(box, FromUtf8(p.name.empty() ? p.email : p.name), FromUtf8(p.email), true));
        people->emplace_back(FromUtf8(p.sub), box);
      }
      form.extras->Children().Append(ChoiceList(rows));
      form.extras->Children().Append(Wrapped(
          L"Owners see every workspace. You can change this later from the workspace's \u2022\u2022\u2022 menu.", 11,
          MutedText()));
    }
    auto dialog = MakeDialog(orgName.empty() ? L"New workspace" : FromUtf8(NewWorkspaceTitle(ToUtf8(orgName))), panel,
                             L"Create workspace");
    std::weak_ptr<App> weak = get_weak();
    // The dialog arrives as an argument and is not captured, since a handler that held its own
    // dialog would keep it alive. The app is held weakly for the case that it goes away first.
    dialog->PrimaryButtonClick([weak, form, orgId, people](const Ref<xaml::ContentDialog>& d,
                                                           const Ref<xaml::ContentDialogButtonClickEventArgs>& args) {
      try {
        if (auto app = weak.lock()) app->CreateWorkspaceFromDialog(d, args, form, orgId, people);
      } catch (...) {
        pelora::platform::log_current_exception(L"workspace: create dialog primary");
        // Returned to the platform; the dialog stays open.
      }
    });
    co_await ShowDialogAsync(dialog);
  } catch (...) {
    pelora::platform::log_current_exception(L"workspace: create dialog");
    // A dialog that could not be shown sends nothing.
  }
}

}  // namespace PeloraWindows::implementation
