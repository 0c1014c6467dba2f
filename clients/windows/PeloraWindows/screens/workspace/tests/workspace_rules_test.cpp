// Tables of the workspace screens' rules: grouping by organization, the
// switcher's dots and summaries, the page state a load picks, the capacity
// and payers requests, and what each answer to a creation does.
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;
using Entry = App::WorkspaceOrgEntry;
using Group = App::OrgGroup;

// The display name is derived from the id, so "A" becomes "A name", and the expected groups below
// spell that out. The role goes in exactly as given, which lets a test pass a differently cased
// one.
pelora::linux_client::orgs::Org MakeOrg(const std::string& id, const std::string& role) {
  pelora::linux_client::orgs::Org o;
  o.id = id;
  o.name = id + " name";
  o.role = role;
  return o;
}

// Each workspace entry gives its own id, then its organization's id, name and the user's role
// there. Group order comes from the organization list and not from the workspaces: w3 is last in
// the input, yet its group A comes first. C is in no listed organization, so its group goes at the
// end and takes its name and owner flag from w2.
TEST(GroupWorkspacesByOrg, ListedOrganizationsFirstThenThoseOnlyAWorkspaceNames) {
  const auto groups = App::GroupWorkspacesByOrg(
      {MakeOrg("A", "owner"), MakeOrg("B", "member")},
      {{"w1", "B", "B name", "member"}, {"w2", "C", "C from w2", "owner"}, {"w3", "A", "A name", "owner"}});
  const std::vector<Group> expected = {
      {"A", "A name", true, {"w3"}}, {"B", "B name", false, {"w1"}}, {"C", "C from w2", true, {"w2"}}};
  EXPECT_EQ(groups, expected);
}

// A has no workspaces and still gets a group with an empty list. w1 and w2 both carry an empty
// organization id, so they share one group, in input order, instead of being dropped or split.
TEST(GroupWorkspacesByOrg, EmptyOrganizationsKeepAGroupAndAnEmptyIdIsAGroupToo) {
  const auto groups = App::GroupWorkspacesByOrg({MakeOrg("A", "Owner")}, {{"w1", "", "", ""}, {"w2", "", "", ""}});
  const std::vector<Group> expected = {{"A", "A name", false, {}}, {"", "", false, {"w1", "w2"}}};
  EXPECT_EQ(groups, expected);  // "Owner" is not "owner"
}

struct Activity {
  const char* name;
  std::wstring status;
  std::vector<std::wstring> machines;  // statuses; empty with known=false: never fetched
  bool known;
  // What IsWorkspaceIdle returns: 0 when the workspace or one of its machines is active, 1 when
  // none of them is.
  int32_t dot;
  std::wstring summary;
};

// These rows need no service: the test makes an App directly and fills in just the workspace and
// the machine slice that the two functions are given.
class SwitcherRows : public KitFixture, public ::testing::WithParamInterface<Activity> {};

TEST_P(SwitcherRows, DotAndSummaryFollowTheWorkspaceAndItsMachines) {
  const auto& c = GetParam();
  auto app = x::make<App>();
  pelora::orchestrator::Workstation ws;
  ws.id = L"w";
  ws.status = c.status;
  // A row with known=false leaves MachineSlices without an entry, which is a different input from
  // an entry with no machines. The functions must cope with both, and both read as "no machines".
  if (c.known) {
    App::MachineSlice slice;
    for (const auto& s : c.machines) {
      pelora::orchestrator::MachineEntry m;
      m.machine.status = s;
      slice.machines.push_back(m);
    }
    // The slice is found by workspace id, so this key has to equal ws.id above.
    app->MachineSlices[L"w"] = slice;
  }
  EXPECT_EQ(app->IsWorkspaceIdle(ws), c.dot);
  EXPECT_EQ(app->WorkspaceMachinesSummary(ws), c.summary);
}

// The active statuses are matched by exact case, so "Running" counts as idle. A running machine
// makes a paused workspace active. In EverythingStopped three machines give "2 machines paused",
// so one of the three statuses is left out of the count. In BothKinds "starting" counts with
// "running", giving 2 running and 1 paused.
INSTANTIATE_TEST_SUITE_P(
    , SwitcherRows,
    ::testing::Values(
        Activity{"RunningWithoutMachines", L"running", {}, true, 0, L"no machines"},
        Activity{"ProvisioningIsActive", L"provisioning", {}, false, 0, L"no machines"},
        Activity{"NeverFetchedIsIdle", L"paused", {}, false, 1, L"no machines"},
        Activity{"PausedWithARunningMachine", L"paused", {L"running"}, true, 0, L"1 machine running"},
        Activity{
            "EverythingStopped", L"paused", {L"paused", L"no_capacity", L"deleted"}, true, 1, L"2 machines paused"},
        Activity{"CapitalRunningIsNotRunning", L"Running", {}, true, 1, L"no machines"},
        Activity{"BothKinds",
                 L"paused",
                 {L"running", L"starting", L"paused"},
                 true,
                 0,
                 L"2 machines running \u00B7 1 paused"}),
    [](const auto& info) { return std::string(info.param.name); });

// State 7 stands for a value with no colour of its own: it gets the same pair as state 2.
TEST_F(KitFixture, StatusDotColoursByStateInBothThemes) {
  struct {
    int32_t state;
    uint32_t light, dark;
  } rows[] = {{0, 0x047857, 0x3FB950}, {1, 0xB45309, 0xE3A821}, {2, 0xE6DFCC, 0x383838}, {7, 0xE6DFCC, 0x383838}};
  for (const auto& r : rows) {
    // The theme flag is global and is set before each StatusDot call. The dark check builds a new
    // dot instead of looking again at the light one.
    g_light = true;
    auto dot = App::StatusDot(r.state);
    EXPECT_EQ(dot->Width(), 8);
    EXPECT_EQ(x::as<x::SolidColorBrush>(dot->Fill())->Color(), Hex(r.light)) << r.state;
    g_light = false;
    EXPECT_EQ(x::as<x::SolidColorBrush>(App::StatusDot(r.state)->Fill())->Color(), Hex(r.dark)) << r.state;
  }
  // Puts the global theme flag back, since the loop leaves it dark and later tests in the same
  // process would inherit that.
  g_light = true;
}

// The page a load shows, from the organization list, the selection, the role
// and whether the selected workspace's organization is still there.
struct PageState {
  const char* name;
  std::string sub;
  // Edits the service's state between the first load and the second, so the app has already seen
  // the old state when the change arrives.
  std::function<void(Json&)> model;
  std::wstring selectedBefore;  // selected (and listed) before the load; empty: none
  std::wstring shown;           // a text of the page
  std::wstring screen;          // the analytics key
  std::wstring selectedAfter;
  // Whether RememberedWorkspace must hold a value after the load, as it does when a member's
  // selected workspace is gone.
  bool lostAccess;
};

class LoadPageStates : public ScreenFixture, public ::testing::WithParamInterface<PageState> {};

// Access is recorded in two places, and both are emptied so that they agree: Bob's workspace_ids
// in each organization, and the access list of ws-design itself. Other members' workspace_ids stay
// as they are.
void Unshare(Json& s) {
  for (auto& org : s["orgs"])
    for (auto& m : org["members"])
      if (m["sub"] == "user-bob") m["workspace_ids"] = Json::array();
  for (auto& w : s["workstations"])
    if (w["id"] == "ws-design") w["access"] = Json::array();
}

// Loads twice: once with the untouched state to set up the selection, then again after the row's
// edit. The checks are about what the second load makes of the difference.
TEST_P(LoadPageStates, TheLoadPicksTheStateAndTheScreenKey) {
  const auto& c = GetParam();
  Launch(c.sub);
  // user-eve has no organization and so never gets a workspace list; the second condition ends the
  // wait for her.
  ASSERT_TRUE(pump.RunUntil([&] { return !app->Workspaces.empty() || app->HasNoOrg(); }));
  pump.RunUntilIdle();
  if (!c.selectedBefore.empty()) {
    app->SelectWorkstation(c.selectedBefore);
    pump.RunUntilIdle();
  } else {
    // Clears a selection the first load may have made, so the row really starts with none. The
    // last row depends on this: with ws-design still selected, the same edit would lead to the
    // lost access page.
    app->SelectedWorkspaceId.clear();
  }
  service->WithState(c.model);
  app->BuildWorkstationPage(false);
  ASSERT_TRUE(pump.RunUntil([&] { return drv::FindByText(app->PageHost, c.shown) != nullptr; }))
      << Shown().substr(0, 4000);
  // The text can appear before the load has finished its remaining work, so the queue is drained
  // before the screen key and selection are read.
  pump.RunUntilIdle();
  EXPECT_EQ(app->LastScreen, c.screen);
  EXPECT_EQ(app->SelectedWorkspaceId, c.selectedAfter);
  EXPECT_EQ(app->RememberedWorkspace.has_value(), c.lostAccess);
}

void DropAcme(Json& s) {
  auto& orgs = s["orgs"];
  orgs.erase(std::remove_if(orgs.begin(), orgs.end(), [](const Json& o) { return o["id"] == "org-acme"; }), orgs.end());
}

// An owner whose selected workspace vanishes is moved to another one, here from ws-render to
// ws-design. A member in the same position gets no replacement: the selection is emptied and the
// page names the lost workspace. With nothing selected beforehand, the same Unshare gives the
// plain member page.
INSTANTIATE_TEST_SUITE_P(
    , LoadPageStates,
    ::testing::Values(PageState{"OwnerKeepsTheSelection", "user-ada", [](Json&) {}, L"ws-render", L"Render farm",
                                L"workspace", L"ws-render", false},
                      PageState{"OrganizationsEmptyGiveTheCreateOrganizationState", "user-eve", [](Json&) {}, L"",
                                L"No organization yet", L"no_workspace", L"", false},
                      PageState{"OwnerWhoseWorkspaceVanishedMovesOn", "user-ada",
                                [](Json& s) {
                                  auto& l = s["workstations"];
                                  l.erase(std::remove_if(l.begin(), l.end(),
                                                         [](const Json& w) { return w["id"] == "ws-render"; }),
                                          l.end());
                                },
                                L"ws-render", L"Design", L"workspace", L"ws-design", false},
                      PageState{"MemberWhoseWorkspaceVanishedLosesAccess", "user-bob", Unshare, L"ws-design",
                                L"You no longer have access to Design", L"no_workspace", L"", true},
                      PageState{"OrganizationGoneLosesAccessToo", "user-bob",
                                [](Json& s) {
                                  // Takes away the share and the organization as well; the
                                  // expected page is the same as for the share alone.
                                  Unshare(s);
                                  DropAcme(s);
                                },
                                L"ws-design", L"You no longer have access to Design", L"no_workspace", L"", true},
                      PageState{"MemberWithNothingLeftIsTheMemberState", "user-bob", Unshare, L"",
                                L"You joined as a member.", L"no_workspace", L"", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Capacity is asked per region in ascending order, each on its region's host;
// payers only until the service has said yes (200) or no (501).
TEST_F(ScreenFixture, CapacityPerRegionInOrderAndPayersUntilAClearAnswer) {
  // Fails a single payers request, the one made during launch. The 501 further down is added later
  // for the second load, so each load meets its own answer.
  service->AddFailure({.status = 404, .method = "GET", .path_prefix = "/v1/payers", .times = 1});
  Launch("user-ada");
  ASSERT_TRUE(pump.RunUntil([&] { return app->ListWatcher != nullptr; }));
  pump.RunUntilIdle();
  // Requests are counted per host, so a region asked on the wrong host would show up as 0 on one
  // side and 2 on the other.
  auto eu = service->EuHost().RequestsTo("GET", "/v1/capacity");
  auto def = service->DefaultHost().RequestsTo("GET", "/v1/capacity");
  EXPECT_EQ(eu.size(), 1u);   // eu-central-1
  EXPECT_EQ(def.size(), 1u);  // us-east-1
  EXPECT_EQ(app->CapacityByRegion.size(), 2u);
  EXPECT_TRUE(app->CapacityByRegion.count(L"eu-central-1"));
  EXPECT_TRUE(app->CapacityByRegion.count(L"us-east-1"));
  EXPECT_EQ(app->PayersSupport.load(), 0);  // 404 is no answer: asked again
  service->AddFailure({.status = 501, .method = "GET", .path_prefix = "/v1/payers", .times = 1});
  app->BuildWorkstationPage(false);
  // PayersSupport goes from 0, undecided, to -1, a firm no, once the 501 has been read.
  ASSERT_TRUE(pump.RunUntil([&] { return app->PayersSupport.load() == -1; }));
  pump.RunUntilIdle();
  const size_t asked = service->RequestsTo("GET", "/v1/payers").size();
  // One request from the launch, answered 404, and one from the second load, answered 501. The
  // third load below must leave this count at 2.
  EXPECT_EQ(asked, 2u);
  app->BuildWorkstationPage(false);
  ASSERT_TRUE(pump.RunUntil([&] { return app->ListWatcher != nullptr; }));
  pump.RunUntilIdle();
  EXPECT_EQ(service->RequestsTo("GET", "/v1/payers").size(), asked);  // never again
}

// What each answer to a creation does.
struct CreateOutcome {
  const char* name;
  // Runs after the start page has settled, so a prepared answer meets the creation and not a
  // request of the launch.
  std::function<void(pelora::testing::FakeService&)> arrange;
  std::wstring orgId;
  // The text CreateWorkstation returns. It is empty on success and also when the outcome is shown
  // in another way, such as the spend cap dialog or the checkout.
  std::wstring message;
  // Any value other than "new" means the selection must stay as it was before the call.
  std::wstring selected;  // "new": the created id
  std::wstring spendCap;  // the stand-in's call; empty: not opened
  // Compared only in rows that expect the spend cap dialog.
  bool retry;
  std::wstring checkout;  // the workspace whose checkout opens; empty: none
};

class CreateOutcomes : public ScreenFixture, public ::testing::WithParamInterface<CreateOutcome> {};

TEST_P(CreateOutcomes, EachAnswerEndsAsTheTableSays) {
  const auto& c = GetParam();
  Launch("user-bob");
  ASSERT_TRUE(pump.RunUntil([&] { return app->ListWatcher != nullptr; }));
  pump.RunUntilIdle();
  c.arrange(*service);
  const std::wstring before = app->SelectedWorkspaceId;
  const std::wstring message =
      pump.Await(app->CreateWorkstation(L"Lab two", L"1080p60", c.orgId, {}, /*requireCheckout=*/false));
  // A rebuilt page's load ends with the list watch open again.
  ASSERT_TRUE(pump.RunUntil([&] { return app->ListWatcher != nullptr; }));
  pump.RunUntilIdle();
  EXPECT_EQ(message, c.message);
  std::wstring created;
  // The service picks the new workspace's id, so it is looked up by the name sent above. It stays
  // empty when a prepared answer replaced the creation.
  service->WithState([&](Json& s) {
    for (auto& w : s["workstations"])
      if (w["name"] == "Lab two") created = pelora::util::FromUtf8(w["id"].get<std::string>());
  });
  if (c.selected == L"new") {
    ASSERT_FALSE(created.empty());
    EXPECT_EQ(app->SelectedWorkspaceId, created);
  } else {
    EXPECT_EQ(app->SelectedWorkspaceId, before);
  }
  const int calls = app->Trace.CallsTo(L"ShowSpendCapDialog");
  if (c.spendCap.empty()) {
    EXPECT_EQ(calls, 0);
  } else {
    ASSERT_EQ(calls, 1);
    // Other areas (a files attach) may record calls after it: find the dialog's.
    std::wstring shown;
    for (const auto& call : app->Trace.calls)
      if (call.rfind(L"ShowSpendCapDialog", 0) == 0) shown = call;
    // A prefix comparison: "ShowSpendCapDialog 2 0 reached" also matches a call that goes on with
    // "fixed". The retry check on the next line separates those two rows.
    EXPECT_EQ(shown.rfind(c.spendCap, 0), 0u) << pelora::util::ToUtf8(shown);
    EXPECT_EQ(static_cast<bool>(app->Trace.spendCapRetry), c.retry);
  }
  const auto opened = Launched();
  EXPECT_EQ(opened.size(), c.checkout.empty() ? 0u : 1u);
  // EXPECT_EQ lets the test go on after a mismatch, so the list is checked again before its first
  // element is read.
  if (!c.checkout.empty() && !opened.empty()) {
    EXPECT_EQ(opened[0], pelora::util::ToUtf8(pelora::util::WebsiteBase()) + "/dashboard/checkout/" +
                             pelora::util::ToUtf8(c.checkout) + "?return=app");
  }
}

INSTANTIATE_TEST_SUITE_P(
    , CreateOutcomes,
    ::testing::Values(
        CreateOutcome{"CreatedIsSelected", [](auto&) {}, L"org-acme", L"", L"new", L"", false, L""},
        CreateOutcome{"PendingPaymentOpensTheCheckout",
                      [](pelora::testing::FakeService& f) {
                        // The prepared 201 stands in for the handler, so no "Lab two" is stored.
                        // The selection stays put and the checkout opens for ws-paid, the id in
                        // this body.
                        f.AddFailure({.status = 201,
                                      .body = R"({"id":"ws-paid","status":"pending_payment"})",
                                      .method = "POST",
                                      .path_prefix = "/v1/workstations",
                                      .whole_path = true,  // not a pairing's POST beside it
                                      .times = 1});
                      },
                      L"", L"", L"", L"", false, L"ws-paid"},
        CreateOutcome{"NoOrganizationShowsTheWorkspacePage",
                      [](pelora::testing::FakeService& f) {
                        // The code no_org decides the outcome here: the returned message is empty
                        // even though the body carries an error text.
                        f.AddFailure({.status = 409,
                                      .body = R"({"error":"Create or join an organization first.","code":"no_org"})",
                                      .method = "POST",
                                      .path_prefix = "/v1/workstations",
                                      .whole_path = true,  // not a pairing's POST beside it
                                      .times = 1});
                      },
                      L"", L"", L"", L"", false, L""},
        CreateOutcome{"SpendCapOffersARetry",
                      [](pelora::testing::FakeService& f) {
                        // Sets the cap in the service's state instead of preparing an answer, so
                        // the refusal comes from the fake's own handling of the creation.
                        f.WithState([](Json& s) { s["spend_cap"] = {{"reached", true}}; });
                      },
                      L"", L"", L"", L"ShowSpendCapDialog 2 0 reached", true, L""},
        CreateOutcome{"NoCreditOffersNoRetry", [](auto&) {}, L"org-bob", L"", L"",
                      L"ShowSpendCapDialog 2 0 reached fixed", false, L""},
        CreateOutcome{"RefusalWithATextShowsIt",
                      [](pelora::testing::FakeService& f) {
                        // The error text of the body is returned word for word as the message.
                        f.AddFailure({.status = 400,
                                      .body = R"({"error":"That name is taken."})",
                                      .method = "POST",
                                      .path_prefix = "/v1/workstations",
                                      .whole_path = true,  // not a pairing's POST beside it
                                      .times = 1});
                      },
                      L"", L"That name is taken.", L"", L"", false, L""},
        CreateOutcome{
            "RefusalWithoutATextShowsTheFallback",
            [](pelora::testing::FakeService& f) {
              // With no body given there is no error text to pass on, so the message is the app's
              // own fallback.
              f.AddFailure(
                  {.status = 500, .method = "POST", .path_prefix = "/v1/workstations", .whole_path = true, .times = 1});
            },
            L"", L"Couldn't create the workspace. Try again.", L"", L"", false, L""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelora::ui::testing
