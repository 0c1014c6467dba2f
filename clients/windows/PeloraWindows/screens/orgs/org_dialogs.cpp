// The dialogs an owner opens from a person's row: the member's workspaces.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/orgs/org_refusal.h"
#include "PeloraWindows/screens/orgs/people.h"
#include "platform/debug.h"

namespace pelora::orchestrator {

// The inner braces form one key and value pair, so the result is an object such as
// {"workspace_ids":["a","b"]}. An empty list is sent as [], not left out.
std::string MakeWorkspaceIdsBody(const std::vector<std::string>& ids) {
  return nlohmann::json{{"workspace_ids", ids}}.dump();
}

}  // namespace pelora::orchestrator

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::orgs::Person;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

std::string App::MemberWorkspacesTitle(const std::string& name) { return "What " + name + " can use"; }
std::string App::WorkspacesInTitle(const std::string& orgName) { return "Workspaces in " + orgName; }
std::string App::UntickNote(const std::string& shortName) {
  return "Unticking a workspace takes it away at once: " + shortName +
         "'s SSH keys leave its machines, and the devices " + shortName + " paired stop connecting to them.";
}

// With a ticked, a and b listed, and a person who has b and c, the result is a and c: b was shown
// and unticked, so it goes, while c was not shown and stays. The second search keeps an id from
// being added twice.
std::vector<std::string> App::KeptWorkspaceIds(const std::vector<std::string>& ticked,
                                               const std::vector<std::string>& listed, const Person& person) {
  std::vector<std::string> out = ticked;
  // Access the dialog could not show is not the user's to take away here.
  for (const auto& ref : person.workspaces)
    if (std::find(listed.begin(), listed.end(), ref.id) == listed.end() &&
        std::find(out.begin(), out.end(), ref.id) == out.end())
      out.push_back(ref.id);
  return out;
}

// The person is taken by value because the coroutine goes on after the caller has returned; a
// reference could dangle at the first co_await.
fire_and_forget App::ShowMemberWorkspacesDialog(Person person) {
  // The strong reference keeps the App alive while the dialog is open.
  auto self = get_strong();
  try {
    const auto* org = self->CurrentOrg();
    if (!org) co_return;
    // org points into the App's organization list, which may change while the dialog waits, so the
    // name and id are copied out now.
    const std::string orgName = org->name;
    const std::wstring orgId = FromUtf8(org->id);
    const auto workspaces = self->CurrentOrgWorkspaces();
    const std::string shortName = ShortName(person.name, person.email);

    auto content = make<xaml::StackPanel>();
    content->Width(392);
    content->Spacing(12);
    content->Children().Append(
        DialogNote(L"A member works only in the workspaces ticked here. Owners always see every workspace."));
    auto heading = Text(WorkspacesInTitle(orgName), 13, TextColor(), xaml::FontWeights::Medium);
    heading->TextWrapping(xaml::TextWrapping::Wrap);  // the organization's name reads whole
    content->Children().Append(heading);
    // boxes and listed grow together, one entry per workspace, and Save relies on the shared index
    // to turn a ticked box back into its id.
    std::vector<Ref<xaml::CheckBox>> boxes;
    std::vector<Ref<xaml::UIElement>> rows;
    std::vector<std::string> listed;
    for (const auto& ws : workspaces) {
      auto box = make<xaml::CheckBox>();
      const std::string id = ToUtf8(ws.id);
      listed.push_back(id);
      // The starting ticks come from the person's record, matched by id, so two workspaces with
      // the same name stay apart.
      box->IsChecked(std::any_of(person.workspaces.begin(), person.workspaces.end(),
                                 [&](const auto& ref) { return ref.id == id; }));
      rows.push_back(self->ChoiceRow(box, WorkspaceName(ws), L"", false));
      boxes.push_back(box);
    }
    content->Children().Append(self->ChoiceList(rows));
    content->Children().Append(DialogFinePrint(UntickNote(shortName)));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = self->MakeDialog(FromUtf8(MemberWorkspacesTitle(person.name.empty() ? person.email : person.name)),
                                   content, L"Save");
    // Without a list that read, the ticks would not show what the member has.
    dialog->IsPrimaryButtonEnabled(self->PeopleWorkspacesRead);
    // The loop ends when the user closes the dialog or a save succeeds. After a refusal the same
    // dialog is shown again, with the ticks as the user left them and the error block in its
    // content.
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      std::vector<std::string> ticked;
      // IsChecked gives an optional value; a box without one counts as unticked.
      for (size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i]->IsChecked().value_or(false)) ticked.push_back(listed[i]);
      // The body carries the full set of ids to keep rather than the changes, which is why access
      // that was not listed has to be merged back in.
      const std::string body = pelora::orchestrator::MakeWorkspaceIdsBody(KeptWorkspaceIds(ticked, listed, person));
      // The callback captures by reference, which holds because the co_await keeps this frame and
      // its locals in place until the request is done.
      if (co_await org_refusal::Ask(*self, pelora::orchestrator::DefaultApiBase(), error,
                                    "save what " + shortName + " can use", [&](auto& client) {
                                      return client.SetOrgPersonWorkspacesAsync(orgId, FromUtf8(person.sub),
                                                                                FromUtf8(body));
                                    })) {
        // The user may have moved to another page while the request ran, so the list is reloaded
        // only if People is still showing.
        if (self->CurrentPage == Page::People) self->LoadPeople();
        co_return;
      }
    }
  } catch (...) {
    // Nobody awaits a fire_and_forget coroutine, so a failure has to be caught and logged here; no
    // caller could receive it.
    pelora::platform::log_current_exception(L"orgs: member workspaces dialog");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

}  // namespace PeloraWindows::implementation

namespace PeloraWindows::implementation {

// The record is a copy, so the name compared on Save is the one the dialog opened with, even if
// the list is reloaded meanwhile.
fire_and_forget App::ShowRenameOrgDialog(pelora::linux_client::orgs::Org org) {
  auto self = get_strong();
  try {
    auto content = make<xaml::StackPanel>();
    content->Spacing(12);
    content->Width(392);
    content->Children().Append(DialogNote(L"Everyone in it sees the new name, in the switcher and on People."));
    auto box = self->MakeTextBox(FromUtf8(org.name), false);
    // The box counts UTF-16 units, so 80 here can be more than 80 bytes once the name is turned
    // into UTF-8.
    box->MaxLength(80);
    auto field = self->Field(L"Name", box);
    auto note = Text(L"Invoices keep the name in the billing details. Change that on Billing.", 11, FaintText());
    note->TextWrapping(xaml::TextWrapping::Wrap);
    field->Children().Append(note);
    content->Children().Append(field);
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = self->MakeDialog(FromUtf8("Rename " + org.name), content, L"Save");
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // Trimmed before both checks: a name of blanks counts as empty, and "Acme " counts as the
      // unchanged "Acme".
      const std::string name = pelora::util::TrimNarrow(ToUtf8(box->Text()));
      if (name.empty()) {
        error->Text(L"Give the organization a name.");
        error->Visibility(xaml::Visibility::Visible);
        // Showing the dialog again needs no rebuilding: the box keeps its text and the message is
        // now visible.
        continue;
      }
      // An unchanged name closes the dialog without sending a request.
      if (name == org.name) co_return;
      // A true result means the rename went through; otherwise the loop offers the dialog again
      // with the typed name still in the box.
      if (co_await org_refusal::Ask(
              *self, pelora::orchestrator::DefaultApiBase(), error, "rename the organization", [&](auto& client) {
                return client.RenameOrgAsync(FromUtf8(org.id), FromUtf8(pelora::orchestrator::MakeNameBody(name)));
              })) {
        // The reload lets People pick up the new name; on other pages no load is started from
        // here.
        if (self->CurrentPage == Page::People) self->LoadPeople();
        co_return;
      }
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: rename dialog");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

}  // namespace PeloraWindows::implementation
