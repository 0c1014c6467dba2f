// The Snapshots page against the fake service, on the manual clock: the
// environment load and its refresh, regional hosts, failed requests, the
// save flow and describing a version.
#include "PeloraWindows/screens/apps/tests/apps_fixture.h"

namespace pelora::ui::testing {
namespace {

using nlohmann::json;

// The tests that leave the selected workspace alone match their requests on this path, and the
// describe test adds "/1" to it to reach version 1.
constexpr const char* kEnv = "/v1/workspaces/ws-design/environment";

struct Snapshots : AppsScreens {
  // Looks the button up in its slot at each call, so a test that saves twice does not hold on to a
  // button from before a redraw.
  x::Ref<x::ButtonBase> SaveButton() { return x::as<x::ButtonBase>(drv::FindOf<x::Button>(app->EnvSaveSlot)); }
};

// The fixture's workspace holds two finished versions, v1 and v2, with v2 current and a retention
// of 5. That gives "2 of 5", the "Up to 5" footer because 2 is below 5, and v3 as the next number
// to save.
TEST_F(Snapshots, ShowsTheCurrentVersionAndTheEarlierOnes) {
  ShowSnapshots();
  ASSERT_EQ(app->EnvEntries.size(), 1u);
  EXPECT_TRUE(Shows(L"v2"));
  EXPECT_TRUE(Shows(L"Current"));
  EXPECT_TRUE(Shows(L"With Blender"));
  EXPECT_TRUE(Shows(L"Earlier versions"));
  EXPECT_TRUE(Shows(L"v1"));
  EXPECT_TRUE(Shows(L"2 of 5"));
  EXPECT_TRUE(Shows(L"Up to 5 versions are kept. The oldest goes when you save one past that."));
  EXPECT_TRUE(drv::FindButton(app->EnvSaveSlot, L"Save as v3"));
}

// Polling is checked by counting requests: one GET from opening the page, a second after 15
// seconds while v3 is unfinished, and a third that finds it complete and stops the timer.
TEST_F(Snapshots, TheTimerFollowsAnUnfinishedSnapshotAndStopsWhenItCompletes) {
  Edit([](json& s) {
    // Current stays at 2 here, so v3 is drawn as the snapshot being taken while v2 is still the
    // current version.
    s["environments"]["ws-design"]["versions"].push_back(
        {{"version", 3}, {"snapshot_id", "snap-3"}, {"created_at", "2025-03-14T08:00:00Z"}, {"completed", false}});
  });
  ShowSnapshots();
  EXPECT_TRUE(Shows(L"v3 \u00B7 taking the snapshot"));
  EXPECT_TRUE(drv::FindButton(app->EnvSaveSlot, L"Saving v3\u2026"));
  ASSERT_TRUE(app->EnvTimer);
  EXPECT_TRUE(app->EnvTimer.IsRunning());
  EXPECT_EQ(Count("GET", kEnv), 1u);
  pump.Advance(std::chrono::seconds(15));
  SettleEnv();
  EXPECT_EQ(Count("GET", kEnv), 2u);
  // Index 2 is the v3 added above. Both fields have to change: completed ends the pending state,
  // and current makes v3 the version machines start from.
  Edit([](json& s) {
    s["environments"]["ws-design"]["versions"][2]["completed"] = true;
    s["environments"]["ws-design"]["current"] = 3;
  });
  pump.Advance(std::chrono::seconds(15));
  SettleEnv();
  EXPECT_EQ(Count("GET", kEnv), 3u);
  EXPECT_FALSE(app->EnvTimer.IsRunning());
  EXPECT_TRUE(drv::FindButton(app->EnvSaveSlot, L"Save as v4"));
  // Three more periods of 15 seconds pass, and the count has to stay at 3.
  pump.Advance(std::chrono::seconds(45));
  SettleEnv();
  EXPECT_EQ(Count("GET", kEnv), 3u);
}

// A workspace's region decides which host is asked for its environment and its machines, while the
// list of workspaces is still read from the default host. Both hosts are counted, so a request
// sent to the wrong one fails the test.
TEST_F(Snapshots, AnEuWorkspaceIsReadOnTheEuHost) {
  app->SelectedWorkspaceId = L"ws-render";
  Edit([](json& s) {
    s["environments"]["ws-render"] = {
        {"retention", 5},
        {"current", 1},
        {"versions", json::array({{{"version", 1}, {"created_at", "2025-03-01T08:00:00Z"}, {"completed", true}}})}};
  });
  ShowSnapshots();
  EXPECT_EQ(service->EuHost().RequestsTo("GET", "/v1/workspaces/ws-render/environment").size(), 1u);
  EXPECT_EQ(service->EuHost().RequestsTo("GET", "/v1/workspaces/ws-render/machines").size(), 1u);
  EXPECT_EQ(service->DefaultHost().RequestsTo("GET", "/v1/workspaces/ws-render/environment").size(), 0u);
  // The list comes from the default host.
  EXPECT_EQ(service->DefaultHost().RequestsTo("GET", "/v1/workstations").size(), 1u);
  EXPECT_EQ(service->EuHost().RequestsTo("GET", "/v1/workstations").size(), 0u);
  EXPECT_TRUE(Shows(L"v1"));
  // A paused workspace cannot be saved; the reason shows over the button.
  EXPECT_FALSE(SaveButton()->IsEnabled());
  // The reason is read from the button's parent because a disabled button shows no tooltip of its
  // own.
  EXPECT_EQ(x::ToolTipService::GetToolTipText(SaveButton()->Parent()),
            L"Start your workspace before saving its environment.");
}

// A failed reload must not look like an empty environment: the two versions and the save button
// stay, with a message added. The prepared failure answers one request, so the second load
// succeeds and takes the message away.
TEST_F(Snapshots, AFailedEnvironmentRequestKeepsTheVersionsItHad) {
  ShowSnapshots();
  ASSERT_TRUE(Shows(L"v2"));
  Fail(*service, "GET", kEnv, 500);
  app->LoadEnvironment();
  SettleEnv();
  ASSERT_EQ(app->EnvEntries.size(), 1u);
  EXPECT_EQ(app->EnvEntries[0].versions.size(), 2u);
  EXPECT_TRUE(Shows(L"v2"));
  EXPECT_FALSE(Shows(L"Nothing saved yet"));
  EXPECT_TRUE(Shows(L"Couldn't refresh the environment. Try again."));
  EXPECT_TRUE(drv::FindButton(app->EnvSaveSlot, L"Save as v3"));
  app->LoadEnvironment();
  SettleEnv();
  EXPECT_FALSE(Shows(L"Couldn't refresh the environment. Try again."));
}

// Two loads overlap and their answers arrive in the opposite order. If the late one were applied,
// the page would fall back to its single version and the count of 3 below would fail.
TEST_F(Snapshots, OnlyTheNewestLoadIsShown) {
  ShowSnapshots();
  // The first load's answer comes late and holds what the service had before;
  // the second answers at once with a new version.
  pelora::testing::Failure slow;
  slow.kind = pelora::testing::Failure::Kind::Status;
  slow.status = 200;
  slow.body =
      json({{"retention", 5}, {"current", 1}, {"versions", json::array({{{"version", 1}, {"completed", true}}})}})
          .dump();
  slow.delay = std::chrono::milliseconds(300);
  slow.method = "GET";
  slow.path_prefix = kEnv;
  // One use is enough: the first load takes this answer, and the second gets the service's own
  // state.
  slow.times = 1;
  service->AddFailure(slow);
  app->LoadEnvironment();
  // The page's opening made the first GET, so a count of 2 means the slow answer has been taken by
  // the load just started. Starting the next load earlier could hand the slow answer to the wrong
  // one.
  Settle([&] { return Count("GET", kEnv) >= 2; });
  Edit([](json& s) {
    s["environments"]["ws-design"]["versions"].push_back(
        {{"version", 3}, {"created_at", "2025-03-14T08:00:00Z"}, {"completed", true}});
    s["environments"]["ws-design"]["current"] = 3;
  });
  app->LoadEnvironment();
  SettleEnv();
  ASSERT_EQ(app->EnvEntries.size(), 1u);
  EXPECT_EQ(app->EnvEntries[0].versions.size(), 3u);
  EXPECT_TRUE(drv::FindButton(app->EnvSaveSlot, L"Save as v4"));
}

// The first save is refused and leaves a note in the service's own words; the second is accepted
// and must remove it.
TEST_F(Snapshots, AFailedSaveLeavesItsNoteAndTheNextSaveClearsIt) {
  ShowSnapshots();
  Fail(*service, "POST", kEnv, 409, R"({"error":"the disk is busy"})");
  ASSERT_TRUE(drv::Click(SaveButton()));
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(x::ContentToText(dialog->Title()), L"Save this as the environment");
  EXPECT_EQ(dialog->PrimaryButtonText(), L"Save as v3");
  EXPECT_TRUE(Shows(L"Everything installed since v2, and your dotfiles"));
  // The blanks and the line break around the text are there to be trimmed: the body sent holds
  // just "With ComfyUI".
  ASSERT_TRUE(drv::Type(drv::FindOf<x::TextBox>(dialog), L"  With ComfyUI \n"));
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  SettleEnv();
  auto posts = service->RequestsTo("POST", kEnv);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body), json({{"description", "With ComfyUI"}}));
  ASSERT_EQ(app->EnvSaveNotes.count(L"ws-design"), 1u);
  EXPECT_TRUE(app->EnvSaveNotes[L"ws-design"].failed);
  EXPECT_TRUE(Shows(L"the disk is busy"));
  // A refused save must release the workspace, or the second save below would be turned away as
  // one already running.
  EXPECT_TRUE(app->EnvSaving.empty());

  // A 2xx reply whose body does not read is a save that was taken.
  Fail(*service, "POST", kEnv, 202, "accepted", 1, "text/plain");
  ASSERT_TRUE(drv::Click(SaveButton()));
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  SettleEnv();
  EXPECT_EQ(app->EnvSaveNotes.count(L"ws-design"), 0u);
  EXPECT_FALSE(Shows(L"the disk is busy"));
  EXPECT_FALSE(ShowsPart(L"That didn't come back"));
}

// While a save runs, neither another save nor the confirmation may start: one POST is sent and no
// dialog opens.
TEST_F(Snapshots, ASaveForAWorkspaceAlreadySavingSendsNothing) {
  ShowSnapshots();
  // Nothing is pumped between the two calls, so the second meets the first still under way.
  app->SaveEnvironment(L"ws-design", L"");
  app->SaveEnvironment(L"ws-design", L"");
  EXPECT_TRUE(drv::FindButton(app->EnvSaveSlot, L"Saving v3\u2026"));
  app->ConfirmEnvSave(L"ws-design");
  SettleEnv();
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_EQ(Count("POST", kEnv), 1u);
  // The fake takes the snapshot at once: the reload shows v3 as current.
  EXPECT_TRUE(drv::FindButton(app->EnvSaveSlot, L"Save as v4"));
}

// The confirmation is called directly, since the page's button is disabled for a paused workspace.
// It has to check the reason itself and show it in place of the save dialog.
TEST_F(Snapshots, TheConfirmationChecksTheBlockReasons) {
  app->SelectedWorkspaceId = L"ws-render";  // paused
  ShowSnapshots();
  app->ConfirmEnvSave(L"ws-render");
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(x::ContentToText(dialog->Title()), L"Couldn't save the workspace");
  EXPECT_EQ(x::ContentToText(dialog->Content()), L"Start your workspace before saving its environment.");
  // Closing the message and draining the queue lets the waiting flow end, so a POST sent after the
  // dialog would still be counted below.
  drv::AnswerDialog(Root(), L"OK");
  pump.RunUntilIdle();
  EXPECT_EQ(service->EuHost().RequestsTo("POST", "/v1/workspaces/ws-render/environment").size(), 0u);
}

// Follows one description through a failed PATCH and a second try from the same dialog, down to
// the reload that shows the result.
TEST_F(Snapshots, DescribeRetriesAfterAFailureAndSendsBlanksAsEmpty) {
  ShowSnapshots();
  // The row menu is recognised by its flyout. With v2 current, v1 is the one earlier version, so
  // the menu found is the one for v1.
  auto menu = drv::Find(app->SnapshotsPanel, [](const x::Ref<x::UIElement>& e) {
    auto b = x::as<x::Button>(e);
    return b && b->Flyout();
  });
  ASSERT_TRUE(drv::Click(x::as<x::ButtonBase>(menu)));
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Describe"));
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(x::ContentToText(dialog->Title()), L"Describe v1");
  auto box = drv::FindOf<x::TextBox>(dialog);
  EXPECT_EQ(box->Text(), L"Base tools");
  // Three blanks are trimmed for the request but not in the box, so after the failure the box
  // still shows them while the body sent is an empty description.
  ASSERT_TRUE(drv::Type(box, L"   "));
  Fail(*service, "PATCH", std::string(kEnv) + "/1", 500);
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  Settle([&] { return drv::OpenDialog(Root()) != nullptr && ShowsPart(L"Couldn't save the description"); });
  dialog = drv::OpenDialog(Root());
  EXPECT_TRUE(Shows(L"Couldn't save the description. Try again."));
  EXPECT_EQ(drv::FindOf<x::TextBox>(dialog)->Text(), L"   ");
  // Counted before the answer, so the wait below needs a new GET that came after the save, and
  // then no load still running.
  const size_t loads = Count("GET", kEnv);
  ASSERT_TRUE(drv::AnswerDialog(Root(), x::ContentDialogButton::Primary));
  Settle([&] { return Count("GET", kEnv) > loads && app->EnvLoadsRunning == 0; });
  auto patches = service->RequestsTo("PATCH", std::string(kEnv) + "/1");
  // One PATCH that failed and one that was accepted.
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(json::parse(patches[1].body), json({{"description", ""}}));
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_FALSE(Shows(L"Base tools"));
}

// Two cases that both leave nothing to draw but need different words: a list that lacks the
// selected workspace, and a list that could not be read at all.
TEST_F(Snapshots, NoWorkspaceAndNoListSayWhatIsWrong) {
  app->SelectedWorkspaceId = L"ws-gone";
  ShowSnapshots();
  EXPECT_TRUE(Shows(L"An environment belongs to a workspace, and you have none yet."));
  EXPECT_TRUE(app->EnvEntries.empty());
  Fail(*service, "GET", "/v1/workstations", 500);
  app->LoadEnvironment();
  SettleEnv();
  EXPECT_TRUE(Shows(L"Couldn't load your workspaces. Try again."));
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

using nlohmann::json;

struct SnapshotsRequests : AppsScreens {};

// A save can be asked for before its workspace's versions are known. The id waits in
// PendingEnvSave, and the end of the load either opens the dialog and clears it, or clears it
// without a dialog when the workspace is not found.
TEST_F(SnapshotsRequests, ASaveAskedBeforeTheFirstLoadOpensOnceItIsLoaded) {
  // The field is set directly instead of opening the page, so no environment has been loaded when
  // the request comes.
  app->CurrentPage = Page::Workspace;
  app->RequestEnvSave(L"ws-design");
  EXPECT_EQ(app->PendingEnvSave, L"ws-design");
  EXPECT_FALSE(drv::OpenDialog(Root()));
  SettleEnv();
  auto dialog = drv::OpenDialog(Root());
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->PrimaryButtonText(), L"Save as v3");
  EXPECT_TRUE(app->PendingEnvSave.empty());
  drv::AnswerDialog(Root(), L"Cancel");
  pump.RunUntilIdle();
  // A request for a workspace the load does not find is dropped.
  app->RequestEnvSave(L"ws-elsewhere");
  SettleEnv();
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_TRUE(app->PendingEnvSave.empty());
}

// The failed flag alone decides the colour: the same text is drawn first in the normal text colour
// and then in the danger colour.
TEST_F(SnapshotsRequests, ANoteThatIsNoFailureIsDrawnInInk) {
  app->EnvSaveNotes[L"ws-design"] = {L"gpu-box is starting on v2.", false};
  ShowSnapshots();
  auto note = x::as<x::TextBlock>(drv::FindByText(app->SnapshotsPanel, L"gpu-box is starting on v2."));
  ASSERT_TRUE(note);
  EXPECT_EQ(Solid(note->Foreground()), TextColor());
  app->EnvSaveNotes[L"ws-design"].failed = true;
  // Drawing again builds new elements, so the note has to be looked up again afterwards; the
  // earlier block keeps its old colour.
  app->RenderEnvironment();
  note = x::as<x::TextBlock>(drv::FindByText(app->SnapshotsPanel, L"gpu-box is starting on v2."));
  ASSERT_TRUE(note);
  EXPECT_EQ(Solid(note->Foreground()), Danger());
}

}  // namespace
}  // namespace pelora::ui::testing
