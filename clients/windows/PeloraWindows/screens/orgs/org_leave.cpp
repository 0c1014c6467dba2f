// Leaving and deleting the current organization, what the program forgets
// after either, and removing a person from it.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/orgs/org_refusal.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::orgs::Org;
using pelora::linux_client::orgs::Person;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {
std::string ShownName(const Person& p) { return p.name.empty() ? p.email : p.name; }
}  // namespace

std::string App::LeaveTitle(const std::string& orgName) { return "Leave " + orgName + "?"; }

// The owner case comes first, since an owner loses everything whatever the list holds. A member
// with workspaces sees them named, and one without any is told that leaving only takes them out.
std::string App::LeaveLossText(bool owner, const std::vector<std::string>& workspaceNames, const std::string& orgName) {
  if (owner) return "You lose every workspace in " + orgName + " the moment you confirm.";
  if (!workspaceNames.empty()) return "You lose " + pelora::util::JoinAnd(workspaceNames) + " the moment you confirm.";
  return "You have no workspace in " + orgName + " yet. Leaving takes you out of it.";
}

// Gives four lines to someone with access to machines and two to someone without. An owner counts
// as having access even with an empty workspace list, and then the organization's name stands in
// for the workspaces.
std::vector<std::string> App::LeaveBullets(bool owner, const std::vector<std::string>& workspaceNames,
                                           const std::string& orgName) {
  std::vector<std::string> out;
  if (owner || !workspaceNames.empty()) {
    // The parentheses around the choice are needed: + binds tighter than ?:, so without them the
    // text in front would become part of the condition.
    out.push_back("Your SSH keys leave every machine in " + (owner ? orgName : pelora::util::JoinAnd(workspaceNames)) +
                  ".");
    out.push_back("The laptops and phones you paired stop connecting to those machines.");
  }
  out.push_back("What you started keeps running, and the owners can see it.");
  out.push_back("To come back, an owner invites you again.");
  return out;
}

// An empty result means there is no other owner to tell, and LeaveOrg then leaves the note out. An
// owner who leaves reads "the other owner", a member reads "the owner"; several owners are named
// only to a member.
std::string App::LeaveNotifyText(bool owner, const std::vector<std::string>& ownerNames) {
  if (ownerNames.empty()) return {};
  if (owner)
    return ownerNames.size() == 1 ? "The other owner, " + ownerNames[0] + ", gets an email saying you left."
                                  : "The other owners get an email saying you left.";
  if (ownerNames.size() == 1) return "The owner, " + ownerNames[0] + ", gets an email saying you left.";
  return "The owners, " + pelora::util::JoinAnd(ownerNames) + ", get an email saying you left.";
}

// Changes only what the program holds in memory. Both callers run it after the service has
// accepted the request, so a refusal leaves the lists as they were.
void App::ForgetOrg(const std::wstring& orgId) {
  std::erase_if(Workspaces, [&](const auto& w) { return w.org_id == orgId; });
  // Workspaces carry the organization id as wide text while the organization list keeps it as
  // UTF-8, so both forms are needed.
  const std::string id = ToUtf8(orgId);
  std::erase_if(OrgList.orgs, [&](const Org& o) { return o.id == id; });
  // Runs after the erase, so front() is an organization that remains. With a, b and c listed and a
  // as default, forgetting a makes b the default; forgetting b leaves a. With none left the
  // default becomes empty.
  if (OrgList.default_org_id == id) OrgList.default_org_id = OrgList.orgs.empty() ? "" : OrgList.orgs.front().id;
  // Comes last, so the switch already sees the shortened lists. It goes to the default even when
  // the forgotten organization was not the default, and gets an empty id when none is left.
  SwitchOrg(FromUtf8(OrgList.default_org_id), Page::People);
}

// Gathers what you lose and who will be told from the loaded people, then asks until you cancel or
// the service accepts. Org is a copy, so its name and id outlast any change to the App's list.
fire_and_forget App::LeaveOrg(Org org) {
  auto self = get_strong();
  try {
    const std::wstring orgId = FromUtf8(org.id);
    const bool owner = self->PeopleIsOwner();
    std::vector<std::string> names;
    // Without an entry for yourself the names stay empty, and a member then gets the wording for
    // having no workspace. The pointer is not used past this loop.
    if (const Person* me = self->SelfPerson())
      for (const auto& w : me->workspaces) names.push_back(w.name);
    std::vector<std::string> owners;
    // Collects the owners who stay; you are skipped because the note speaks of the others.
    for (const auto& p : self->PeopleReply.people)
      if (p.role == "owner" && !p.you) owners.push_back(ShownName(p));

    auto content = make<xaml::StackPanel>();
    content->Spacing(14);
    content->Width(392);
    content->Children().Append(DialogNote(FromUtf8(LeaveLossText(owner, names, org.name))));
    content->Children().Append(self->BulletList(LeaveBullets(owner, names, org.name)));
    if (auto notify = LeaveNotifyText(owner, owners); !notify.empty())
      content->Children().Append(DialogFinePrint(notify));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog = self->MakeDialog(FromUtf8(LeaveTitle(org.name)), content, NamedButtonLabel("Leave", org.name));
    StyleDangerButton(dialog);
    // A refusal is written into the error line and the same dialog comes back, so the reason can
    // be read and the request tried again.
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      if (co_await org_refusal::Ask(*self, pelora::orchestrator::DefaultApiBase(), error, "leave the organization",
                                    [&](auto& client) { return client.LeaveOrgAsync(orgId); })) {
        self->ForgetOrg(orgId);
        co_return;
      }
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: leave");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

// Deletion stays locked until the organization's name has been typed exactly. The dialog is put
// together here rather than by MakeDialog, with a title in the danger colour.
fire_and_forget App::ConfirmDeleteOrg(Org org) {
  auto self = get_strong();
  try {
    const std::wstring orgId = FromUtf8(org.id);
    const std::wstring name = FromUtf8(org.name);
    auto content = make<xaml::StackPanel>();
    content->Spacing(12);
    content->Width(392);
    // The name to type is shown whole, wrapped, above the box: the box's
    // placeholder is cut at its edge.
    auto ask = make<xaml::StackPanel>();
    ask->Spacing(4);
    ask->Children().Append(Text(L"Type the name to confirm", 12, MutedText(), xaml::FontWeights::Medium));
    auto whole = Text(name, 13, TextColor(), xaml::FontWeights::SemiBold);
    whole->TextWrapping(xaml::TextWrapping::Wrap);
    whole->IsTextSelectionEnabled(true);
    ask->Children().Append(whole);
    content->Children().Append(ask);
    auto box = self->MakeTextBox(L"", false);
    box->PlaceholderText(name);
    content->Children().Append(box);
    auto error = DialogError();
    content->Children().Append(error);

    auto dialog = make<xaml::ContentDialog>();
    // A ContentDialog needs the XamlRoot of the window it belongs to before it can be shown.
    if (self->RootGrid) dialog->XamlRoot(self->RootGrid->XamlRoot());
    // Follows the app's own light or dark setting, which the dialog would not otherwise be told
    // about.
    dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
    dialog->Title(DialogTitle(FromUtf8(DeleteLabel(org.name)), content, Danger()));
    dialog->Content(self->DialogScroller(content, 0));
    dialog->PrimaryButtonText(L"Delete organization");
    dialog->CloseButtonText(L"Cancel");
    // Enter stands for Delete, but only while that button is enabled, so it does nothing until the
    // name matches.
    dialog->DefaultButton(xaml::ContentDialogButton::Primary);
    // Only the exact name, capitals and blanks as they stand, lets it delete.
    dialog->IsPrimaryButtonEnabled(false);
    StyleDangerButton(dialog);
    // The box sits inside the dialog and owns this handler, so a strong reference to either would
    // keep both alive after closing.
    std::weak_ptr<xaml::ContentDialog> weakDialog = dialog;
    std::weak_ptr<xaml::TextBox> weakBox = box;
    // Runs at each edit and can lock the button again: for the name "Lab", both "lab" and "Lab "
    // leave it disabled, and going on to type after a match disables it once more.
    box->TextChanged([weakDialog, weakBox, name](const Ref<xaml::Object>&, const xaml::TextChangedEventArgs&) {
      auto d = weakDialog.lock();
      auto b = weakBox.lock();
      if (d && b) d->IsPrimaryButtonEnabled(b->Text() == name);
    });
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // Sends what was typed rather than the stored name; the button's condition makes the two
      // equal.
      const std::string body = pelora::orchestrator::MakeNameBody(ToUtf8(box->Text()));
      if (co_await org_refusal::Ask(*self, pelora::orchestrator::DefaultApiBase(), error, "delete the organization",
                                    [&](auto& client) { return client.DeleteOrgAsync(orgId, FromUtf8(body)); })) {
        // The organization no longer exists for this user, so it is dropped from memory at once
        // instead of being loaded again.
        self->ForgetOrg(orgId);
        co_return;
      }
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: delete dialog");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

std::string App::RemoveTitle(const std::string& displayName, const std::string& orgName) {
  return "Remove " + displayName + " from " + orgName + "?";
}

// Follows the same order of cases as LeaveLossText, in the third person: owner first, then named
// workspaces, then no workspace at all.
std::string App::RemoveSummaryText(const std::string& shortName, bool owner,
                                   const std::vector<std::string>& workspaceNames, const std::string& orgName) {
  if (owner) return shortName + " loses every workspace in " + orgName + " the moment you confirm.";
  if (!workspaceNames.empty())
    return shortName + " loses " + pelora::util::JoinAnd(workspaceNames) + " the moment you confirm.";
  return shortName + " has no workspace in " + orgName + " yet. Removing takes " + shortName + " out of it.";
}

// The lines on keys and paired devices appear only for someone with access, the line on running
// machines only when there are some, and the one on copied files in every case.
std::vector<std::string> App::RemoveBullets(const std::string& shortName, bool owner,
                                            const std::vector<std::string>& workspaceNames, const std::string& orgName,
                                            const std::vector<std::pair<std::string, int32_t>>& running) {
  std::vector<std::string> out;
  if (owner || !workspaceNames.empty()) {
    out.push_back(shortName + "'s SSH keys leave every machine in " +
                  (owner ? orgName : pelora::util::JoinAnd(workspaceNames)) + ".");
    out.push_back("The laptops and phones " + shortName + " paired stop connecting to those machines.");
  }
  int32_t total = 0;
  std::vector<std::string> pieces;
  // Only the first piece carries the noun, so the later ones read as a continuation. Counts of 1
  // in A and 3 in B give "1 machine in A" and "3 in B"; a first count of 2 gives "2 machines in
  // A".
  for (const auto& [workspace, count] : running) {
    std::string piece = std::to_string(count);
    if (pieces.empty()) piece += count == 1 ? " machine" : " machines";
    pieces.push_back(piece + " in " + workspace);
    total += count;
  }
  if (total >= 1) {
    // Chosen by the total, not by the number of workspaces: one machine in one workspace is "it",
    // one in each of two is "them".
    const std::string word = total == 1 ? "it" : "them";
    out.push_back("What " + shortName + " started keeps running: " + pelora::util::JoinAnd(pieces) + ". Pause " + word +
                  " on Machines if you want " + word + " stopped.");
  }
  out.push_back("Files " + shortName + " already copied off a machine cannot be taken back.");
  return out;
}

// Names the other owner when there is exactly one. With none the result is empty, which the caller
// takes as a sign to leave the note out.
std::string App::RemoveEmailNote(const std::vector<std::string>& otherOwners, const std::string& shortName) {
  if (otherOwners.empty()) return {};
  if (otherOwners.size() == 1)
    return "The other owner, " + otherOwners[0] + ", gets an email saying you removed " + shortName + ".";
  return "The other owners get an email saying you removed " + shortName + ".";
}

// Counts from the machine lists already in memory and sends no request. The result keeps the order
// of the organization's workspaces, which RemoveBullets relies on for its wording.
std::vector<std::pair<std::string, int32_t>> App::RunningMachinesOf(const std::string& sub) const {
  std::vector<std::pair<std::string, int32_t>> out;
  const std::wstring who = FromUtf8(sub);
  for (const auto& ws : CurrentOrgWorkspaces()) {
    auto slice = MachineSlices.find(ws.id);
    // A workspace whose machines have not been loaded is passed over, so the counts cover only
    // what the program knows at this moment.
    if (slice == MachineSlices.end()) continue;
    int32_t count = 0;
    for (const auto& entry : slice->second.machines) {
      const auto& m = entry.machine;
      // Every status other than paused and deleted counts as running, including one this code does
      // not know.
      if (m.attached_by == who && m.status != L"paused" && m.status != L"deleted") ++count;
    }
    // Workspaces with a count of zero are left out, so no "0 machines" piece can appear in the
    // text.
    if (count > 0) out.emplace_back(ToUtf8(WorkspaceName(ws)), count);
  }
  return out;
}

// Takes the person by value, because the page's list can be replaced while the dialog waits and
// the sub is still needed for the request.
fire_and_forget App::ShowRemovePersonDialog(Person person) {
  auto self = get_strong();
  try {
    // The pointer serves only for the name; that and the id are copied before the first
    // suspension.
    const Org* org = self->CurrentOrg();
    if (!org) co_return;
    const std::string orgName = org->name;
    const std::wstring orgId = self->CurrentOrgId;
    const std::string display = ShownName(person);
    const std::string shortName = ShortName(person.name, person.email);
    const bool owner = person.role == "owner";
    std::vector<std::string> names;
    for (const auto& w : person.workspaces) names.push_back(w.name);
    std::vector<std::string> owners;
    // Owners who will be told: neither you, who does the removing, nor the person removed, who may
    // be an owner too.
    for (const auto& p : self->PeopleReply.people)
      if (p.role == "owner" && !p.you && p.sub != person.sub) owners.push_back(ShownName(p));

    auto content = make<xaml::StackPanel>();
    content->Spacing(14);
    // At least 392 wide, and as wide as the dialog its title or buttons widen.
    content->MinWidth(392);
    content->Children().Append(DialogNote(FromUtf8(RemoveSummaryText(shortName, owner, names, orgName))));
    // The running machines are counted once, when the dialog is built; a refusal that brings it
    // back does not count them again.
    content->Children().Append(
        self->BulletList(RemoveBullets(shortName, owner, names, orgName, self->RunningMachinesOf(person.sub))));
    if (auto note = RemoveEmailNote(owners, shortName); !note.empty())
      content->Children().Append(DialogFinePrint(note));
    auto error = DialogError();
    content->Children().Append(error);
    auto dialog =
        self->MakeDialog(FromUtf8(RemoveTitle(display, orgName)), content, NamedButtonLabel("Remove", display));
    StyleDangerButton(dialog);
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      // The full display name goes into the error phrase, as in the title and the button, while
      // the text above uses the short one.
      if (co_await org_refusal::Ask(
              *self, pelora::orchestrator::DefaultApiBase(), error, "remove " + display,
              [&](auto& client) { return client.RemoveOrgPersonAsync(orgId, FromUtf8(person.sub)); })) {
        // You stay in the organization, so the list is loaded again rather than forgotten, and
        // only if the People page is still showing.
        if (self->CurrentPage == Page::People) self->LoadPeople();
        co_return;
      }
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: remove person dialog");
    // A dialog that could not show, or a failure outside the request: nothing more is shown.
  }
}

}  // namespace PeloraWindows::implementation
