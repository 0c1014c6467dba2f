// What the workspace page shows in place of a workspace when the user is a
// member with nothing shared, or in no organization at all; and the two ways
// to create an organization (that state's form and the switcher's dialog).
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/debug.h"
#include "platform/json_text.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;
namespace orch = pelora::orchestrator;
namespace orgs = pelora::linux_client::orgs;

namespace {

// Fills the fallback sentence for a refused create, so the form and the dialog word the same
// failure alike.
constexpr const char* kCreateVerb = "create the organization";

Ref<xaml::TextBlock> Wrapped(const std::wstring& text, double size, Color color) {
  auto t = Text(text, size, color);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

// The reply of a create read as an organization; an id-less record when it is
// not one.
orgs::Org ReadCreatedOrg(const std::wstring& reply) {
  // The server's text is parsed as outside data: anything but a JSON object gives the empty record
  // before ParseOrg sees it.
  auto doc = pelora::platform::ParseOutsideJson(ToUtf8(reply));
  if (!doc.is_object()) return {};
  try {
    // A field that ParseOrg cannot read may throw. The catch turns that into an Org with an empty
    // id, so callers test the id and need no handler of their own.
    return orgs::ParseOrg(doc);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

std::string App::NothingSharedText(const std::string& orgName) {
  return "Nothing in " + orgName + " is shared with you yet";
}

// Names the owners only when there are some to name. An empty list keeps the first sentence alone,
// and {"Ana"} gives "An owner chooses which workspaces you can use. The owner is Ana."
std::string App::OwnersNote(const std::vector<std::string>& names) {
  std::string text = "An owner chooses which workspaces you can use.";
  if (names.size() == 1) text += " The owner is " + names.front() + ".";
  if (names.size() >= 2) text += " The owners are " + pelora::util::JoinAnd(names) + ".";
  return text;
}

// Both texts wrap and are centred inside a stack capped at 520, so a long organization name breaks
// into lines instead of stretching across a wide window.
Ref<xaml::Border> App::StateNotice(const std::wstring& title, const std::wstring& body) {
  auto box = make<xaml::Border>();
  box->Background(Brush(CardSurface()));
  box->CornerRadius(xaml::CornerRadiusUniform(16));
  box->Padding({24, 40, 24, 40});
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(6);
  stack->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  stack->MaxWidth(520);
  auto t = Text(title, 16, TextColor(), xaml::FontWeights::SemiBold);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  t->TextAlignment(xaml::TextAlignment::Center);
  t->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  stack->Children().Append(t);
  auto b = Wrapped(body, 12, MutedText());
  b->TextAlignment(xaml::TextAlignment::Center);
  b->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  stack->Children().Append(b);
  box->Child(stack);
  return box;
}

// Replaces the whole content panel, so calling it again redraws the state instead of adding a
// second copy.
void App::BuildOrgMemberState() {
  if (!ContentPanel) return;
  ContentPanel->Children().Clear();
  const std::wstring orgName = CurrentOrgDisplayName();
  std::vector<std::string> owners;
  // With no current organization the owners list stays empty, and OwnersNote then leaves out the
  // sentence that names them. An owner without a name is listed by email.
  if (const auto* org = CurrentOrg())
    for (const auto& o : org->owners) owners.push_back(o.name.empty() ? o.email : o.name);
  ContentPanel->Children().Append(PageHeader(orgName, L"You joined as a member."));
  ContentPanel->Children().Append(
      StateNotice(FromUtf8(NothingSharedText(ToUtf8(orgName))), FromUtf8(OwnersNote(owners))));
}

// Draws the introduction and the form, then wires the form: typing clears the error, and the
// button hands its controls to CreateOrgFromForm, which does the request.
void App::BuildNoOrgState() {
  if (!ContentPanel) return;
  ContentPanel->Children().Clear();
  ContentPanel->Children().Append(PageHeader(L"Organization", L"Where your workspaces, your card and your people are"));
  auto intro = make<xaml::StackPanel>();
  intro->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  intro->Spacing(8);
  intro->Margin({0, 24, 0, 12});
  auto icon = Icon(L"\xE716", 36, TextColor());
  icon->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  intro->Children().Append(icon);
  auto headline = Text(L"No organization yet", 18, TextColor(), xaml::FontWeights::SemiBold);
  headline->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  headline->Margin({0, 4, 0, 0});
  intro->Children().Append(headline);
  auto explain =
      Wrapped(L"You are in no organization now. Make one to create workspaces and invite people.", 13, MutedText());
  explain->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  explain->TextAlignment(xaml::TextAlignment::Center);
  explain->MaxWidth(420);
  intro->Children().Append(explain);
  ContentPanel->Children().Append(intro);

  auto card = Card();
  card->CornerRadius(xaml::CornerRadiusUniform(16));
  card->Padding(xaml::ThicknessUniform(20));
  card->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  card->Width(440);
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(16);
  auto box = MakeTextBox(L"", false);
  box->PlaceholderText(L"e.g. Acme Inc");
  box->MaxLength(80);
  auto field = Field(L"Name", box);
  field->Children().Append(
      Wrapped(L"Its name in the switcher and on invoices. You can rename it later.", 11, FaintText()));
  // The error line starts collapsed, so it takes no room in the field until setError gives it a
  // message.
  auto error = Wrapped(L"", 11, Danger());
  error->Visibility(xaml::Visibility::Collapsed);
  field->Children().Append(error);
  stack->Children().Append(field);
  auto button = PrimaryButton(L"Create organization");
  button->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  stack->Children().Append(button);
  card->Child(stack);
  ContentPanel->Children().Append(card);

  // The setter holds the controls weakly: it lives in their own handlers.
  std::weak_ptr<xaml::TextBox> weakBox = box;
  std::weak_ptr<xaml::TextBlock> weakError = error;
  // One setter drives both signs of an error, the line under the field and the red border. A
  // message shows them, an empty string hides the line and gives the box its default border back.
  // If either control is gone it does nothing.
  std::function<void(const std::wstring&)> setError = [weakBox, weakError](const std::wstring& message) {
    auto b = weakBox.lock();
    auto e = weakError.lock();
    if (!b || !e) return;
    e->Text(message);
    e->Visibility(message.empty() ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
    if (!message.empty())
      b->BorderBrush(Brush(Danger()));
    else
      b->BorderBrush(nullptr);
  };
  // The first edit after a refusal removes the error, so an old message never stands beside a name
  // that has since changed.
  box->TextChanged([setError](const Ref<xaml::Object>&, const xaml::TextChangedEventArgs&) { setError(L""); });
  std::weak_ptr<App> weak = get_weak();
  std::weak_ptr<xaml::Button> weakButton = button;
  button->Click([weak, weakButton, weakBox, setError](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    auto app = weak.lock();
    auto b = weakButton.lock();
    auto t = weakBox.lock();
    try {
      // The locked references are passed on as strong ones, so the button and the box outlive this
      // handler for as long as the request runs.
      if (app && b && t) app->CreateOrgFromForm(b, t, setError);
    } catch (...) {
      pelora::platform::log_current_exception(L"orgs: create from form");
      // Returned to the platform; the form stays as it was.
    }
  });
}

// The parameters are taken by value because the coroutine goes on after the click handler has
// returned; references would dangle at the first co_await.
fire_and_forget App::CreateOrgFromForm(Ref<xaml::Button> button, Ref<xaml::TextBox> box,
                                       std::function<void(const std::wstring&)> setError) {
  // Holds App until the coroutine ends, since members are used again after each wait.
  auto self = get_strong();
  try {
    // The trimmed name is what gets checked and sent, so a box holding only spaces counts as empty
    // and makes no request.
    const std::wstring name = pelora::util::TrimHstring(box->Text());
    if (name.empty()) {
      setError(L"Give the organization a name.");
      co_return;
    }
    setError(L"");
    // Disabled while the request runs, so a second click cannot create a second organization. A
    // refusal or an exception enables it again; the paths that leave for another page do not.
    button->IsEnabled(false);
    orch::OrchestratorClient client(orch::DefaultApiBase(), ApiTokenSource());
    const std::wstring reply = co_await client.CreateOrgAsync(FromUtf8(orch::MakeNameBody(ToUtf8(name))));
    const int32_t status = client.last_status;
    const std::wstring failedBody = client.last_error_body;
    // The code below touches controls and OrgList, so it first returns to the UI thread.
    co_await ResumeOnUi();
    // Sign-in is checked as well as the status, because the user may have signed out while the
    // request was running.
    if (status == 401 || !SignedIn()) {
      ShowSignIn();
      co_return;
    }
    if (status < 200 || status > 299) {
      setError(
          FromUtf8(orch::ErrorTextFromBody(status, ToUtf8(failedBody), pelora::util::CouldntTryAgain(kCreateVerb))));
      button->IsEnabled(true);
      co_return;
    }
    const orgs::Org org = ReadCreatedOrg(reply);
    // The list may already hold the new organization if it was loaded again during the request;
    // the id check keeps it from appearing twice.
    if (!org.id.empty() && !FindOrg(OrgList, org.id)) OrgList.orgs.push_back(org);
    if (OrgList.default_org_id.empty()) OrgList.default_org_id = org.id;
    SwitchOrg(FromUtf8(org.id), Page::Workspace);
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: create from form");
    button->IsEnabled(true);
  }
}

// Runs the dialog in a loop. An empty name or a refused request writes the error and shows the
// same dialog again; cancelling or a 2xx reply ends it.
fire_and_forget App::ShowCreateOrgDialog() {
  auto self = get_strong();
  try {
    auto content = make<xaml::StackPanel>();
    content->Spacing(12);
    content->Width(392);
    content->Children().Append(DialogNote(
        L"Its own card, its own invoice, its own workspaces and people. Use one for each company you bill."));
    auto box = MakeTextBox(L"", false);
    box->PlaceholderText(L"e.g. Northwind Studio");
    box->MaxLength(80);
    auto field = Field(L"Name", box);
    field->Children().Append(Text(L"You can rename it later.", 11, FaintText()));
    content->Children().Append(field);
    content->Children().Append(
        DialogFinePrint("It costs nothing until it has a workspace. Its first workspace asks for a card."));
    auto error = DialogError();
    content->Children().Append(error);
    // Made once, outside the loop, so the typed name and the error line are still there when the
    // dialog opens again.
    auto dialog = MakeDialog(L"New organization", content, L"Create organization");
    while (true) {
      const auto answer = co_await ShowDialogAsync(dialog);
      // Closing the dialog by anything but its primary button ends here, before a request is made.
      if (answer != xaml::ContentDialogResult::Primary) co_return;
      const std::wstring name = pelora::util::TrimHstring(box->Text());
      if (name.empty()) {
        error->Text(L"Give the organization a name.");
        error->Visibility(xaml::Visibility::Visible);
        // The dialog has already closed by now; going round the loop is what brings it back with
        // the message.
        continue;
      }
      orch::OrchestratorClient client(orch::DefaultApiBase(), ApiTokenSource());
      const std::wstring reply = co_await client.CreateOrgAsync(FromUtf8(orch::MakeNameBody(ToUtf8(name))));
      const int32_t status = client.last_status;
      const std::wstring failedBody = client.last_error_body;
      co_await ResumeOnUi();
      if (status >= 200 && status <= 299) {
        const orgs::Org org = ReadCreatedOrg(reply);
        if (!org.id.empty() && !FindOrg(OrgList, org.id)) OrgList.orgs.push_back(org);
        // Only a reply with a readable id can be switched to. Without one the dialog still closes
        // and the current organization stays.
        if (!org.id.empty()) SwitchOrg(FromUtf8(org.id), Page::Workspace);
        co_return;
      }
      // A 401 is shown like any other refusal here; the next load signs out.
      error->Text(
          FromUtf8(orch::ErrorTextFromBody(status, ToUtf8(failedBody), pelora::util::CouldntTryAgain(kCreateVerb))));
      // The loop now shows the dialog again with this text, and the name can be corrected and sent
      // once more.
      error->Visibility(xaml::Visibility::Visible);
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: create dialog");
    // A dialog that could not be shown creates nothing.
  }
}

}  // namespace PeloraWindows::implementation
