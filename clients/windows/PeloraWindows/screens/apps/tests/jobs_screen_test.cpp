// The Jobs page from the workspace's machine slice, and the run-a-job dialog
// against the fake service.
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/screens/apps/tests/apps_fixture.h"

namespace pelora::ui::testing {
namespace {

using nlohmann::json;

json J(const std::string& id, const std::string& status, const std::string& command = "python train.py") {
  return {
      {"id", id},     {"machine_id", "m-train"}, {"machine_name", "train"}, {"command", command}, {"status", status},
      {"reason", ""}, {"running_seconds", 75}};
}

json M(const std::string& ws, const std::string& name, const std::string& status) {
  return {{"machine", {{"id", "m-" + name}, {"workspace_id", ws}, {"name", name}, {"status", status}}}};
}

// The page shows what the service lists: each test puts its machines and
// jobs there and waits for the fetch the page starts.
struct JobsPage : AppsScreens {
  void Serve(const std::string& ws, json machines, json jobs) {
    Edit([&](json& s) {
      s["machines"][ws] = std::move(machines);
      s["jobs"][ws] = std::move(jobs);
    });
  }
  void Open() {
    app->ShowSection(Page::Jobs);
    SettleFetch();
  }
  void SettleFetch() {
    Settle([&] { return !app->MachinesFetchBusy; });
  }
  int Stops() {
    int buttons = 0;
    for (const auto& b : drv::FindAllOf<x::Button>(app->PageContent, true))
      if (b->ContentText() == L"Stop" || drv::AllText(b) == L"Stop") ++buttons;
    return buttons;
  }
};

TEST_F(JobsPage, ChipsCountTheirJobsAndFilterTheList) {
  Serve("ws-design", json::array({M("ws-design", "train", "running")}),
        json::array({J("j1", "running"), J("j2", "queued", "sleep 60"), J("j3", "failed"), J("j4", "canceled"),
                     J("j5", "stalled", "odd")}));
  Open();
  EXPECT_TRUE(Shows(L"All 5"));
  EXPECT_TRUE(Shows(L"Running 2"));
  EXPECT_TRUE(Shows(L"Failed 1"));
  EXPECT_TRUE(Shows(L"Finished 1"));
  EXPECT_TRUE(Shows(L"Queued"));
  EXPECT_TRUE(Shows(L"stalled"));
  EXPECT_TRUE(Shows(L"1m"));
  ASSERT_TRUE(drv::ClickButton(app->JobChipsRow, L"Running 2"));
  EXPECT_EQ(app->JobsFilter, L"running");
  EXPECT_TRUE(Shows(L"sleep 60"));
  EXPECT_FALSE(Shows(L"odd"));
  EXPECT_FALSE(Shows(L"Canceled"));
  EXPECT_EQ(Stops(), 2);  // the queued job and the one of an unknown state
  // The chosen chip stays across workspaces and visits.
  app->SelectedWorkspaceId = L"ws-render";
  Open();
  EXPECT_EQ(app->JobsFilter, L"running");
  EXPECT_TRUE(Shows(L"Running 0"));
  EXPECT_TRUE(Shows(L"Nothing has run here yet. `pelora run` submits a command to a machine."));
}

TEST_F(JobsPage, StopCancelsThroughTheMachineAction) {
  Serve("ws-design", json::array({M("ws-design", "train", "running")}),
        json::array({J("job-1", "running"), J("job-0", "succeeded")}));
  Open();
  // An ended job has no Stop button.
  EXPECT_EQ(Stops(), 1);
  ASSERT_TRUE(drv::ClickButton(app->PageContent, L"Stop"));
  Settle([&] { return Count("POST", "/v1/workspaces/ws-design/jobs/job-1/cancel") == 1; });
  EXPECT_EQ(Count("POST", "/v1/workspaces/ws-design/jobs/job-0/cancel"), 0u);
  // The canceled job comes back without its button once the machines are read again.
  app->FetchMachines(true);
  Settle([&] { return Stops() == 0; });
  EXPECT_TRUE(Shows(L"Canceled"));
}

TEST_F(JobsPage, ThePageKeepsItsListAcrossFetchesAndItsTimerBringsNewJobs) {
  Serve("ws-design", json::array({M("ws-design", "train", "running")}), json::array({J("job-1", "running")}));
  // As if no page had made the machines timer yet: the Jobs page makes it.
  app->MachineTimer.Stop();
  app->MachineTimer = pelora::platform::DispatcherQueueTimer{nullptr};
  Open();
  EXPECT_TRUE(Shows(L"All 1"));
  EXPECT_TRUE(app->MachineTimer.IsRunning());
  Edit([](json& s) { s["jobs"]["ws-design"].push_back(J("job-2", "queued", "sleep 60")); });
  // An unfinished job has the timer fetch every fifth tick.
  for (int i = 0; i < 5 && !Shows(L"sleep 60"); ++i) {
    pump.Advance(std::chrono::seconds(4));
    SettleFetch();
  }
  EXPECT_TRUE(Shows(L"sleep 60"));
  EXPECT_TRUE(Shows(L"All 2"));
  EXPECT_TRUE(Shows(L"Running 2"));
}

TEST_F(JobsPage, RunAJobPostsTheCommandToTheWorkspacesRegion) {
  app->SelectedWorkspaceId = L"ws-render";
  Serve("ws-render", json::array({M("ws-render", "idle-1", "paused"), M("ws-render", "render-1", "running")}),
        json::array());
  Open();
  ASSERT_TRUE(app->RunJobButton->IsEnabled());
  EXPECT_TRUE(x::ToolTipService::GetToolTipText(app->RunJobButton->Parent()).empty());
  ASSERT_TRUE(drv::Click(app->RunJobButton));
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  auto combo = drv::FindOf<x::ComboBox>(dialog);
  ASSERT_EQ(combo->Items().size(), 1u);
  EXPECT_EQ(x::ContentToText(combo->SelectedItem()), L"render-1");
  const std::wstring command = L"echo \"a \\ b\" && python train.py";
  ASSERT_TRUE(drv::Type(drv::FindOf<x::TextBox>(dialog), command));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Run"));
  // The page reads the machines again and the new job is in its list, with no message.
  Settle([&] { return ShowsPart(L"python train.py"); });
  auto posts = service->EuHost().RequestsTo("POST", "/v1/workspaces/ws-render/machines/render-1/jobs");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), json({{"command", pelora::util::ToUtf8(command)}}));
  EXPECT_TRUE(Shows(L"Queued"));
  EXPECT_FALSE(drv::OpenDialog(Root()));
}

TEST_F(JobsPage, ARefusedJobShowsTheServicesWords) {
  Serve("ws-design", json::array({M("ws-design", "ghost", "running")}), json::array());
  Open();
  // The machine goes before the job reaches the service.
  Edit([](json& s) { s["machines"]["ws-design"] = json::array(); });
  ASSERT_TRUE(drv::Click(app->RunJobButton));
  ASSERT_TRUE(drv::Type(drv::FindOf<x::TextBox>(drv::OpenDialog(Root())), L"ls"));
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Run"));
  Settle([&] {
    auto d = drv::OpenDialog(Root());
    return d && x::ContentToText(d->Title()) == L"Couldn't start that job";
  });
  auto info = drv::OpenDialog(Root());
  ASSERT_TRUE(info);
  EXPECT_EQ(x::ContentToText(info->Title()), L"Couldn't start that job");
  EXPECT_EQ(x::ContentToText(info->Content()), L"machine not found");
  EXPECT_TRUE(drv::AnswerDialog(Root(), L"OK"));
  pump.RunUntilIdle();
}

TEST_F(JobsPage, NoRunningMachineMeansNoDialogAndAReasonThatGoesWhenOneRuns) {
  Serve("ws-design", json::array({M("ws-design", "train", "paused")}), json::array());
  Open();
  EXPECT_FALSE(app->RunJobButton->IsEnabled());
  EXPECT_EQ(x::ToolTipService::GetToolTipText(app->RunJobButton->Parent()),
            L"Attach a machine, or resume a paused one, and a job can run on it.");
  app->ShowRunJobDialog();
  pump.RunUntilIdle();
  EXPECT_FALSE(drv::OpenDialog(Root()));
  Edit([](json& s) { s["machines"]["ws-design"][0]["machine"]["status"] = "running"; });
  app->FetchMachines(true);
  SettleFetch();
  EXPECT_TRUE(app->RunJobButton->IsEnabled());
  EXPECT_TRUE(x::ToolTipService::GetToolTipText(app->RunJobButton->Parent()).empty());
}

}  // namespace
}  // namespace pelora::ui::testing
