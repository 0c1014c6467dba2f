// The Machines and Files pages against the fake service on the manual clock:
// the poll cadence, overlapping fetches, rebuilds, the action row's requests
// and the notes the service's refusals leave, the delete confirmation and the
// session timer.
#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace {

using pelora::ui::Page;
using pelora::ui::testing::ScreenFixture;
using Json = nlohmann::json;
namespace x = pelora::platform::xaml;
namespace drv = pelora::platform::xaml::testing;

std::string IsoOf(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The fake answers the next matching requests itself, without its handler.
pelora::testing::Failure Answer(int status, std::string body, std::string method, std::string path) {
  return pelora::testing::Failure::Answer(status, std::move(body)).On(std::move(method), std::move(path));
}

bool Shows(const x::Ref<x::XamlRoot>& root, const std::wstring& text) {
  for (const auto& t : drv::VisibleTexts(root))
    if (t == text) return true;
  return false;
}

struct MachinesScreen : ScreenFixture {
  // Signed in as Ada with her workspaces loaded and their machines read once,
  // as the workspace loader leaves them; then the page.
  void Open(Page page, const std::wstring& workspace = L"ws-design") {
    Launch("user-ada");
    LoadServiceData();
    app->SelectedWorkspaceId = workspace;
    app->LoadMachines();
    Settle();
    app->ShowSection(page);
    Settle();
  }
  // Requests run on the HTTP client's own threads, which the pump does not
  // see: wait for the machine fetch itself to end.
  void Settle() {
    ASSERT_TRUE(pump.RunUntil([&] { return !app->MachinesFetchBusy && !app->MachinesRefetchPending; }));
    pump.RunUntilIdle();
  }
  // Waits for something the service or the screen does, then for the fetch it starts.
  void WaitFor(const std::function<bool()>& done) {
    ASSERT_TRUE(pump.RunUntil(done));
    pump.RunUntilIdle();
    Settle();
  }
  size_t Fetches(const std::string& ws = "ws-design") {
    return service->RequestsTo("GET", "/v1/workspaces/" + ws + "/machines").size();
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      pump.Advance(std::chrono::seconds(4));
      Settle();
    }
  }
  void Edit(const std::function<void(Json&)>& fn) { service->WithState(fn); }
  // The first shown button whose text starts with prefix.
  x::Ref<x::ButtonBase> ButtonStarting(const x::Ref<x::UIElement>& root, const std::wstring& prefix) {
    for (auto& b : drv::FindAllOf<x::ButtonBase>(root, true))
      if (drv::AllText(b).rfind(prefix, 0) == 0) return b;
    return nullptr;
  }
  x::Ref<x::UIElement> Content() { return app->PageContent; }
};

TEST_F(MachinesScreen, TicksFetchEveryOneFiveOrFifteenAsMotionDictates) {
  Open(Page::Machines);
  service->ClearRequests();
  // A job runs: every 5 ticks.
  Tick(4);
  EXPECT_EQ(Fetches(), 0u);
  Tick();
  EXPECT_EQ(Fetches(), 1u);
  Edit([](Json& s) { s["jobs"]["ws-design"][0]["status"] = "succeeded"; });
  Tick(5);
  EXPECT_EQ(Fetches(), 2u);
  // Nothing moves: every 15 ticks.
  Tick(14);
  EXPECT_EQ(Fetches(), 2u);
  Tick();
  EXPECT_EQ(Fetches(), 3u);
  // A machine between states: every tick.
  Edit([](Json& s) { s["machines"]["ws-design"][1]["machine"]["status"] = "provisioning"; });
  Tick(15);
  EXPECT_EQ(Fetches(), 4u);
  Tick();
  EXPECT_EQ(Fetches(), 5u);
  Tick();
  EXPECT_EQ(Fetches(), 6u);
  // Off the workspace pages nothing is polled.
  app->ShowSection(Page::Settings);
  pump.RunUntilIdle();
  Tick(3);
  EXPECT_EQ(Fetches(), 6u);
}

TEST_F(MachinesScreen, ForcedFetchDuringAFetchGivesOneFollowUpAndTheFirstRendersNothing) {
  Open(Page::Machines);
  service->ClearRequests();
  app->MachinesShownKey = L"before";
  app->FetchMachines(true);
  app->FetchMachines(true);
  app->FetchMachines(false);  // the timer's call does nothing while one runs
  EXPECT_TRUE(app->MachinesRefetchPending);
  ASSERT_TRUE(pump.RunUntil([&] { return Fetches() >= 2; }));
  // The first fetch merged and started the follow-up without keying or drawing.
  EXPECT_EQ(app->MachinesShownKey, L"before");
  EXPECT_FALSE(app->MachinesRefetchPending);
  Settle();
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_NE(app->MachinesShownKey, L"before");
  EXPECT_FALSE(app->MachinesFetchBusy);
}

struct StaleRow {
  const char* name;
  int seconds;
  size_t fetches;
};
class MachinesBusyFlag : public MachinesScreen, public ::testing::WithParamInterface<StaleRow> {};
TEST_P(MachinesBusyFlag, BlocksForAMinuteAtMost) {
  Open(Page::Machines);
  service->ClearRequests();
  const uint64_t generation = app->MachinesFetchGeneration;
  app->MachinesFetchBusy = true;
  app->MachinesFetchStartedAt = pump.Clock().now() - std::chrono::seconds(GetParam().seconds);
  app->FetchMachines(false);
  if (GetParam().fetches) WaitFor([&] { return Fetches() == GetParam().fetches; });
  pump.RunUntilIdle();
  EXPECT_EQ(Fetches(), GetParam().fetches);
  EXPECT_EQ(app->MachinesFetchGeneration, generation + GetParam().fetches);
}
INSTANTIATE_TEST_SUITE_P(Rows, MachinesBusyFlag,
                         ::testing::Values(StaleRow{"FiftyNineSeconds", 59, 0}, StaleRow{"SixtyOneSeconds", 61, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The one machine timer outlives page changes: it idles off the workspace
// pages and polls again as soon as one of them is back, whichever it is.
struct ReturnRow {
  const char* name;
  Page page;
};
class MachinesTimerOnReturn : public MachinesScreen, public ::testing::WithParamInterface<ReturnRow> {};
TEST_P(MachinesTimerOnReturn, PollsAgainAfterAnotherPage) {
  // A machine between states: every tick fetches.
  Edit([](Json& s) { s["machines"]["ws-design"][1]["machine"]["status"] = "provisioning"; });
  Open(Page::Machines);
  const auto timer = app->MachineTimer;
  app->ShowSection(Page::Settings);
  pump.RunUntilIdle();
  service->ClearRequests();
  Tick(3);
  EXPECT_EQ(Fetches(), 0u);
  app->ShowSection(GetParam().page);
  Settle();
  service->ClearRequests();  // the page's own forced fetch, where it makes one
  Tick();
  EXPECT_EQ(Fetches(), 1u);
  Tick();
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_TRUE(app->MachineTimer == timer);
  EXPECT_TRUE(app->MachineTimer.IsRunning());
}
INSTANTIATE_TEST_SUITE_P(Rows, MachinesTimerOnReturn,
                         ::testing::Values(ReturnRow{"Machines", Page::Machines}, ReturnRow{"Jobs", Page::Jobs},
                                           ReturnRow{"Files", Page::Files}),
                         [](const auto& info) { return std::string(info.param.name); });

// Its tick holds the App weakly: an App let go with the timer still counting
// is freed, and the ticks that follow find nothing to do.
TEST_F(MachinesScreen, ADroppedAppWithItsTimersRunningIsFreed) {
  Open(Page::Machines);
  ASSERT_TRUE(app->MachineTimer.IsRunning());
  std::weak_ptr<PeloraWindows::implementation::App> watch = app;
  // Analytics holds the App's sign-in session by address: let go of it first.
  pelora::analytics::ResetForTesting();
  app = nullptr;
  pump.RunUntilIdle();
  EXPECT_TRUE(watch.expired());
  service->ClearRequests();
  pump.Advance(std::chrono::seconds(60));
  EXPECT_EQ(Fetches(), 0u);
}

TEST_F(MachinesScreen, IdenticalDataRebuildsNothingAndAChangedJobRebuilds) {
  Open(Page::Machines);
  const auto shown = app->PageContent->Children().GetAt(0);
  app->FetchMachines(false);
  Settle();
  EXPECT_EQ(app->PageContent->Children().GetAt(0), shown);
  Edit([](Json& s) { s["jobs"]["ws-design"][0]["running_seconds"] = 7200; });
  app->FetchMachines(false);
  Settle();
  EXPECT_NE(app->PageContent->Children().GetAt(0), shown);
}

TEST_F(MachinesScreen, AnUnreadableReplyBecomesTheSlicesErrorAndOtherWorkspacesStillLoad) {
  Open(Page::Machines);
  // "limit" of the wrong type makes the reader raise.
  service->AddFailure(Answer(200, R"({"machines": [], "limit": "two"})", "GET", "/v1/workspaces/ws-design/machines"));
  app->FetchMachines(true);
  Settle();
  EXPECT_EQ(app->MachineSlices[L"ws-design"].error, L"Couldn't read this workspace's machines.");
  EXPECT_TRUE(app->MachineSlices[L"ws-render"].loaded);
  EXPECT_TRUE(app->MachineSlices[L"ws-render"].error.empty());
  EXPECT_TRUE(Shows(Root(), L"Couldn't read this workspace's machines."));
}

TEST_F(MachinesScreen, CardsShowStateJobsAndActionsOfTheirMachines) {
  Open(Page::Machines);
  const auto texts = drv::VisibleTexts(Content());
  auto has = [&](const std::wstring& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
  EXPECT_TRUE(has(L"train"));
  EXPECT_TRUE(has(L"eval"));
  EXPECT_TRUE(has(L"Paused"));
  EXPECT_TRUE(has(L"1 job is still running on this machine. Pausing it ends them."));
  EXPECT_TRUE(has(L"so far \u00b7 $0.89/hr"));
  EXPECT_TRUE(
      has(L"This machine runs v1; v2 is current. A machine keeps the version it started with \u2014 attach a "
          L"new one to run the newest."));
  // The running machine connects through the split button; its menu opens the tunnel apps.
  auto connect = drv::FindOf<x::SplitButton>(Content(), {}, true);
  ASSERT_TRUE(connect);
  EXPECT_TRUE(drv::Click(connect));
  EXPECT_EQ(app->Trace.CallsTo(L"ShowPairing ws-design train"), 1);
  // Connect showed the connecting screen; the menu is the page's again.
  ++app->ConnectGeneration;  // the road it started is left behind
  Open(Page::Machines);
  connect = drv::FindOf<x::SplitButton>(Content(), {}, true);
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->PerformOpenFlyout());
  EXPECT_TRUE(drv::ClickMenuItem(Root(), L"JupyterLab"));
  // This computer has no SSH host yet, so opening the app asks to set it up first.
  auto setup = drv::OpenDialog(Root());
  ASSERT_TRUE(setup);
  EXPECT_EQ(x::ContentToText(setup->Title()), L"Set up SSH access first");
  EXPECT_NE(drv::AllText(x::as<x::UIElement>(setup->Content())).find(L"before JupyterLab can open here"),
            std::wstring::npos);
  EXPECT_TRUE(drv::AnswerDialog(Root(), L"Cancel"));
  pump.RunUntilIdle();
  // The running machine's card holds its app strip, registered for refills.
  const auto strips = app->AppStripPanels;
  EXPECT_TRUE(std::any_of(strips.begin(), strips.end(), [](const auto& s) {
    return s.workspaceId == L"ws-design" && s.machine == L"train" && !s.panel.expired();
  }));
}

TEST_F(MachinesScreen, AMachineHeldElsewhereDimsConnectWithTheHoldOnHover) {
  Edit([](Json& s) {
    s["machines"]["ws-design"][0]["machine"]["active_session"] = {
        {"device_id", "dev-other"}, {"claimed_at", "2025-03-14T09:00:00Z"}, {"held_by", "Bob Builder"}};
  });
  Open(Page::Machines);
  EXPECT_TRUE(Shows(Root(), L"In use by Bob"));
  auto connect = drv::FindOf<x::SplitButton>(Content(), {}, true);
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect->IsEnabled());
  EXPECT_DOUBLE_EQ(connect->Opacity(), 0.4);
  EXPECT_EQ(x::ToolTipService::GetToolTipText(connect->Parent()), L"Ask Bob to disconnect first.");
}

struct RefusalRow {
  const char* name;
  const char* path;       // the action's request
  const wchar_t* button;  // the card button that sends it
  int status;
  const char* body;
  const wchar_t* shown;   // a text the page then shows
  const wchar_t* dialog;  // the title of an info dialog, or null
};
class MachineActionRefusals : public MachinesScreen, public ::testing::WithParamInterface<RefusalRow> {};
TEST_P(MachineActionRefusals, AreShownOnThePageInView) {
  const auto& row = GetParam();
  Open(Page::Machines);
  service->AddFailure(Answer(row.status, row.body, "POST", row.path));
  ASSERT_TRUE(drv::ClickButton(Content(), row.button));
  WaitFor([&] { return service->RequestsTo("POST", row.path).size() == 1 && !app->MachinesFetchBusy; });
  WaitFor([&] { return row.dialog ? drv::OpenDialog(Root()) != nullptr : Shows(Root(), row.shown); });
  if (row.dialog) {
    auto d = drv::OpenDialog(Root());
    ASSERT_TRUE(d);
    EXPECT_EQ(x::ContentToText(d->Title()), row.dialog);
    EXPECT_EQ(x::ContentToText(d->Content()), row.shown);
  } else {
    EXPECT_TRUE(Shows(Root(), row.shown)) << drv::Dump(Root(), true);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Rows, MachineActionRefusals,
    ::testing::Values(
        RefusalRow{"ResumeUnpaid", "/v1/workspaces/ws-design/machines/eval/resume", L"Resume", 402,
                   R"({"error":"card","code":"workspace_unpaid","checkout_url":"https://pelora.invalid/c/ws-design"})",
                   L"Add one, then resume the machine.", nullptr},
        RefusalRow{
            "ResumeAtTheLimit", "/v1/workspaces/ws-design/machines/eval/resume", L"Resume", 409,
            R"({"error":"limit","code":"machine_limit","limit":2,"running_machines":[{"name":"train","workspace":"Design","workspace_id":"ws-design"}]})",
            L"Your organization can run 2 machines at a time", nullptr},
        RefusalRow{"PauseAtTheSpendCap", "/v1/workspaces/ws-design/machines/train/pause", L"Pause", 402,
                   R"({"error":"cap","code":"spend_cap_reached"})", L"This account has reached the ceiling set on it.",
                   nullptr},
        RefusalRow{"PauseFails", "/v1/workspaces/ws-design/machines/train/pause", L"Pause", 500, R"({"error":"x"})",
                   L"Please try again in a moment.", L"Couldn't pause the machine"},
        RefusalRow{"ResumeNotFound", "/v1/workspaces/ws-design/machines/eval/resume", L"Resume", 404,
                   R"({"error":"gone"})", L"Please try again in a moment.", L"Couldn't resume the machine"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MachinesScreen, TheUnpaidNotesCardButtonOpensTheCheckoutThroughTheCheckedOpener) {
  Open(Page::Machines);
  service->AddFailure(Answer(402, R"J({"error":"card","code":"workspace_unpaid","checkout_url":"javascript:x"})J",
                             "POST", "/v1/workspaces/ws-design/machines/eval/resume"));
  ASSERT_TRUE(drv::ClickButton(Content(), L"Resume"));
  WaitFor([&] { return drv::FindButton(Content(), L"Add a card") != nullptr; });
  ASSERT_TRUE(drv::ClickButton(Content(), L"Add a card"));
  // An address that is not https is never handed to the browser: the
  // website's own checkout page of the workspace opens instead.
  const auto opened = Launched();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].rfind("https://", 0), 0u) << opened[0];
  EXPECT_EQ(opened[0].find("javascript"), std::string::npos) << opened[0];
  EXPECT_NE(opened[0].find("ws-design"), std::string::npos) << opened[0];
}

TEST_F(MachinesScreen, DeleteAsksFirstWithCancelAsTheDefault) {
  Open(Page::Machines);
  auto openDelete = [&] {
    x::Ref<x::Button> more;
    for (auto& b : drv::FindAllOf<x::Button>(Content(), true))
      if (b->Flyout() && drv::AllText(x::as<x::MenuFlyout>(b->Flyout())->Presenter()) == L"Delete") {
        more = b;
        break;
      }
    ASSERT_TRUE(more);
    ASSERT_TRUE(drv::Click(more));
    ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Delete"));
    pump.RunUntilIdle();
  };
  openDelete();
  auto d = drv::OpenDialog(Root());
  ASSERT_TRUE(d);
  EXPECT_EQ(x::ContentToText(d->Title()), L"Delete train?");
  EXPECT_EQ(d->DefaultButton(), x::ContentDialogButton::Close);
  EXPECT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Close));
  pump.RunUntilIdle();
  EXPECT_TRUE(service->RequestsTo("DELETE", "/v1/workspaces/ws-design/machines/train").empty());
  openDelete();
  EXPECT_TRUE(drv::AnswerDialog(Root(), L"Delete"));
  WaitFor([&] { return !service->RequestsTo("DELETE", "/v1/workspaces/ws-design/machines/train").empty(); });
  EXPECT_EQ(service->RequestsTo("DELETE", "/v1/workspaces/ws-design/machines/train").size(), 1u);
}

TEST_F(MachinesScreen, TheSessionTimerCountsTheRetryDown) {
  const int64_t now = pelora::platform::current_clock()->unix_seconds();
  Edit([&](Json& s) {
    auto& m = s["machines"]["ws-design"][1]["machine"];
    m["status"] = "no_capacity";
    m["no_capacity_reason"] = "";
    m["next_attempt_at"] = IsoOf(now + 125);
  });
  Open(Page::Machines);
  EXPECT_TRUE(Shows(Root(), L"No GPUs \u00b7 2:05"));
  pump.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Shows(Root(), L"No GPUs \u00b7 2:04"));
  // A second at a time: a request in flight while the clock jumps would
  // run into its own time limit.
  for (int i = 0; i < 125; ++i) {
    pump.Advance(std::chrono::seconds(1));
    Settle();
  }
  EXPECT_TRUE(Shows(Root(), L"No GPUs \u00b7 Retrying\u2026"));
}

TEST_F(MachinesScreen, WithoutASelectedWorkspaceThePagesSayWhereItWillBe) {
  Open(Page::Files, L"");
  app->SelectedWorkspaceId.clear();
  app->ShowSection(Page::Files);
  EXPECT_TRUE(Shows(Root(), L"Create a workspace on the Workspace screen and this is where it will be."));
}

TEST_F(MachinesScreen, FilesPageOfARunningAndAPausedWorkspace) {
  Open(Page::Files);
  app->SshHosts[L"ws-design"] = L"design.ssh.pelora.invalid";
  app->RenderWorkspacePages();
  EXPECT_TRUE(Shows(Root(), L"Open it from a terminal"));
  EXPECT_TRUE(Shows(Root(),
                    L"It is at ~/shared on your workspace, and on every machine attached to it at the same "
                    L"time. ssh design.ssh.pelora.invalid"));
  EXPECT_FALSE(drv::FindButton(Content(), L"Resume"));
  app->SelectedWorkspaceId = L"ws-render";
  app->RenderWorkspacePages();
  EXPECT_TRUE(Shows(Root(), L"Your workspace is stopped"));
  EXPECT_TRUE(Shows(Root(), L"The files are there. Resume the workspace to look inside."));
  EXPECT_TRUE(drv::FindButton(Content(), L"Resume"));
}

TEST_F(MachinesScreen, TheFilesPagesResumeWakesTheStoppedWorkspace) {
  Open(Page::Files, L"ws-render");
  ASSERT_TRUE(drv::ClickButton(Content(), L"Resume"));
  WaitFor([&] { return !service->RequestsTo("POST", "/v1/workstations/ws-render/wake").empty(); });
  EXPECT_EQ(service->RequestsTo("POST", "/v1/workstations/ws-render/wake").size(), 1u);
}

TEST_F(MachinesScreen, AMachineActionReloadsTheWorkspaceListAndTheMachines) {
  Open(Page::Machines);
  const size_t lists = service->RequestsTo("GET", "/v1/workstations").size();
  const size_t fetches = Fetches();
  ASSERT_TRUE(drv::ClickButton(Content(), L"Pause"));
  WaitFor([&] {
    return service->RequestsTo("GET", "/v1/workstations").size() > lists && Fetches() > fetches &&
           !service->RequestsTo("POST", "/v1/workspaces/ws-design/machines/train/pause").empty();
  });
  // The fetch after the action reads the paused machine: its card offers Resume.
  WaitFor([&] { return ButtonStarting(Content(), L"Resume") != nullptr && !drv::FindButton(Content(), L"Pause"); });
  EXPECT_FALSE(drv::FindButton(Content(), L"Pause"));
}

TEST_F(MachinesScreen, TheMachinesPageWatchesTheSelectedWorkspacesMachineSessions) {
  Open(Page::Machines);
  EXPECT_TRUE(app->SessionsWatcher);
  EXPECT_EQ(app->SessionsWatchId, L"ws-design");
  app->SelectedWorkspaceId = L"ws-render";
  app->ShowSection(Page::Machines);
  Settle();
  EXPECT_EQ(app->SessionsWatchId, L"ws-render");
}

TEST_F(MachinesScreen, TheLimitIsTheWorkspacesOwnNotTheOrganizationsRunningLimit) {
  // Design and Render farm share an organization that runs 2 machines at a
  // time; only Design has a limit of its own.
  Open(Page::Machines);
  EXPECT_EQ(app->MachineSlices[L"ws-design"].limit, 2);
  EXPECT_EQ(app->MachineSlices[L"ws-render"].limit, 0);
  app->SelectedWorkspaceId = L"ws-render";
  app->RenderWorkspacePages();
  EXPECT_FALSE(Shows(Root(), L"Two at a time on this account"));
  auto attach = ButtonStarting(Content(), L"Attach a machine");
  ASSERT_TRUE(attach);
  EXPECT_TRUE(attach->IsEnabled());
}

TEST_F(MachinesScreen, AFetchOnTheJobsPageKeepsItsChipsAndListAndShowsTheNewStatus) {
  Open(Page::Jobs);
  ASSERT_TRUE(app->JobChipsRow);
  const auto chips = app->JobChipsRow->Children().Size();
  Edit([](Json& s) { s["jobs"]["ws-design"][0]["status"] = "succeeded"; });
  app->FetchMachines(true);
  Settle();
  EXPECT_EQ(app->JobChipsRow->Children().Size(), chips);
  EXPECT_GT(app->PageContent->Children().Size(), 0u);
  EXPECT_TRUE(Shows(Root(), L"Running 0")) << drv::Dump(Root(), true);
}

struct WorkspacePageFigures : ScreenFixture {};
TEST_F(WorkspacePageFigures, TheWorkspacePanelsMachinesFigureFollowsTheFetch) {
  Launch("user-ada");
  SettleStartPage();
  ASSERT_TRUE(pump.RunUntil([&] { return app->MachineSlices[L"ws-design"].loaded && !app->MachinesFetchBusy; }));
  pump.RunUntilIdle();
  x::Ref<x::TextBlock> figure;
  for (const auto& card : app->WorkspaceCards)
    if (card.id == L"ws-design") figure = card.machinesValue;
  ASSERT_TRUE(figure);
  EXPECT_EQ(figure->Text(), L"2 of 2");
  service->WithState([](Json& s) { s["machines"]["ws-design"].erase(1); });
  app->FetchMachines(true);
  ASSERT_TRUE(pump.RunUntil([&] { return !app->MachinesFetchBusy && !app->MachinesRefetchPending; }));
  pump.RunUntilIdle();
  EXPECT_EQ(figure->Text(), L"1 of 2");
}

}  // namespace
