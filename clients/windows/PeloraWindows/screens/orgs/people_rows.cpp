// The rows of the People page: a person (avatar, name, role, workspaces and
// the owner's menu), an invitation (who sent it, when, Resend and Revoke),
// the role change behind the menu and the page's error line.
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/error_bodies.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/orgs/people.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace pelora::orchestrator {

std::string MakeRoleBody(std::string_view currentRole) {
  return nlohmann::json{{"role", currentRole == "owner" ? "member" : "owner"}}.dump();
}

}  // namespace pelora::orchestrator

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::linux_client::WorkspaceRef;
using pelora::linux_client::orgs::Invitation;
using pelora::linux_client::orgs::Org;
using pelora::linux_client::orgs::Person;
using pelora::util::FromUtf8;
using pelora::util::ToUtf8;
using xaml::make;

namespace {
bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The row menu's button: a 14-pixel glyph, padding 9 and a 1-pixel border.
constexpr double kRowMenuWidth = 14 + 2 * 9 + 2;
// The person rows' name column and the invitation rows' first column, which
// holds what the avatar, its spacing and the name column hold in a person row.
constexpr double kNameColumn = 250;
constexpr double kAvatar = 28, kRowSpacing = 16;
constexpr double kInvitationFirstColumn = kAvatar + kRowSpacing + kNameColumn;

Ref<xaml::TextBlock> Trimmed(const std::string& text, double size, Color color, xaml::FontWeight weight) {
  auto t = Text(text, size, color, weight);
  t->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  t->VerticalAlignment(xaml::VerticalAlignment::Center);
  return t;
}

// The role, in its 80-wide column, and the workspaces in the rest of the
// row after it. Where the rest is under 120 (the name column keeps its
// width, so the role columns of both tables line up), the workspaces text
// takes a line of its own under the role, as wide as both; beside it, a long
// one trims. The choice is the width's, not the text's, so every row of a
// table takes the same layout.
Ref<BesideOrBelow> RoleAndWorkspaces(const Ref<xaml::TextBlock>& role, const Ref<xaml::TextBlock>& spaces) {
  auto cells = make<BesideOrBelow>();
  cells->FirstWidth = 80;
  cells->Gap = kRowSpacing;
  cells->LineGap = 4;
  cells->MinSecond = 120;
  cells->VerticalAlignment(xaml::VerticalAlignment::Center);
  cells->Children().Append(role);
  cells->Children().Append(spaces);
  return cells;
}
}  // namespace

std::string App::RoleLabel(const std::string& role) { return role == "owner" ? "Owner" : "Member"; }

std::string App::WorkspaceNamesText(const std::vector<WorkspaceRef>& refs) {
  std::string out;
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ", ";
    out += refs[i].name.empty() ? "Workspace" : refs[i].name;
  }
  return out;
}

std::string App::PersonWorkspacesText(const Person& person) {
  if (person.role == "owner" || person.every_workspace) return "Every workspace";
  if (person.workspaces.empty()) return "Nothing shared yet";
  return WorkspaceNamesText(person.workspaces);
}

std::string App::PersonInitials(const std::string& name, const std::string& email) {
  const std::string& source = name.empty() ? email : name;
  std::string out;
  bool wordStart = true;
  for (char c : source) {
    if (c == '@' || out.size() == 2) break;
    if (c == ' ') {
      wordStart = true;
      continue;
    }
    if (wordStart && IsAsciiAlnum(c)) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      wordStart = false;
    }
  }
  return out;
}

std::vector<pelora::orchestrator::Workstation> App::CurrentOrgWorkspaces() const {
  std::vector<pelora::orchestrator::Workstation> out;
  for (const auto& w : Workspaces)
    if (w.org_id == CurrentOrgId) out.push_back(w);
  return out;
}

std::vector<std::string> App::PersonMenuItems(const Person& person, const Org& org, bool viewerIsOwner) {
  if (!viewerIsOwner || person.you || person.signup_creator) return {};
  std::vector<std::string> items;
  const bool owner = person.role == "owner";
  items.push_back(owner ? "Make member" : "Make owner");
  if (!owner) items.push_back("Workspaces\xE2\x80\xA6");
  items.push_back(RemoveFromText(org.name));
  return items;
}

Ref<xaml::Grid> App::PersonRow(const Person& person, const Org& org, bool viewerIsOwner) {
  auto grid = make<xaml::Grid>();
  grid->Padding({0, 14, 0, 14});
  grid->ColumnSpacing(kRowSpacing);
  // The name column is 250 wide at every width, so the role column lines up
  // with the invitation rows' (whose first column is 294: the avatar and its
  // spacing make up the difference); the role and the workspaces take the
  // rest. The menu's column keeps the button's width in every row, so rows
  // with and without a menu line up.
  grid->AddColumn(xaml::GridLengthAuto());
  grid->AddColumn(xaml::GridLengthPixels(kNameColumn));
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  grid->ColumnDefinitions()[3]->MinWidth = kRowMenuWidth;

  auto avatar = make<xaml::Border>();
  avatar->Width(kAvatar);
  avatar->Height(kAvatar);
  avatar->CornerRadius(xaml::CornerRadiusUniform(14));
  avatar->Background(Brush(LineColor()));
  avatar->VerticalAlignment(xaml::VerticalAlignment::Center);
  const std::string initials = PersonInitials(person.name, person.email);
  if (!initials.empty()) {
    auto t = Text(initials, 10, TextColor(), xaml::FontWeights::SemiBold);
    t->HorizontalAlignment(xaml::HorizontalAlignment::Center);
    t->VerticalAlignment(xaml::VerticalAlignment::Center);
    avatar->Child(t);
  }
  grid->Children().Append(avatar);

  auto who = make<xaml::StackPanel>();
  who->Spacing(2);
  who->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The name, then the pill right after it: the line is as wide as the two
  // need, and a name too long for the column ends in an ellipsis before the
  // pill instead of pushing it out (a horizontal stack would never trim it).
  auto nameLine = make<xaml::Grid>();
  nameLine->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  nameLine->ColumnSpacing(8);
  nameLine->AddColumn(xaml::GridLengthStar(1));
  nameLine->Children().Append(
      Trimmed(person.name.empty() ? person.email : person.name, 13, TextColor(), xaml::FontWeights::Medium));
  if (person.you) {
    auto pill = make<xaml::Border>();
    MakePill(pill, 18);
    pill->Padding({8, 0, 8, 0});
    pill->Background(Brush(LineColor()));
    pill->VerticalAlignment(xaml::VerticalAlignment::Center);
    auto t = Text(L"you", 10, MutedText(), xaml::FontWeights::Medium);
    t->VerticalAlignment(xaml::VerticalAlignment::Center);
    pill->Child(t);
    nameLine->AddColumn(xaml::GridLengthAuto());
    xaml::Grid::SetColumn(pill, 1);
    nameLine->Children().Append(pill);
  }
  who->Children().Append(nameLine);
  if (!person.email.empty()) {
    auto mail = Trimmed(person.email, 11, FaintText(), xaml::FontWeights::Normal);
    mail->FontFamily(kMonoFont);
    who->Children().Append(mail);
  }
  xaml::Grid::SetColumn(who, 1);
  grid->Children().Append(who);

  const bool owner = person.role == "owner";
  auto access = RoleAndWorkspaces(
      Trimmed(RoleLabel(person.role), 12, owner ? TextColor() : MutedText(), xaml::FontWeights::Medium),
      Trimmed(PersonWorkspacesText(person), 12, MutedText(), xaml::FontWeights::Normal));
  xaml::Grid::SetColumn(access, 2);
  grid->Children().Append(access);

  const auto items = PersonMenuItems(person, org, viewerIsOwner);
  if (!items.empty()) {
    auto button = make<xaml::Button>();
    button->Content(Icon(L"\xE712", 14, MutedText()));
    button->Padding(xaml::ThicknessUniform(9));
    button->CornerRadius(xaml::CornerRadiusUniform(8));
    button->BorderThickness(xaml::ThicknessUniform(1));
    button->VerticalAlignment(xaml::VerticalAlignment::Center);
    SetButtonColors(button, Transparent(), LineColor(), LineColor(), MutedText(), LineColor());
    auto menu = make<xaml::MenuFlyout>();
    // The items live in App's own tree: they hold App weakly.
    std::weak_ptr<App> weak = get_weak();
    for (size_t i = 0; i < items.size(); ++i) {
      auto item = make<xaml::MenuFlyoutItem>();
      item->Text(FromUtf8(items[i]));
      const bool remove = i + 1 == items.size();
      const bool roleItem = i == 0;
      if (remove) item->Foreground(Brush(Danger()));
      item->Click([weak, person, remove, roleItem](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
        try {
          auto self = weak.lock();
          if (!self) return;
          if (roleItem)
            self->ChangePersonRole(person);
          else if (remove)
            self->ShowRemovePersonDialog(person);
          else
            self->ShowMemberWorkspacesDialog(person);
        } catch (...) {
          pelora::platform::log_current_exception(L"orgs: person menu");
        }
      });
      menu->Items().Append(item);
    }
    button->Flyout(menu);
    xaml::Grid::SetColumn(button, 3);
    grid->Children().Append(button);
  }
  return grid;
}

void App::ShowPeopleError(int32_t status, const std::wstring& body, const std::string& verb) {
  if (!PeopleError) return;
  PeopleError->Text(
      FromUtf8(pelora::orchestrator::ErrorTextFromBody(status, ToUtf8(body), pelora::util::CouldntTryAgain(verb))));
  PeopleError->Visibility(xaml::Visibility::Visible);
}

fire_and_forget App::ChangePersonRole(Person person) {
  auto self = get_strong();
  try {
    const std::wstring orgId = self->CurrentOrgId;
    int32_t status = 0;
    std::wstring body;
    {
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
      co_await client.SetOrgPersonRoleAsync(orgId, FromUtf8(person.sub),
                                            FromUtf8(pelora::orchestrator::MakeRoleBody(person.role)));
      status = client.last_status;
      body = client.last_error_body;
    }
    co_await self->ResumeOnUi();
    if (self->CurrentPage != Page::People) co_return;
    if (status >= 200 && status < 300)
      self->LoadPeople();
    else
      self->ShowPeopleError(status, body, "change the role");
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: change role");
    // Nothing is shown for a failure outside the request.
  }
}

std::string App::InvitationSentText(const Invitation& invitation, const std::string& ownSub, int64_t now) {
  std::string sender;
  if (!ownSub.empty() && ownSub == invitation.invited_by.sub)
    sender = "you";
  else if (!invitation.invited_by.name.empty())
    sender = invitation.invited_by.name;
  else if (!invitation.invited_by.email.empty())
    sender = invitation.invited_by.email;
  else
    sender = "an owner";
  std::string out = "Sent by " + sender;
  if (!invitation.invited_via.empty()) out += " through " + invitation.invited_via;
  if (invitation.created_at > 0) {
    const int64_t age = now > invitation.created_at ? now - invitation.created_at : 0;
    std::string ago;
    if (age < 60)
      ago = "just now";
    else if (age < 3600)
      ago = pelora::util::RelativeTimeAgo(age / 60, "minute");
    else if (age < 86400)
      ago = pelora::util::RelativeTimeAgo(age / 3600, "hour");
    else
      ago = pelora::util::RelativeTimeAgo(age / 86400, "day");
    out += " \xC2\xB7 " + ago;
  }
  return out;
}

Ref<xaml::Panel> App::InvitationRow(const Invitation& invitation) {
  // Who, the role and the workspaces, with Resend and Revoke beside them; the
  // address column is 294 wide at every width. Where the card is too narrow
  // for the texts at the most they take (the workspaces trim at 220) beside
  // the buttons, the buttons move under the texts, so who sent it, when, and
  // what it shares read whole. The width decides, not the row's own texts,
  // so every invitation row takes the same layout.
  auto row = make<BesideOrBelow>();
  row->Margin({0, 12, 0, 12});
  row->MinFirst = kInvitationFirstColumn + kRowSpacing + 80 + kRowSpacing + 220;
  row->Gap = 16;
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(kRowSpacing);
  grid->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The address column is as wide as a person row's avatar and name, so
  // the role columns of the two tables line up; the workspaces take what
  // their text needs (a long list trims past 220).
  grid->AddColumn(xaml::GridLengthPixels(kInvitationFirstColumn));
  grid->AddColumn(xaml::GridLengthStar(1));
  row->Children().Append(grid);

  std::string ownSub;
  if (const Person* me = SelfPerson()) ownSub = me->sub;
  auto who = make<xaml::StackPanel>();
  who->Spacing(2);
  who->VerticalAlignment(xaml::VerticalAlignment::Center);
  who->Children().Append(Trimmed(invitation.email, 13, TextColor(), xaml::FontWeights::Normal));
  who->Children().Append(
      Trimmed(InvitationSentText(invitation, ownSub, pelora::platform::current_clock()->unix_seconds()), 11,
              FaintText(), xaml::FontWeights::Normal));
  grid->Children().Append(who);

  std::string spacesText = invitation.role == "owner"      ? "Every workspace"
                           : invitation.workspaces.empty() ? "Nothing shared yet"
                                                           : WorkspaceNamesText(invitation.workspaces);
  auto spaces = Trimmed(spacesText, 12, MutedText(), xaml::FontWeights::Normal);
  spaces->MaxWidth(220);
  // At the start of its column, as a person row's workspaces text is.
  spaces->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  auto access =
      RoleAndWorkspaces(Trimmed(RoleLabel(invitation.role), 12, MutedText(), xaml::FontWeights::Medium), spaces);
  xaml::Grid::SetColumn(access, 1);
  grid->Children().Append(access);

  auto buttons = make<xaml::StackPanel>();
  buttons->Orientation(xaml::Orientation::Horizontal);
  buttons->Spacing(4);
  buttons->VerticalAlignment(xaml::VerticalAlignment::Center);
  std::weak_ptr<App> weak = get_weak();
  const std::wstring id = FromUtf8(invitation.id);
  auto handler = [weak, id](bool revoke) {
    return [weak, id, revoke](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      try {
        if (auto self = weak.lock()) self->InvitationAction(id, revoke);
      } catch (...) {
        pelora::platform::log_current_exception(L"orgs: invitation button");
      }
    };
  };
  auto resend = SecondaryButton(L"Resend");
  resend->Click(handler(false));
  buttons->Children().Append(resend);
  auto revoke = make<xaml::Button>();
  revoke->Content(Text(L"Revoke", 13, MutedText()));
  revoke->Padding({12, 8, 12, 8});
  revoke->CornerRadius(xaml::CornerRadiusUniform(8));
  revoke->BorderThickness(xaml::ThicknessUniform(0));
  SetButtonColors(revoke, Transparent(), LineColor(), LineColor(), MutedText(), Transparent());
  revoke->Click(handler(true));
  buttons->Children().Append(revoke);
  row->Children().Append(buttons);
  return row;
}

fire_and_forget App::InvitationAction(std::wstring invitationId, bool revoke) {
  auto self = get_strong();
  try {
    const std::wstring orgId = self->CurrentOrgId;
    int32_t status = 0;
    std::wstring body;
    {
      pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), self->ApiTokenSource());
      if (revoke)
        co_await client.RevokeInvitationAsync(orgId, invitationId);
      else
        co_await client.ResendInvitationAsync(orgId, invitationId);
      status = client.last_status;
      body = client.last_error_body;
    }
    co_await self->ResumeOnUi();
    if (self->CurrentPage != Page::People) co_return;
    if (status >= 200 && status < 300)
      self->LoadPeople();
    else
      self->ShowPeopleError(status, body, revoke ? "revoke the invitation" : "resend the invitation");
  } catch (...) {
    pelora::platform::log_current_exception(L"orgs: invitation action");
    // Nothing is shown for a failure outside the request.
  }
}

}  // namespace PeloraWindows::implementation
