// The stream screen, window, settings flyout and connection details as a
// user meets them, through the control tree and the keyboard: a stream view
// over a controller whose session runs nothing, so every effect seen is the
// screen's own.
#include <memory>

#include <gtest/gtest.h>

#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/stream/clipboard_bridge.h"
#include "PeloraWindows/stream/cursor_overlay.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "PeloraWindows/stream/stream_preferences.h"
#include "PeloraWindows/stream/stream_stats.h"
#include "platform/clipboard.h"
#include "platform/cursor.h"
#include "platform/keyboard_hook.h"

namespace {

using namespace pelora::ui::testing;
using pelora::stream::StreamController;

// Windows virtual-key codes for the modifiers, in the form that does not tell the left key from
// the right one.
constexpr int kShift = 0x10, kCtrl = 0x11, kAlt = 0x12;

// Fixture for the tests that need a launched app. Preferences, keyboard and clipboard state belong
// to the process, not to the App, so they are reset before Launch; otherwise one test's choices
// would reach the next. ShellState reads 2 on the stream screen and 1 on the shell with its pages.
struct StreamScreen : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    pelora::stream::CurrentStreamPreferences() = {};
    pelora::platform::keyboard::Reset_();
    pelora::platform::win32::ResetClipboard_();
    Launch();
  }
  void TearDown() override {
    // The window goes first, while App::Stream still points at a live controller. A test that has
    // ended the stream itself arrives with both pointers null and skips both steps.
    if (app->StreamWindow) app->CloseStreamWindow();
    // The App owns its controller: an end has deleted it already.
    if (auto* c = app->Stream) {
      // Cleared before Stop and delete, so that whatever Stop sets off finds no controller in the
      // App instead of one that is going away.
      app->Stream = nullptr;
      c->Stop();
      delete c;
    }
    // A plain alias of App::Stream: it dangles once the App or the lines above have deleted the
    // controller.
    controller = nullptr;
    pelora::stream::CurrentStreamPreferences() = {};
    pelora::platform::keyboard::Reset_();
    AppFixture::TearDown();
  }
  // A controller whose session exists but runs nothing, as App::Stream.
  void StartController() {
    // The controller is given the pump's queue, so work it puts there runs when the test pumps.
    // Session events are dropped.
    controller = new StreamController(pump.Queue(), [](const pelora::stream::SessionEvent&) {});
    // Must come before Start, which would otherwise use the real starter. The empty one leaves a
    // started session with nothing behind it.
    controller->SetSessionStarterForTesting([](auto&, auto&, auto*) {});
    pelora::client::SessionConfig c;
    c.width = 320;
    c.height = 240;
    controller->Start(c);
    app->Stream = controller;
  }
  // Brings the app to a running stream in the order the app needs: the stream screen (ShellState
  // 2), then a started controller in App::Stream, then the view in its window. The pump lets
  // queued work settle, so tests can check focus and activation at once.
  void Connected() {
    app->ShowStreamScreen();
    StartController();
    app->ShowStreamConnected();
    pump.RunUntilIdle();
  }
  x::Ref<x::XamlRoot> StreamRoot() const { return app->StreamWindow->XamlRoot(); }
  // Presses Ctrl+Alt+Shift with a key, letting the modifiers go in reverse order. A letter is
  // passed as its upper-case character, which equals its virtual-key code: 'S' is 0x53. A
  // lower-case 's' would be 0x73, the code of F4.
  void Chord(int key) {
    // Held for the whole chord: 'Q' ends the stream and empties StreamWindow, so asking for the
    // root again for the key releases could go through a null window.
    auto root = StreamRoot();
    for (int k : {kCtrl, kAlt, kShift}) drv::KeyDown(root, k);
    drv::KeyDown(root, key);
    drv::KeyUp(root, key);
    for (int k : {kShift, kAlt, kCtrl}) drv::KeyUp(root, k);
    pump.RunUntilIdle();
  }
  x::AppWindowPresenterKind StreamPresenter() const { return app->StreamWindow->AppWindow()->Presenter()->Kind(); }
  // Also false before any stream screen has built a toolbar.
  bool ToolbarShown() const { return app->StreamToolbar && app->StreamToolbar->IsShownInTree(); }

  StreamController* controller = nullptr;  // App::Stream, owned by the App
};

// ---- stream screen ----------------------------------------------------------------

TEST_F(StreamScreen, StatusAndMessageBeforeTheScreenChangeNothing) {
  // The whole tree is compared as text, so even a stray element added by either call would show.
  const auto before = drv::Dump(app->RootGrid);
  app->ShowStreamStatus(L"Connecting\u2026");
  app->ShowStreamMessage(L"Session ended.", true);
  EXPECT_EQ(drv::Dump(app->RootGrid), before);
  EXPECT_EQ(app->ShellState, 1u);
}

TEST_F(StreamScreen, BusyCollapsesTheToolbarAndAMessageWithItLeadsBackToTheWorkspacePage) {
  app->ShowStreamScreen();
  EXPECT_EQ(app->ShellState, 2u);
  EXPECT_TRUE(app->LastScreen.empty());
  EXPECT_TRUE(ToolbarShown());

  app->ShowStreamStatus(L"Connecting\u2026");
  EXPECT_FALSE(ToolbarShown());
  EXPECT_TRUE(drv::FindOf<x::ProgressRing>(app->StreamStatusArea, {}, true));
  EXPECT_EQ(drv::VisibleTexts(app->StreamStatusArea), std::vector<std::wstring>{L"Connecting\u2026"});

  app->ShowStreamMessage(L"Session ended.", true);
  EXPECT_TRUE(ToolbarShown());
  EXPECT_EQ(drv::VisibleTexts(app->StreamStatusArea), std::vector<std::wstring>{L"Session ended."});
  EXPECT_FALSE(drv::FindOf<x::ProgressRing>(app->StreamStatusArea));

  // Counted as a difference, so calls traced earlier do not matter.
  const int ends = app->Trace.CallsTo(L"EndStream");
  ASSERT_TRUE(drv::ClickButton(app->RootGrid, L"Disconnect"));
  EXPECT_EQ(app->Trace.CallsTo(L"EndStream"), ends + 1);
  EXPECT_EQ(app->ShellState, 1u);
  EXPECT_EQ(app->CurrentPage, pelora::ui::Page::Workspace);
}

TEST_F(StreamScreen, AMessageWithoutTheToolbarKeepsItCollapsed) {
  app->ShowStreamScreen();
  app->ShowStreamMessage(L"Reconnecting\u2026", false);
  EXPECT_FALSE(ToolbarShown());
  // The lookup passes over a collapsed toolbar, so a user has no Disconnect to press here.
  EXPECT_FALSE(drv::FindButton(app->RootGrid, L"Disconnect"));
}

TEST_F(StreamScreen, AThemeChangeDuringAStreamLeavesTheStreamScreen) {
  app->ShowStreamScreen();
  app->ShowStreamStatus(L"Reconnecting\u2026");
  // Picks the theme that is not in force, 2 when g_light is set and 1 when it is not, so
  // ApplyTheme has a real change to make whatever the starting theme.
  app->ThemePreference = pelora::ui::g_light ? 2 : 1;
  app->ApplyTheme();
  EXPECT_EQ(app->ShellState, 2u);
  EXPECT_EQ(drv::VisibleTexts(app->StreamStatusArea), std::vector<std::wstring>{L"Reconnecting\u2026"});
  EXPECT_TRUE(drv::FindButton(app->RootGrid, L"Disconnect") == nullptr);  // still collapsed, still this screen
  // The rebuilt screen must replace the old one; a second child would mean the two are stacked.
  EXPECT_EQ(app->RootGrid->Children().Size(), 1u);
}

// ---- stream view and window ---------------------------------------------------------

TEST_F(StreamScreen, TheViewOpensFullScreenInItsOwnWindowWithFocusAndItsLayers) {
  Connected();
  ASSERT_TRUE(app->StreamWindow);
  EXPECT_NE(app->StreamWindow, app->MainWindow);
  EXPECT_EQ(app->StreamWindow->Title(), L"Pelora");
  EXPECT_EQ(StreamPresenter(), x::AppWindowPresenterKind::FullScreen);
  EXPECT_TRUE(app->StreamWindow->IsActive());
  auto view = x::as<x::ContentControl>(app->StreamWindow->Content());
  ASSERT_TRUE(view);
  EXPECT_EQ(app->StreamFocusTarget, view);
  // Programmatic means code gave the view its focus, so the keyboard reaches the stream without a
  // click or Tab first.
  EXPECT_EQ(view->FocusState(), x::FocusState::Programmatic);
  auto panel = drv::FindOf<x::SwapChainPanel>(view);
  ASSERT_TRUE(panel);
  // Bottom to top: video, cursor, statistics.
  auto grid = x::as<x::Grid>(view->Content());
  ASSERT_EQ(grid->Children().Size(), 3u);
  EXPECT_EQ(grid->Children().GetAt(1), app->StreamCursorOverlay->Element());
  EXPECT_EQ(grid->Children().GetAt(2), app->StreamStatsOverlay->Element());
  EXPECT_FALSE(app->StreamStatsOverlay->Visible());
}

TEST_F(StreamScreen, ShortcutsReachTheirActions) {
  Connected();
  Chord('S');
  EXPECT_TRUE(app->StreamStatsOverlay->Visible());
  Chord('S');
  EXPECT_FALSE(app->StreamStatsOverlay->Visible());

  Chord('X');
  EXPECT_EQ(StreamPresenter(), x::AppWindowPresenterKind::Overlapped);
  Chord('X');
  EXPECT_EQ(StreamPresenter(), x::AppWindowPresenterKind::FullScreen);

  // In full screen minimising changes nothing; in a window it minimises.
  Chord('D');
  EXPECT_EQ(StreamPresenter(), x::AppWindowPresenterKind::FullScreen);
  EXPECT_FALSE(app->StreamWindow->IsMinimized());
  // Leaves full screen first, since the minimise shortcut acts on an overlapped window.
  Chord('X');
  Chord('D');
  EXPECT_TRUE(app->StreamWindow->IsMinimized());

  const int ends = app->Trace.CallsTo(L"EndStream");
  // The window is still minimised here. Chord feeds keys straight into its root, so the shortcut
  // arrives all the same.
  Chord('Q');
  pump.RunUntilIdle();
  EXPECT_EQ(app->Trace.CallsTo(L"EndStream"), ends + 1);
  EXPECT_FALSE(app->StreamWindow);
  EXPECT_EQ(app->ShellState, 1u);
  EXPECT_EQ(app->CurrentPage, pelora::ui::Page::Workspace);
}

TEST_F(StreamScreen, StatsOverlayOnStartShowsInTheNextViewOnly) {
  Connected();
  // Set after the first view was built, which must stay as it is: the preference is read when a
  // view is made, not while it runs.
  pelora::stream::CurrentStreamPreferences().statsOverlayOnStart = true;
  EXPECT_FALSE(app->StreamStatsOverlay->Visible());
  // Holding a reference keeps the first overlay alive, so the new one cannot be given the same
  // address and make the comparison below meaningless.
  auto firstCursor = app->StreamCursorOverlay;
  app->ShowStreamConnected();  // a reconnection's new view
  pump.RunUntilIdle();
  EXPECT_TRUE(app->StreamStatsOverlay->Visible());
  EXPECT_NE(app->StreamCursorOverlay, firstCursor);
  // Six owners in all: 1 + 1 + 3 + 1. Another handler that captures the overlay changes this
  // number, and so does a callback from the old view that wrongly holds the new one.
  EXPECT_EQ(app->StreamCursorOverlay.use_count(), 1 + 1 + 3 + 1) << "App, the shape callback, the three pointer "
                                                                    "handlers and the capture action";
}

TEST_F(StreamScreen, TheUsersCloseEndsTheStreamOnceAndShowsTheWorkspacePage) {
  Connected();
  const int ends = app->Trace.CallsTo(L"EndStream");
  // Closes the window itself, as its title bar would, not through CloseStreamWindow. EndStream
  // must then run once, even though ending a stream also deals with the window.
  app->StreamWindow->Close();
  pump.RunUntilIdle();
  EXPECT_EQ(app->Trace.CallsTo(L"EndStream"), ends + 1);
  EXPECT_FALSE(app->StreamWindow);
  EXPECT_EQ(app->ShellState, 1u);
  EXPECT_TRUE(app->MainWindow->IsActive());
}

TEST_F(StreamScreen, TheProgramsCloseIsNotTakenForTheUsers) {
  Connected();
  app->ShowStreamMessage(L"Reconnecting\u2026", false);
  const int ends = app->Trace.CallsTo(L"EndStream");
  // The counterpart of the user's close: the window goes in both cases, but here EndStream must
  // not be called, because a reconnection will want the stream to go on.
  app->CloseStreamWindow();
  pump.RunUntilIdle();
  EXPECT_EQ(app->Trace.CallsTo(L"EndStream"), ends);
  EXPECT_FALSE(app->StreamWindow);
  EXPECT_EQ(app->ShellState, 2u) << "the stream screen stays";
  EXPECT_TRUE(app->MainWindow->IsActive());
  // A new view after the reconnection gets a new window that starts full screen.
  app->ShowStreamConnected();
  ASSERT_TRUE(app->StreamWindow);
  EXPECT_EQ(StreamPresenter(), x::AppWindowPresenterKind::FullScreen);
}

TEST_F(StreamScreen, AfterTheMainWindowClosedAUserCloseEndsTheStreamAndShowsNothing) {
  Connected();
  app->MainWindow->Close();
  ASSERT_TRUE(app->MainWindowClosed);
  const int ends = app->Trace.CallsTo(L"EndStream");
  app->StreamWindow->Close();
  EXPECT_EQ(app->Trace.CallsTo(L"EndStream"), ends + 1);
  // The stream still ends, but with the main window gone there is nowhere to show the workspace
  // page, so the state stays at 2.
  EXPECT_EQ(app->ShellState, 2u);
}

TEST_F(StreamScreen, AClipboardTextTheHostRefusedOnActivationIsNotTakenAsSent) {
  Connected();
  auto& taken = *app->StreamClipboard;
  pelora::platform::DataPackage p;
  p.SetText(L"copied while away");
  pelora::platform::Clipboard::SetContent(p);
  // The stream window is active after Connected. Moving activation away first makes the next
  // Activate a real change, which is what prompts the clipboard to be looked at.
  app->MainWindow->Activate();  // away
  app->StreamWindow->Activate();
  // Nothing runs behind the session here, so the control stream does not
  // take the text: it stays unsent, to go again at the next push.
  EXPECT_EQ(taken.LastTextSeen(), "");
}

// ---- settings flyout --------------------------------------------------------------

TEST_F(StreamScreen, TheFlyoutShowsTheCurrentChoicesWithoutChangingThemAndNoSurroundList) {
  auto& prefs = pelora::stream::CurrentStreamPreferences();
  // Gives the two preferences different values, so switches bound to the wrong one would show.
  prefs.swapAB = true;
  auto flyout = app->BuildStreamSettingsFlyout();
  auto content = flyout->Content();
  EXPECT_FALSE(drv::FindOf<x::ComboBox>(content)) << "a surround choice would change nothing";
  auto switches = drv::FindAllOf<x::ToggleSwitch>(content);
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_TRUE(switches[0]->IsOn());
  EXPECT_FALSE(switches[1]->IsOn());
  // Setting a ToggleSwitch's IsOn raises Toggled just as a user's press does, so filling in the
  // starting values could write to the preferences. Both must still read as they did before the
  // flyout was built.
  EXPECT_TRUE(prefs.swapAB);
  EXPECT_FALSE(prefs.statsOverlayOnStart);

  drv::Toggle(switches[0]);
  drv::Toggle(switches[1]);
  EXPECT_FALSE(prefs.swapAB);
  EXPECT_TRUE(prefs.statsOverlayOnStart);
  // A new stream screen's flyout shows them again.
  app->ShowStreamScreen();
  // Both values are now the reverse of the first flyout's, so a switch with a fixed starting value
  // would fail here.
  auto again = drv::FindAllOf<x::ToggleSwitch>(app->BuildStreamSettingsFlyout()->Content());
  EXPECT_FALSE(again[0]->IsOn());
  EXPECT_TRUE(again[1]->IsOn());
}

struct NoteCase {
  const char* name;
  std::wstring resolution, note;
};
// StreamProfileNote is static and needs no launched app, hence no StreamScreen base.
class FlyoutNote : public ::testing::TestWithParam<NoteCase> {};
TEST_P(FlyoutNote, StatesTheProfileTheLaunchAsksFor) {
  EXPECT_EQ(App::StreamProfileNote(GetParam().resolution), GetParam().note);
}
// An empty resolution and one that cannot be parsed give the same 1080p note, so bad input is not
// echoed to the user. "2560x1440" is named by its height, 1440p60.
INSTANTIATE_TEST_SUITE_P(
    Profiles, FlyoutNote,
    ::testing::Values(
        NoteCase{"none", L"", L"This stream asks for 1080p60 (1920x1080); the codec is fixed too."},
        NoteCase{"qhd", L"2560x1440", L"This stream asks for 1440p60 (2560x1440); the codec is fixed too."},
        NoteCase{"malformed", L"big", L"This stream asks for 1080p60 (1920x1080); the codec is fixed too."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- connection details -------------------------------------------------------------

struct DetailsCase {
  const char* name;
  std::wstring region, host, step, reason;
  std::wstring expected;  // with "{default}" and "{eu}" for the two API bases
};
// StreamScreen already brings in the gtest Test base, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test.
class DetailsPanel : public StreamScreen, public ::testing::WithParamInterface<DetailsCase> {};

// Puts the real API bases into an expected text at run time. In "Orchestrator: {eu}" the key is
// found at index 14 and its 4 characters give way to EuApiBase(). The search starts again from the
// front after each replacement, so it ends only if a base does not contain its own key.
std::wstring Expand(std::wstring s) {
  for (auto [key, value] : {std::pair<std::wstring, std::wstring>{L"{default}", pelora::orchestrator::DefaultApiBase()},
                            {L"{eu}", pelora::orchestrator::EuApiBase()}})
    for (size_t at; (at = s.find(key)) != std::wstring::npos;) s.replace(at, key.size(), value);
  return s;
}

TEST_P(DetailsPanel, RowsAndTexts) {
  const auto& c = GetParam();
  app->ShowStreamScreen();
  app->StreamWorkspaceId = L"ws-1";
  app->StreamRegion = c.region;
  app->StreamHostAddress = c.host;
  // The two ports differ, so exchanged HTTP and HTTPS rows would be noticed.
  app->HostHttpPort = 800;
  app->HostHttpsPort = 813;
  app->ShowConnectionDetails(app->StreamStatusArea, L"Couldn't start the stream", c.step, c.reason);
  EXPECT_TRUE(ToolbarShown()) << "its Disconnect is the way back";
  auto texts = drv::VisibleTexts(app->StreamStatusArea);
  // The title, then every row in a single TextBlock, so a user can select and copy the details in
  // one go.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], L"Couldn't start the stream");
  EXPECT_EQ(texts[1], Expand(c.expected));
  auto body = x::as<x::TextBlock>(drv::FindByText(app->StreamStatusArea, texts[1]));
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->IsTextSelectionEnabled());
  EXPECT_EQ(body->FontFamily(), L"Consolas");
  EXPECT_EQ(body->TextWrapping(), x::TextWrapping::Wrap);
  EXPECT_EQ(x::as<x::Border>(body->Parent())->MaxWidth(), 620);
}

// With a host there are eight rows; without one the HTTP and HTTPS rows drop out, leaving six, and
// Host shows a dash. An empty region reads "(default)", while an empty step or reason gets a dash.
// The EU base goes with exactly "eu-central-1": other capitals or another digit fall back to the
// default base. The last row ends in a newline too.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetailsPanel,
    ::testing::Values(
        DetailsCase{"full", L"us-east-1", L"10.0.0.5", L"launch (HTTPS/mTLS)", L"host refused",
                    L"Workspace: ws-1\nRegion: us-east-1\nOrchestrator: {default}\nHost: 10.0.0.5\n"
                    L"HTTP: 10.0.0.5:800\nHTTPS: 10.0.0.5:813\nStep: launch (HTTPS/mTLS)\nReason: host refused\n"},
        DetailsCase{"no_host_six_rows", L"", L"", L"pairing", L"couldn't reach the host",
                    L"Workspace: ws-1\nRegion: (default)\nOrchestrator: {default}\nHost: \u2014\nStep: pairing\n"
                    L"Reason: couldn't reach the host\n"},
        DetailsCase{"eu_region", L"eu-central-1", L"", L"s", L"r",
                    L"Workspace: ws-1\nRegion: eu-central-1\nOrchestrator: {eu}\nHost: \u2014\nStep: s\nReason: r\n"},
        DetailsCase{"eu_other_case", L"EU-central-1", L"", L"s", L"r",
                    L"Workspace: ws-1\nRegion: EU-central-1\nOrchestrator: {default}\nHost: \u2014\nStep: s\n"
                    L"Reason: r\n"},
        DetailsCase{"eu_other_digit", L"eu-central-2", L"", L"s", L"r",
                    L"Workspace: ws-1\nRegion: eu-central-2\nOrchestrator: {default}\nHost: \u2014\nStep: s\n"
                    L"Reason: r\n"},
        DetailsCase{"empty_step_and_reason", L"us-east-1", L"", L"", L"",
                    L"Workspace: ws-1\nRegion: us-east-1\nOrchestrator: {default}\nHost: \u2014\nStep: \u2014\n"
                    L"Reason: \u2014\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamScreen, DetailsOnTheConnectingScreenBringBackItsBackBarAndBusyHidesIt) {
  // The connecting screen's two parts, as the connect road builds them.
  auto bar = x::make<x::Grid>();
  auto status = x::make<x::StackPanel>();
  // Takes away the launched page, so the tree holds just the two hand-made parts, which the App
  // then finds through its own pointers.
  app->RootGrid->Children().Clear();
  app->RootGrid->Children().Append(bar);
  app->RootGrid->Children().Append(status);
  app->ConnectingBackBar = bar;
  app->ConnectingStatusArea = status;

  app->ShowConnectingStatus(L"Connecting\u2026");
  EXPECT_FALSE(bar->IsVisible());
  EXPECT_TRUE(drv::FindOf<x::ProgressRing>(status));
  // Given the connecting screen's area, the details bring back that screen's bar, where the cases
  // above get the stream toolbar.
  app->ShowConnectionDetails(status, L"Pairing failed", L"pairing", L"");
  EXPECT_TRUE(bar->IsVisible());
  EXPECT_FALSE(drv::FindOf<x::ProgressRing>(status));
  EXPECT_EQ(drv::VisibleTexts(status)[0], L"Pairing failed");
  // Busy again after a failure, as on a second attempt: the bar must hide once more.
  app->ShowConnectingStatus(L"Connecting\u2026");
  EXPECT_FALSE(bar->IsVisible());
}

}  // namespace
