// The Jobs page from the workspace's machine slice, and the run-a-job dialog
// against the fake service.
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/screens/apps/tests/apps_fixture.h"

namespace pelora::ui::testing {
namespace {

using nlohmann::json;
using pelora::orchestrator::Job;
using pelora::orchestrator::MachineEntry;

Job J(std::wstring id, std::wstring status, std::wstring command = L"python train.py") {
  Job j;
  j.id = std::move(id);
  j.status = std::move(status);
  j.command = std::move(command);
  j.machine_name = L"train";
  j.running_seconds = 75;
  return j;
}

MachineEntry M(std::wstring name, std::wstring status) {
  MachineEntry m;
  m.machine.name = std::move(name);
  m.machine.status = std::move(status);
  return m;
}

struct JobsPage : AppsScreens {
  void Slice(const std::wstring& ws, std::vector<MachineEntry> machines, std::vector<Job> jobs) {
    auto& s = app->MachineSlices[ws];
    s.machines = std::move(machines);
    s.jobs = std::move(jobs);
    s.loaded = true;
  }
};

TEST_F(JobsPage, ChipsCountTheirJobsAndFilterTheList) {
  Slice(L"ws-design", {M(L"train", L"running")},
        {J(L"j1", L"running"), J(L"j2", L"queued", L"sleep 60"), J(L"j3", L"failed"), J(L"j4", L"canceled"),
         J(L"j5", L"stalled", L"odd")});
  app->ShowSection(Page::Jobs);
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
  // The chosen chip stays across workspaces and visits.
  app->SelectedWorkspaceId = L"ws-render";
  app->ShowSection(Page::Jobs);
  EXPECT_EQ(app->JobsFilter, L"running");
  EXPECT_TRUE(Shows(L"Running 0"));
  EXPECT_TRUE(Shows(L"Nothing has run here yet. `pelora run` submits a command to a machine."));
}

TEST_F(JobsPage, StopCancelsThroughTheMachineAction) {
  Slice(L"ws-design", {M(L"train", L"running")}, {J(L"job-1", L"running"), J(L"job-0", L"succeeded")});
  app->ShowSection(Page::Jobs);
  ASSERT_TRUE(drv::ClickButton(app->PageContent, L"Stop"));
  EXPECT_EQ(app->Stubs.CallsTo(L"RunMachineAction ws-design job-1 3"), 1);
  // An ended job has no Stop button.
  int buttons = 0;
  for (const auto& b : drv::FindAllOf<x::Button>(app->PageContent, true))
    if (b->ContentText() == L"Stop" || drv::AllText(b) == L"Stop") ++buttons;
  EXPECT_EQ(buttons, 1);
}

TEST_F(JobsPage, RunAJobPostsTheCommandToTheWorkspacesRegion) {
  app->SelectedWorkspaceId = L"ws-render";
  Edit([](json& s) {
    s["machines"]["ws-render"] = json::array(
        {{{"machine", {{"id", "m-r"}, {"workspace_id", "ws-render"}, {"name", "render-1"}, {"status", "running"}}}}});
  });
  Slice(L"ws-render", {M(L"idle-1", L"paused"), M(L"render-1", L"running")}, {});
  app->ShowSection(Page::Jobs);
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
  const int fetches = app->Stubs.CallsTo(L"FetchMachines force");
  ASSERT_TRUE(drv::AnswerDialog(Root(), L"Run"));
  Settle([&] { return app->Stubs.CallsTo(L"FetchMachines force") == fetches + 1; });
  auto posts = service->EuHost().RequestsTo("POST", "/v1/workspaces/ws-render/machines/render-1/jobs");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), json({{"command", pelora::util::ToUtf8(command)}}));
  EXPECT_EQ(app->Stubs.CallsTo(L"FetchMachines force"), fetches + 1);
  EXPECT_FALSE(drv::OpenDialog(Root()));
}

TEST_F(JobsPage, ARefusedJobShowsTheServicesWords) {
  Slice(L"ws-design", {M(L"ghost", L"running")}, {});
  app->ShowSection(Page::Jobs);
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
  Slice(L"ws-design", {M(L"train", L"paused")}, {});
  app->ShowSection(Page::Jobs);
  EXPECT_FALSE(app->RunJobButton->IsEnabled());
  EXPECT_EQ(x::ToolTipService::GetToolTipText(app->RunJobButton->Parent()),
            L"Attach a machine, or resume a paused one, and a job can run on it.");
  app->ShowRunJobDialog();
  pump.RunUntilIdle();
  EXPECT_FALSE(drv::OpenDialog(Root()));
  app->MachineSlices[L"ws-design"].machines[0].machine.status = L"running";
  app->RenderJobsPage();
  EXPECT_TRUE(app->RunJobButton->IsEnabled());
  EXPECT_TRUE(x::ToolTipService::GetToolTipText(app->RunJobButton->Parent()).empty());
}

}  // namespace
}  // namespace pelora::ui::testing
