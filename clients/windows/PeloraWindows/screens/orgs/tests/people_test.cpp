// The People page against the fake service: its texts, the row and menu
// rules, the Organization section by case, the role change and the
// invitation actions.
#include "PeloraWindows/screens/orgs/people.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {
namespace {

using pelora::linux_client::WorkspaceRef;
using pelora::linux_client::orgs::Invitation;
using pelora::linux_client::orgs::Org;
using pelora::linux_client::orgs::Person;

TEST(PeopleTexts, Initials) {
  struct Case {
    const char *name, *email, *want;
  };
  // The first letters of the first two words count, so a third name adds nothing and a hyphen does
  // not start a word. Characters outside A-Z are skipped: "(Ada)" gives A, and a leading É gives
  // way to the m after it. Without a name, the mail address supplies a single letter.
  for (auto c : {Case{"Ada Lovelace", "", "AL"}, Case{"ada lovelace byron", "", "AL"}, Case{"Ada", "", "A"},
                 Case{"(Ada) Lovelace", "", "AL"}, Case{"Jean-Luc Picard", "", "JP"}, Case{"", "grace@x.com", "G"},
                 Case{"", "", ""}, Case{"\xC3\x89mile Zola", "", "MZ"}, Case{"  ada  b", "", "AB"}})
    EXPECT_EQ(App::PersonInitials(c.name, c.email), c.want) << c.name << " / " << c.email;
}

TEST(PeopleTexts, RoleLabelAndWorkspaceNames) {
  EXPECT_EQ(App::RoleLabel("owner"), "Owner");
  // Roles are compared byte for byte, and whatever is not exactly "owner" is shown as Member.
  EXPECT_EQ(App::RoleLabel("Owner"), "Member");
  EXPECT_EQ(App::RoleLabel(""), "Member");
  EXPECT_EQ(App::WorkspaceNamesText({}), "");
  // A workspace without a name still takes its place in the list, under the general word
  // "Workspace".
  EXPECT_EQ(App::WorkspaceNamesText({{"a", "Alpha"}, {"b", ""}, {"c", "Gamma"}}), "Alpha, Workspace, Gamma");
  Person p;
  p.role = "member";
  EXPECT_EQ(App::PersonWorkspacesText(p), "Nothing shared yet");
  p.every_workspace = true;
  EXPECT_EQ(App::PersonWorkspacesText(p), "Every workspace");
  p.every_workspace = false;
  p.workspaces = {{"a", "Alpha"}};
  EXPECT_EQ(App::PersonWorkspacesText(p), "Alpha");
  // The list still holds Alpha here. The owner role is looked at before it, just as
  // every_workspace is above.
  p.role = "owner";
  EXPECT_EQ(App::PersonWorkspacesText(p), "Every workspace");
}

// The sender is named by name, then mail address, then "an owner", so a row leaves the earlier
// fields empty to reach the later ones.
struct SentCase {
  const char* name;
  std::string ownSub, bySub, byName, byEmail, via;
  int64_t createdAt;
  std::string want;
};
class SentText : public ::testing::TestWithParam<SentCase> {};

TEST_P(SentText, NamesTheSenderTheChannelAndTheAge) {
  const auto& c = GetParam();
  Invitation inv;
  inv.invited_by = {c.bySub, c.byName, c.byEmail};
  inv.invited_via = c.via;
  inv.created_at = c.createdAt;
  // The current time is passed in, so the ages do not depend on the clock. This number must stay
  // equal to kNow, from which the rows subtract.
  EXPECT_EQ(App::InvitationSentText(inv, c.ownSub, 1'000'000), c.want);
}

const int64_t kNow = 1'000'000;
// Ages are cut down to whole units: 59 seconds is still "just now", 60 is 1 minute, and 3599 / 60
// gives 59 minutes. A time 50 seconds ahead counts as just now, and a creation time of 0 drops the
// age. Two empty ids are equal but must not read as "you".
INSTANTIATE_TEST_SUITE_P(
    People, SentText,
    ::testing::Values(SentCase{"YouJustNow", "u1", "u1", "Ada", "", "", kNow - 59, "Sent by you \xC2\xB7 just now"},
                      SentCase{"OneMinute", "", "u1", "Ada", "", "", kNow - 60, "Sent by Ada \xC2\xB7 1 minute ago"},
                      SentCase{"FiftyNineMinutes", "", "u1", "", "a@x", "", kNow - 3599,
                               "Sent by a@x \xC2\xB7 59 minutes ago"},
                      SentCase{"OneDay", "u2", "u1", "", "", "", kNow - 86400, "Sent by an owner \xC2\xB7 1 day ago"},
                      SentCase{"Through", "", "u1", "Ada", "", "slack", kNow - 7200,
                               "Sent by Ada through slack \xC2\xB7 2 hours ago"},
                      SentCase{"FutureIsJustNow", "", "u1", "Ada", "", "", kNow + 50, "Sent by Ada \xC2\xB7 just now"},
                      SentCase{"NoDateNoAge", "", "u1", "Ada", "", "", 0, "Sent by Ada"},
                      SentCase{"EmptyOwnSubIsNotYou", "", "", "", "", "", 0, "Sent by an owner"}),
    [](const auto& info) { return std::string(info.param.name); });

// The three flags in a row are the viewer's ownership, the row being the viewer's own, and the row
// being the sign-up creator's. They share one type, so check their order when adding a case.
struct MenuCase {
  const char* name;
  bool viewerOwner, you, creator;
  std::string role;
  std::vector<std::string> want;
};
class Menu : public ::testing::TestWithParam<MenuCase> {};

TEST_P(Menu, OnlyAnOwnerSeesItAndNeverOnTheirOwnOrTheCreatorsRow) {
  const auto& c = GetParam();
  Person p;
  p.you = c.you;
  p.signup_creator = c.creator;
  p.role = c.role;
  Org org;
  org.name = "Acme";
  // An empty list means the row gets no menu button at all; the page tests see that as a null
  // result of MenuOf.
  EXPECT_EQ(App::PersonMenuItems(p, org, c.viewerOwner), c.want);
}

// The bytes E2 80 A6 are the UTF-8 form of the single ellipsis character, so three dots would not
// match.
const std::string kDots = "Workspaces\xE2\x80\xA6";
// An owner's row has no Workspaces item because an owner sees them all anyway. "Owner" with a
// capital is not the owner role, so that row gets the member's menu.
INSTANTIATE_TEST_SUITE_P(
    People, Menu,
    ::testing::Values(
        MenuCase{"OwnerOnMember", true, false, false, "member", {"Make owner", kDots, "Remove from Acme"}},
        MenuCase{"OwnerOnOwner", true, false, false, "owner", {"Make member", "Remove from Acme"}},
        MenuCase{"OwnerOnCapitalOwner", true, false, false, "Owner", {"Make owner", kDots, "Remove from Acme"}},
        MenuCase{"OwnerOnSelf", true, true, false, "owner", {}},
        MenuCase{"OwnerOnCreator", true, false, true, "owner", {}},
        MenuCase{"MemberOnMember", false, false, false, "member", {}},
        MenuCase{"MemberOnOwner", false, false, false, "owner", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeopleTexts, RoleBodiesAndLeaveTexts) {
  // The argument is the role the person has now, and the body asks for the other one. Anything but
  // exactly "owner" therefore asks for "owner".
  EXPECT_EQ(pelora::orchestrator::MakeRoleBody("member"), R"({"role":"owner"})");
  EXPECT_EQ(pelora::orchestrator::MakeRoleBody("Owner"), R"({"role":"owner"})");
  EXPECT_EQ(pelora::orchestrator::MakeRoleBody("owner"), R"({"role":"member"})");
  // Without workspaces the sentence about the loss is left out instead of naming an empty list.
  EXPECT_EQ(App::LeaveRowText(false, {}), "An owner can invite you back.");
  EXPECT_EQ(App::LeaveRowText(false, {"Alpha", "Beta", "Gamma"}),
            "You lose Alpha, Beta and Gamma. An owner can invite you back.");
  Org org;
  org.name = "Acme";
  EXPECT_EQ(App::PeopleSubtitle(org, false),
            "Everyone in Acme. Only an owner can invite people or change what they can use.");
  // This flag alone adds "your own organization"; the second argument picks the owner's or the
  // member's explanation.
  org.signup = true;
  EXPECT_EQ(App::PeopleSubtitle(org, true),
            "Everyone in Acme, your own organization. An owner sees every workspace; a member sees the ones you give "
            "them.");
}

struct PeoplePage : ScreenFixture {
  // The organizations and workspaces must be loaded before the section is shown, because the page
  // is drawn for the current organization. A failed ASSERT in here leaves only this helper, and
  // the calling test goes on.
  void Open(const std::string& sub) {
    Launch(sub);
    LoadServiceData();
    app->ShowSection(Page::People);
    ASSERT_TRUE(pump.RunUntil([&] { return Rendered(); }));
  }
  // The error line is created when the page is drawn, even if it has nothing to say. It tells only
  // that a first drawing exists; for a later one, use AwaitRedraw.
  bool Rendered() { return app->PeopleError != nullptr; }
  x::Ref<x::UIElement> Content() { return Root()->Content(); }
  bool ShowsText(const std::wstring& t) { return drv::FindByText(Content(), t) != nullptr; }
  // Waits for the reload that an action starts: a new error line is made.
  void AwaitRedraw(const x::Ref<x::TextBlock>& before) {
    ASSERT_TRUE(pump.RunUntil([&] { return app->PeopleError != before; }));
  }
  // Returns null when the person has no menu, which the tests use as their proof that it is
  // missing.
  x::Ref<x::ButtonBase> MenuOf(const std::wstring& name) {
    // The person's row holds the name text and its menu button.
    for (auto& grid : drv::FindAllOf<x::Grid>(Content(), true)) {
      bool named = false;
      // The name may sit at any depth, so an outer grid that holds all the rows matches as well.
      for (auto& e : drv::Walk(grid, true))
        if (drv::OwnText(e) == name) named = true;
      if (!named) continue;
      // Only direct children are looked at, which keeps an outer grid from handing out another
      // person's button. The flyout check leaves plain buttons aside.
      for (auto& child : grid->Children())
        if (auto b = x::as<x::Button>(child); b && b->Flyout()) return b;
    }
    return nullptr;
  }
};

TEST_F(PeoplePage, AnOwnerSeesThePeopleTheInvitationsAndEveryOrganizationAction) {
  Open("user-ada");
  EXPECT_TRUE(
      ShowsText(L"Everyone in Acme Studio. An owner sees every workspace; a member sees the ones you give them."));
  EXPECT_TRUE(drv::FindButton(Content(), L"Invite"));
  EXPECT_TRUE(ShowsText(L"Ada Lovelace"));
  EXPECT_TRUE(ShowsText(L"you"));
  EXPECT_TRUE(ShowsText(L"Bob Member"));
  EXPECT_TRUE(ShowsText(L"Design"));  // Bob's one workspace
  EXPECT_TRUE(ShowsText(L"Invitations"));
  EXPECT_FALSE(MenuOf(L"Ada Lovelace"));  // never on one's own row
  ASSERT_TRUE(MenuOf(L"Bob Member"));
  bool sentLine = false;
  // The age at the end depends on when the test runs, so the line is compared only up to the
  // separator.
  for (auto& t : drv::VisibleTexts(Content())) sentLine |= t.rfind(L"Sent by you through email \u00B7 ", 0) == 0;
  EXPECT_TRUE(sentLine);
  // Ada's own sign-up made the organization: Rename and Leave only.
  for (auto label : {L"Rename", L"Leave", L"Resend", L"Revoke"})
    EXPECT_TRUE(drv::FindButton(Content(), label)) << label;
  EXPECT_FALSE(drv::FindButton(Content(), L"Transfer"));
  EXPECT_FALSE(drv::FindButton(Content(), L"Delete"));
}

TEST_F(PeoplePage, AMemberSeesNoMenuNoInvitationsAndOnlyLeave) {
  // The saved id makes Bob start in Acme Studio and not in his other organization. It has to be in
  // place before Open, because the app reads the file once.
  std::filesystem::create_directories(App::CurrentOrgPath().parent_path());
  std::ofstream(App::CurrentOrgPath()) << "org-acme\n";
  Open("user-bob");
  EXPECT_TRUE(ShowsText(L"Everyone in Acme Studio. Only an owner can invite people or change what they can use."));
  EXPECT_FALSE(drv::FindButton(Content(), L"Invite"));
  EXPECT_FALSE(MenuOf(L"Ada Lovelace"));
  EXPECT_FALSE(ShowsText(L"Invitations"));
  EXPECT_TRUE(ShowsText(L"Leave Acme Studio"));
  // The loss names Design only, the one workspace Bob can use, and not everything the organization
  // has.
  EXPECT_TRUE(ShowsText(L"You lose Design. An owner can invite you back."));
  EXPECT_FALSE(drv::FindButton(Content(), L"Rename"));
  EXPECT_FALSE(drv::FindButton(Content(), L"Delete"));
}

// The flag deleteEnabled is compared only when the case shows a Delete button, so it has no effect
// in the first two rows.
struct SectionCase {
  const char* name;
  bool signup, creatorListed;
  int32_t workspaces;
  std::vector<std::wstring> buttons;
  bool deleteEnabled;
};
class OrgSection : public PeoplePage, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(OrgSection, TheRowsFollowTheCase) {
  const auto& c = GetParam();
  Open("user-ada");
  // The loaded data is changed in place and the page redrawn from it, so no case needs its own
  // service state, request or wait.
  auto& org = app->OrgList.orgs.front();
  org.signup = c.signup;
  org.workspaces = c.workspaces;
  // The flag is set on the whole list, so a case does not depend on which row the rule finds.
  for (auto& p : app->PeopleReply.people) p.signup_creator = c.creatorListed;
  app->RenderPeople();
  for (auto label : {L"Rename", L"Transfer", L"Leave", L"Delete"}) {
    const bool want = std::find(c.buttons.begin(), c.buttons.end(), label) != c.buttons.end();
    auto b = drv::FindButton(Content(), label);
    EXPECT_EQ(b != nullptr, want) << label;
    if (b && std::wstring(label) == L"Delete") {
      EXPECT_EQ(b->IsEnabled(), c.deleteEnabled);
      // A Delete that cannot be used stays on the page at half opacity instead of disappearing.
      EXPECT_DOUBLE_EQ(b->Opacity(), c.deleteEnabled ? 1.0 : 0.5);
    }
  }
}

// The viewer's own sign-up removes Leave and Delete, while a listed sign-up creator removes
// Transfer and Delete. In an organization without either, all four are shown, and two workspaces
// merely disable Delete.
INSTANTIATE_TEST_SUITE_P(
    People, OrgSection,
    ::testing::Values(
        SectionCase{"OwnOrganization", true, false, 0, {L"Rename", L"Transfer"}, false},
        SectionCase{"MadeAtSomeoneElsesSignup", false, true, 0, {L"Rename", L"Leave"}, false},
        SectionCase{"EmptyOrganization", false, false, 0, {L"Rename", L"Transfer", L"Leave", L"Delete"}, true},
        SectionCase{"WithWorkspaces", false, false, 2, {L"Rename", L"Transfer", L"Leave", L"Delete"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeoplePage, MakeOwnerSendsTheRoleAndReloads) {
  Open("user-ada");
  // The current line has to be kept before the click, since AwaitRedraw recognizes the reload by a
  // different object.
  auto before = app->PeopleError;
  ASSERT_TRUE(drv::Click(MenuOf(L"Bob Member")));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Make owner"));
  AwaitRedraw(before);
  auto sent = service->RequestsTo("PUT", "/v1/orgs/org-acme/people/user-bob/role");
  ASSERT_EQ(sent.size(), 1u);
  // The body names the role Bob is to get, not the one he has.
  EXPECT_EQ(sent[0].body, R"({"role":"owner"})");
  ASSERT_TRUE(drv::Click(MenuOf(L"Bob Member")));
  EXPECT_TRUE(drv::ClickMenuItem(Root(), L"Make member"));  // the redrawn row offers the other role
  EXPECT_FALSE(drv::ClickMenuItem(Root(), L"Workspaces\u2026"));
}

TEST_F(PeoplePage, ARefusedRevokeFillsTheErrorLineAndAnAcceptedOneReloads) {
  Open("user-ada");
  // The invitation gets a new id behind the page's back, so the Revoke button still sends the old
  // one and the service has nothing to revoke.
  service->WithState([](nlohmann::json& s) {
    for (auto& o : s["orgs"])
      if (o["id"] == "org-acme") o["invitations"][0]["id"] = "inv-moved";
  });
  ASSERT_TRUE(drv::ClickButton(Content(), L"Revoke"));
  ASSERT_TRUE(pump.RunUntil([&] { return app->PeopleError->IsVisible(); }));
  EXPECT_EQ(app->PeopleError->Text().substr(0, 1), L"I");  // the service's own text, first letter upper-cased
  EXPECT_EQ(app->PeopleError->Text().back(), L'.');
  // Once the page shows the invitation as it now is, revoking it removes it.
  auto before = app->PeopleError;
  // The reload brings in the id "inv-moved", which the next Revoke then sends.
  app->LoadPeople();
  AwaitRedraw(before);
  // LoadPeople has already replaced the line, so it must be taken again. With the older one the
  // next wait would end at once, before the reply to Revoke.
  before = app->PeopleError;
  ASSERT_TRUE(drv::ClickButton(Content(), L"Revoke"));
  AwaitRedraw(before);
  // It was the last invitation, and without any the whole section goes, heading included.
  EXPECT_FALSE(ShowsText(L"Invitations"));
}

TEST_F(PeoplePage, ALateReplyAfterLeavingThePageShowsNothing) {
  Open("user-ada");
  ASSERT_TRUE(drv::Click(MenuOf(L"Bob Member")));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Make owner"));
  // The page is left before the pump runs again, so the reply to the role change arrives while
  // Settings is shown.
  app->ShowSection(Page::Settings);
  pump.RunUntil([&] { return !service->RequestsTo("PUT", "/v1/orgs/org-acme/people/user-bob/role").empty(); });
  // The request has reached the service; running until idle gives its reply the chance to do
  // something on the wrong page.
  pump.RunUntilIdle();
  // The one request is from Open. A reload started by the late reply would make it two.
  EXPECT_TRUE(service->RequestsTo("GET", "/v1/orgs/org-acme/people").size() == 1u);
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

TEST(MemberWorkspaces, SaveKeepsTheAccessTheDialogCouldNotShow) {
  Person p;
  p.workspaces = {{"ws-a", "A"}, {"ws-hidden", ""}};
  // The arguments are the ticked ids, the ids the dialog showed, and the person. ws-a was shown
  // and not ticked, so it goes. ws-hidden was not shown, so its missing tick says nothing and it
  // is kept after ws-b.
  EXPECT_EQ(App::KeptWorkspaceIds({"ws-b"}, {"ws-a", "ws-b"}, p), (std::vector<std::string>{"ws-b", "ws-hidden"}));
  // Here both of the person's workspaces were shown without a tick, so nothing is kept.
  EXPECT_EQ(App::KeptWorkspaceIds({}, {"ws-a", "ws-hidden"}, p), std::vector<std::string>{});
  // Taking away the last workspace is a valid request: the list is sent empty and not left out.
  EXPECT_EQ(pelora::orchestrator::MakeWorkspaceIdsBody({}), R"({"workspace_ids":[]})");
  EXPECT_EQ(pelora::orchestrator::MakeWorkspaceIdsBody({"a", "b"}), R"({"workspace_ids":["a","b"]})");
  EXPECT_EQ(App::MemberWorkspacesTitle("Bob"), "What Bob can use");
}

// The dialog opens from Bob's row, so Open has to run first and Bob has to be a member: an owner's
// menu has no Workspaces item.
struct MemberDialog : PeoplePage {
  void OpenDialog() {
    ASSERT_TRUE(drv::Click(MenuOf(L"Bob Member")));
    ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Workspaces\u2026"));
    ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  }
  // Compares the box's whole text and needs an open dialog. Null means the dialog does not offer
  // that workspace.
  x::Ref<x::CheckBox> Box(const std::wstring& name) {
    for (auto& b : drv::FindAllOf<x::CheckBox>(drv::OpenDialog(Root()), true))
      if (drv::AllText(b) == name) return b;
    return nullptr;
  }
};

TEST_F(MemberDialog, SaveSendsTheTicksAndKeepsAHiddenWorkspace) {
  Open("user-ada");
  // A workspace of the organization that App's list does not hold.
  service->WithState([](nlohmann::json& s) {
    s["workstations"].push_back({{"id", "ws-hidden"}, {"name", "Hidden"}, {"org_id", "org-acme"}});
    for (auto& o : s["orgs"])
      for (auto& m : o["members"])
        if (m["sub"] == "user-bob") m["workspace_ids"] = {"ws-design", "ws-hidden"};
  });
  auto before = app->PeopleError;
  app->LoadPeople();
  AwaitRedraw(before);
  // The reload listed it; App's list is taken back to the owner's older view.
  std::erase_if(app->Workspaces, [](const auto& w) { return w.id == L"ws-hidden"; });
  OpenDialog();
  ASSERT_TRUE(Box(L"Design"));
  EXPECT_TRUE(Box(L"Design")->IsChecked().value_or(false));
  EXPECT_FALSE(Box(L"Hidden"));
  // This takes the tick away from Design, the one workspace of Bob's that the dialog could show.
  ASSERT_TRUE(drv::Toggle(Box(L"Design")));
  before = app->PeopleError;
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  AwaitRedraw(before);
  auto sent = service->RequestsTo("PUT", "/v1/orgs/org-acme/people/user-bob/workspaces");
  ASSERT_EQ(sent.size(), 1u);
  // No tick is left and ws-design was shown, so it is dropped. ws-hidden was not shown and is the
  // only id sent.
  EXPECT_EQ(sent[0].body, R"({"workspace_ids":["ws-hidden"]})");
}

TEST_F(MemberDialog, ARefusedSaveShowsTheSameDialogAgainWithTheTicksKept) {
  Open("user-ada");
  OpenDialog();
  auto first = drv::OpenDialog(Root());
  ASSERT_TRUE(drv::Toggle(Box(L"Render farm")));
  // Bob disappears from the service while the dialog is open, so the save names a person it no
  // longer knows.
  service->WithState([](nlohmann::json& s) {
    for (auto& o : s["orgs"]) {
      auto& ms = o["members"];
      // Erasing moves the next member into slot i, so the index steps back to look at that slot
      // again. At 0 the unsigned index wraps and ++i brings it back to 0.
      for (size_t i = 0; i < ms.size(); ++i)
        if (ms[i]["sub"] == "user-bob") ms.erase(i--);
    }
  });
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  // Comparing the objects proves that the dialog itself came back; a new one would be built from
  // the loaded data and lose the tick.
  EXPECT_EQ(drv::OpenDialog(Root()), first);
  EXPECT_TRUE(Box(L"Render farm")->IsChecked().value_or(false));
  bool shown = false;
  // Either the service's own text or the app's general sentence is accepted, as long as the user
  // is told something.
  for (auto& t : drv::VisibleTexts(Root())) shown |= t == L"Person not found." || t.rfind(L"Couldn't", 0) == 0;
  EXPECT_TRUE(shown);
  EXPECT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Close));
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

struct RenameDialog : PeoplePage {
  void OpenDialog() {
    ASSERT_TRUE(drv::ClickButton(Content(), L"Rename"));
    ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  }
  // Takes the dialog's text box by type, so it needs an open dialog and is looked up again after
  // each opening.
  x::Ref<x::TextBox> NameBox() { return drv::FindOf<x::TextBox>(drv::OpenDialog(Root())); }
};

TEST_F(RenameDialog, AnUnchangedNameSendsNothingAndAnEmptyOneIsRefusedInPlace) {
  Open("user-ada");
  OpenDialog();
  // Trimmed, this is the name the organization already has, so confirming counts as no change.
  ASSERT_TRUE(drv::Type(NameBox(), L"  Acme Studio \t"));
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  // A request would have gone out by the time the pump is idle, which makes the empty list below a
  // real proof.
  pump.RunUntilIdle();
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_TRUE(service->RequestsTo("PATCH", "/v1/orgs/org-acme").empty());
  OpenDialog();
  auto first = drv::OpenDialog(Root());
  ASSERT_TRUE(drv::Type(NameBox(), L" \t "));
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  // Confirming closes the dialog before the refusal shows it again, so the test has to wait for
  // it.
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  EXPECT_EQ(drv::OpenDialog(Root()), first);
  // The typed text comes back as it was; trimming serves only to judge the name.
  EXPECT_EQ(NameBox()->Text(), L" \t ");
  EXPECT_TRUE(drv::FindByText(first, L"Give the organization a name."));
  EXPECT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Close));
}

TEST_F(RenameDialog, ANewNameIsSentEscapedAndThePageReloads) {
  Open("user-ada");
  OpenDialog();
  // The name holds quotes and a backslash, the characters JSON must escape. In the body each gets
  // a backslash in front, and the page shows the name without them.
  ASSERT_TRUE(drv::Type(NameBox(), L"Acme \"Q\" \\ Co"));
  auto before = app->PeopleError;
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  AwaitRedraw(before);
  auto sent = service->RequestsTo("PATCH", "/v1/orgs/org-acme");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"name":"Acme \"Q\" \\ Co"})");
  EXPECT_TRUE(ShowsText(L"Leave Acme \"Q\" \\ Co"));
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

TEST(OrgDialogTexts, LeaveTextsByCase) {
  EXPECT_EQ(App::LeaveTitle("Acme"), "Leave Acme?");
  // The first argument says whether the person leaving is an owner. An owner loses everything, so
  // the list of names is ignored.
  EXPECT_EQ(App::LeaveLossText(true, {"A"}, "Acme"), "You lose every workspace in Acme the moment you confirm.");
  EXPECT_EQ(App::LeaveLossText(false, {"A", "B"}, "Acme"), "You lose A and B the moment you confirm.");
  EXPECT_EQ(App::LeaveLossText(false, {}, "Acme"), "You have no workspace in Acme yet. Leaving takes you out of it.");
  // These two points hold whatever the person could use; with no workspaces they are the whole
  // list.
  const std::vector<std::string> tail{"What you started keeps running, and the owners can see it.",
                                      "To come back, an owner invites you again."};
  EXPECT_EQ(App::LeaveBullets(false, {}, "Acme"), tail);
  auto member = App::LeaveBullets(false, {"A", "B"}, "Acme");
  // Two points about lost access come before the two fixed ones. ASSERT stops here on a wrong
  // size, before the element below is read.
  ASSERT_EQ(member.size(), 4u);
  EXPECT_EQ(member[0], "Your SSH keys leave every machine in A and B.");
  EXPECT_EQ(App::LeaveBullets(true, {}, "Acme")[0], "Your SSH keys leave every machine in Acme.");
  // The names are those who will get the email. An empty list must drop the sentence, not leave a
  // gap in it.
  EXPECT_EQ(App::LeaveNotifyText(true, {}), "");
  EXPECT_EQ(App::LeaveNotifyText(true, {"ada@x"}), "The other owner, ada@x, gets an email saying you left.");
  // An owner who leaves gets the other owners named only if there is one, while a member gets the
  // full list of owners, as the last line shows.
  EXPECT_EQ(App::LeaveNotifyText(true, {"A", "B"}), "The other owners get an email saying you left.");
  EXPECT_EQ(App::LeaveNotifyText(false, {"A"}), "The owner, A, gets an email saying you left.");
  EXPECT_EQ(App::LeaveNotifyText(false, {"A", "B", "C"}), "The owners, A, B and C, get an email saying you left.");
}

TEST(OrgDialogTexts, RemoveTextsCountRunningMachinesPerWorkspace) {
  EXPECT_EQ(App::RemoveTitle("Bob Member", "Acme"), "Remove Bob Member from Acme?");
  // The summary uses the short name, the title above the full one. For an owner the list is
  // ignored in favour of "every workspace".
  EXPECT_EQ(App::RemoveSummaryText("Bob", true, {"A"}, "Acme"),
            "Bob loses every workspace in Acme the moment you confirm.");
  EXPECT_EQ(App::RemoveSummaryText("Bob", false, {}, "Acme"),
            "Bob has no workspace in Acme yet. Removing takes Bob out of it.");
  // The word "machines" stands with the first count only: "2 machines in Alpha and 1 in Beta". The
  // total of 3 decides "them"; a single machine below gives "it".
  EXPECT_EQ(App::RemoveBullets("Bob", false, {"Alpha", "Beta"}, "Acme", {{"Alpha", 2}, {"Beta", 1}}),
            (std::vector<std::string>{
                "Bob's SSH keys leave every machine in Alpha and Beta.",
                "The laptops and phones Bob paired stop connecting to those machines.",
                "What Bob started keeps running: 2 machines in Alpha and 1 in Beta. Pause them on Machines if you want "
                "them stopped.",
                "Files Bob already copied off a machine cannot be taken back."}));
  // Access and machines are separate: without any workspace the key and laptop points go, but a
  // machine still running in Alpha is reported.
  EXPECT_EQ(App::RemoveBullets("Bob", false, {}, "Acme", {{"Alpha", 1}}),
            (std::vector<std::string>{
                "What Bob started keeps running: 1 machine in Alpha. Pause it on Machines if you want it stopped.",
                "Files Bob already copied off a machine cannot be taken back."}));
  EXPECT_EQ(App::RemoveBullets("Bob", true, {"Alpha"}, "Acme", {})[0], "Bob's SSH keys leave every machine in Acme.");
  // Without workspaces and machines, the point about copied files is all that remains.
  EXPECT_EQ(App::RemoveBullets("Bob", false, {}, "Acme", {}).size(), 1u);
  EXPECT_EQ(App::RemoveEmailNote({}, "Bob"), "");
  EXPECT_EQ(App::RemoveEmailNote({"Eve"}, "Bob"), "The other owner, Eve, gets an email saying you removed Bob.");
  EXPECT_EQ(App::RemoveEmailNote({"Eve", "Al"}, "Bob"), "The other owners get an email saying you removed Bob.");
}

TEST(OrgDialogTexts, TransferLinesAndNote) {
  // After the organization's name come the card, who added it (1 for the viewer, 2 for someone
  // else, as CardAddedBy returns it) and that person's name. The reminder in Billing is promised
  // only when the card is the viewer's own.
  EXPECT_EQ(
      App::TransferConsequenceLines("Bob", false, {"A", "B"}, "Acme", "Visa \u2022\u2022\u2022\u2022 4242", 1, ""),
      (std::vector<std::string>{
          "Bob becomes an owner: the card, the invoices, the people, every workspace.",
          "You become a member, and keep A and B.",
          "Acme keeps paying with Visa \u2022\u2022\u2022\u2022 4242, the card you added, until Bob replaces it. "
          "Bob sees a reminder in Billing."}));
  // An empty card text leaves the payment line out. A person who already owns the organization
  // gains nothing, so the first line changes.
  EXPECT_EQ(App::TransferConsequenceLines("Eve", true, {}, "Acme", "", 1, ""),
            (std::vector<std::string>{"Eve already owns it, so only your seat changes.", "You become a member."}));
  // Index 2 is the card line, as the lines about the new owner and about the viewer's own seat
  // come before it.
  EXPECT_EQ(App::TransferConsequenceLines("Bob", false, {}, "Acme", "Visa x", 2, "Ada")[2],
            "Acme keeps paying with Visa x, the card Ada added, until Bob replaces it.");
  // The card was added by someone whose name is not known, so the sentence closes up without that
  // clause.
  EXPECT_EQ(App::TransferConsequenceLines("Bob", false, {}, "Acme", "Visa x", 2, "")[2],
            "Acme keeps paying with Visa x until Bob replaces it.");
  EXPECT_EQ(App::TransferEmailNote("Bob", {}), "Bob gets an email. Only an owner can give ownership back.");
  EXPECT_EQ(App::TransferEmailNote("Bob", {"Eve"}), "Bob and Eve get an email. Only an owner can give ownership back.");
  std::string adder;
  // Without a payer the answer is 0, which means nobody is known to have added the card.
  EXPECT_EQ(App::CardAddedBy(std::nullopt, adder), 0);
  pelora::linux_client::wsbill::Payer payer;
  payer.card_added_by = pelora::linux_client::PersonRef{"u1", "", "ada@x"};
  // The person has no name, so the mail address goes into the output parameter.
  EXPECT_EQ(App::CardAddedBy(payer, adder), 2);
  EXPECT_EQ(adder, "ada@x");
  payer.card_holder = pelora::linux_client::PersonRef{"u2", "Holder", ""};
  // The card holder takes precedence over the person who added the card, which is still set here.
  EXPECT_EQ(App::CardAddedBy(payer, adder), 2);
  EXPECT_EQ(adder, "Holder");
  payer.card_added_by_you = true;
  // The viewer's own card beats both people, and the name left from the call before is cleared.
  EXPECT_EQ(App::CardAddedBy(payer, adder), 1);
  EXPECT_EQ(adder, "");
}

TEST(OrgDialogTexts, RequestBodiesByteForByte) {
  // An owner's invitation sends an empty list even if workspaces were ticked, because the role
  // already covers them.
  EXPECT_EQ(pelora::orchestrator::MakeInviteBody("a@x", "owner", {"ws-1"}),
            R"({"email":"a@x","role":"owner","workspace_ids":[]})");
  EXPECT_EQ(pelora::orchestrator::MakeInviteBody("a@x", "member", {"ws-1", "ws-2"}),
            R"({"email":"a@x","role":"member","workspace_ids":["ws-1","ws-2"]})");
  EXPECT_EQ(pelora::orchestrator::MakeSubsBody({}), R"({"subs":[]})");
  EXPECT_EQ(pelora::orchestrator::MakeSubsBody({"u1", "u2"}), R"({"subs":["u1","u2"]})");
  // An id is escaped like any other text: the quotes and the backslash must not end the JSON
  // string early.
  EXPECT_EQ(App::TransferBody("user-\"b\"\\"), R"({"to":"user-\"b\"\\"})");
  EXPECT_EQ(pelora::orchestrator::MakeNameBody("A \"q\" \\"), R"({"name":"A \"q\" \\"})");
}

// The organization dialogs against the fake, opened from the People page.
struct OrgDialog : PeoplePage {
  // Uses EXPECT because ASSERT cannot leave a function that returns a value. If no dialog appears
  // the result is null, and the caller still gets it.
  x::Ref<x::ContentDialog> AwaitDialog() {
    EXPECT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
    return drv::OpenDialog(Root());
  }
  // With no dialog open the answer is false, so a check that a text is absent also passes then.
  bool DialogShows(const std::wstring& text) {
    auto d = drv::OpenDialog(Root());
    return d && drv::FindByText(d, text) != nullptr;
  }
  // Compares only the start, since a choice can carry more text after its title. The first match
  // wins, so the title must be long enough to tell the choices apart.
  x::Ref<x::ToggleButton> Choice(const std::wstring& title) {
    for (auto& b : drv::FindAllOf<x::ToggleButton>(drv::OpenDialog(Root()), true))
      if (drv::AllText(b).rfind(title, 0) == 0) return b;
    return nullptr;
  }
  // The requests the test itself sends (the start page's own are settled first).
  size_t Sent(std::string_view method, std::string_view path) { return service->RequestsTo(method, path).size(); }
};

TEST_F(OrgDialog, LeaveRefusedShowsTheSameDialogThenForgetsTheOrganizationAndMovesTheDefault) {
  // Ada is also a member of Bob's Lab, where she lands after leaving Acme.
  service->WithState([](nlohmann::json& s) {
    for (auto& o : s["orgs"])
      if (o["id"] == "org-bob") o["members"].push_back({{"sub", "user-ada"}, {"role", "member"}});
  });
  Open("user-ada");
  ASSERT_EQ(app->OrgList.default_org_id, "org-acme");
  ASSERT_TRUE(drv::ClickButton(Content(), L"Leave"));
  auto first = AwaitDialog();
  EXPECT_TRUE(DialogShows(L"You lose every workspace in Acme Studio the moment you confirm."));
  // Ada is Acme's only owner: the service refuses.
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Leave Acme Studio"));
  // The refusal brings back the same object, so the retry below needs no new click on the page.
  EXPECT_EQ(AwaitDialog(), first);
  EXPECT_TRUE(DialogShows(L"Hand the organization to another owner first."));
  // Bob is made an owner wherever he is listed, Acme Studio included, which gives it the second
  // owner the service asks for.
  service->WithState([](nlohmann::json& s) {
    for (auto& o : s["orgs"])
      for (auto& m : o["members"])
        if (m["sub"] == "user-bob") m["role"] = "owner";
  });
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Leave Acme Studio"));
  ASSERT_TRUE(pump.RunUntil([&] { return app->CurrentOrgId == L"org-bob"; }));
  // The refused attempt counts too, so two requests show that the retry asked the service again.
  EXPECT_EQ(Sent("POST", "/v1/orgs/org-acme/leave"), 2u);
  EXPECT_EQ(app->OrgList.default_org_id, "org-bob");
  // The workspaces of the organization just left must go from memory as well, or the app could
  // still offer them.
  for (const auto& w : app->Workspaces) EXPECT_NE(w.org_id, L"org-acme") << pelora::util::ToUtf8(w.id);
  ASSERT_TRUE(pump.RunUntil([&] { return ShowsText(L"Leave Bob's Lab"); }));
}

TEST_F(OrgDialog, DeleteIsEnabledOnlyOnTheExactNameAndARefusalKeepsIt) {
  Open("user-ada");
  // Called directly, because Ada's own sign-up made this organization and the page therefore shows
  // her no Delete button.
  app->ConfirmDeleteOrg(app->OrgList.orgs.front());
  auto dialog = AwaitDialog();
  auto box = drv::FindOf<x::TextBox>(dialog);
  EXPECT_FALSE(dialog->IsPrimaryButtonEnabled());
  // The name is compared exactly, without trimming or folding case, unlike the Rename dialog,
  // which trims what is typed.
  for (auto typed : {L"acme studio", L" Acme Studio", L"Acme Studio ", L"Acme"}) {
    ASSERT_TRUE(drv::Type(box, typed));
    EXPECT_FALSE(dialog->IsPrimaryButtonEnabled()) << typed;
  }
  ASSERT_TRUE(drv::Type(box, L"Acme Studio"));
  EXPECT_TRUE(dialog->IsPrimaryButtonEnabled());
  // The organization still has workspaces: the service refuses.
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  EXPECT_EQ(AwaitDialog(), dialog);
  // The typed name survives the refusal, so the button is enabled again and the second try needs
  // no typing.
  EXPECT_EQ(box->Text(), L"Acme Studio");
  EXPECT_TRUE(dialog->IsPrimaryButtonEnabled());
  EXPECT_TRUE(DialogShows(L"Delete the organization's workspaces first."));
  service->WithState([](nlohmann::json& s) {
    auto& list = s["workstations"];
    // Same stepping back as with the members above: the entry that moves into slot i must be
    // checked too.
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i]["org_id"] == "org-acme") list.erase(i--);
  });
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  // Deletion ends either with no organization left or with another one current, and the test
  // accepts both signs.
  ASSERT_TRUE(pump.RunUntil([&] { return app->OrgList.orgs.empty() || app->CurrentOrgId != L"org-acme"; }));
  auto sent = service->RequestsTo("DELETE", "/v1/orgs/org-acme");
  ASSERT_EQ(sent.size(), 2u);
  // The request repeats the organization's name, and the second attempt must send the same body.
  EXPECT_EQ(sent[0].body, R"({"name":"Acme Studio"})");
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(app->OrgList.default_org_id, "");
}

TEST_F(OrgDialog, RemovePersonCountsTheirRunningMachinesThenDeletesAndReloads) {
  Open("user-ada");
  // Sets just the two fields the count depends on: who attached the machine and its status.
  auto machine = [](const wchar_t* by, const wchar_t* status) {
    pelora::orchestrator::MachineEntry e;
    e.machine.attached_by = by;
    e.machine.status = status;
    return e;
  };
  // Bob's running and starting machines count, his paused one does not, and Ada's belongs to
  // someone else: 2 in Design. In Render farm the deleted one is left out, which leaves 1.
  app->MachineSlices[L"ws-design"].machines = {machine(L"user-bob", L"running"), machine(L"user-bob", L"starting"),
                                               machine(L"user-bob", L"paused"), machine(L"user-ada", L"running")};
  app->MachineSlices[L"ws-render"].machines = {machine(L"user-bob", L"running"), machine(L"user-bob", L"deleted")};
  ASSERT_TRUE(drv::Click(MenuOf(L"Bob Member")));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Remove from Acme Studio"));
  auto dialog = AwaitDialog();
  EXPECT_EQ(drv::AllText(dialog).find(L"Remove Bob Member from Acme Studio?") != std::wstring::npos, true);
  // Bob loses Design only, yet his machine in Render farm is still counted below, because the
  // count follows who attached it and not what he can use now.
  EXPECT_TRUE(DialogShows(L"Bob loses Design the moment you confirm."));
  EXPECT_TRUE(DialogShows(
      L"What Bob started keeps running: 2 machines in Design and 1 in Render farm. Pause them on Machines if you want "
      L"them stopped."));
  auto before = app->PeopleError;
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Remove Bob Member"));
  AwaitRedraw(before);
  EXPECT_EQ(Sent("DELETE", "/v1/orgs/org-acme/people/user-bob"), 1u);
  EXPECT_FALSE(ShowsText(L"Bob Member"));
}

TEST_F(OrgDialog, InviteAsOwnerSendsNoWorkspacesAndARefusalKeepsTheForm) {
  Open("user-ada");
  ASSERT_TRUE(drv::ClickButton(Content(), L"Invite"));
  auto dialog = AwaitDialog();
  // The workspace selected on the Workspace page starts ticked.
  EXPECT_TRUE(Choice(L"Design")->IsChecked().value_or(false));
  // The second tick shows that the body lists all ticked workspaces and not just the one ticked at
  // the start.
  ASSERT_TRUE(drv::Toggle(Choice(L"Render farm")));
  auto email = drv::FindOf<x::TextBox>(dialog);
  ASSERT_TRUE(drv::Type(email, L"  not-an-address "));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Send invitation"));
  EXPECT_EQ(AwaitDialog(), dialog);
  EXPECT_TRUE(DialogShows(L"That email address doesn't look right."));
  EXPECT_EQ(email->Text(), L"  not-an-address ");
  auto sent = service->RequestsTo("POST", "/v1/orgs/org-acme/invitations");
  // One request was sent, so the verdict on the address came from the service. The spaces were
  // trimmed from the body but stay in the box.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"email":"not-an-address","role":"member","workspace_ids":["ws-design","ws-render"]})");
  // The tab, the space and the line feed at the ends go; the space inside stays and is sent.
  ASSERT_TRUE(drv::Type(email, L"\tnew person@x.com \n"));
  EXPECT_TRUE(DialogShows(L"Workspaces they can use"));
  ASSERT_TRUE(drv::ClickButton(dialog, L"Owner"));
  EXPECT_FALSE(DialogShows(L"Workspaces they can use"));  // an owner sees every workspace
  auto before = app->PeopleError;
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Send invitation"));
  AwaitRedraw(before);
  sent = service->RequestsTo("POST", "/v1/orgs/org-acme/invitations");
  ASSERT_EQ(sent.size(), 2u);
  // Design and Render farm were ticked when the role changed, but nothing of them may reach the
  // body.
  EXPECT_EQ(sent[1].body, R"({"email":"new person@x.com","role":"owner","workspace_ids":[]})");
  EXPECT_TRUE(ShowsText(L"new person@x.com"));
}

TEST_F(OrgDialog, WorkspaceAccessOfAnEuWorkspaceGoesToTheEuBase) {
  Open("user-ada");
  // The People load is the first to list the workspace: its region must come with it.
  std::erase_if(app->Workspaces, [](const auto& w) { return w.id == L"ws-render"; });
  // The region is removed with the workspace, so a request that reaches the EU host can only have
  // learned it from the reload.
  app->WorkspaceRegions.erase(L"ws-render");
  auto before = app->PeopleError;
  app->LoadPeople();
  AwaitRedraw(before);
  app->ShowWorkspaceAccessDialog(L"ws-render");
  auto dialog = AwaitDialog();
  // Both hosts are checked, since a request sent to the wrong one as well would pass the first
  // check.
  EXPECT_EQ(service->EuHost().RequestsTo("GET", "/v1/workspaces/ws-render/people").size(), 1u);
  EXPECT_TRUE(service->DefaultHost().RequestsTo("GET", "/v1/workspaces/ws-render/people").empty());
  auto own = Choice(L"Ada Lovelace (you)");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->IsChecked().value_or(false));
  // Ada's own box is ticked and locked, so an owner cannot take away her own access here.
  EXPECT_FALSE(own->IsEnabled());
  auto bob = Choice(L"Bob Member");
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->IsChecked().value_or(false));
  EXPECT_TRUE(DialogShows(L"To add someone who is not in Acme Studio yet, invite them on People."));
  ASSERT_TRUE(drv::Toggle(bob));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save"));
  ASSERT_TRUE(
      pump.RunUntil([&] { return !service->EuHost().RequestsTo("PUT", "/v1/workspaces/ws-render/people").empty(); }));
  // Running until idle lets the dialog close and would bring out a second request, if there were
  // one.
  pump.RunUntilIdle();
  auto sent = service->EuHost().RequestsTo("PUT", "/v1/workspaces/ws-render/people");
  ASSERT_EQ(sent.size(), 1u);
  // Ada's box is ticked too, but her id is not sent: the list holds only the choices that can be
  // changed.
  EXPECT_EQ(sent[0].body, R"({"subs":["user-bob"]})");
  EXPECT_FALSE(drv::OpenDialog(Root()));
}

TEST_F(OrgDialog, TransferFollowsTheChosenPersonAndSendsThem) {
  // Eve joins as a second owner, so the dialog offers both a member and someone who already owns
  // the organization.
  service->WithState([](nlohmann::json& s) {
    for (auto& o : s["orgs"])
      if (o["id"] == "org-acme") o["members"].push_back({{"sub", "user-eve"}, {"role", "owner"}});
  });
  Open("user-ada");
  // Called directly for the same reason as the delete dialog: the page offers Ada no Transfer
  // button here.
  app->ShowTransferDialog(app->OrgList.orgs.front());
  auto dialog = AwaitDialog();
  EXPECT_EQ(dialog->PrimaryButtonText(), L"Transfer to Bob Member");
  EXPECT_TRUE(DialogShows(L"Bob becomes an owner: the card, the invoices, the people, every workspace."));
  // The email goes to the chosen person and the remaining owner. Ada, who makes the transfer, is
  // not named.
  EXPECT_TRUE(DialogShows(L"Bob and Eve Nobody get an email. Only an owner can give ownership back."));
  EXPECT_TRUE(
      DialogShows(L"Acme Studio keeps paying with Visa \u2022\u2022\u2022\u2022 4242, the card you added, until Bob "
                  L"replaces it. Bob "
                  L"sees a reminder in Billing."));
  // Choosing Eve replaces Bob, and the button and sentences must follow. She is then the only
  // other owner, so the email note names her once.
  ASSERT_TRUE(drv::Toggle(Choice(L"Eve Nobody")));
  EXPECT_EQ(dialog->PrimaryButtonText(), L"Transfer to Eve Nobody");
  EXPECT_TRUE(DialogShows(L"Eve already owns it, so only your seat changes."));
  EXPECT_TRUE(DialogShows(L"Eve gets an email. Only an owner can give ownership back."));
  auto before = app->PeopleError;
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  AwaitRedraw(before);
  auto sent = service->RequestsTo("POST", "/v1/orgs/org-acme/transfer");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"to":"user-eve"})");
  EXPECT_FALSE(drv::FindButton(Content(), L"Invite"));  // Ada is a member now
}

TEST_F(OrgDialog, MemberDialogCannotSaveWhileTheWorkspaceListHasNotLoaded) {
  Open("user-ada");
  // Only the next workspace list fails. The people still load, so the page is drawn and the menu
  // works while the app lacks the list its tick boxes need.
  service->AddFailure(pelora::testing::Failure::Answer(500).On("GET", "/v1/workstations").Times(1));
  auto before = app->PeopleError;
  app->LoadPeople();
  AwaitRedraw(before);
  ASSERT_TRUE(drv::Click(MenuOf(L"Bob Member")));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Workspaces\u2026"));
  // A save sends the complete set of ids, so it must wait until the dialog knows which workspaces
  // to offer.
  EXPECT_FALSE(AwaitDialog()->IsPrimaryButtonEnabled());
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Close));
  before = app->PeopleError;
  // The failure was set for one request, so this load gets the list and the same dialog can be
  // saved.
  app->LoadPeople();
  AwaitRedraw(before);
  ASSERT_TRUE(drv::Click(MenuOf(L"Bob Member")));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Workspaces\u2026"));
  EXPECT_TRUE(AwaitDialog()->IsPrimaryButtonEnabled());
  EXPECT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Close));
}

TEST_F(PeoplePage, AnOrganizationSwitchDuringThePeopleRequestLeavesTheNewerPage) {
  std::filesystem::create_directories(App::CurrentOrgPath().parent_path());
  std::ofstream(App::CurrentOrgPath()) << "org-acme\n";
  // Launch is used here because Open waits for the page to be drawn, and the held request prevents
  // that.
  Launch("user-bob");
  LoadServiceData();
  pelora::testing::Failure hang;
  hang.kind = pelora::testing::Failure::Kind::NeverAnswer;
  hang.method = "GET";
  hang.path_prefix = "/v1/orgs/org-acme/people";
  // One held answer is enough: it catches Acme's people, and the prefix leaves the requests for
  // org-bob alone.
  hang.times = 1;
  service->AddFailure(hang);
  app->ShowSection(Page::People);
  // The request must be on its way before the switch; otherwise there would be no older load to
  // come back late.
  ASSERT_TRUE(pump.RunUntil([&] { return !service->RequestsTo("GET", "/v1/orgs/org-acme/people").empty(); }));
  app->SwitchOrg(L"org-bob", Page::People);
  ASSERT_TRUE(pump.RunUntil([&] { return Rendered(); }));
  // The line's identity marks this drawing. If the old load drew again, even with the same texts,
  // the object would change.
  const auto drawn = app->PeopleError;
  auto mentions = [&](const std::wstring& part) {
    for (auto& t : drv::VisibleTexts(Content()))
      if (t.find(part) != std::wstring::npos) return true;
    return false;
  };
  EXPECT_TRUE(mentions(L"Everyone in Bob's Lab"));
  // The held request now fails on its time limit: its load must leave the page alone.
  pump.Advance(std::chrono::seconds(61));
  // When the count of running loads is back at 0, the held one has ended, so the checks below come
  // after its failure and not before it.
  ASSERT_TRUE(pump.RunUntil([&] { return app->PeopleTasks == 0; }));
  pump.RunUntilIdle();
  EXPECT_EQ(app->PeopleError, drawn);
  EXPECT_TRUE(mentions(L"Everyone in Bob's Lab"));
  EXPECT_FALSE(mentions(L"Acme Studio"));
  EXPECT_FALSE(ShowsText(L"Couldn't load the people. Try again."));
}

}  // namespace
}  // namespace pelora::ui::testing
