// The People page: its loader, the people reply App keeps, the header, the
// people and invitation lists and the organization's own actions.
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/orchestrator/workstation_records.h"
#include "platform/debug.h"
#include "platform/json_text.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::orgs::Org;
using pelora::linux_client::orgs::Person;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {
// Shared by LeaveRowText and the owner's Leave rows in RenderPeople, so the warning reads the same
// wherever an owner sees it.
constexpr const char* kOwnLeaveText =
    "You lose every workspace in it. An owner can invite you back. The last owner transfers first.";
constexpr const char* kRenameText =
    "The name everybody in it sees in the switcher. Invoices carry the name in its billing details.";

// One text for every way the page can end up without people: no organization to ask about, a
// refused or unreadable reply, or a render with no current organization.
std::wstring LoadFailedText() { return FromUtf8(pelora::util::CouldntTryAgain("load the people")); }

// RenderPeople uses this to choose an owner's rows: with a signup creator among the people, the
// Transfer and Delete rows are left out.
bool CreatorListed(const pelora::linux_client::orgs::People& reply) {
  for (const auto& p : reply.people)
    if (p.signup_creator) return true;
  return false;
}
}  // namespace

void App::BuildPeoplePage() {
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  // The inner panel is what later draws clear and refill; the outer one keeps the page's padding
  // and stays mounted.
  PeoplePanel = make<xaml::StackPanel>();
  PeoplePanel->Spacing(24);
  page->Children().Append(PeoplePanel);
  MountPage(page);
  // The loading line goes in before the load starts, because LoadPeople replaces the panel's
  // content when it finishes. In the other order this line could cover a result.
  ShowPeopleMessage(L"Loading people\u2026");
  LoadPeople();
}

// Replaces everything in the panel, header included, so a message never stands above rows from an
// earlier draw.
void App::ShowPeopleMessage(const std::wstring& text) {
  if (!PeoplePanel) return;
  PeoplePanel->Children().Clear();
  PeoplePanel->Children().Append(PageHeader(L"People", L""));
  auto line = Text(text, 14, MutedText());
  line->Margin(xaml::ThicknessUniform(4));
  PeoplePanel->Children().Append(line);
}

namespace {
// Counts a load in App::PeopleTasks for as long as it lives.
struct PeopleTask {
  explicit PeopleTask(int32_t& n) : count(n) { ++count; }
  ~PeopleTask() { --count; }
  PeopleTask(const PeopleTask&) = delete;
  PeopleTask& operator=(const PeopleTask&) = delete;
  int32_t& count;
};
}  // namespace

// Loads in two steps: the organizations and workspaces first, then the people of whichever
// organization is current after that. After each wait it checks that the page is still open and
// that no newer load has begun, and only then touches the page.
fire_and_forget App::LoadPeople() {
  auto self = get_strong();
  // Declared after self, so it is destroyed first and its reference into App is still valid when
  // the count goes down. As a local it counts down on every exit, early returns and exceptions
  // included.
  PeopleTask task(self->PeopleTasks);
  // Each load takes the next number. If load 4 is waiting when load 5 starts, load 4 finds 5 in
  // PeopleGeneration and stops without drawing.
  const uint64_t generation = ++self->PeopleGeneration;
  try {
    pelora::linux_client::orgs::OrgList orgs;
    bool orgsRead = false;
    std::wstring workspacesText;
    {
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
      const std::wstring orgsText = co_await client.ListOrgsAsync();
      // The status has to be read here: the workspaces request below uses the same client and sets
      // last_status anew.
      orgsRead = pelora::orchestrator::ParseOrgs(orgsText, client.last_status, orgs);
      std::wstring userId;
      if (auto stored = pelora::auth::LoadTokens()) userId = stored->subject;
      workspacesText = co_await client.ListWorkstationsAsync(userId);
      // A refusal's error body is no list.
      if (client.last_status != 200) workspacesText.clear();
    }
    // App's lists and the panel are changed only after this return to the UI thread.
    co_await self->ResumeOnUi();
    if (!self->PeoplePanel || self->CurrentPage != Page::People || generation != self->PeopleGeneration) co_return;
    if (!self->SignedIn()) {
      self->ShowSignIn();
      co_return;
    }
    // When the organizations could not be read, the list from an earlier load stays in use, and
    // the page can still go on to ask for the people.
    if (orgsRead) {
      self->OrgList.orgs = std::move(orgs.orgs);
      self->OrgList.default_org_id = std::move(orgs.default_org_id);
      self->OrgList.loaded = true;
    }
    // Only a reply that reads replaces the list, and the regions go with it,
    // so a workspace first seen here is addressed on its own region's base.
    if (!workspacesText.empty() && nlohmann::json::accept(ToUtf8(workspacesText))) {
      self->Workspaces = pelora::orchestrator::ParseWorkstations(workspacesText);
      self->WorkspaceRegions.clear();
      for (const auto& ws : self->Workspaces) self->WorkspaceRegions[ws.id] = ws.region;
      // Records whether this load's workspaces reply was read. On a failure the older Workspaces
      // are kept, and this flag is what tells them from fresh ones.
      self->PeopleWorkspacesRead = true;
    } else {
      self->PeopleWorkspacesRead = false;
    }
    // Only a list that was really loaded may say that the user has no organization; the workspace
    // page shows that state. A failed first load falls through to the error text below.
    if (self->OrgList.loaded && self->OrgList.orgs.empty()) {
      self->ShowSection(Page::Workspace);
      co_return;
    }
    // The current organization is settled before its id is copied, since the new list may no
    // longer hold the one chosen earlier.
    self->RestoreCurrentOrg();
    self->RefreshSidebar();
    // A copy, so the people reply can be matched against the organization it was asked for, even
    // if the user switches during the request.
    const std::wstring orgId = self->CurrentOrgId;
    if (!self->OrgList.loaded || orgId.empty()) {
      self->ShowPeopleMessage(LoadFailedText());
      co_return;
    }
    std::wstring peopleText;
    int32_t status = 0;
    {
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
      peopleText = co_await client.ListOrgPeopleAsync(orgId);
      status = client.last_status;
    }
    co_await self->ResumeOnUi();
    // The second wait gives the user another chance to leave the page, so the checks made after
    // the first one are repeated.
    if (!self->PeoplePanel || self->CurrentPage != Page::People) co_return;
    // The user switched organization meanwhile, or a newer load started: that one draws.
    if (self->CurrentOrgId != orgId || generation != self->PeopleGeneration) co_return;
    pelora::linux_client::orgs::People reply;
    const auto json = pelora::platform::ParseOutsideJson(ToUtf8(peopleText));
    // The reply is parsed into a local and moved in only when it is complete, so a refused or
    // malformed one leaves the earlier PeopleReply unchanged.
    if (status == 200 && pelora::linux_client::orgs::ParsePeople(json, reply)) {
      self->PeopleReply = std::move(reply);
      self->RenderPeople();
    } else {
      self->ShowPeopleMessage(LoadFailedText());
    }
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: load people");
    // A failed load leaves the page as it is; the next visit loads again.
  }
}

// The role in the people reply wins over the organization list. The list answers only while the
// reply carries no role, as before the first load.
bool App::PeopleIsOwner() const {
  if (!PeopleReply.role.empty()) return PeopleReply.role == "owner";
  return CurrentOrgIsOwner();
}

// The pointer leads into PeopleReply and is valid only until the next load replaces it, so use it
// at once and do not keep it. It is null when no listed person is marked as the user.
const Person* App::SelfPerson() const {
  for (const auto& p : PeopleReply.people)
    if (p.you) return &p;
  return nullptr;
}

// The signup wording is for owners only, as a member returns on the first line. For an owner of a
// signup organization named Acme the text starts "Everyone in Acme, your own organization."
std::string App::PeopleSubtitle(const Org& org, bool owner) {
  if (!owner) return "Everyone in " + org.name + ". Only an owner can invite people or change what they can use.";
  const char* tail = " An owner sees every workspace; a member sees the ones you give them.";
  if (org.signup) return "Everyone in " + org.name + ", your own organization." + tail;
  return "Everyone in " + org.name + "." + tail;
}

// An owner gets the fixed warning and the names are ignored. A member is told which workspaces go,
// or only how to come back when there are none.
std::string App::LeaveRowText(bool owner, const std::vector<std::string>& workspaceNames) {
  if (owner) return kOwnLeaveText;
  if (workspaceNames.empty()) return "An owner can invite you back.";
  return "You lose " + pelora::util::JoinAnd(workspaceNames) + ". An owner can invite you back.";
}

std::string App::LeaveLabel(const std::string& orgName) { return "Leave " + orgName; }

std::wstring App::NamedButtonLabel(const std::string& verb, const std::string& name) {
  // Two buttons share a 392-wide command row: each label has about 170 px,
  // some 22 characters of the 14-point font. A longer one is the verb alone;
  // the dialog's title or body names what it acts on.
  constexpr size_t kMost = 22;
  // Lengths are taken after the conversion, so an accented letter counts once and not as its two
  // UTF-8 bytes. "Delete" with "Northwind" is 6 + 1 + 9 = 16 and keeps the name; "Transfer" with
  // "Northwind Studio" is 8 + 1 + 16 = 25 and becomes "Transfer".
  const std::wstring v = FromUtf8(verb), n = FromUtf8(name);
  if (v.size() + 1 + n.size() <= kMost) return v + L" " + n;
  return v;
}
std::string App::DeleteLabel(const std::string& orgName) { return "Delete " + orgName; }
std::string App::TransferTitle(const std::string& orgName) { return "Transfer " + orgName; }
std::string App::RemoveFromText(const std::string& orgName) { return "Remove from " + orgName; }

// The texts take the width that the action leaves over. A null action is allowed and gives a row
// of text alone; destructive only colours the title.
Ref<xaml::Grid> App::ActionRow(const std::string& title, const std::string& description,
                               const Ref<xaml::UIElement>& action, bool destructive) {
  auto grid = make<xaml::Grid>();
  grid->Padding({0, 14, 0, 14});
  grid->ColumnSpacing(16);
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  texts->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The title holds the organization's name: a long one ends in an ellipsis.
  auto head = Text(title, 13, destructive ? Danger() : TextColor(), xaml::FontWeights::Medium);
  head->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  texts->Children().Append(head);
  auto desc = Text(description, 11, MutedText());
  // The description wraps where the title trims, because it holds the consequences and must be
  // readable in full.
  desc->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(desc);
  grid->Children().Append(texts);
  if (action) {
    if (auto fe = xaml::as<xaml::FrameworkElement>(action)) fe->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(action, 1);
    grid->Children().Append(action);
  }
  return grid;
}

// The vertical padding is only 4 because the rows bring their own: with the 14 of an ActionRow the
// first text starts 18 below the card's edge.
Ref<xaml::Border> App::RowsCard(const Ref<xaml::UIElement>& child) {
  auto card = make<xaml::Border>();
  card->Background(Brush(CardSurface()));
  card->CornerRadius(xaml::CornerRadiusUniform(16));
  card->Padding({20, 4, 20, 4});
  card->Child(child);
  return card;
}

Ref<xaml::Button> App::TransferButton(const Org& org) {
  auto button = SecondaryButton(L"Transfer");
  std::weak_ptr<App> weak = get_weak();
  // The organization is captured by value: the click comes long after this call, when the caller's
  // reference may no longer be valid.
  button->Click([weak, org](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      if (auto self = weak.lock()) self->ShowTransferDialog(org);
    } catch (...) {
      pelora::platform::log_current_exception(L"orgs: transfer button");
    }
  });
  return button;
}

// Rebuilds the whole page from PeopleReply and the current organization, so it must run after
// those are updated. What each person may do is decided here, by the rows and buttons that are
// made.
void App::RenderPeople() {
  if (!PeoplePanel) return;
  const Org* current = CurrentOrg();
  if (!current) {
    ShowPeopleMessage(LoadFailedText());
    return;
  }
  // A copy, from which the click handlers below take their own, so none of them depends on the
  // organization list staying as it is.
  const Org org = *current;
  const bool owner = PeopleIsOwner();
  PeoplePanel->Children().Clear();
  // The handlers live in App's own tree: they hold App weakly.
  std::weak_ptr<App> weak = get_weak();
  // Turns an action on App into a click handler that does nothing once App is gone, and that logs
  // an exception instead of letting it out into the platform's event code.
  auto guarded = [weak](auto action) {
    return [weak, action](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      try {
        if (auto self = weak.lock()) action(*self);
      } catch (...) {
        pelora::platform::log_current_exception(L"orgs: people action");
      }
    };
  };

  // Stays null for a member, so the header is built without an Invite button.
  Ref<xaml::UIElement> invite;
  if (owner) {
    auto button = PrimaryButton(L"Invite", L"\xE8FA");
    button->Click(guarded([](App& a) { a.ShowInviteDialog(); }));
    invite = button;
  }
  PeoplePanel->Children().Append(PageHeader(L"People", FromUtf8(PeopleSubtitle(org, owner)), invite));

  // A new, hidden error line for each draw, which ShowPeopleError fills when a row's action fails.
  // A successful action loads the page again, and the message goes with the old line.
  PeopleError = Text(std::wstring(), 13, Danger());
  PeopleError->TextWrapping(xaml::TextWrapping::Wrap);
  PeopleError->Visibility(xaml::Visibility::Collapsed);
  PeoplePanel->Children().Append(PeopleError);

  std::vector<Ref<xaml::UIElement>> people;
  for (const auto& p : PeopleReply.people) people.push_back(PersonRow(p, org, owner));
  PeoplePanel->Children().Append(RowsCard(DividedRows(people)));

  // Without invitations the section is left out altogether, heading included, and a member does
  // not see it in either case.
  if (owner && !PeopleReply.invitations.empty()) {
    auto section = make<xaml::StackPanel>();
    section->Spacing(16);
    auto heading = make<xaml::StackPanel>();
    heading->Spacing(2);
    heading->Children().Append(Text(L"Invitations", 20, TextColor(), xaml::FontWeights::SemiBold));
    auto note = Text(L"Waiting to be accepted. A link works for 7 days, and only for the address it was sent to.", 13,
                     MutedText());
    note->TextWrapping(xaml::TextWrapping::Wrap);  // a narrow window wraps it rather than cut it
    heading->Children().Append(note);
    section->Children().Append(heading);
    std::vector<Ref<xaml::UIElement>> rows;
    for (const auto& inv : PeopleReply.invitations) rows.push_back(InvitationRow(inv));
    section->Children().Append(RowsCard(DividedRows(rows)));
    PeoplePanel->Children().Append(section);
  }

  auto section = make<xaml::StackPanel>();
  section->Spacing(16);
  section->Children().Append(Text(L"Organization", 20, TextColor(), xaml::FontWeights::SemiBold));
  std::vector<Ref<xaml::UIElement>> rows;
  // These two builders capture by reference because they run only inside this call; the handlers
  // they attach outlive it and so copy org. Each call makes a new button, as an element can sit in
  // only one row.
  auto rename = [&] {
    auto b = SecondaryButton(L"Rename");
    b->Click(guarded([org](App& a) { a.ShowRenameOrgDialog(org); }));
    return b;
  };
  auto leave = [&] {
    auto b = SecondaryButton(L"Leave");
    b->Click(guarded([org](App& a) { a.LeaveOrg(org); }));
    return b;
  };
  if (!owner) {
    std::vector<std::string> names;
    // If the user is not found in the reply the names stay empty, and the row falls back to "An
    // owner can invite you back."
    if (const Person* me = SelfPerson())
      for (const auto& w : me->workspaces) names.push_back(w.name);
    rows.push_back(ActionRow(LeaveLabel(org.name), LeaveRowText(false, names), leave(), false));
  } else if (org.signup) {
    // The signup case is tested before the others, so its owner gets Rename and Transfer and no
    // button to leave or delete.
    rows.push_back(ActionRow(
        org.name, "Your own organization, made when you signed up. You cannot leave or delete it, only transfer it.",
        rename(), false));
    rows.push_back(ActionRow(TransferTitle(org.name),
                             "Make someone in it the owner in your place. You stay as a member.", TransferButton(org),
                             false));
  } else if (CreatorListed(PeopleReply)) {
    // Reached by an owner of an organization that is not marked as signup while a signup creator
    // is among its people: Rename and Leave only.
    rows.push_back(ActionRow(org.name, kRenameText, rename(), false));
    rows.push_back(ActionRow(LeaveLabel(org.name), kOwnLeaveText, leave(), false));
  } else {
    // The remaining case, an owner with no signup creator listed, is the one that offers all four
    // actions.
    rows.push_back(ActionRow(org.name, kRenameText, rename(), false));
    rows.push_back(ActionRow(TransferTitle(org.name),
                             "Make someone in it the owner in your place. You stay as a member with every workspace "
                             "you have now.",
                             TransferButton(org), false));
    rows.push_back(ActionRow(LeaveLabel(org.name), kOwnLeaveText, leave(), false));
    auto del = MakeButton(L"Delete", L"", 13, Danger());
    SetButtonColors(del, Transparent(), Pick(0xFEE2E2, 0x2A0F0F), Pick(0xFEE2E2, 0x2A0F0F), Danger(), Danger());
    del->BorderThickness(xaml::ThicknessUniform(1));
    // The count comes from the organization record as last loaded. With one workspace left the
    // button is dimmed and takes no clicks, and the row's text gives the reason.
    if (org.workspaces > 0) {
      del->IsEnabled(false);
      del->Opacity(0.5);
    }
    del->Click(guarded([org](App& a) { a.ConfirmDeleteOrg(org); }));
    rows.push_back(ActionRow(DeleteLabel(org.name),
                             "Only an organization with no workspaces can be deleted. Its invoices stay in Stripe.",
                             del, true));
  }
  section->Children().Append(RowsCard(DividedRows(rows)));
  PeoplePanel->Children().Append(section);
}

}  // namespace PeloraWindows::implementation
