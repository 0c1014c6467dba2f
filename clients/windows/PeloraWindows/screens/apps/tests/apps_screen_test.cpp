// The apps section of the Workspace page against the fake service, on the
// manual clock: loading, the poll, the renderer's signature, search and
// chips, the operations' requests, the install log and the logos.
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/apps/tests/apps_fixture.h"

namespace pelora::ui::testing {
namespace {

using nlohmann::json;

// The operations, setup and probe paths are made by adding to this one. It is a plain character
// pointer, so those places wrap it in std::string first.
constexpr const char* kApps = "/v1/workspaces/ws-design/applications";

// Adds nothing to the shared fixture; it gives these tests a suite name of their own, since TEST_F
// takes the name from the class.
struct AppsSectionScreen : AppsScreens {};

TEST_F(AppsSectionScreen, CallsDuringALoadCoalesceIntoOneMoreLoadThatRunsEveryCallback) {
  ShowApps();
  int done = 0;
  // The first call starts a request. The two after it arrive while that one is out, so they share
  // a single follow-up load: three calls, three callbacks, two requests.
  app->LoadApps([&] { ++done; });
  app->LoadApps([&] { ++done; });
  app->LoadApps([&] { ++done; });
  // Nothing has been pumped yet, so a callback that ran inside LoadApps itself would show up here.
  EXPECT_EQ(done, 0);
  EXPECT_EQ(app->AppsReloadPending.count(L"ws-design"), 1u);
  Settle([&] { return done == 3; });
  EXPECT_TRUE(app->AppsLoading.empty());
  EXPECT_EQ(Count("GET", kApps), 2u);
  // The catalog came with the first load and is not asked for again.
  EXPECT_EQ(Count("GET", "/v1/catalog/apps"), 1u);
  EXPECT_TRUE(app->AppsLoading.empty());
  EXPECT_TRUE(ShowsPart(L"Blender"));
}

TEST_F(AppsSectionScreen, NoWorkspaceRunsTheCallbackAndFetchesNothing) {
  ShowApps();
  app->SelectedWorkspaceId.clear();
  int done = 0;
  app->LoadApps([&] { ++done; });
  // The callback runs inside the call, without any pumping, so a caller waiting for it is not left
  // hanging when no workspace is selected.
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(app->AppsLoading.empty());
  // Gives a wrongly started request the chance to go out; without this the count of 0 would prove
  // little.
  pump.RunUntilIdle();
  EXPECT_EQ(Count("GET", kApps), 0u);
}

TEST_F(AppsSectionScreen, NotImplementedHidesTheSectionUntilARecordComes) {
  ShowApps();
  // The failure answers one request, so the second LoadApps gets a normal record. A 501 marks the
  // workspace as unsupported and hides the section, and the next good record takes the mark away
  // again.
  Fail(*service, "GET", kApps, 501);
  LoadApps();
  EXPECT_EQ(app->AppsUnsupported.count(L"ws-design"), 1u);
  EXPECT_EQ(app->AppsByWorkspace.count(L"ws-design"), 0u);
  EXPECT_EQ(app->AppsSection->Visibility(), x::Visibility::Collapsed);
  LoadApps();
  EXPECT_EQ(app->AppsUnsupported.count(L"ws-design"), 0u);
  EXPECT_EQ(app->AppsSection->Visibility(), x::Visibility::Visible);
  // A failed request keeps the last good record.
  Fail(*service, "GET", kApps, 500);
  LoadApps();
  EXPECT_EQ(app->AppsByWorkspace.count(L"ws-design"), 1u);
}

TEST_F(AppsSectionScreen, PollRunsWhileBusyAndStopsWhenTheOperationEndsAndNothingSettles) {
  // The running operation is in place before the first load, so that load is what starts the
  // timer; no test code calls BeginAppsPoll here.
  Edit([](json& s) {
    s["applications"]["ws-design"]["operation"] = {{"id", "op-1"}, {"status", "running"}, {"plan", {"comfyui"}}};
  });
  ShowApps();
  LoadApps();
  ASSERT_TRUE(app->AppsPollTimer);
  EXPECT_TRUE(app->AppsPollTimer.IsRunning());
  // The poll interval is three seconds. The tick and the load it starts are separate, so the load
  // has to be settled before requests are counted.
  pump.Advance(std::chrono::seconds(3));
  SettleApps();
  EXPECT_EQ(Count("GET", kApps), 2u);
  Edit([](json& s) { s["applications"]["ws-design"]["operation"]["status"] = "succeeded"; });
  pump.Advance(std::chrono::seconds(3));
  SettleApps();
  EXPECT_EQ(Count("GET", kApps), 3u);
  // The operation ended: the window opens again, but the workspace is
  // capable and no app is unknown, so nothing is left to settle.
  EXPECT_GT(app->AppsPollDeadline, pump.Clock().now() + std::chrono::seconds(170));
  EXPECT_FALSE(app->AppsPollTimer.IsRunning());
  // More than three intervals pass without a request, which shows that the chain ended and was not
  // merely late.
  pump.Advance(std::chrono::seconds(10));
  SettleApps();
  EXPECT_EQ(Count("GET", kApps), 3u);
}

TEST_F(AppsSectionScreen, PollSettlesOnlyInsideTheWindowOfARunningWorkspace) {
  // An app in the unknown state is something a later load may settle. It keeps the poll going
  // without any operation, as long as the window is open.
  Edit([](json& s) { s["applications"]["ws-design"]["rows"][0]["state"] = "unknown"; });
  ShowApps();
  // Opens the time window. No operation ends in this test, so the window has to be opened by hand.
  app->BeginAppsPoll();
  LoadApps();
  EXPECT_TRUE(app->AppsPollTimer.IsRunning());
  // Another page: the tick loads nothing and the chain ends.
  app->CurrentPage = Page::Billing;
  pump.Advance(std::chrono::seconds(3));
  SettleApps();
  EXPECT_EQ(Count("GET", kApps), 1u);
  EXPECT_FALSE(app->AppsPollTimer.IsRunning());
  // Past the window nothing polls either.
  app->CurrentPage = Page::Workspace;
  // Together with the earlier three seconds this is 183 seconds after the window was opened. The
  // row is still unknown, so what stops the poll is the time and not a settled state.
  pump.Advance(std::chrono::seconds(180));
  LoadApps();
  EXPECT_FALSE(app->AppsPollTimer.IsRunning());
}

TEST_F(AppsSectionScreen, AnUnchangedSignatureKeepsTheSameControls) {
  ShowApps();
  LoadApps();
  // Holds on to the controls themselves. Comparing them after a render tells whether they were
  // kept or built again, which their content alone could not show.
  auto grid = app->AppsGridPanel->Children().GetAt(0);
  auto heading = app->AppsHeadingPanel->Children().GetAt(0);
  app->RenderApplications();
  EXPECT_EQ(app->AppsGridPanel->Children().GetAt(0), grid);
  EXPECT_EQ(app->AppsHeadingPanel->Children().GetAt(0), heading);
  // The error text counts toward the signature, so changing it makes the next render build new
  // controls.
  app->AppsError = L"boom";
  app->RenderApplications();
  EXPECT_NE(app->AppsGridPanel->Children().GetAt(0), grid);
  EXPECT_TRUE(Shows(L"boom"));
}

TEST_F(AppsSectionScreen, TypingKeepsTheChosenChip) {
  ShowApps();
  LoadApps();
  ASSERT_TRUE(drv::ClickButton(app->AppsChipsPanel, L"AI"));
  EXPECT_EQ(app->AppsFilterKind, 2);
  EXPECT_TRUE(CardOf(L"ComfyUI"));
  EXPECT_FALSE(CardOf(L"Blender"));
  // ComfyUI is the card under this chip and does not match, while Blender matches but lies outside
  // the category, so the grid is empty. The message shows the search trimmed but in the case it
  // was typed.
  ASSERT_TRUE(drv::Type(app->AppsSearchBox, L"  BLEND "));
  EXPECT_EQ(app->AppsFilterKind, 2);
  EXPECT_EQ(app->AppsFilterCategory, "ai");
  EXPECT_TRUE(Shows(L"No apps match \u201CBLEND\u201D."));
  // The chip changes and the search stays: Blender now appears while ComfyUI is still filtered
  // out. The stored text keeps its spaces, so trimming happens where it is used and not where it
  // is stored.
  ASSERT_TRUE(drv::ClickButton(app->AppsChipsPanel, L"All"));
  EXPECT_TRUE(CardOf(L"Blender"));
  EXPECT_FALSE(CardOf(L"ComfyUI"));
  // The search box is built once per page: a render keeps it.
  EXPECT_EQ(app->AppsSearchText, "  BLEND ");
}

TEST_F(AppsSectionScreen, AWorkspaceSwitchLeavesNoAppsStateBehind) {
  // Shows the whole page and not just the section, because the switch below goes through the
  // page's own handling of the selected workspace.
  app->ShowSection(Page::Workspace);
  SettleStartPage();
  SettleApps();
  // Sets up the first of several leftovers: an error on screen, then a chosen category, a search
  // text and a waiting callback. Each has to be gone after the switch.
  Fail(*service, "POST", std::string(kApps) + "/operations", 409, R"({"error":"disk is full"})");
  ASSERT_TRUE(drv::ClickButton(CardOf(L"ComfyUI"), L"Install"));
  SettleApps();
  ASSERT_TRUE(Shows(L"disk is full"));
  ASSERT_TRUE(drv::ClickButton(app->AppsChipsPanel, L"AI"));
  ASSERT_TRUE(drv::Type(app->AppsSearchBox, L"blend"));
  // A callback queued behind a load of the old workspace.
  bool ran = false;
  // An empty callback is allowed. This call occupies the loader so that the next one has to wait
  // behind it.
  app->LoadApps({});
  app->LoadApps([&] { ran = true; });
  app->SelectWorkstation(L"ws-render");
  // These checks come before any pumping, so the reset has to happen within SelectWorkstation and
  // not when the new workspace's data arrives.
  EXPECT_EQ(app->AppsFilterKind, 0);
  EXPECT_EQ(app->AppsFilterCategory, "");
  EXPECT_EQ(app->AppsSearchText, "");
  EXPECT_EQ(app->AppsError, L"");
  EXPECT_EQ(app->AppsPendingApp, "");
  ASSERT_TRUE(app->AppsSearchBox);
  EXPECT_EQ(app->AppsSearchBox->Text(), L"");
  SettleStartPage();
  SettleApps();
  // The waiting callback is dropped, not run late: it was meant for the old workspace and would
  // otherwise act on the new one.
  EXPECT_FALSE(ran);
  EXPECT_FALSE(Shows(L"disk is full"));
  EXPECT_FALSE(ShowsPart(L"No apps match"));
  // And back: the first workspace's section starts from All with no search.
  app->SelectWorkstation(L"ws-design");
  SettleStartPage();
  SettleApps();
  EXPECT_TRUE(CardOf(L"Blender"));
  EXPECT_TRUE(CardOf(L"ComfyUI"));
  EXPECT_FALSE(Shows(L"disk is full"));
}

TEST_F(AppsSectionScreen, InstallSendsTheOperationAndCancelDeletesTheAppsOwn) {
  ShowApps();
  LoadApps();
  auto card = CardOf(L"ComfyUI");
  ASSERT_TRUE(card);
  ASSERT_TRUE(drv::ClickButton(card, L"Install"));
  // The app is marked as pending by the click itself, before the service has answered. The mark is
  // cleared once the request is settled.
  EXPECT_EQ(app->AppsPendingApp, "comfyui");
  SettleApps();
  auto posts = service->RequestsTo("POST", std::string(kApps) + "/operations");
  ASSERT_EQ(posts.size(), 1u);
  auto body = json::parse(posts[0].body);
  EXPECT_EQ(body["verb"], "install");
  EXPECT_EQ(body["apps"], json::array({"comfyui"}));
  ASSERT_TRUE(body["request_id"].is_string());
  EXPECT_EQ(body["request_id"].get<std::string>().size(), 32u);
  // Exactly three fields, so an extra one added to the request by accident fails here.
  EXPECT_EQ(body.size(), 3u);
  // A find that may start only at position 0 is a prefix test, so a character set after the media
  // type is accepted.
  EXPECT_EQ(posts[0].HeaderValue("Content-Type").rfind("application/json", 0), 0u);
  EXPECT_EQ(app->AppsPendingApp, "");

  // Installing, with another app's operation listed first.
  Edit([](json& s) {
    auto& a = s["applications"]["ws-design"];
    a["rows"].push_back({{"id", "comfyui"}, {"name", "ComfyUI"}, {"state", "installing"}});
    // Blender's operation comes first and is running too. Taking the first active operation would
    // cancel the wrong app's install, which the two counts at the end rule out.
    a["operations"] =
        json::array({{{"id", "op-blender"}, {"status", "running"}, {"current", "blender"}, {"plan", {"blender"}}},
                     {{"id", "op-comfy"}, {"status", "running"}, {"current", "comfyui"}, {"plan", {"comfyui"}}}});
  });
  LoadApps();
  // The card is looked up again because the new row state changes what is rendered, and the
  // earlier card may no longer be part of the page.
  card = CardOf(L"ComfyUI");
  ASSERT_TRUE(card);
  ASSERT_TRUE(drv::ClickButton(card, L"Cancel"));
  SettleApps();
  EXPECT_EQ(Count("DELETE", std::string(kApps) + "/operations/op-comfy"), 1u);
  EXPECT_EQ(Count("DELETE", std::string(kApps) + "/operations/op-blender"), 0u);
}

TEST_F(AppsSectionScreen, ARefusedInstallShowsTheServicesWordsOrTheFixedText) {
  ShowApps();
  LoadApps();
  // A reply with an error text is shown in the service's own words. The second reply has an empty
  // object and therefore nothing to quote, so the fixed sentence is used.
  Fail(*service, "POST", std::string(kApps) + "/operations", 409, R"({"error":"disk is full"})");
  ASSERT_TRUE(drv::ClickButton(CardOf(L"ComfyUI"), L"Install"));
  SettleApps();
  EXPECT_TRUE(Shows(L"disk is full"));
  Fail(*service, "POST", std::string(kApps) + "/operations", 500, "{}");
  // CardOf is called again since the error changed the signature and the cards were rebuilt.
  ASSERT_TRUE(drv::ClickButton(CardOf(L"ComfyUI"), L"Install"));
  SettleApps();
  EXPECT_TRUE(Shows(L"That didn't go through. Try again."));
}

TEST_F(AppsSectionScreen, TheLogDialogNamesThePlanInOrder) {
  Edit([](json& s) {
    json op = {{"id", "op-f"},
               {"status", "failed"},
               {"plan", {"comfyui", "blender"}},
               {"log_tail", "pip: no space left"},
               {"log_truncated", true}};
    // The operation is stored in two places. The log request is answered from here, while
    // last_operation in the record is what lets the card find the id of the failed operation.
    s["app_operations"]["ws-design"]["op-f"] = op;
    auto& a = s["applications"]["ws-design"];
    a["last_operation"] = op;
    a["rows"].push_back({{"id", "comfyui"}, {"name", "ComfyUI"}, {"state", "failed"}});
  });
  ShowApps();
  LoadApps();
  ASSERT_TRUE(drv::ClickButton(CardOf(L"ComfyUI"), L"View log"));
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(x::ContentToText(dialog->Title()), L"Log");
  EXPECT_TRUE(Shows(L"Loading\u2026"));
  // The title changes once the log has arrived, so it serves as the sign that loading has
  // finished.
  Settle([&] { return x::ContentToText(dialog->Title()) != L"Log"; });
  // The order is that of the plan, ComfyUI first, although the catalog has Blender first. The
  // names come from the ids in the plan.
  EXPECT_EQ(x::ContentToText(dialog->Title()), L"What ComfyUI, then Blender printed");
  EXPECT_TRUE(Shows(L"The last 64 KB of the install's output."));
  auto log = drv::FindOf<x::TextBox>(dialog);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Text(), L"pip: no space left");
  EXPECT_TRUE(log->IsReadOnly());
  EXPECT_TRUE(drv::AnswerDialog(Root(), L"Close"));
  pump.RunUntilIdle();

  // Once the service no longer carries the operation, the card says so.
  Edit([](json& s) { s["applications"]["ws-design"].erase("last_operation"); });
  LoadApps();
  ASSERT_TRUE(drv::ClickButton(CardOf(L"ComfyUI"), L"View log"));
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_TRUE(Shows(L"That install's log is no longer kept."));
}

// An install that printed nothing says so in the box; an operation the
// service cannot give says the log could not be loaded, and the title stays.
TEST_F(AppsSectionScreen, TheLogDialogSaysNothingWasPrintedOrThatItCouldNotLoad) {
  Edit([](json& s) {
    // The tail is empty and not cut, which covers two texts at once: the placeholder in the box
    // and the note without the 64 KB limit.
    json op = {{"id", "op-q"}, {"status", "failed"}, {"plan", {"comfyui"}}, {"log_tail", ""}, {"log_truncated", false}};
    s["app_operations"]["ws-design"]["op-q"] = op;
    auto& a = s["applications"]["ws-design"];
    a["last_operation"] = op;
    a["rows"].push_back({{"id", "comfyui"}, {"name", "ComfyUI"}, {"state", "failed"}});
  });
  ShowApps();
  LoadApps();
  ASSERT_TRUE(drv::ClickButton(CardOf(L"ComfyUI"), L"View log"));
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  Settle([&] { return x::ContentToText(dialog->Title()) != L"Log"; });
  EXPECT_EQ(x::ContentToText(dialog->Title()), L"What ComfyUI printed");
  EXPECT_TRUE(Shows(L"The install's output."));
  EXPECT_EQ(drv::FindOf<x::TextBox>(dialog)->Text(), L"Nothing was printed.");
  EXPECT_TRUE(drv::AnswerDialog(Root(), L"Close"));
  pump.RunUntilIdle();

  // The record still names the operation, so the dialog opens and the failure shows inside it,
  // unlike the case where the id itself is gone.
  Fail(*service, "GET", std::string(kApps) + "/operations/op-q", 404, R"({"error":"not found"})");
  ASSERT_TRUE(drv::ClickButton(CardOf(L"ComfyUI"), L"View log"));
  dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  Settle([&] { return Shows(L"Couldn't load the log. Try again."); });
  EXPECT_TRUE(Shows(L"Couldn't load the log. Try again."));
  EXPECT_EQ(x::ContentToText(dialog->Title()), L"Log");
  // The box stays empty and does not say that nothing was printed, so a failed load cannot be
  // taken for a silent install.
  EXPECT_EQ(drv::FindOf<x::TextBox>(dialog)->Text(), L"");
  EXPECT_TRUE(drv::AnswerDialog(Root(), L"Close"));
  pump.RunUntilIdle();
}

TEST_F(AppsSectionScreen, ALogoIsAskedForOnceAndAFailedOneNeverAgain) {
  Edit([](json& s) {
    s["app_catalog"]["apps"][0]["logo_path"] = "/logos/blender.svg";
    // Without its leading "/" the path would run into the host name.
    s["app_catalog"]["apps"][1]["logo_path"] = "@evil.example/comfy.svg";
  });
  ShowApps();
  LoadApps();
  const std::wstring url = pelora::orchestrator::DefaultApiBase() + L"/logos/blender.svg";
  // Two apps have a logo path but one source is made: a path that does not begin with "/" is
  // turned away before any address is built from it.
  ASSERT_EQ(app->AppLogoSources.size(), 1u);
  auto source = app->AppLogoSources.at(url);
  EXPECT_EQ(source->UriSource(), url);
  auto images = drv::FindAllOf<x::Image>(app->AppsGridPanel, true);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0]->Source(), source);
  // Stands in for the platform reporting a failed download. The image has to leave the grid at
  // once, without a render being asked for.
  source->ReportFailed();
  EXPECT_TRUE(drv::FindAllOf<x::Image>(app->AppsGridPanel, true).empty());
  // Later renders make no new source and show no image for it.
  app->AppsError = L"another render";
  app->RenderApplications();
  // The failed source stays in the map. That entry is what keeps later renders from asking again,
  // so removing it on failure would start a new request at each rebuild.
  EXPECT_EQ(app->AppLogoSources.size(), 1u);
  EXPECT_TRUE(drv::FindAllOf<x::Image>(app->AppsGridPanel, true).empty());
  EXPECT_TRUE(drv::FindByText(CardOf(L"Blender"), L"B"));
}

TEST_F(AppsSectionScreen, ALoadedLogoReplacesTheLetter) {
  Edit([](json& s) { s["app_catalog"]["apps"][0]["logo_path"] = "/logos/blender.svg"; });
  ShowApps();
  LoadApps();
  // The letter holds the place until the logo reports that it opened, so a slow or failed download
  // does not leave a blank spot.
  EXPECT_TRUE(drv::FindByText(CardOf(L"Blender"), L"B"));
  app->AppLogoSources.begin()->second->ReportOpened();
  EXPECT_FALSE(drv::FindByText(CardOf(L"Blender"), L"B"));
  EXPECT_EQ(drv::FindAllOf<x::Image>(app->AppsGridPanel, true).size(), 1u);
}

TEST_F(AppsSectionScreen, HidingTheStepsStoresItAndTheQuestionMarkBringsThemBack) {
  // Once a machine was started the checklist is not shown at all, so this flag has to be false for
  // there to be anything to hide.
  Edit([](json& s) { s["applications"]["ws-design"]["setup"]["machine_started"] = false; });
  ShowApps();
  LoadApps();
  EXPECT_TRUE(Shows(L"Set up here. Render on a machine."));
  // The button is found by its tooltip, not by a caption.
  auto hide = drv::Find(app->AppsSetupPanel, [](const x::Ref<x::UIElement>& e) {
    return x::ToolTipService::GetToolTipText(e) == L"Hide setup steps";
  });
  ASSERT_TRUE(drv::Click(x::as<x::ButtonBase>(hide)));
  // The steps disappear before the request has been waited for: the screen changes first and the
  // service is told afterwards. This is why a refusal has to be undone below.
  EXPECT_FALSE(Shows(L"Set up here. Render on a machine."));
  Settle([&] { return Count("PUT", std::string(kApps) + "/setup") == 1; });
  auto puts = service->RequestsTo("PUT", std::string(kApps) + "/setup");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(json::parse(puts[0].body), json({{"hidden", true}}));
  ASSERT_TRUE(drv::ClickButton(app->AppsHeadingPanel, L"?"));
  EXPECT_TRUE(Shows(L"Set up here. Render on a machine."));
  Settle([&] { return Count("PUT", std::string(kApps) + "/setup") == 2; });
  // A refused change puts the old value back and says so.
  Fail(*service, "PUT", std::string(kApps) + "/setup", 500);
  ASSERT_TRUE(drv::Click(x::as<x::ButtonBase>(drv::Find(app->AppsSetupPanel, [](const x::Ref<x::UIElement>& e) {
    return x::ToolTipService::GetToolTipText(e) == L"Hide setup steps";
  }))));
  Settle([&] { return !app->AppsError.empty(); });
  EXPECT_TRUE(Shows(L"Couldn't update the setup steps. Try again."));
  // The question mark had set hidden to false, the click set it to true, and the refusal brings it
  // back to false, so the steps remain on the page.
  EXPECT_FALSE(app->AppsByWorkspace.at(L"ws-design").setup.hidden);
}

TEST_F(AppsSectionScreen, CheckAgainReloadsFourSecondsLater) {
  Edit([](json& s) { s["applications"]["ws-design"]["rows"][0]["state"] = "unknown"; });
  ShowApps();
  LoadApps();
  ASSERT_TRUE(drv::ClickButton(CardOf(L"Blender"), L"Check again"));
  // The workspace enters this set when the probe's answer is in, which is also the moment the four
  // seconds start. Waiting for it gives the clock steps below a known starting point.
  Settle([&] { return app->AppsProbeWaiting.count(L"ws-design") == 1; });
  EXPECT_EQ(Count("POST", std::string(kApps) + "/probe"), 1u);
  const size_t before = Count("GET", kApps);
  // Not at once: the reload comes four seconds after the probe's answer.
  pump.Advance(std::chrono::seconds(3));
  SettleApps();
  EXPECT_EQ(Count("GET", kApps), before);
  // Three plus one makes the four seconds. The waiting mark is gone as soon as the timer fires,
  // before the reload has been answered.
  pump.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(app->AppsProbeWaiting.empty());
  SettleApps();
  EXPECT_EQ(Count("GET", kApps), before + 1);
  SettleApps();
}

TEST_F(AppsSectionScreen, NotInTheSavedVersionNoticeOffersTheNextNumber) {
  // The notice and the badge have separate sources: the unsaved list gives the sentence, and the
  // row's state gives "Not in a snapshot yet". Both are set so that both can be checked.
  Edit([](json& s) {
    auto& a = s["applications"]["ws-design"];
    a["unsaved"] = json::array({"comfyui"});
    a["rows"].push_back({{"id", "comfyui"}, {"name", "ComfyUI"}, {"state", "unsaved"}});
  });
  ShowApps();
  LoadApps();
  EXPECT_TRUE(Shows(L"ComfyUI is not in v2. Save the workspace so the next machine you start has it."));
  // The sentence names the current version, v2, while the button offers the one after it, v3.
  EXPECT_TRUE(drv::FindButton(app->AppsNoticePanel, L"Save as v3"));
  EXPECT_TRUE(Shows(L"Not in a snapshot yet"));
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

struct AppsGrid : AppsScreens {};

TEST_F(AppsGrid, ANarrowWindowGivesOneColumnAndAWiderOneRendersAgain) {
  // 500 lies below the two-column limit of 540, so the two cards take one column and two rows.
  ShowApps(500);
  LoadApps();
  auto grid = x::as<x::Grid>(app->AppsGridPanel->Children().GetAt(0));
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->ColumnDefinitions().size(), 1u);
  EXPECT_EQ(grid->RowDefinitions().size(), 2u);
  auto page = x::as<x::FrameworkElement>(app->AppsHost->Parent());
  // Widens the container around the section and not the window. 700 lies between 540 and 840,
  // which calls for two columns, and the layout pass is what lets the section notice its new
  // width.
  page->Width(700);
  Root()->UpdateLayout();
  // The grid is fetched again because the render puts a new one in its place; the old reference
  // would still report one column.
  grid = x::as<x::Grid>(app->AppsGridPanel->Children().GetAt(0));
  EXPECT_EQ(grid->ColumnDefinitions().size(), 2u);
  EXPECT_EQ(app->AppsColumns, 2);
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

// The Workspace page as the shell builds it, at window widths whose grid has
// as many columns as a section that was never laid out counts (three): the
// page's own apps section shows the catalog's cards, also when the page is
// built again after another page.
struct WorkspacePageApps : ScreenFixture, ::testing::WithParamInterface<int> {
  void ShowWorkspace() {
    app->ShowSection(Page::Workspace);
    // Both the start page and the apps have to be loaded, since either one can finish last. The
    // layout pass at the end is needed for the measured sizes in ExpectCards.
    pump.RunUntil([&] { return StartPageLoaded() && app->AppsLoading.empty(); });
    pump.RunUntilIdle();
    Root()->UpdateLayout();
  }
  void ExpectCards(const char* when) {
    // A failed ASSERT leaves just this helper, and the calling test goes on. It is used here
    // because the next line needs the section to exist.
    ASSERT_TRUE(app->AppsSection) << when;
    EXPECT_TRUE(app->AppsSection->IsVisible()) << when;
    for (const wchar_t* name : {L"Blender", L"ComfyUI"}) {
      auto shown = x::as<x::FrameworkElement>(drv::FindByText(app->AppsGridPanel, name));
      // Finding the text is not enough: an element that is in the tree but was never laid out has
      // a height of 0, and the user would see no card.
      EXPECT_TRUE(shown && shown->ActualHeight() > 0) << when << ": no card for " << pelora::platform::to_utf8(name);
    }
    EXPECT_TRUE(app->AppsSearchBox && app->AppsSearchBox->ActualWidth() > 0) << when;
  }
};

TEST_P(WorkspacePageApps, ThePageHoldsTheAppCardsWhenShownAndWhenShownAgain) {
  Launch("user-ada");
  app->MainWindow->AppWindow()->Resize({GetParam(), 900});
  SettleStartPage();
  ShowWorkspace();
  ExpectCards("first shown");
  app->ShowSection(Page::Machines);
  // Lets the other page finish its own fetch first, so that nothing of it is still under way while
  // the Workspace page is built a second time.
  pump.RunUntil([&] { return !app->MachinesFetchBusy; });
  pump.RunUntilIdle();
  ShowWorkspace();
  ExpectCards("after Machines");
}

// Laying out the page at these widths leaves the column count at three, so no change of columns
// sets off another render. Cards left out of the first render would therefore stay missing, where
// a narrower page would fill them in.
INSTANTIATE_TEST_SUITE_P(Widths, WorkspacePageApps, ::testing::Values(1160, 1440));

}  // namespace
}  // namespace pelora::ui::testing
