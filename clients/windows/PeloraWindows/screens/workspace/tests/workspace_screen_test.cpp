// The Workspace page against the fake service over real sockets, on the
// manual clock: the load and its page states, the live watches, the panel's
// actions, the switcher, creation and deletion.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/files/roots.h"
#include "core/client/host_transport.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;

// Helpers shared by the tests below. Shows and WaitFor read the page host only, PickInSwitcher and
// DialogBox act on the sidebar flyout and the open dialog, and Requests, LastBody and Model work
// on the fake service. A usual test launches, waits for a page text, acts, and then compares what
// the page shows with what the service received.
struct WorkspaceScreen : ScreenFixture {
  // On the page (the sidebar's switcher repeats some of its texts).
  bool Shows(const std::wstring& text) { return app->PageHost && drv::FindByText(app->PageHost, text) != nullptr; }
  // Pumps the app until the text is on the page. The result is false when the pump gives up first,
  // so callers wrap it in ASSERT_TRUE: the steps after it need the page to be there.
  bool WaitFor(const std::wstring& text) {
    return pump.RunUntil([&] { return Shows(text); });
  }
  // Counts the requests received so far, refused ones included: a creation that fails once and
  // then succeeds counts as 2.
  size_t Requests(const char* method, const char* path) { return service->RequestsTo(method, path).size(); }
  // The last matching request's body. With no request it is a null value, and a body that doesn't
  // parse becomes a discarded value instead of an exception, so the comparison in the test fails
  // with a readable message.
  Json LastBody(const char* method, const char* path) {
    auto r = service->RequestsTo(method, path);
    return r.empty() ? Json() : Json::parse(r.back().body, nullptr, false);
  }
  // Edits the service's state in place. This alone tells the app nothing: a test that needs the
  // app to notice follows it with a publish, a closed watch or a new load.
  void Model(const std::function<void(Json&)>& fn) { service->WithState(fn); }
  // The first workspace record of the model with the id.
  static Json& WorkspaceIn(Json& s, const std::string& id) {
    // The result refers into the workstations array itself, so writes through it change the model.
    // Adding to that array can move its elements, so copy the record before a push_back.
    for (auto& w : s["workstations"])
      if (w["id"] == id) return w;
    throw std::runtime_error("no workspace " + id);
  }
  // Ada no longer shares Design with Bob.
  static void Unshare(Json& s) {
    // Both sides of the sharing are emptied, the member's workspace_ids and the workspace's access
    // list, so that the model doesn't contradict itself. The loop covers Bob's membership in every
    // organization, not just the one that owns Design.
    for (auto& org : s["orgs"])
      for (auto& m : org["members"])
        if (m["sub"] == "user-bob") m["workspace_ids"] = Json::array();
    WorkspaceIn(s, "ws-design")["access"] = Json::array();
  }
  // Every text shown in the open dialog, its title and buttons included.
  std::wstring DialogTexts() {
    // A newline follows each text, so a search for L"Delete Design\n" needs a text that ends there
    // and does not match a longer one that merely begins the same way. Content that is a plain
    // string is added separately.
    std::wstring all;
    for (const auto& t : drv::VisibleTexts(Root())) all += t + L"\n";
    if (auto d = drv::OpenDialog(Root())) all += x::unbox_string(d->Content()).value_or(L"") + L"\n";
    return all;
  }
  // The switcher is recognized by its kind of flyout: a Flyout with free content, where the menu
  // buttons carry a MenuFlyout. It is looked up on each call because a sidebar rebuild replaces
  // the button.
  x::Ref<x::Button> Switcher() {
    return x::as<x::Button>(drv::Find(app->SidebarHost, [](const x::Ref<x::UIElement>& e) {
      auto b = x::as<x::Button>(e);
      return b && b->Flyout() && x::as<x::Flyout>(b->Flyout());
    }));
  }
  // Opens the switcher's flyout and clicks the row or entry with that text.
  bool PickInSwitcher(const std::wstring& label) {
    // The click has to come first, as it opens the flyout. The label is then searched in the
    // flyout's own content, so the same words on the page can't be picked by mistake. A missing
    // switcher, a failed click or an unknown label gives false.
    auto s = Switcher();
    if (!s || !drv::Click(s)) return false;
    auto flyout = x::as<x::Flyout>(s->Flyout());
    auto b = drv::FindButton(flyout->Content(), label);
    return b && drv::Click(b);
  }
  // The open dialog's text box (the first one).
  x::Ref<x::TextBox> DialogBox() {
    // Null when no dialog is open or the open one has no text box. Tests ask for it again after
    // each answer, so they hold whether the dialog stayed or was shown anew.
    auto d = drv::OpenDialog(Root());
    return d ? drv::FindOf<x::TextBox>(d) : nullptr;
  }
  bool Idle() { return pump.RunUntilIdle(); }
};

TEST_F(WorkspaceScreen, LoadingLineThenThePanelOfTheSelectedWorkspace) {
  // Signs in and calls OnLaunched itself instead of using Launch, because the loading line has to
  // be checked before the pump has delivered the list.
  StoreFixtureSignIn("user-ada");
  app->OnLaunched();
  EXPECT_TRUE(Shows(L"Loading workspaces\u2026"));
  ASSERT_TRUE(WaitFor(L"Design"));
  EXPECT_FALSE(Shows(L"Loading workspaces\u2026"));
  EXPECT_EQ(app->SelectedWorkspaceId, L"ws-design");
  // Connect and Pause together are the buttons of a running workspace; a paused one offers Resume
  // instead.
  EXPECT_TRUE(drv::FindButton(app->ContentPanel, L"Connect"));
  EXPECT_TRUE(drv::FindButton(app->ContentPanel, L"Pause"));
  for (auto caption : {L"Machines", L"Environment", L"Shared"}) EXPECT_TRUE(Shows(caption)) << caption;
  ASSERT_EQ(app->WorkspaceCards.size(), 1u);
  EXPECT_EQ(app->WorkspaceCards[0].id, L"ws-design");
  EXPECT_FALSE(app->WorkspaceCards[0].banner);  // the panel draws no banner
  EXPECT_EQ(app->LastScreen, L"workspace");
  // The watches are counted only once the app is idle, since the panel can be on screen before the
  // last of them has started.
  Idle();
  // Every listed workspace is watched, and the list too.
  EXPECT_EQ(app->Watchers.size(), app->Workspaces.size());
  EXPECT_TRUE(app->ListWatcher);
  EXPECT_EQ(app->WorkspaceRegions[L"ws-render"], L"eu-central-1");
}

TEST_F(WorkspaceScreen, AnUnreadableListShowsTheSignOutLine) {
  // A failed list has to be told apart from an empty one. Workspaces is empty in both cases, but
  // here no list watch is running and the page asks for a new sign-in, while the next test gets
  // the create form and a running watch.
  service->AddFailure({.status = 500, .method = "GET", .path_prefix = "/v1/workstations"});
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Couldn't load workspaces. Sign out and back in to retry."));
  EXPECT_TRUE(app->Workspaces.empty());
  EXPECT_FALSE(app->ListWatcher);
}

TEST_F(WorkspaceScreen, AnOwnerWithoutWorkspacesGetsTheEmptyStateWithTheForm) {
  // The organization stays and only its workspaces go, which leads to the workspace form and not
  // to the organization form of the user without any organization.
  Model([](Json& s) { s["workstations"] = Json::array(); });
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"No workspace yet"));
  EXPECT_TRUE(drv::FindButton(app->ContentPanel, L"Create workspace"));
  EXPECT_EQ(app->LastScreen, L"no_workspace");
  EXPECT_TRUE(app->ListWatcher);  // the list watch runs in every state
}

TEST_F(WorkspaceScreen, AMemberWithNothingSharedSeesTheOwners) {
  Model([](Json& s) { Unshare(s); });
  StoreFixtureSignIn("user-bob");
  // The saved organization is written before OnLaunched so that it is in place when the app
  // starts. The temporary stream closes at the end of this statement, so the whole line is on disk
  // by then. Bob can also use a workspace outside Acme Studio, so the test names the organization
  // it means.
  std::ofstream(App::CurrentOrgPath()) << "org-acme\n";
  app->OnLaunched();
  ASSERT_TRUE(WaitFor(L"Nothing in Acme Studio is shared with you yet"));
  EXPECT_TRUE(Shows(L"You joined as a member."));
  // The page names the owner from the organization's members, so the member knows whom to ask.
  EXPECT_TRUE(Shows(L"An owner chooses which workspaces you can use. The owner is Ada Lovelace."));
  EXPECT_EQ(app->LastScreen, L"no_workspace");
}

TEST_F(WorkspaceScreen, WithoutAnOrganizationTheFormCreatesOneAndMakesItCurrent) {
  Launch("user-eve");
  ASSERT_TRUE(WaitFor(L"No organization yet"));
  EXPECT_EQ(app->LastScreen, L"no_workspace");
  auto box = drv::FindOf<x::TextBox>(app->ContentPanel);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->MaxLength(), 80);
  // The first click comes with an empty box. The message must appear without pumping, and the
  // count below shows that the name is checked before anything is sent.
  ASSERT_TRUE(drv::ClickButton(app->ContentPanel, L"Create organization"));
  EXPECT_TRUE(Shows(L"Give the organization a name."));
  EXPECT_EQ(Requests("POST", "/v1/orgs"), 0u);
  // The blanks around the name are there to be trimmed: the body checked below has to be exactly
  // {"name": "Acme"}, with no further fields.
  drv::Type(box, L" Acme ");
  EXPECT_FALSE(Shows(L"Give the organization a name."));  // typing hides the message
  ASSERT_TRUE(drv::ClickButton(app->ContentPanel, L"Create organization"));
  ASSERT_TRUE(pump.RunUntil([&] { return !app->CurrentOrgId.empty(); }));
  EXPECT_EQ(LastBody("POST", "/v1/orgs"), Json({{"name", "Acme"}}));
  // The new organization has to be saved as well as held in memory, so that the next start opens
  // it. The file's first line is compared with CurrentOrgId.
  std::ifstream in(App::CurrentOrgPath());
  std::string saved;
  std::getline(in, saved);
  EXPECT_EQ(pelora::util::FromUtf8(saved), app->CurrentOrgId);
  ASSERT_TRUE(WaitFor(L"No workspace yet"));  // the new organization's empty state
}

TEST_F(WorkspaceScreen, ARefusedOrganizationShowsTheServiceTextAndARevokedSignInTheSignInScreen) {
  Launch("user-eve");
  ASSERT_TRUE(WaitFor(L"No organization yet"));
  auto box = drv::FindOf<x::TextBox>(app->ContentPanel);
  drv::Type(box, L"Acme");
  // Limited to one request, so that the second click below reaches the 401 and not this refusal
  // again. The service's text is shown as a sentence: "that name is taken" becomes "That name is
  // taken."
  service->AddFailure({.status = 409,
                       .body = R"({"error":"that name is taken"})",
                       .method = "POST",
                       .path_prefix = "/v1/orgs",
                       .times = 1});
  ASSERT_TRUE(drv::ClickButton(app->ContentPanel, L"Create organization"));
  ASSERT_TRUE(WaitFor(L"That name is taken."));
  auto button = x::as<x::Button>(drv::FindButton(app->ContentPanel, L"Create organization"));
  // A refusal must give the button back, otherwise the user could not try another name without
  // leaving the page.
  EXPECT_TRUE(button->IsEnabled());
  service->AddFailure({.status = 401, .method = "POST", .path_prefix = "/v1/orgs", .times = 1});
  ASSERT_TRUE(drv::Click(button));
  // A 401 means that the sign-in no longer holds, so the whole shell goes back to its sign-in
  // state, 0, instead of showing a message in the form.
  ASSERT_TRUE(pump.RunUntil([&] { return app->ShellState == 0u; }));
}

TEST_F(WorkspaceScreen, TheNewOrganizationDialogRetriesAfterARefusal) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  ASSERT_TRUE(PickInSwitcher(L"New organization"));
  ASSERT_TRUE(DialogBox());
  // Answers with an empty name first. A dialog has to be open again afterwards with the message in
  // it, and no request may have been sent.
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  Idle();
  ASSERT_TRUE(drv::OpenDialog(Root()));
  EXPECT_NE(DialogTexts().find(L"Give the organization a name."), std::wstring::npos);
  EXPECT_EQ(Requests("POST", "/v1/orgs"), 0u);
  drv::Type(DialogBox(), L"Northwind");
  service->AddFailure({.status = 409,
                       .body = R"({"error":"you have too many organizations"})",
                       .method = "POST",
                       .path_prefix = "/v1/orgs",
                       .times = 1});
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  // Waits for an open dialog and the message together, because the dialog may be gone for a moment
  // while the request runs.
  ASSERT_TRUE(pump.RunUntil([&] {
    auto d = drv::OpenDialog(Root());
    return d && DialogTexts().find(L"You have too many organizations.") != std::wstring::npos;
  }));
  EXPECT_EQ(DialogBox()->Text(), L"Northwind");  // the name survives the retry
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  ASSERT_TRUE(pump.RunUntil([&] { return app->CurrentOrg() && app->CurrentOrg()->name == "Northwind"; }));
  // The two requests are the refused one and the accepted one; the empty name sent none.
  EXPECT_EQ(Requests("POST", "/v1/orgs"), 2u);
  EXPECT_EQ(app->OrgList.default_org_id, "org-acme");  // the dialog leaves the default alone
}

TEST_F(WorkspaceScreen, PickingAWorkspaceInTheSwitcherShowsIt) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  ASSERT_TRUE(PickInSwitcher(L"Render farm"));
  // The selection changes with the click itself, before any pumping; the panel for it follows.
  EXPECT_EQ(app->SelectedWorkspaceId, L"ws-render");
  // Resume shows that the panel now belongs to the paused Render farm, and not just that the name
  // changed in the sidebar.
  ASSERT_TRUE(pump.RunUntil([&] { return drv::FindButton(app->ContentPanel, L"Resume") != nullptr; }));
  EXPECT_TRUE(Shows(L"Render farm"));
  EXPECT_FALSE(app->SidebarRebuildBusy);  // the flyout closed with the pick
}

TEST_F(WorkspaceScreen, ASidebarRebuildWaitsForTheOpenSwitcherToClose) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  auto s = Switcher();
  ASSERT_TRUE(drv::Click(s));
  ASSERT_TRUE(s->Flyout()->IsOpen());
  // Keeps the sidebar element itself, so the checks below compare identity: the same object means
  // no rebuild, another one means that it was built again.
  auto sidebar = app->SidebarHost->Children().GetAt(0);
  // Two requests while the flyout is open. Both have to wait, because replacing the sidebar would
  // take away the button that the open flyout hangs from.
  app->RefreshSidebar();
  app->RefreshSidebar();
  EXPECT_EQ(app->SidebarHost->Children().GetAt(0), sidebar);  // the open flyout stays
  EXPECT_TRUE(s->Flyout()->IsOpen());
  // Closing the flyout runs the waiting rebuild directly, as the next check does no pumping. The
  // cleared pending flag shows that no second rebuild is left over.
  s->Flyout()->Hide();
  EXPECT_NE(app->SidebarHost->Children().GetAt(0), sidebar);  // rebuilt once it closed
  EXPECT_FALSE(app->SidebarRefreshPending);
}

TEST_F(WorkspaceScreen, PickingAnOrganizationWithoutWorkspacesSwitchesToIt) {
  // Ada also owns an empty organization.
  Model([](Json& s) {
    s["orgs"].push_back({{"id", "org-empty"},
                         {"name", "Empty Co"},
                         {"members", Json::array({{{"sub", "user-ada"}, {"role", "owner"}}})},
                         {"invitations", Json::array()}});
  });
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  // This is the row shown under an organization that has no workspaces. Clicking it makes that
  // organization current and clears the selection, which would otherwise still point at a
  // workspace of Acme Studio.
  ASSERT_TRUE(PickInSwitcher(L"Make one with New workspace"));
  EXPECT_EQ(app->CurrentOrgId, L"org-empty");
  EXPECT_TRUE(app->SelectedWorkspaceId.empty());
  ASSERT_TRUE(WaitFor(L"No workspace yet"));
  EXPECT_TRUE(drv::FindButton(app->ContentPanel, L"Create workspace"));
}

TEST_F(WorkspaceScreen, ARefusalForTheSpendCapOpensTheBillingDialogWithARetry) {
  Model([](Json& s) {
    s["workstations"] = Json::array();
    s["spend_cap"] = {{"reached", true}};
  });
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"No workspace yet"));
  auto box = drv::FindOf<x::TextBox>(app->ContentPanel);
  drv::Type(box, L"Lab");
  auto create = x::as<x::Button>(drv::FindButton(app->ContentPanel, L"Create workspace"));
  ASSERT_TRUE(drv::Click(create));
  // The dialog itself is not shown here; the fixture records the call and its retry function in
  // Trace.
  ASSERT_TRUE(pump.RunUntil([&] { return app->Trace.CallsTo(L"ShowSpendCapDialog") == 1; }));
  // Other areas (a files attach) may record calls after it: find the dialog's.
  std::wstring shown;
  for (const auto& call : app->Trace.calls)
    if (call.rfind(L"ShowSpendCapDialog", 0) == 0) shown = call;
  // The 2 is the second argument that CreateWorkstation passes to ShowSpendCapDialog.
  EXPECT_NE(shown.find(L"ShowSpendCapDialog 2"), std::wstring::npos);
  EXPECT_NE(shown.find(L"reached"), std::wstring::npos);
  // A reached spend cap comes with a retry, since raising it lets the creation through.
  // CreateWorkstation leaves the retry empty when credit is exhausted.
  ASSERT_TRUE(app->Trace.spendCapRetry);
  // Once the cap is raised, the retry repeats the same creation.
  Model([](Json& s) { s["spend_cap"]["reached"] = false; });
  app->Trace.spendCapRetry();
  // One request was refused and one comes from the retry. The name in the second body shows that
  // the retry kept the form's values.
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("POST", "/v1/workstations") == 2; }));
  EXPECT_EQ(LastBody("POST", "/v1/workstations")["name"], "Lab");
  ASSERT_TRUE(WaitFor(L"Lab"));
}

TEST_F(WorkspaceScreen, TheNewWorkspaceDialogOffersTheOtherMembersAndKeepsItsFormOnARefusal) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  app->ShowCreateWorkstationDialog(L"org-acme", L"Acme Studio");
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  auto dialog = drv::OpenDialog(Root());
  EXPECT_NE(DialogTexts().find(L"New workspace in Acme Studio\n"), std::wstring::npos);
  EXPECT_NE(DialogTexts().find(L"Who else can use it \u00B7 optional"), std::wstring::npos);
  auto bob = drv::FindOf<x::CheckBox>(dialog);  // Bob, the one member who is not an owner
  ASSERT_TRUE(bob);
  EXPECT_NE(DialogTexts().find(L"bob@example.com"), std::wstring::npos);
  // Ticks Bob before the refusal, so that the access list of the second request shows whether the
  // form kept its choices.
  drv::Toggle(bob);
  drv::Type(DialogBox(), L"  Cut room ");
  service->AddFailure({.status = 400,
                       .body = R"({"error":"Pick another name."})",
                       .method = "POST",
                       .path_prefix = "/v1/workstations",
                       .times = 1});
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  // Checked straight after the click: the button is renamed and disabled before the handler first
  // waits for the network, which prevents a second creation.
  EXPECT_EQ(dialog->PrimaryButtonText(), L"Creating");
  EXPECT_FALSE(dialog->IsPrimaryButtonEnabled());
  ASSERT_TRUE(pump.RunUntil([&] { return dialog->IsPrimaryButtonEnabled(); }));
  EXPECT_TRUE(dialog->IsOpen());
  EXPECT_EQ(dialog->PrimaryButtonText(), L"Create workspace");
  EXPECT_NE(DialogTexts().find(L"Pick another name."), std::wstring::npos);
  // Nothing is typed again before this second answer, so the name and the access list checked
  // below come from the form as it stood when the service refused it.
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  ASSERT_TRUE(pump.RunUntil([&] { return !dialog->IsOpen(); }));
  const Json body = LastBody("POST", "/v1/workstations");
  EXPECT_EQ(body["name"], "Cut room");
  EXPECT_EQ(body["org_id"], "org-acme");
  EXPECT_EQ(body["access"], Json::array({"user-bob"}));
  ASSERT_TRUE(WaitFor(L"Cut room"));
}

// A name of blanks only is no name: both forms say so and send nothing.
TEST_F(WorkspaceScreen, ABlankNameIsRefusedByBothFormsWithoutARequest) {
  Model([](Json& s) { s["workstations"] = Json::array(); });
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"No workspace yet"));
  // The blanks arrive as a real text change, so the form holds three spaces and not an empty
  // string. The check has to trim before it tests for empty.
  drv::Type(drv::FindOf<x::TextBox>(app->ContentPanel), L"   ");
  ASSERT_TRUE(drv::ClickButton(app->ContentPanel, L"Create workspace"));
  ASSERT_TRUE(WaitFor(L"Give the workspace a name."));
  EXPECT_TRUE(x::as<x::Button>(drv::FindButton(app->ContentPanel, L"Create workspace"))->IsEnabled());

  app->ShowCreateWorkstationDialog(L"org-acme", L"Acme Studio");
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  auto dialog = drv::OpenDialog(Root());
  // A tab counts as blank too.
  drv::Type(DialogBox(), L" \t ");
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  ASSERT_TRUE(pump.RunUntil([&] { return DialogTexts().find(L"Give the workspace a name.") != std::wstring::npos; }));
  EXPECT_TRUE(dialog->IsOpen());
  // The name is checked before the button is disabled, so a blank name must leave the button as it
  // was, label included.
  EXPECT_TRUE(dialog->IsPrimaryButtonEnabled());
  EXPECT_EQ(dialog->PrimaryButtonText(), L"Create workspace");
  EXPECT_EQ(Requests("POST", "/v1/workstations"), 0u);
  // Closes the dialog so that it isn't still waiting for an answer when the fixture is torn down.
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Close));
}

TEST_F(WorkspaceScreen, DeleteWaitsForTheExactNameThenSendsAndMarksThePanel) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  // The menu button has no text to search for, so it is found by its MenuFlyout.
  auto more = drv::Find(app->ContentPanel, [](const x::Ref<x::UIElement>& e) {
    auto b = x::as<x::Button>(e);
    return b && x::as<x::MenuFlyout>(b->Flyout());
  });
  ASSERT_TRUE(more);
  ASSERT_TRUE(drv::Click(x::as<x::Button>(more)));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Delete"));
  Idle();
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  EXPECT_NE(DialogTexts().find(L"Delete Design\n"), std::wstring::npos);
  EXPECT_FALSE(dialog->IsPrimaryButtonEnabled());
  // One sample for each way to come close: another case, a trailing blank and a missing letter.
  // The comparison is exact and, unlike the create forms, does not trim.
  for (auto wrong : {L"design", L"Design ", L"Desig"}) {
    drv::Type(DialogBox(), wrong);
    EXPECT_FALSE(dialog->IsPrimaryButtonEnabled()) << wrong;
  }
  drv::Type(DialogBox(), L"Design");
  EXPECT_TRUE(dialog->IsPrimaryButtonEnabled());
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  // Marked at once, before the answer: no actions on the panel.
  EXPECT_TRUE(app->DeletingWorkspaces.count(L"ws-design"));
  ASSERT_FALSE(app->WorkspaceCards.empty());
  EXPECT_EQ(app->WorkspaceCards[0].state, kDeleting);
  // The card stays on the panel while the deletion runs, but its row of actions is empty, so
  // nothing can be started on a workspace that is going away.
  EXPECT_EQ(app->WorkspaceCards[0].actionsRow->Children().Size(), 0u);
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("DELETE", "/v1/workstations/ws-design") == 1; }));
  // Both have to happen: the mark is removed and the workspace leaves the list. A mark left behind
  // would keep the id in the deleting state.
  ASSERT_TRUE(
      pump.RunUntil([&] { return app->DeletingWorkspaces.empty() && app->FindWorkstation(L"ws-design") == nullptr; }));
}

TEST_F(WorkspaceScreen, PauseShowsTheBusyButtonThenThePausedWorkspace) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  ASSERT_TRUE(drv::ClickButton(app->ContentPanel, L"Pause"));
  // Looked up without pumping, because the busy label has to be there before the service answers.
  auto busy = x::as<x::Button>(drv::FindButton(app->ContentPanel, L"Pausing"));
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->IsEnabled());
  EXPECT_TRUE(drv::FindButton(app->ContentPanel, L"Connect"));  // still there beside it
  ASSERT_TRUE(pump.RunUntil([&] { return drv::FindButton(app->ContentPanel, L"Resume") != nullptr; }));
  EXPECT_EQ(Requests("POST", "/v1/workstations/ws-design/pause"), 1u);
  // The pending entry must go once the pause has finished, or further actions on this workspace
  // would still count as running.
  EXPECT_TRUE(app->PendingActions.empty());
}

TEST_F(WorkspaceScreen, AWakeRefusedAsBusyShowsTheServiceText) {
  Model([](Json& s) { WorkspaceIn(s, "ws-render")["status"] = "starting"; });
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  // Called directly because the panel shows Design and not this workspace. The second call comes
  // while the first is still pending and must be dropped, which the single request at the end
  // confirms.
  app->RunWorkstationAction(L"ws-render", kWake);
  app->RunWorkstationAction(L"ws-render", kWake);  // one at a time
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  auto dialog = drv::OpenDialog(Root());
  EXPECT_NE(DialogTexts().find(L"Couldn't resume the workspace\n"), std::wstring::npos);
  EXPECT_NE(DialogTexts().find(L"The workspace is busy."), std::wstring::npos);
  EXPECT_EQ(Requests("POST", "/v1/workstations/ws-render/wake"), 1u);
}

TEST_F(WorkspaceScreen, AnUnpaidWakeOffersThePaymentPage) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  app->RunWorkstationAction(L"ws-unpaid", kWake);
  ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) != nullptr; }));
  // The dialog's own button leads to the payment page, and the workspace's id in the address ties
  // the payment to it.
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Add a card"));
  auto opened = Launched();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], "https://pelora.invalid/dashboard/checkout/ws-unpaid?return=app");
}

TEST_F(WorkspaceScreen, RenameSendsTheTrimmedName) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  app->RenameWorkstation(L"ws-design", L"Design");
  Idle();
  // A blank name has to leave a dialog open with a message; the request count of 1 below shows
  // that it sent nothing.
  drv::Type(DialogBox(), L"   ");
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save"));
  Idle();
  EXPECT_NE(DialogTexts().find(L"Enter a name."), std::wstring::npos);
  drv::Type(DialogBox(), L"  Lab  ");
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Save"));
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("PATCH", "/v1/workstations/ws-design") == 1; }));
  // The whole body is compared, so a rename may send the name and nothing else.
  EXPECT_EQ(LastBody("PATCH", "/v1/workstations/ws-design"), Json({{"name", "Lab"}}));
  ASSERT_TRUE(WaitFor(L"Lab"));
}

TEST_F(WorkspaceScreen, LosingTheSelectedWorkspaceShowsTheNoticeUntilAnotherIsPicked) {
  Launch("user-bob");
  ASSERT_TRUE(WaitFor(L"Design"));
  // Lets the watches connect first; closing a watch that isn't open yet would tell the app
  // nothing.
  Idle();
  // The model changes before the watch is closed. In the other order the app could ask again and
  // still find Design in its list. 1008 is the WebSocket close code for a policy violation.
  Model([](Json& s) { Unshare(s); });
  service->CloseWorkspaceWatches("ws-design", 1008, "access removed");
  ASSERT_TRUE(WaitFor(L"You no longer have access to Design"));
  EXPECT_TRUE(Shows(
      L"An owner of Acme Studio took it away. Anything you started there keeps running, and the owners can see it. "
      L"Your other workspaces are in the switcher."));
  EXPECT_EQ(app->FindWorkstation(L"ws-design"), nullptr);
  EXPECT_EQ(app->LastScreen, L"no_workspace");
  ASSERT_TRUE(PickInSwitcher(L"Lab"));
  // The remembered workspace is what the notice is about, so picking another one has to clear it.
  EXPECT_FALSE(app->RememberedWorkspace);
  ASSERT_TRUE(pump.RunUntil([&] { return drv::FindButton(app->ContentPanel, L"Pause") != nullptr; }));
}

TEST_F(WorkspaceScreen, AListMessageWithANewIdReloadsOnceAndAChangedNameOnlyRebuildsTheSidebar) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  Idle();
  // Taken after Idle, so the loads of the launch are already counted and any later difference
  // comes from the messages below.
  const uint64_t loads = app->LoadGeneration;
  auto sidebar = app->SidebarHost->Children().GetAt(0);
  Model([](Json& s) { WorkspaceIn(s, "ws-render")["name"] = "Render room"; });
  service->PublishWorkspace("ws-render");
  ASSERT_TRUE(pump.RunUntil([&] { return app->FindWorkstation(L"ws-render")->name == L"Render room"; }));
  // Waits for idle before comparing, so that a reload started by the message would have been
  // counted by now.
  Idle();
  EXPECT_EQ(app->LoadGeneration, loads);
  EXPECT_NE(app->SidebarHost->Children().GetAt(0), sidebar);  // rebuilt in place
  Model([](Json& s) {
    // Copies the record before the push_back, since the reference from WorkspaceIn would not
    // survive the array growing.
    Json copy = WorkspaceIn(s, "ws-render");
    copy["id"] = "ws-new";
    copy["name"] = "New room";
    s["workstations"].push_back(copy);
  });
  service->PublishWorkspace("ws-new");
  ASSERT_TRUE(pump.RunUntil([&] { return app->FindWorkstation(L"ws-new") != nullptr; }));
  Idle();
  // Exactly one more: the unknown id needs one full load, and the load's own results must not
  // start another.
  EXPECT_EQ(app->LoadGeneration, loads + 1);
}

TEST_F(WorkspaceScreen, AGarbledListMessageStopsNoFilesProvider) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  // Three folder names for three cases: a workspace that is in the list, one that has left it, and
  // one that was never in it. Only ws-gone also gets an entry in FilesWorkspaceStates, which sets
  // it apart from ws-elsewhere.
  app->FilesRoots[L"ws-design"] = L"Design";
  app->FilesRoots[L"ws-gone"] = L"Gone";
  app->FilesWorkspaceStates[L"ws-gone"] = 0;
  // Remembered from another account's workspace: never in this list, never synced here.
  app->FilesRoots[L"ws-elsewhere"] = L"Elsewhere";
  // A cut-off list, an array where an object belongs, an error object and an empty text. Read as
  // an empty list, any of them would stop the sync of every workspace.
  for (auto text : {L"{\"workstations\": [", L"[]", L"{\"error\":\"x\"}", L""}) app->OnWorkstationsUpdate(text);
  EXPECT_EQ(app->FilesWorkspaceStates.count(L"ws-gone"), 1u);
  EXPECT_EQ(app->FilesRoots.size(), 3u);
  // A real list without that workspace stops only its files sync and
  // forgets only its folder name.
  service->PublishWorkspace("ws-design");
  ASSERT_TRUE(pump.RunUntil([&] { return app->FilesWorkspaceStates.count(L"ws-gone") == 0; }));
  EXPECT_EQ(app->FilesWorkspaceStates.count(L"ws-design"), 1u);
  EXPECT_EQ(app->FilesRoots.count(L"ws-design"), 1u);
  EXPECT_EQ(app->FilesRoots.count(L"ws-gone"), 0u);
  EXPECT_EQ(app->FilesRoots.count(L"ws-elsewhere"), 1u);
  // The names file is read back too, because a name dropped only on disk would show up at the next
  // start.
  EXPECT_EQ(pelora::winclient::files::ReadFilesRoots(pelora::winclient::files::FilesRootsPath()).count(L"ws-elsewhere"),
            1u);
}

TEST_F(WorkspaceScreen, OfTwoOverlappingLoadsTheNewerDecidesEvenWhenTheOlderEndsLast) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  Idle();
  // The older load's organization request answers late.
  service->AddFailure({.kind = pelora::testing::Failure::Kind::Delay,
                       .delay = std::chrono::milliseconds(300),
                       .method = "GET",
                       .path_prefix = "/v1/orgs",
                       .times = 1});
  // The first of the two loads takes the one delayed answer, as the failure is used up after a
  // single request. The name changes between the two loads, so the page's text tells which of them
  // decided.
  app->LoadWorkstations();
  Model([](Json& s) { WorkspaceIn(s, "ws-design")["name"] = "Newer"; });
  app->LoadWorkstations();
  ASSERT_TRUE(WaitFor(L"Newer"));
  Idle();
  // Makes sure that the requests of both loads have arrived before the final checks; otherwise the
  // test could pass before the older load had its chance to overwrite anything.
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("GET", "/v1/orgs") >= 3; }));
  Idle();
  EXPECT_TRUE(Shows(L"Newer"));
  EXPECT_EQ(app->FindWorkstation(L"ws-design")->name, L"Newer");
  // A late load that still built its page would add a second card.
  EXPECT_EQ(app->WorkspaceCards.size(), 1u);
}

TEST_F(WorkspaceScreen, BillingShownMidLoadGetsTheListAndOneBillingLoad) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  Idle();
  app->ShowSection(Page::Billing);
  // These lines put the app into the state of a user who opened Billing before the list had
  // arrived: no workspaces, no selection, and the page waiting for them.
  app->BillingAwaitsWorkspaces = true;
  app->Workspaces.clear();
  app->SelectedWorkspaceId.clear();
  app->RefreshSidebar();
  // Searches the sidebar only, as the page's own texts would answer for it otherwise.
  auto switcherSays = [&](const std::wstring& text) {
    return drv::FindByText(x::Ref<x::UIElement>(app->SidebarHost), text) != nullptr;
  };
  ASSERT_TRUE(switcherSays(L"No workspace yet"));
  // Both counts are taken after ShowSection, so they include the page's own build and load. The
  // workspace load may add one billing load and must not build the page again.
  const auto built = app->Trace.pagesBuilt.size();
  const auto billingLoads = app->Trace.CallsTo(L"LoadBilling");  // the page's own load
  app->LoadWorkstations();
  ASSERT_TRUE(pump.RunUntil([&] { return app->Trace.CallsTo(L"LoadBilling") == billingLoads + 1; }));
  Idle();
  EXPECT_EQ(app->Trace.pagesBuilt.size(), built);
  EXPECT_EQ(app->Workspaces.size(), 3u);
  EXPECT_FALSE(app->WorkspaceRegions.empty());
  EXPECT_FALSE(app->ListWatcher);
  // The load chose the first workspace: the switcher names it as the page does.
  EXPECT_EQ(app->SelectedWorkspaceId, L"ws-design");
  EXPECT_TRUE(switcherSays(L"Design"));
  EXPECT_FALSE(switcherSays(L"No workspace yet"));
}

// The stream's relaunch: the same host, a moved host, and a workspace the
// service is still moving.
struct RelaunchScreen : WorkspaceScreen {
  void StartStream(const std::wstring& host) {
    // Relaunch only needs a stream to be present. The pointer leads to a plain int, so nothing in
    // these tests may call through it.
    app->Stream = reinterpret_cast<pelora::stream::StreamController*>(&streamToken);
    app->HostTransport =  // Without a pinned certificate its launch fails at once, sending nothing.
        std::make_shared<pelora::linux_client::AsioHostTransport>("127.0.0.1", 9, 9, nullptr);
    app->StreamWorkspaceId = L"ws-design";
    app->StreamHostAddress = host;
    app->StreamAppId = 7;
  }
  void TearDown() override {
    app->Stream = nullptr;
    app->HostTransport.reset();
    WorkspaceScreen::TearDown();
  }
  void SetRuntime(const Json& runtime, const std::string& status) {
    Model([&](Json& s) {
      // The state is set in two places, the runtime in the workspace's details and the status in
      // its list record, so that both answers tell the same story.
      s["details"]["ws-design"]["runtime"] = runtime;
      WorkspaceIn(s, "ws-design")["status"] = status;
    });
  }
  int streamToken = 0;
};

TEST_F(RelaunchScreen, TheSameHostLaunchesAgainAndAMovedOneReconnects) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  SetRuntime({{"phase", "running"}, {"node_ip", "127.0.0.2"}}, "running");
  StartStream(L"127.0.0.2");
  pump.Await(app->Relaunch());
  EXPECT_EQ(app->Trace.CallsTo(L"DoLaunch 7 relaunch"), 1);
  EXPECT_EQ(app->Trace.CallsTo(L"ShowStreamStatus"), 0);
  StartStream(L"10.0.0.9");
  pump.Await(app->Relaunch());
  EXPECT_EQ(app->Trace.CallsTo(L"ShowStreamStatus Moving your workspace\u2026"), 1);
  EXPECT_EQ(app->Trace.CallsTo(L"ConnectToMachine ws-design"), 1);
  // Still one launch in all: the moved case goes through ConnectToMachine and must not launch on
  // the old host as well.
  EXPECT_EQ(app->Trace.CallsTo(L"DoLaunch"), 1);
}

TEST_F(RelaunchScreen, AProvisioningWorkspaceIsAskedEveryTwoSecondsForFourMinutes) {
  Launch("user-ada");
  ASSERT_TRUE(WaitFor(L"Design"));
  SetRuntime(Json::object(), "provisioning");
  StartStream(L"127.0.0.2");
  // Settles first, so that requests of the launch itself aren't counted among those of the
  // relaunch.
  Idle();
  const size_t asked = Requests("GET", "/v1/workstations/ws-design");
  pump.Await(app->Relaunch());
  ASSERT_TRUE(app->MoveTimer);
  EXPECT_EQ(app->Trace.CallsTo(L"ShowStreamStatus Moving your workspace\u2026"), 1);
  EXPECT_EQ(app->Trace.CallsTo(L"DoLaunch"), 0);
  // One millisecond short of the interval, so the only request so far is the one that Relaunch
  // made itself.
  pump.Advance(std::chrono::milliseconds(1999));
  Idle();
  EXPECT_EQ(Requests("GET", "/v1/workstations/ws-design"), asked + 1);
  // Asked again every 2 seconds until four minutes have passed since the
  // first wait; then the desktop is launched again on the old host.
  auto settled = [&] { return app->MoveTimer || app->Trace.CallsTo(L"DoLaunch") > 0; };
  // The first step adds the missing millisecond and reaches 2000; each later step is a full
  // interval. Each step waits until the timer is set again or the launch has come. The 200 is only
  // a bound that ends the loop if the launch never happens.
  for (int i = 0; i < 200 && app->Trace.CallsTo(L"DoLaunch") == 0; ++i) {
    pump.Advance(i == 0 ? std::chrono::milliseconds(1) : std::chrono::milliseconds(2000));
    ASSERT_TRUE(pump.RunUntil(settled));
  }
  EXPECT_EQ(app->Trace.CallsTo(L"DoLaunch 7 relaunch"), 1);
  // One request from Relaunch and one per interval: 240 seconds divided by 2 gives 120, so 121 in
  // all.
  EXPECT_EQ(Requests("GET", "/v1/workstations/ws-design"), asked + 121);
  // The start of the wait is cleared, so that a later move gets its own full four minutes.
  EXPECT_EQ(app->MoveWaitStart, 0);
  EXPECT_FALSE(app->MoveTimer);
}

}  // namespace
}  // namespace pelora::ui::testing
