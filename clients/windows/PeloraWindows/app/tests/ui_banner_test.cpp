// The status banner, its time suffix, and a workspace's change of state.
#include "ui_fixture.h"

namespace pelora::ui::testing {
namespace {

constexpr int64_t kNow = 1767225600;  // the manual clock's wall time

// State 0 counts up from since: 3 * 3600 + 7 * 60 seconds read as 3 h 07 m, a start in the future
// reads as zero, and 30 hours are not split into days. State 4 counts down to retry: 299 seconds
// read as 4:59, and a time already past gives the retrying text. The other states show no time
// even when both times are given.
TEST_F(KitFixture, StatusTimeTextByStateAndTimes) {
  pump.Clock().set_unix_seconds(kNow);
  struct Case {
    int32_t state;
    std::optional<int64_t> since, retry;
    std::wstring expected;
  };
  for (auto& c :
       {Case{0, kNow - (3 * 3600 + 7 * 60), {}, L" 3 h 07 m"}, Case{0, kNow + 500, {}, L" 0 h 00 m"},
        Case{0, kNow - 30 * 3600, {}, L" 30 h 00 m"}, Case{0, {}, {}, L""}, Case{4, {}, kNow + 299, L" 4:59"},
        Case{4, {}, kNow - 1, L" Retrying\x2026"}, Case{4, kNow - 100, {}, L""}, Case{1, kNow - 100, kNow + 100, L""},
        Case{3, kNow - 100, kNow + 100, L""}, Case{5, kNow - 100, kNow + 100, L""}}) {
    EXPECT_EQ(App::StatusTimeText(c.state, c.since, c.retry), c.expected) << c.state;
  }
}

// The same border serves both calls: the second one replaces its child and its brushes, and
// returns a new label. The paused state leads with a glyph, the starting state with an active
// ring.
TEST_F(AppFixture, BannerShowsGlyphOrRingWithTheStyleColours) {
  g_light = true;
  auto border = x::make<x::Border>();
  auto label = app->StatusBanner(border, 1, {}, {}, L"");
  EXPECT_EQ(label->Text(), L"Paused");
  EXPECT_EQ(Solid(border->Background()), Hex(0xFEF3C7));
  EXPECT_EQ(Solid(border->BorderBrush()), Rgba(0xB4, 0x53, 0x09, 64));
  auto row = x::as<x::StackPanel>(border->Child());
  EXPECT_EQ(row->Spacing(), 6);
  EXPECT_EQ(x::as<x::FontIcon>(row->Children().GetAt(0))->Glyph(), L"\xE769");
  EXPECT_EQ(label->FontWeight(), x::FontWeights::Medium);
  EXPECT_EQ(label->FontSize(), 11);
  g_light = false;
  label = app->StatusBanner(border, 2, {}, {}, L"booting");
  EXPECT_EQ(label->Text(), L"Booting up");
  auto ring = x::as<x::ProgressRing>(x::as<x::StackPanel>(border->Child())->Children().GetAt(0));
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->IsActive());
  EXPECT_EQ(ring->Width(), 12);
  EXPECT_EQ(Solid(ring->Foreground()), Hex(0x60A5FA));
  // In the dark style the border takes the ring's own colour at alpha 77, where the light border
  // above uses 64.
  EXPECT_EQ(Solid(border->BorderBrush()), Rgba(0x60, 0xA5, 0xFA, 77));
  // An unknown state reads as starting, whatever its stage says. In state 2 the stage chooses the
  // label.
  EXPECT_EQ(App::StatusText(9, L"whatever").label, L"Starting");
  EXPECT_EQ(App::StatusText(2, L"gpus_busy").label, L"Waiting for GPUs");
}

// Adds one paused card, w1, to a launched App and selects it. The tests report new states through
// NotifyWorkspaceReady and then read the card, the traces and the files sync's record.
struct NotifyFixture : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    pump.Clock().set_unix_seconds(kNow);
    Launch();
    App::WorkspaceCardEntry e;
    e.id = L"w1";
    e.state = 1;
    e.banner = x::make<x::Border>();
    e.actionsRow = x::make<x::StackPanel>();
    // The button stands for the old actions and the text block for what follows them, so a test
    // can tell that only the first element is replaced.
    e.actionsRow->Children().Append(x::make<x::Button>());
    e.actionsRow->Children().Append(x::make<x::TextBlock>());
    // One hour before the manual clock, which gives the "1 h 00 m" expected on the banner.
    e.runningSince = kNow - 3600;
    app->WorkspaceCards.push_back(e);
    app->SelectedWorkspaceId = L"w1";
    app->EnvSaveSlot = x::make<x::StackPanel>();
    // The tests count toasts from zero, so anything shown during the launch is dropped.
    app->Trace.toasts.clear();
  }
  // Looks the card up on each call; a reference held for longer would dangle if the list of cards
  // grew.
  App::WorkspaceCardEntry& Card() { return app->WorkspaceCards[0]; }
};

TEST_F(NotifyFixture, StartingThenRunningUpdatesTheCardAndToastsOnce) {
  app->NotifyWorkspaceReady(L"w1", 2, std::wstring(L"booting"));
  EXPECT_EQ(Card().state, 2);
  EXPECT_EQ(Card().stage, L"booting");
  EXPECT_EQ(Card().bannerLabel->Text(), L"Booting up");
  EXPECT_EQ(Card().card.statusKind, 2);
  EXPECT_TRUE(app->Trace.toasts.empty());
  // Going from paused to starting is a change of state, so the actions are built once. The apps
  // load as well, because w1 is the selected workspace.
  EXPECT_EQ(app->Trace.actionsBuilt, 1);
  EXPECT_EQ(app->Trace.loadAppsCalls, 1);
  EXPECT_EQ(app->EnvSaveSlot->Visibility(), x::Visibility::Visible);
  auto before = app->Trace.actionsBuilt;

  app->NotifyWorkspaceReady(L"w1", 0, std::nullopt);
  ASSERT_EQ(app->Trace.toasts.size(), 1u);
  EXPECT_EQ(app->Trace.toasts[0].first, L"Workspace ready");
  EXPECT_EQ(app->Trace.toasts[0].second, L"Your workspace is up and ready to stream.");
  EXPECT_EQ(Card().stage, L"");  // cleared outside the starting state
  EXPECT_EQ(Card().bannerLabel->Text(), L"Running 1 h 00 m");
  auto icon = x::as<x::FontIcon>(x::as<x::StackPanel>(Card().banner->Child())->Children().GetAt(0));
  EXPECT_EQ(icon->Glyph(), L"\xE768");
  EXPECT_EQ(app->Trace.actionsBuilt, before + 1);
  EXPECT_EQ(Card().actionsRow->Children().Size(), 2u);  // the first element replaced
  EXPECT_TRUE(x::as<x::StackPanel>(Card().actionsRow->Children().GetAt(0)));
  EXPECT_TRUE(x::as<x::TextBlock>(Card().actionsRow->Children().GetAt(1)));
  // Becoming ready opens a period of about three minutes for polling the apps; the bound of 179
  // seconds leaves one second of slack.
  EXPECT_GT(app->AppsPollDeadline, pump.Clock().now() + std::chrono::seconds(179));

  // Running again: no toast, no new actions, a fresh time on the banner.
  pump.Clock().set_unix_seconds(kNow + 5 * 60);
  // A repeated report builds a new label instead of changing the old one, so code that keeps a
  // label pointer would go on updating text that is no longer shown.
  auto oldLabel = Card().bannerLabel;
  app->NotifyWorkspaceReady(L"w1", 0, std::nullopt);
  EXPECT_EQ(app->Trace.toasts.size(), 1u);
  EXPECT_EQ(app->Trace.actionsBuilt, before + 1);
  EXPECT_NE(Card().bannerLabel, oldLabel);
  // The start time is kept across reports: 3600 + 300 seconds make 1 h 05 m.
  EXPECT_EQ(Card().bannerLabel->Text(), L"Running 1 h 05 m");
  EXPECT_EQ(app->FilesWorkspaceStates.at(L"w1"), 0);  // the files sync heard of every report
}

TEST_F(NotifyFixture, CardsWithoutABannerStillFollowTheState) {
  Card().banner = nullptr;
  app->NotifyWorkspaceReady(L"w1", 4, std::nullopt);
  EXPECT_EQ(Card().state, 4);
  EXPECT_EQ(Card().card.statusKind, 4);
  EXPECT_EQ(Card().bannerLabel, nullptr);
  // A missing banner skips the label only; the state, the status kind and the actions still follow
  // the report.
  EXPECT_EQ(app->Trace.actionsBuilt, 1);
  EXPECT_EQ(app->EnvSaveSlot->Visibility(), x::Visibility::Collapsed);
}

TEST_F(NotifyFixture, DeletingAndUnknownWorkspacesAreLeftAlone) {
  app->DeletingWorkspaces.insert(L"w1");
  app->NotifyWorkspaceReady(L"w1", 0, std::nullopt);
  EXPECT_EQ(Card().state, 1);
  // The report for a workspace being deleted is dropped before the files sync hears of it, unlike
  // the one for a workspace without a card below.
  EXPECT_TRUE(app->FilesWorkspaceStates.empty());
  EXPECT_TRUE(app->Trace.toasts.empty());
  // Without a card only the files sync hears of it; ids compare exactly.
  app->NotifyWorkspaceReady(L"W1", 0, std::nullopt);
  EXPECT_EQ(app->FilesWorkspaceStates.count(L"W1"), 1u);
  EXPECT_TRUE(app->Trace.toasts.empty());
}

// Apps reload only while the workspace page is open and shows the reported workspace; each half
// breaks one of these conditions. Both reports change the card's state, from 1 to 0 and back, so
// the missing reload is not due to a repeated state.
TEST_F(NotifyFixture, AnotherPageOrWorkspaceDoesNotReloadTheApps) {
  app->ShowSection(Page::Billing);
  app->NotifyWorkspaceReady(L"w1", 0, std::nullopt);
  EXPECT_EQ(app->Trace.loadAppsCalls, 0);
  app->ShowSection(Page::Workspace);
  app->SelectedWorkspaceId = L"w2";
  app->NotifyWorkspaceReady(L"w1", 1, std::nullopt);
  EXPECT_EQ(app->Trace.loadAppsCalls, 0);
}

}  // namespace
}  // namespace pelora::ui::testing
