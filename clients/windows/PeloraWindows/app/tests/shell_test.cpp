// Launch, the page switcher, the sidebar's rules, the footer's sign-out and
// the page mount.
#include "PeloraWindows/auth/auth_session.h"
#include "core/client/host_transport.h"
#include "ui_fixture.h"

namespace pelora::ui::testing {
namespace {

using pelora::orchestrator::Workstation;

// The role is plain text; the sidebar cases pass owner or member to tell the two apart.
pelora::linux_client::orgs::Org Org(const char* id, const char* name, const char* role) {
  pelora::linux_client::orgs::Org o;
  o.id = id;
  o.name = name;
  o.role = role;
  return o;
}

TEST_F(AppFixture, SignedInLaunchShowsTheWorkspacePageAndStartsTheSshSetup) {
  Launch(true);
  EXPECT_EQ(app->ShellState, 1u);
  EXPECT_EQ(app->Trace.pagesBuilt, std::vector<std::wstring>{L"workspace"});
  EXPECT_EQ(app->Trace.sshSetupStarted, 1);
  EXPECT_EQ(app->MainWindow->Title(), L"Pelora");
  EXPECT_TRUE(app->MainWindow->IsActive());
  EXPECT_EQ(app->MainWindow->AppWindow()->Size(), (x::SizeInt32{1440, 900}));
  auto presenter = x::as<x::OverlappedPresenter>(app->MainWindow->AppWindow()->Presenter());
  EXPECT_EQ(presenter->PreferredMinimumWidth(), 880);
  EXPECT_EQ(presenter->PreferredMinimumHeight(), 540);
  EXPECT_EQ(app->MainWindow->BigIcon, pelora::shell::kIconResource);
  EXPECT_FALSE(app->Trace.tracked.empty());
  // app_open has to be the first event noted, ahead of the one for the screen.
  EXPECT_EQ(app->Trace.tracked.front().name, L"app_open");
  EXPECT_TRUE(app->UiQueue());
}

// Without a sign-in the launch stops at the sign-in screen: no page is built and the SSH setup is
// not started.
TEST_F(AppFixture, SignedOutLaunchShowsTheSignInScreen) {
  Launch(false);
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_TRUE(app->SignInError);
  EXPECT_EQ(app->Trace.sshSetupStarted, 0);
  EXPECT_TRUE(app->Trace.pagesBuilt.empty());
}

TEST_F(AppFixture, WindowSizeIsScaledAndLimitedToTheWorkArea) {
  struct Case {
    uint32_t dpi;
    int32_t areaW, areaH;
    x::SizeInt32 expected;
  };
  // The size is 1440 by 900 times dpi / 96, then each side is cut to the work area. At 144 dpi the
  // factor is 1.5, giving 2160 by 1350, which fits 3840 by 2100 but is cut to 1600 by 1000 in the
  // smaller area. At 120 dpi, 1800 by 1125 is cut to 1366 by 728.
  for (auto c : {Case{96, 1920, 1040, {1440, 900}}, Case{144, 3840, 2100, {2160, 1350}},
                 Case{144, 1600, 1000, {1600, 1000}}, Case{120, 1366, 728, {1366, 728}}}) {
    auto w = x::make<x::Window>();
    w->SetDpi_(c.dpi);
    w->AppWindow()->SetDisplayArea_(x::DisplayArea{{0, 0, c.areaW, c.areaH}});
    EXPECT_EQ(App::InitialWindowSize(w), c.expected) << c.dpi << " " << c.areaW;
  }
  // With no display area known there is nothing to limit the size, so the scaled default stands.
  auto unknownArea = x::make<x::Window>();
  unknownArea->AppWindow()->SetDisplayArea_(std::nullopt);
  EXPECT_EQ(App::InitialWindowSize(unknownArea), (x::SizeInt32{1440, 900}));
}

TEST_F(AppFixture, WindowFunctionsWorkOnTheNativeSide) {
  Launch();
  auto w = app->MainWindow;
  EXPECT_EQ(pelora::shell::WindowScale(w), 1.0);
  w->SetDpi_(120);
  // 120 / 96 is 1.25; a null window counts as unscaled.
  EXPECT_EQ(pelora::shell::WindowScale(w), 1.25);
  EXPECT_EQ(pelora::shell::WindowScale(nullptr), 1.0);
  auto p = x::as<x::OverlappedPresenter>(w->AppWindow()->Presenter());
  // Minimized first, so that BringToFront has to restore the window as well as raise it.
  p->Minimize();
  pelora::shell::BringToFront(w);
  EXPECT_FALSE(w->IsMinimized());
  EXPECT_TRUE(w->IsForeground());
}

TEST_F(AppFixture, ClosingTheMainWindowClosesTheTunnels) {
  Launch();
  app->MainWindow->Close();
  EXPECT_TRUE(app->MainWindowClosed);
  EXPECT_EQ(app->Trace.tunnelsClosed, 1);
}

// Navigation items by label, in the sidebar now shown.
x::Ref<x::Button> Item(const x::Ref<x::UIElement>& sidebar, const std::wstring& label) {
  // Gives null when no button has the label, which the Billing and People checks below rely on.
  return x::as<x::Button>(drv::FindButton(sidebar, label));
}

// One row of sidebar state and what the items must then look like. Disabled and dimmed are
// separate expectations: Machines and its neighbours can be disabled at full opacity, as in
// NotLoadedYet.
struct SidebarCase {
  const char* name;
  bool orgsLoaded;
  bool orgsEmpty;
  bool selected;
  bool owner;
  bool remembered;
  // expectations
  bool workspaceEnabled, machinesEnabled, dimmed, billing, people;
};

class SidebarRules : public AppFixture, public ::testing::WithParamInterface<SidebarCase> {};

TEST_P(SidebarRules, ItemsFollowTheOrganizationAndWorkspaceState) {
  auto c = GetParam();
  Launch();
  app->OrgList.loaded = c.orgsLoaded;
  // With orgsEmpty set the list stays empty while CurrentOrgId still names o1, so the rules must
  // go by the list and not by the id.
  if (!c.orgsEmpty) app->OrgList.orgs.push_back(Org("o1", "Acme", c.owner ? "owner" : "member"));
  app->CurrentOrgId = L"o1";
  Workstation ws;
  ws.id = L"w1";
  ws.name = L"Studio";
  // The workspace is there in every case; only SelectedWorkspaceId decides whether it counts as
  // selected.
  app->Workspaces.push_back(ws);
  if (c.selected) app->SelectedWorkspaceId = L"w1";
  if (c.remembered) app->RememberedWorkspace = App::RememberedWorkspaceRecord{L"Other", L"Acme"};
  app->RefreshSidebar();
  // Fetched after the refresh, so the lookups see the bar that goes with the state set above.
  auto bar = Sidebar();
  // Asserted because the next line dereferences the item.
  ASSERT_TRUE(Item(bar, L"Workspace"));
  EXPECT_EQ(Item(bar, L"Workspace")->IsEnabled(), c.workspaceEnabled);
  for (auto* label : {L"Machines", L"Snapshots", L"Jobs", L"Files"}) {
    EXPECT_EQ(Item(bar, label)->IsEnabled(), c.machinesEnabled) << label;
    EXPECT_EQ(Item(bar, label)->Opacity(), c.dimmed ? 0.4 : 1.0);
  }
  EXPECT_EQ(Item(bar, L"Billing") != nullptr, c.billing);
  EXPECT_EQ(Item(bar, L"People") != nullptr, c.people);
  EXPECT_TRUE(Item(bar, L"Referrals"));
  EXPECT_TRUE(Item(bar, L"Settings"));
}

// Each row turns on one rule. NoOrganization has a selected workspace, yet the loaded, empty list
// wins: Machines is off and dimmed, Billing and People are gone. NotLoadedYet keeps Billing but
// not People. With nothing selected, an owner can still open Workspace and a member cannot, nor
// can an owner while a workspace is remembered. Selected turns on both groups, even for a member.
INSTANTIATE_TEST_SUITE_P(
    Shell, SidebarRules,
    ::testing::Values(
        //          name                 loaded empty  sel    owner  remem  wsOn   mOn    dim    bill   people
        SidebarCase{"NoOrganization", true, true, true, true, false, true, false, true, false, false},
        SidebarCase{"NotLoadedYet", false, false, false, true, false, true, false, false, true, false},
        SidebarCase{"OwnerNoSelection", true, false, false, true, false, true, false, false, true, true},
        SidebarCase{"MemberNoSelection", true, false, false, false, false, false, false, false, true, true},
        SidebarCase{"RememberedNoSelection", true, false, false, true, true, false, false, false, true, true},
        SidebarCase{"Selected", true, false, true, false, true, true, true, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppFixture, SelectedItemIsHighlightedAndDisabledItemsAreFaint) {
  g_light = true;
  Launch();
  app->ThemePreference = 1;
  app->ShowSection(Page::Settings);
  auto bar = Sidebar();
  auto settings = Item(bar, L"Settings");
  // An item's content is a row with the icon at index 0 and the label at index 1; the casts below
  // depend on that order.
  auto row = x::as<x::StackPanel>(settings->Content());
  EXPECT_EQ(Solid(x::as<x::FontIcon>(row->Children().GetAt(0))->Foreground()), Hex(0xD7263D));
  EXPECT_EQ(x::as<x::TextBlock>(row->Children().GetAt(1))->FontWeight(), x::FontWeights::SemiBold);
  EXPECT_EQ(Solid(settings->StateBrush(L"Background", x::VisualState::Normal)), Hex(0xFBFAF5));
  auto machines = Item(bar, L"Machines");
  auto mrow = x::as<x::StackPanel>(machines->Content());
  EXPECT_EQ(Solid(x::as<x::TextBlock>(mrow->Children().GetAt(1))->Foreground()), Hex(0x7A7163));
  // Only the alpha is compared: a fully transparent brush shows nothing whatever its colour.
  EXPECT_EQ(Solid(machines->StateBrush(L"Background", x::VisualState::Normal)).A, 0);
  EXPECT_EQ(Solid(machines->StateBrush(L"Background", x::VisualState::Pressed)), Hex(0xE6DFCC));
}

TEST_F(AppFixture, WithoutAnOrganizationEveryPageButSettingsIsTheWorkspacePage) {
  Launch();
  // Loaded with an empty list means it is known that there is no organization, unlike a list still
  // on its way.
  app->OrgList.loaded = true;
  app->Trace.pagesBuilt.clear();
  for (auto p : {Page::Billing, Page::People, Page::Machines, Page::Referrals}) app->ShowSection(p);
  // Four calls give four builds: the fallback builds the workspace page again even when it is
  // already the current one.
  EXPECT_EQ(app->Trace.pagesBuilt, std::vector<std::wstring>(4, L"workspace"));
  EXPECT_EQ(app->CurrentPage, Page::Workspace);
  app->ShowSection(Page::Settings);
  EXPECT_EQ(app->CurrentPage, Page::Settings);
  // Files belongs to the group only when the first argument is true; Billing does not belong even
  // then.
  EXPECT_TRUE(App::IsWorkspaceGroupPage(true, Page::Files));
  EXPECT_FALSE(App::IsWorkspaceGroupPage(false, Page::Files));
  EXPECT_FALSE(App::IsWorkspaceGroupPage(true, Page::Billing));
}

TEST_F(AppFixture, PageSwitchingBuildsEachPageAndNotesItsScreenOnce) {
  Launch();
  app->OrgList.loaded = true;
  app->OrgList.orgs.push_back(Org("o1", "Acme", "owner"));
  Workstation ws;
  ws.id = L"w1";
  ws.name = L"Studio";
  app->Workspaces.push_back(ws);
  // An organization and a selected workspace are both needed here, or the Machines, Snapshots,
  // Jobs and Files items would be disabled and their clicks would fail.
  app->SelectedWorkspaceId = L"w1";
  app->RefreshSidebar();
  app->Trace.pagesBuilt.clear();
  app->Trace.tracked.clear();
  // Launching may already have cleared watchers, so the later check counts from here.
  int cleared = app->Trace.watchersCleared;
  // Workspace comes last because the launch already shows it: starting with another page makes all
  // nine clicks real switches.
  const std::pair<const wchar_t*, const wchar_t*> pages[] = {
      {L"Machines", L"machines"},   {L"Snapshots", L"snapshots"}, {L"Jobs", L"jobs"},
      {L"Files", L"files"},         {L"Billing", L"billing"},     {L"People", L"people"},
      {L"Referrals", L"referrals"}, {L"Settings", L"settings"},   {L"Workspace", L"workspace"}};
  for (auto& [label, key] : pages) {
    // The sidebar is asked for again on each round, so the click goes to the one shown after the
    // last switch.
    ASSERT_TRUE(drv::ClickButton(Sidebar(), label)) << label;
    // The People page is built for real: it mounts its own body.
    if (std::wstring(key) == L"people")
      EXPECT_TRUE(drv::FindByText(app->PeoplePanel, L"People"));
    else
      EXPECT_EQ(app->Trace.pagesBuilt.back(), key);
    EXPECT_EQ(App::ScreenName(app->CurrentPage), key);
  }
  // Nine clicks but eight entries, since the People page does not add itself to pagesBuilt.
  EXPECT_EQ(app->Trace.pagesBuilt.size(), 8u);
  // Every page switch stops the watches (the workspace pages' builder and load stop them again).
  EXPECT_GE(app->Trace.watchersCleared, cleared + 9);
  // Clicking the page already shown does nothing but forget the remembered workspace.
  app->RememberedWorkspace = App::RememberedWorkspaceRecord{L"Old", L"Acme"};
  // This refresh leaves Workspace disabled, as in the RememberedNoSelection case. The selection
  // and second refresh below enable it again, without which the click could not go through.
  app->SelectedWorkspaceId.clear();
  app->RefreshSidebar();
  app->SelectedWorkspaceId = L"w1";
  // (Workspace is disabled while a workspace is remembered and none is selected.)
  app->RefreshSidebar();
  ASSERT_TRUE(drv::ClickButton(Sidebar(), L"Workspace"));
  EXPECT_FALSE(app->RememberedWorkspace);
  // Still eight: the click on the current page built nothing.
  EXPECT_EQ(app->Trace.pagesBuilt.size(), 8u);
  // Each screen was noted once, in order; showing Billing twice notes it once.
  app->ShowSection(Page::Billing);
  app->ShowSection(Page::Billing);
  int billing = 0;
  for (auto& t : app->Trace.tracked)
    if (t.name == L"screen_open" && t.params == decltype(t.params){{L"screen", L"billing"}}) ++billing;
  EXPECT_EQ(billing, 2);  // once from the click above, once now
  // A value outside the enum falls back to the workspace name.
  EXPECT_EQ(App::ScreenName(static_cast<Page>(42)), L"workspace");
}

// A key is compared with the last one only: billing, billing, people, billing leaves three events,
// because people in between makes billing count again. The App is not launched here, so no launch
// events mix into the count.
TEST_F(AppFixture, NoteScreenSuppressesRepeatsOfTheSameKey) {
  app->NoteScreen(L"billing");
  app->NoteScreen(L"billing");
  app->NoteScreen(L"people");
  app->NoteScreen(L"billing");
  ASSERT_EQ(app->Trace.tracked.size(), 3u);
  EXPECT_EQ(app->Trace.tracked[0].params,
            (std::vector<std::pair<std::wstring, std::wstring>>{{L"screen", L"billing"}}));
  EXPECT_EQ(app->LastScreen, L"billing");
}

TEST_F(AppFixture, MountedPageIsAtMost1040WideCentredAndScrollsVertically) {
  Launch();
  app->ShowSection(Page::Billing);
  // The page sits three levels down: the host holds the scroller, the scroller a grid, and the
  // grid the page.
  auto scroller = x::as<x::ScrollViewer>(app->PageHost->Children().GetAt(0));
  ASSERT_TRUE(scroller);
  EXPECT_EQ(scroller->HorizontalScrollBarVisibility(), x::ScrollBarVisibility::Disabled);
  auto page = x::as<x::FrameworkElement>(x::as<x::Grid>(scroller->Content())->Children().GetAt(0));
  EXPECT_EQ(page->MaxWidth(), 1040);
  // Actual sizes and slots are set by a layout pass, so one has to run before they are read, and
  // again after the resize.
  Root()->UpdateLayout();
  // 1440 wide window, 240 of sidebar: 1200 for the page host.
  EXPECT_EQ(app->PageHost->ActualWidth(), 1200);
  EXPECT_EQ(page->ActualWidth(), 1040);
  // (1200 - 1040) / 2 leaves 80 on each side.
  EXPECT_EQ(page->LayoutSlot().X, 80);
  // A narrow window: the page takes the width it has and never scrolls sideways.
  app->MainWindow->AppWindow()->SetPresenter(x::AppWindowPresenterKind::FullScreen);
  app->MainWindow->AppWindow()->Resize({900, 300});
  Root()->UpdateLayout();
  // 900 less the 240 of sidebar is 660, which is under the maximum of 1040, so the page fills it.
  EXPECT_EQ(page->ActualWidth(), 660);
  EXPECT_EQ(scroller->ScrollableWidth(), 0);
}

TEST_F(AppFixture, FooterShowsTheUserAndSignsOut) {
  Launch(true, "Ada Lovelace");
  auto footer = drv::FindButton(Sidebar(), L"Ada Lovelace");
  ASSERT_TRUE(footer);
  auto picture = drv::FindOf<x::PersonPicture>(footer);
  EXPECT_EQ(picture->ShownInitials(), L"AL");
  EXPECT_TRUE(drv::FindByText(footer, L"ada@example.com"));
  EXPECT_TRUE(drv::Click(footer));
  // Cleared after the menu is opened, so that the first event below is the first one signing out
  // causes.
  app->Trace.tracked.clear();
  // The menu is looked up from the root, not the sidebar, because an open flyout belongs to the
  // root; the last check sees that it has closed.
  ASSERT_TRUE(drv::ClickMenuItem(Root(), L"Sign out"));
  ASSERT_FALSE(app->Trace.tracked.empty());
  EXPECT_EQ(app->Trace.tracked.front().name, L"sign_out");
  EXPECT_EQ(app->Trace.analyticsFlushes, 1);
  EXPECT_EQ(app->Trace.signOuts, 1);
  EXPECT_EQ(app->ShellState, 0u);
  EXPECT_TRUE(Root()->OpenFlyouts().empty());
}

// Handlers kept in the App's own tree hold it weakly: once its owner lets go,
// the App and every control it built are freed.
TEST_F(AppFixture, ReleasedAppIsFreedWithItsTree) {
  Launch();
  // Weak references, taken while the App still lives: a strong one to either object would keep
  // alive what the test expects to be freed.
  std::weak_ptr<App> weakApp = app;
  std::weak_ptr<x::UIElement> weakSidebar = Sidebar();
  app.reset();
  // The workspace load still in flight holds the App until its requests end.
  pump.RunUntil([&] { return weakApp.expired(); });
  EXPECT_TRUE(weakApp.expired());
  EXPECT_TRUE(weakSidebar.expired());
}

TEST_F(AppFixture, DisplayNameFallsBackToTheMailboxThenAccount) {
  Launch();
  app->Auth->Email = L"grace@example.com";
  EXPECT_EQ(app->DisplayName(), L"grace");
  app->Auth->Email.clear();
  EXPECT_EQ(app->DisplayName(), L"Account");
}

TEST_F(AppFixture, DeepLinkBringsTheWindowForwardAndReloadsTheWorkspacePage) {
  Launch();
  auto p = x::as<x::OverlappedPresenter>(app->MainWindow->AppWindow()->Presenter());
  p->Minimize();
  app->Trace.pagesBuilt.clear();
  // The text of the link does not steer this: an arbitrary one reloads the workspace page because
  // that page is showing. On Billing, a link builds nothing.
  app->OnDeepLink(L"net.pelora://anything");
  EXPECT_FALSE(app->MainWindow->IsMinimized());
  EXPECT_EQ(app->Trace.pagesBuilt, std::vector<std::wstring>{L"workspace"});
  app->ShowSection(Page::Billing);
  // Showing Billing was itself traced, so the list is emptied again before the second link.
  app->Trace.pagesBuilt.clear();
  app->OnDeepLink(L"");
  EXPECT_TRUE(app->Trace.pagesBuilt.empty());
}

}  // namespace
}  // namespace pelora::ui::testing

namespace pelora::ui::testing {
namespace {

// A stand-in stream and host transport: the relaunch timer only checks that they exist.
struct RelaunchFixture : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    Launch();
  }
  void StartStream() {
    // The pointer is the address of a plain int. It may be compared with null but must not be
    // dereferenced as a controller, so EndStream takes it back before a test ends.
    app->Stream = reinterpret_cast<pelora::stream::StreamController*>(&streamToken);
    app->HostTransport =  // Without a pinned certificate its launch fails at once, sending nothing.
        std::make_shared<pelora::linux_client::AsioHostTransport>("127.0.0.1", 9, 9, nullptr);
  }
  void EndStream() {
    app->Stream = nullptr;
    app->HostTransport.reset();
  }
  int streamToken = 0;
};

TEST_F(RelaunchFixture, ScheduledRelaunchFiresOnceAfterItsDelay) {
  StartStream();
  app->ScheduleRelaunch(1, 2000);
  // Lets the work queued by ScheduleRelaunch run; only then is the timer there and the clock worth
  // moving.
  pump.RunUntilIdle();
  ASSERT_TRUE(app->RelaunchTimer);
  // The manual clock stops one millisecond short of the 2000 asked for, then takes that last step,
  // which pins the delay exactly.
  pump.Advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(app->Trace.relaunches, 0);
  pump.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(app->Trace.relaunches, 1);
  EXPECT_FALSE(app->RelaunchTimer);
  pump.Advance(std::chrono::seconds(10));
  EXPECT_EQ(app->Trace.relaunches, 1);  // one-shot
  EndStream();
}

// Covers both moments at which the stream can be missing. With none when scheduling, no timer is
// left behind; with one that ends before the tick, the tick relaunches nothing and still clears
// the timer.
TEST_F(RelaunchFixture, RelaunchAfterTheStreamEndedDoesNothing) {
  app->ScheduleRelaunch(1, 500);  // no stream at all
  pump.RunUntilIdle();
  EXPECT_FALSE(app->RelaunchTimer);
  StartStream();
  app->ScheduleRelaunch(2, 500);
  pump.RunUntilIdle();
  EndStream();  // the stream ends before the tick
  // One second is past the 500 ms delay, so the tick has come due and the zero below is not just a
  // timer still waiting.
  pump.Advance(std::chrono::seconds(1));
  EXPECT_EQ(app->Trace.relaunches, 0);
  EXPECT_FALSE(app->RelaunchTimer);
}

TEST_F(RelaunchFixture, PendingRelaunchTimerDoesNotKeepTheAppAlive) {
  StartStream();
  app->ScheduleRelaunch(1, 2000);
  pump.RunUntilIdle();
  ASSERT_TRUE(app->RelaunchTimer);
  std::weak_ptr<App> weakApp = app;
  // Has to come before the reset, as it works through the app pointer.
  EndStream();
  app.reset();
  pump.RunUntil([&] { return weakApp.expired(); });  // the workspace load ends first
  EXPECT_TRUE(weakApp.expired());
  pump.Advance(std::chrono::seconds(3));  // a tick that still comes finds no App
}

// Compares the whole dump of a disabled, dimmed item, so a change to its spacing, sizes, colours
// or child order shows up here. The theme is set to light first because the expected text holds
// the faint colour of the light palette.
TEST_F(AppFixture, NavItemDump) {
  g_light = true;
  Launch();
  auto item = app->NavItem(L"Jobs", L"\xE756", false, Page::Jobs, true, true);
  EXPECT_EQ(drv::Dump(item),
            L"Button disabled padding=12,9,12,9 radius=8 hcontent=Left h-align=Stretch res=11 opacity=0.4\n"
            L"  StackPanel horizontal spacing=12 v-align=Center\n"
            L"    FontIcon \"U+E756\" size=16 fg=#7A7163\n"
            L"    TextBlock \"Jobs\" size=14 fg=#7A7163 v-align=Center\n");
  EXPECT_EQ(item->Click.Count(), 0u);  // a disabled item gets no handler
}

}  // namespace
}  // namespace pelora::ui::testing
