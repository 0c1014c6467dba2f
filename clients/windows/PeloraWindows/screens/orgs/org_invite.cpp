// The invite dialog, the workspace access dialog (who can use one
// workspace) and the ownership transfer.
#include <memory>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/billing_records.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/orgs/org_refusal.h"
#include "PeloraWindows/screens/orgs/people.h"
#include "platform/debug.h"
#include "platform/json_text.h"

namespace pelora::orchestrator {

// The workspace ids are dropped for an owner even when some are passed in: role "owner" with ids
// {"w1"} gives "workspace_ids":[], while role "member" sends {"w1"} as it stands. The caller can
// therefore hand over the ticks without looking at the role first.
std::string MakeInviteBody(const std::string& email, const std::string& role, const std::vector<std::string>& ids) {
  // ordered_json writes the keys in the order they are set here; plain nlohmann::json would sort
  // them by name.
  nlohmann::ordered_json body;
  body["email"] = email;
  body["role"] = role;
  body["workspace_ids"] = role == "owner" ? std::vector<std::string>{} : ids;
  // dump() throws on text that is not valid UTF-8; in the invite dialog that exception ends in the
  // outer catch, before any request is sent.
  return body.dump();
}

// The inner pair of braces makes one key and value, so the result is an object: {"a","b"} becomes
// {"subs":["a","b"]}, and an empty list becomes {"subs":[]}.
std::string MakeSubsBody(const std::vector<std::string>& subs) { return nlohmann::json{{"subs", subs}}.dump(); }

}  // namespace pelora::orchestrator

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::orgs::Org;
using pelora::linux_client::orgs::Person;
using pelora::linux_client::orgs::WorkspacePerson;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {
// Falls back to the email for a person without a name; with both empty the result is empty too.
std::string ShownName(const std::string& name, const std::string& email) { return name.empty() ? email : name; }
Ref<xaml::TextBlock> Heading(const std::wstring& text) {
  return Text(text, 13, TextColor(), xaml::FontWeights::Medium);
}
}  // namespace

fire_and_forget App::ShowInviteDialog() {
  // Nobody awaits this coroutine, so it holds the App itself; without this reference the App could
  // go away while the dialog is open.
  auto self = get_strong();
  try {
    // The raw pointer is used only before the first co_await. The name, the id and the workspaces
    // are copied out of the App, because its organization list can change while the dialog waits.
    const Org* org = self->CurrentOrg();
    if (!org) co_return;
    const std::string orgName = org->name;
    const std::wstring orgId = self->CurrentOrgId;
    const auto workspaces = self->CurrentOrgWorkspaces();

    auto content = make<xaml::StackPanel>();
    content->Width(392);
    content->Spacing(12);
    content->Children().Append(
        DialogNote(L"They get a link by email. It works for 7 days, and only for this address."));
    auto email = self->MakeTextBox(L"", false);
    content->Children().Append(self->Field(L"Email", email));

    // Shared between the role switch's callback and the send loop below. It starts as "member" to
    // agree with the switch, which starts at index 0.
    auto role = std::make_shared<std::string>("member");
    // Stays null when the organization has no workspaces; the heading and the list are then left
    // out, and the role switch has nothing to hide.
    Ref<xaml::StackPanel> spaces;
    // Pairs each workspace id with its box, so the loop can read the ticks after the dialog closes
    // without searching the panels.
    std::vector<std::pair<std::string, Ref<xaml::CheckBox>>> ticks;
    if (!workspaces.empty()) {
      spaces = make<xaml::StackPanel>();
      spaces->Spacing(8);
      spaces->Children().Append(Heading(L"Workspaces they can use"));
      std::vector<Ref<xaml::UIElement>> rows;
      for (const auto& ws : workspaces) {
        auto box = make<xaml::CheckBox>();
        // Only the workspace selected in the app starts ticked, so an invitation sent without
        // touching the list covers at most that one.
        box->IsChecked(ws.id == self->SelectedWorkspaceId);
        rows.push_back(self->ChoiceRow(box, WorkspaceName(ws), L"", false));
        ticks.emplace_back(ToUtf8(ws.id), box);
      }
      spaces->Children().Append(self->ChoiceList(rows));
    }
    auto roleSection = make<xaml::StackPanel>();
    roleSection->Spacing(6);
    roleSection->Children().Append(Text(L"Role", 14, MutedText()));
    // The callback must not keep the panel alive, so it holds a weak reference. With no workspaces
    // this is empty and lock() gives null.
    std::weak_ptr<xaml::StackPanel> weakSpaces = spaces;
    roleSection->Children().Append(self->Segmented(
        {FromUtf8(RoleLabel("member")), FromUtf8(RoleLabel("owner"))}, 0, [role, weakSpaces](int32_t i) {
          *role = i == 1 ? "owner" : "member";
          // Choosing Owner hides the list but leaves its ticks alone, so going back to Member
          // brings the earlier choice back. The hidden ticks still reach MakeInviteBody, which
          // drops them for an owner.
          if (auto s = weakSpaces.lock())
            s->Visibility(i == 1 ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
        }));
    auto roleNote = Text(
        L"A member works in the workspaces you tick below. An owner sees every workspace, the card and the invoices, "
        L"and can invite people.",
        11, MutedText());
    roleNote->TextWrapping(xaml::TextWrapping::Wrap);
    roleSection->Children().Append(roleNote);
    content->Children().Append(roleSection);
    if (spaces) content->Children().Append(spaces);
    content->Children().Append(DialogFinePrint(
        "Whoever can use a workspace can read every file in it, including what other people left there."));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = self->MakeDialog(FromUtf8("Invite to " + orgName), content, L"Send invitation");
    // The same dialog is shown again after a refusal, so the address, the role and the ticks are
    // still there beside the error line. The loop ends when the dialog closes with anything but
    // its primary button, or when the service accepts.
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // Collected anew on each pass, since the ticks may have changed after a refusal.
      std::vector<std::string> ids;
      for (const auto& [id, box] : ticks)
        if (box->IsChecked().value_or(false)) ids.push_back(id);
      // Blanks around a pasted address are cut off here; the text box itself keeps what was typed.
      const std::string body =
          pelora::orchestrator::MakeInviteBody(pelora::util::TrimNarrow(ToUtf8(email->Text())), *role, ids);
      // The lambda captures by reference, which holds because this coroutine stays suspended, with
      // its locals in place, until Ask has finished. The phrase completes "Couldn't send the
      // invitation. Try again.", the fallback when the service gives no reason.
      if (co_await org_refusal::Ask(*self, pelora::orchestrator::DefaultApiBase(), error, "send the invitation",
                                    [&](auto& client) { return client.InviteToOrgAsync(orgId, FromUtf8(body)); })) {
        // The user may have moved to another page while the request ran; the list is loaded again
        // only if it is still the one showing.
        if (self->CurrentPage == Page::People) self->LoadPeople();
        co_return;
      }
    }
  } catch (...) {
    // No caller awaits this coroutine, so an exception has to end here.
    pelora::platform::log_current_exception(L"orgs: invite dialog", pelora::platform::ErrorDetail::CodeOnly);
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

std::string App::WhoCanUseTitle(const std::string& workspaceName) { return "Who can use " + workspaceName; }
std::string App::InviteOnPeopleNote(const std::string& orgName) {
  return "To add someone who is not in " + orgName + " yet, invite them on People.";
}
// Marks the signed-in person's own row: "A" stays "A" for others and becomes "A (you)" when the
// flag is set.
std::string App::NameWithYou(const std::string& name, bool you) { return you ? name + " (you)" : name; }

// Loads the people first and opens the dialog only if that worked. Saving sends the complete set
// of ticked members rather than the changes. The id is taken by value because it is needed again
// after several suspensions.
fire_and_forget App::ShowWorkspaceAccessDialog(std::wstring workspaceId) {
  auto self = get_strong();
  try {
    // This pointer is not touched after the first co_await; the title and organization name are
    // copied from it before the load starts.
    const auto* ws = self->FindWorkstation(workspaceId);
    if (!ws) co_return;
    const std::string title = WhoCanUseTitle(ToUtf8(WorkspaceName(*ws)));
    const std::string orgName = ToUtf8(ws->org_name);
    // A workspace is read and written on its own region's host.
    const std::wstring base = pelora::orchestrator::ApiBaseForRegion(self->WorkspaceRegion(workspaceId));
    pelora::orchestrator::OrchestratorClient client(base, self->ApiTokenSource());
    const std::wstring text = co_await client.GetWorkspacePeopleAsync(workspaceId);
    // The client keeps the outcome of its last request, so status and error text are read before
    // anything else could use it.
    const int32_t loadStatus = client.last_status;
    const std::wstring loadError = client.last_error_body;
    // The answer may arrive on another thread, while the dialogs and controls below belong to the
    // UI thread.
    co_await self->ResumeOnUi();
    const auto json = pelora::platform::ParseOutsideJson(ToUtf8(text));
    if (loadStatus != 200 || !json.is_object()) {
      // An answer of 200 whose text is not a JSON object counts as a failure too. It is passed on
      // as status 0, so that a success code is not given as the reason for an error.
      self->ShowInfo(FromUtf8(title), FromUtf8(pelora::orchestrator::ErrorTextFromBody(
                                          loadStatus == 200 ? 0 : loadStatus, ToUtf8(loadError),
                                          pelora::util::CouldntTryAgain("load the people"))));
      co_return;
    }
    // A key that is missing or does not hold an array gives an empty list, and the matching
    // section is then left out of the dialog instead of the load failing.
    auto list = [&](const char* key) {
      auto it = json.find(key);
      return it != json.end() && it->is_array() ? pelora::linux_client::orgs::ReadWorkspacePeople(*it)
                                                : std::vector<WorkspacePerson>{};
    };
    const auto owners = list("owners");
    const auto members = list("members");

    auto content = make<xaml::StackPanel>();
    content->Width(392);
    content->Spacing(12);
    content->Children().Append(DialogNote(L"Owners see every workspace. Tick the members who can work in this one."));
    if (!owners.empty()) {
      content->Children().Append(Heading(L"Owners"));
      std::vector<Ref<xaml::UIElement>> rows;
      for (const auto& o : owners) {
        auto box = make<xaml::CheckBox>();
        // Owners are shown ticked and locked because their access does not depend on this list.
        // Their boxes are not added to the ticks below, so an owner is not sent when saving.
        box->IsChecked(true);
        box->IsEnabled(false);
        rows.push_back(
            self->ChoiceRow(box, FromUtf8(NameWithYou(ShownName(o.name, o.email), o.you)), L"every workspace", false));
      }
      content->Children().Append(self->ChoiceList(rows));
    }
    std::vector<std::pair<std::string, Ref<xaml::CheckBox>>> ticks;
    if (!members.empty()) {
      content->Children().Append(Heading(L"Members"));
      std::vector<Ref<xaml::UIElement>> rows;
      for (const auto& m : members) {
        auto box = make<xaml::CheckBox>();
        // Each box starts from the member's present access, so saving without a change sends the
        // same set back.
        box->IsChecked(m.has_access);
        rows.push_back(
            self->ChoiceRow(box, FromUtf8(NameWithYou(ShownName(m.name, m.email), m.you)), FromUtf8(m.email), true));
        // The sub identifies the person in the request; names and emails serve only for display.
        ticks.emplace_back(m.sub, box);
      }
      content->Children().Append(self->ChoiceList(rows));
    }
    if (!orgName.empty()) content->Children().Append(DialogFinePrint(InviteOnPeopleNote(orgName)));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = self->MakeDialog(FromUtf8(title), content, L"Save");
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // With members s1, s2 and s3 and only the first two ticked, the body is
      // {"subs":["s1","s2"]}. With nothing ticked it is {"subs":[]}, which must stay a valid
      // choice: it names no member at all.
      std::vector<std::string> subs;
      for (const auto& [sub, box] : ticks)
        if (box->IsChecked().value_or(false)) subs.push_back(sub);
      const std::wstring body = FromUtf8(pelora::orchestrator::MakeSubsBody(subs));
      // Uses the same region host the people were read from, not the default one the other
      // organization dialogs use. A refusal appears in the error line and the loop shows the
      // dialog again with its ticks kept.
      if (co_await org_refusal::Ask(*self, base, error, "save who can use it",
                                    [&](auto& save) { return save.SetWorkspacePeopleAsync(workspaceId, body); }))
        co_return;
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: workspace access dialog");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

// Returns 0 when nobody can be named, 1 when the card is yours and 2 when someone else is named in
// adder. The out parameter is cleared first, so it holds text only with result 2.
int32_t App::CardAddedBy(const std::optional<pelora::linux_client::wsbill::Payer>& org, std::string& adder) {
  adder.clear();
  if (!org) return 0;
  // Checked before the names, so your own card is never credited to you in the third person.
  if (org->card_added_by_you) return 1;
  // The holder comes before the person who added the card. An entry with neither name nor email is
  // passed over, so a blank holder still lets card_added_by answer.
  for (const auto* ref : {&org->card_holder, &org->card_added_by}) {
    if (!ref->has_value()) continue;
    const std::string& text = (*ref)->name.empty() ? (*ref)->email : (*ref)->name;
    if (!text.empty()) {
      adder = text;
      return 2;
    }
  }
  return 0;
}

// Builds two or three lines: what the new owner gets, what you keep, and, when a card line is
// known, who goes on paying. It works from its arguments alone, so the preview can call it again
// for each choice.
std::vector<std::string> App::TransferConsequenceLines(const std::string& shortName, bool alreadyOwner,
                                                       const std::vector<std::string>& workspaceNames,
                                                       const std::string& orgName, const std::string& cardLine,
                                                       int32_t cardKind, const std::string& cardAdder) {
  std::vector<std::string> out;
  out.push_back(alreadyOwner ? shortName + " already owns it, so only your seat changes."
                             : shortName + " becomes an owner: the card, the invoices, the people, every workspace.");
  out.push_back(workspaceNames.empty()
                    ? "You become a member."
                    : "You become a member, and keep " + pelora::util::JoinAnd(workspaceNames) + ".");
  // An empty card line means the billing overview gave no usable card, and nothing is said about
  // payment. Kind 2 with a blank adder falls to the last wording, which names nobody; kind 1 is
  // the one that also promises the reminder in Billing.
  if (!cardLine.empty()) {
    if (cardKind == 1)
      out.push_back(orgName + " keeps paying with " + cardLine + ", the card you added, until " + shortName +
                    " replaces it. " + shortName + " sees a reminder in Billing.");
    else if (cardKind == 2 && !cardAdder.empty())
      out.push_back(orgName + " keeps paying with " + cardLine + ", the card " + cardAdder + " added, until " +
                    shortName + " replaces it.");
    else
      out.push_back(orgName + " keeps paying with " + cardLine + " until " + shortName + " replaces it.");
  }
  return out;
}

// The new owner is put first, so the list is never empty and its size picks the verb: "A" alone
// gives "A gets an email", while A with another owner takes "get".
std::string App::TransferEmailNote(const std::string& shortName, const std::vector<std::string>& otherOwners) {
  std::vector<std::string> names{shortName};
  names.insert(names.end(), otherOwners.begin(), otherOwners.end());
  return pelora::util::JoinAnd(names) + (names.size() == 1 ? " gets" : " get") +
         " an email. Only an owner can give ownership back.";
}

std::string App::TransferBody(const std::string& sub) { return nlohmann::json{{"to", sub}}.dump(); }

// Reads the billing overview before building anything, so the preview can name the card. The
// dialog then keeps one selected index, and a shared function redraws the consequences, the email
// note and the button label from it.
fire_and_forget App::ShowTransferDialog(Org org) {
  auto self = get_strong();
  try {
    const std::wstring orgId = FromUtf8(org.id);
    std::wstring overviewText;
    {
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
      overviewText = co_await client.GetBillingOverviewAsync(orgId);
    }
    co_await self->ResumeOnUi();
    std::string cardLine;
    pelora::orchestrator::BillingOverview overview;
    // Has its own try because the card is an extra: text that does not parse, or a card without
    // its last digits, leaves cardLine empty and the transfer can still be made.
    try {
      if (pelora::orchestrator::ParseBillingOverview(overviewText, overview) && overview.payment_method &&
          !overview.payment_method->last4.empty())
        cardLine = CardBrandName(ToUtf8(overview.payment_method->brand)) +
                   " \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2 " + ToUtf8(overview.payment_method->last4);
    } catch (const std::exception&) {
      // An overview that does not read only leaves the payment line out.
    }
    std::string adder;
    // The same text is read a second time, by another parser, for who added the card. The answer
    // matters only when cardLine is filled.
    const int32_t cardKind = CardAddedBy(
        pelora::linux_client::wsbill::ParsePayer(pelora::platform::ParseOutsideJson(ToUtf8(overviewText))), adder);
    // The candidates come from the People page's data, and the user may have left that page during
    // the billing request.
    if (self->CurrentPage != Page::People) co_return;
    std::vector<Person> candidates;
    // You are left out, but other owners stay in: handing over to one of them changes only your
    // own seat.
    for (const auto& p : self->PeopleReply.people)
      if (!p.you) candidates.push_back(p);
    if (candidates.empty()) co_return;
    std::vector<std::string> workspaceNames;
    for (const auto& ws : self->CurrentOrgWorkspaces()) workspaceNames.push_back(ToUtf8(WorkspaceName(ws)));
    // A copy, so the preview goes on matching the candidates even if the page loads its people
    // again meanwhile.
    const auto people = self->PeopleReply.people;

    auto content = make<xaml::StackPanel>();
    // At least 392 wide, and as wide as the dialog its title or buttons widen.
    content->MinWidth(392);
    content->Spacing(12);
    content->Children().Append(
        DialogNote(L"Choose who owns it after you. It happens at once, and you stay as a member."));
    content->Children().Append(Heading(L"New owner"));
    // Index into candidates, shared by the radio buttons, the preview and the send loop. It starts
    // at 0, like the first radio button, and candidates is not empty here.
    auto selected = std::make_shared<size_t>(0);
    auto preview = make<xaml::StackPanel>();
    auto note = DialogFinePrint("");
    // The primary label is empty for now; the first call of showPreview fills it in before the
    // dialog is shown.
    auto dialog = self->MakeDialog(FromUtf8(TransferTitle(org.name)), content, L"");
    // The preview function holds the App and the controls weakly. Strong references could form a
    // ring from dialog to content to handler and back, which would never be freed.
    std::weak_ptr<App> weakApp = self;
    std::weak_ptr<xaml::StackPanel> weakPreview = preview;
    std::weak_ptr<xaml::TextBlock> weakNote = note;
    std::weak_ptr<xaml::ContentDialog> weakDialog = dialog;
    // Copies the lists and texts it uses, so later calls do not depend on this coroutine's locals.
    // Naming self or dialog inside it would capture a strong reference; use the locked ones.
    auto showPreview = std::make_shared<std::function<void()>>([=, name = org.name] {
      auto app = weakApp.lock();
      auto panel = weakPreview.lock();
      auto line = weakNote.lock();
      auto d = weakDialog.lock();
      if (!app || !panel || !line || !d || *selected >= candidates.size()) return;
      const Person& p = candidates[*selected];
      const std::string shortName = ShortName(p.name, p.email);
      std::vector<std::string> owners;
      // The other owners who get an email: not you, and not the chosen person, whom
      // TransferEmailNote already puts first.
      for (const auto& o : people)
        if (o.role == "owner" && !o.you && o.sub != p.sub) owners.push_back(ShownName(o.name, o.email));
      panel->Children().Clear();
      panel->Children().Append(app->BulletList(
          TransferConsequenceLines(shortName, p.role == "owner", workspaceNames, name, cardLine, cardKind, adder)));
      line->Text(FromUtf8(TransferEmailNote(shortName, owners)));
      d->PrimaryButtonText(NamedButtonLabel("Transfer", "to " + ShownName(p.name, p.email)));
    });
    std::vector<Ref<xaml::UIElement>> rows;
    for (size_t i = 0; i < candidates.size(); ++i) {
      auto radio = make<xaml::RadioButton>();
      radio->GroupName(L"transfer-owner");
      // Set before the Checked handler is attached, so this does not run it; the first preview is
      // drawn by the direct call further down.
      radio->IsChecked(i == 0);
      std::weak_ptr<std::function<void()>> weakShow = showPreview;
      radio->Checked([selected, i, weakShow](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
        try {
          *selected = i;
          // This coroutine owns the preview function. Once it has ended, lock() gives null and a
          // late event changes nothing but the index.
          if (auto show = weakShow.lock()) (*show)();
        } catch (...) {
          pelora::platform::log_current_exception(L"orgs: transfer choice");
        }
      });
      const auto& p = candidates[i];
      rows.push_back(self->ChoiceRow(radio, FromUtf8(ShownName(p.name, p.email)),
                                     FromUtf8(p.role == "owner" ? "Owner" : "Member"), false));
    }
    content->Children().Append(self->ChoiceList(rows));
    content->Children().Append(preview);
    content->Children().Append(note);
    auto error = DialogError();
    content->Children().Append(error);
    (*showPreview)();
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // Read after the dialog closes and on every pass, so a different choice made after a refusal
      // is the one sent.
      const Person& to = candidates[*selected];
      if (co_await org_refusal::Ask(
              *self, pelora::orchestrator::DefaultApiBase(), error, "transfer " + org.name,
              [&](auto& client) { return client.TransferOrgAsync(orgId, FromUtf8(TransferBody(to.sub))); })) {
        if (self->CurrentPage == Page::People) self->LoadPeople();
        co_return;
      }
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: transfer dialog", pelora::platform::ErrorDetail::CodeOnly);
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

}  // namespace PeloraWindows::implementation
