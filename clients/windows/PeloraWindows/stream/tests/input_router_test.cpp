// The input router on a stream view driven as the user would drive it: keys
// through the keyboard (hooks first), pointer moves and buttons, focus loss,
// against a recording stand-in for the session's sends.
#include "PeloraWindows/stream/input_router.h"

#include <gtest/gtest.h>

#include "PeloraWindows/stream/tests/input_fixture.h"

using namespace std::chrono_literals;
namespace xt = pelora::platform::xaml::testing;
namespace cur = pelora::platform::cursor;
namespace kb = pelora::platform::keyboard;
using namespace pelora::stream::testsupport;

namespace pelora::stream::input {
// Lets a test give the router its own SessionSends. The new expression stands inside this struct
// so that access granted to the struct applies; make_unique would call the constructor from
// outside it.
struct InputRouterTestAccess {
  static std::unique_ptr<InputRouter> Make(std::unique_ptr<SessionSends> sends, InputActions actions) {
    return std::unique_ptr<InputRouter>(new InputRouter(std::move(sends), std::move(actions)));
  }
};
}  // namespace pelora::stream::input

namespace {

using pelora::stream::input::InputActions;
using pelora::stream::input::InputRouter;
using pelora::stream::input::InputRouterTestAccess;
using Lines = std::vector<std::string>;

// Windows virtual-key codes. Letters use their capital's character code, so 'A' shows in the log
// as key 65.
constexpr int kShift = 16, kCtrl = 17, kAlt = 18, kEsc = 27, kTab = 9, kLWin = 91;

struct RouterTest : ::testing::Test {
  RouterTest() : RouterTest(1920, 1080) {}
  RouterTest(int w, int h) : view(w, h) {
    InputActions a;
    // Each callback keeps only the name's pointer, which is fine for the string literals passed
    // here but not for a temporary string.
    auto note = [this](const char* name) { return [this, name] { log.Note(std::string("action ") + name); }; };
    a.OnDisconnect = note("disconnect");
    a.OnQuit = note("quit");
    a.OnToggleFullScreen = note("fullscreen");
    a.OnMinimize = note("minimize");
    a.OnToggleStats = note("stats");
    a.OnTypeClipboard = note("type clipboard");
    a.OnPushClipboard = note("push clipboard");
    a.OnEscHold = note("esc hold");
    a.OnCaptureChanged = [this](bool on) { log.Note(std::string("capture ") + (on ? "on" : "off")); };
    router = InputRouterTestAccess::Make(std::make_unique<RecordingSends>(log), a);
    router->Attach(view.view);
  }
  // The router goes first, while the view it is attached to and the log its sends write to still
  // exist.
  ~RouterTest() override { router.reset(); }
  // Ctrl+Alt+Shift with a key; what the key's press caused. (Its release
  // goes to the host like any key up: hot keys are not looked at on key up.)
  Lines HotKey(int key) {
    // The modifiers go down before the log is emptied, so out holds what the key's press caused
    // and not their own key lines.
    view.Press(kCtrl);
    view.Press(kAlt);
    view.Press(kShift);
    log.Take();
    view.Press(key);
    auto out = log.Take();
    view.Release(key);
    view.Release(kShift);
    view.Release(kAlt);
    view.Release(kCtrl);
    log.Take();
    return out;
  }
  StreamView view;
  EventLog log;
  std::unique_ptr<InputRouter> router;
};

// The bits are Shift 1, Ctrl 2, Alt 4 and Win 8. A modifier counts in its own press but no longer
// in its own release, hence "16 down 1" and "16 up 0". With right Alt and Win held, B carries 4 +
// 8 = 12.
TEST_F(RouterTest, KeysGoToTheHostWithTheModifierBitsHeld) {
  view.Press(kShift);
  view.Press('A');
  view.Release('A');
  view.Release(kShift);
  view.Press(165);  // right Alt
  view.Press(kLWin);
  view.Press('B');
  EXPECT_EQ(log.Take(), (Lines{"key 16 down 1", "key 65 down 1", "key 65 up 1", "key 16 up 0", "key 165 down 4",
                               "key 91 down 12", "key 66 down 12"}));
}

struct HotKeyCase {
  const char* name;
  int key;
  Lines expected;
};
class RouterHotKeys : public RouterTest, public ::testing::WithParamInterface<HotKeyCase> {};
TEST_P(RouterHotKeys, RunLocallyAndSendNothing) { EXPECT_EQ(HotKey(GetParam().key), GetParam().expected); }
// The three capture modes report the same "capture on", while the hook toggle reports nothing. F
// is no hot key, so it goes out with Shift, Ctrl and Alt: 1 + 2 + 4 = 7.
INSTANTIATE_TEST_SUITE_P(
    Keys, RouterHotKeys,
    ::testing::Values(HotKeyCase{"Minimize", 'D', {"action minimize"}}, HotKeyCase{"Quit", 'E', {"action quit"}},
                      HotKeyCase{"Disconnect", 'Q', {"action disconnect"}}, HotKeyCase{"Stats", 'S', {"action stats"}},
                      HotKeyCase{"TypeClipboard", 'V', {"action type clipboard"}},
                      HotKeyCase{"FullScreen", 'X', {"action fullscreen"}}, HotKeyCase{"Capture", 'C', {"capture on"}},
                      HotKeyCase{"Relative", 'M', {"capture on"}}, HotKeyCase{"Clip", 'L', {"capture on"}},
                      HotKeyCase{"Reset", 'Z', {"capture off"}}, HotKeyCase{"Hook", 'K', {}},
                      HotKeyCase{"OtherLetterGoesToTheHost", 'F', {"key 70 down 7"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The order is the point: the push has to be asked for before the host sees the V that pastes.
// With Ctrl alone the key still goes out, unlike the hot key on the same letter.
TEST_F(RouterTest, CtrlVPushesTheClipboardBeforeTheKey) {
  view.Press(kCtrl);
  view.Press('V');
  EXPECT_EQ(log.Take(), (Lines{"key 17 down 2", "action push clipboard", "key 86 down 2"}));
}

TEST_F(RouterTest, EscHeldTwoSecondsLeavesOnce) {
  view.Press(kEsc);
  view.pump.Advance(1s);
  view.Press(kEsc);  // a repeat does not restart the count
  view.pump.Advance(1s);
  // Esc is still down here, so a hold that fired repeatedly would show a second action.
  view.pump.Advance(5s);
  EXPECT_EQ(log.Take(), (Lines{"key 27 down 0", "key 27 down 0", "action esc hold"}));
}

// The release comes 100 ms short of the two seconds and has to cancel the count, or the later five
// seconds would fire it.
TEST_F(RouterTest, EscReleasedAfterOnePointNineSecondsOnlyReachesTheHost) {
  view.Press(kEsc);
  view.pump.Advance(1900ms);
  view.Release(kEsc);
  view.pump.Advance(5s);
  EXPECT_EQ(log.Take(), (Lines{"key 27 down 0", "key 27 up 0"}));
}

TEST_F(RouterTest, FocusLostReleasesHeldKeysOnTheHostAndCancelsTheEscHold) {
  view.Press(kAlt);
  view.Press(kEsc);
  log.Take();
  xt::LoseFocus(view.Root());
  view.pump.Advance(3s);
  auto lines = log.Take();
  // The order in which held keys are released is not part of the contract, so the lines are sorted
  // before comparing. Both carry 0: Alt's bit must not stay in the release of Esc.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (Lines{"key 18 up 0", "key 27 up 0"}));
}

TEST_F(RouterTest, DetachReleasesHeldKeysAndStopsListening) {
  view.Press(kShift);
  log.Take();
  router->Detach();
  EXPECT_EQ(log.Take(), (Lines{"key 16 up 0"}));
  view.Press('A');
  EXPECT_TRUE(log.Take().empty());
}

struct ScaleCase {
  const char* name;
  int width, height;
  xaml::Point point;
  std::string expected;
};
// Not built on RouterTest, because each case needs a view of its own size.
class RouterAbsolute : public ::testing::TestWithParam<ScaleCase> {};
TEST_P(RouterAbsolute, ScalesTheLongerSideTo32000) {
  const auto& c = GetParam();
  StreamView view(c.width, c.height);
  EventLog log;
  auto router = InputRouterTestAccess::Make(std::make_unique<RecordingSends>(log), {});
  router->Attach(view.view);
  // The expected numbers hold only for a view laid out at the requested width.
  ASSERT_EQ(view.view->ActualWidth(), c.width);
  xt::MovePointer(view.view, c.point);
  EXPECT_EQ(log.Take(), Lines{c.expected});
}
// The factor is a whole number: 32000 / 1920 gives 16, so Full HD spans 30720 x 17280, while 1280
// gives 25 and exactly 32000. Results are rounded, then held between 0 and size - 1: 1919.9 * 16 =
// 30718.4 becomes 30718, 0.03125 * 16 = 0.5 becomes 1, and 1079.99 * 16 = 17279.84 rounds to 17280
// and is held at 17279.
INSTANTIATE_TEST_SUITE_P(
    Sizes, RouterAbsolute,
    ::testing::Values(ScaleCase{"FullHdOrigin", 1920, 1080, {0, 0}, "pos 0 0 30720 17280"},
                      ScaleCase{"FullHdNearRightEdge", 1920, 1080, {1919.9, 540}, "pos 30718 8640 30720 17280"},
                      ScaleCase{"FullHdRightOfTheView", 1920, 1080, {2500, -5}, "pos 30719 0 30720 17280"},
                      ScaleCase{"FullHdHalfRoundsAway", 1920, 1080, {0.03125, 1079.99}, "pos 1 17279 30720 17280"},
                      ScaleCase{"HdCentre", 1280, 720, {640, 360}, "pos 16000 9000 32000 18000"},
                      ScaleCase{"HdBottomRight", 1280, 720, {1280, 720}, "pos 31999 17999 32000 18000"}),
    [](const auto& i) { return std::string(i.param.name); });

// The second list holds the points passed on the way to the first argument, so (10, 10) goes out
// first, as 10 * 16 = 160.
TEST_F(RouterTest, IntermediatePointsAreSentOldestFirst) {
  xt::MovePointer(view.view, {30, 30}, {{10, 10}, {20, 20}});
  EXPECT_EQ(log.Take(), (Lines{"pos 160 160 30720 17280", "pos 320 320 30720 17280", "pos 480 480 30720 17280"}));
}

TEST_F(RouterTest, RelativeMovesCarryFractionsAndGoOutAtMostOnceAMillisecond) {
  HotKey('M');
  // The first move after the mode starts only sets the position later moves are measured from.
  xt::MovePointer(view.view, {100, 100});
  view.pump.Advance(2ms);
  xt::MovePointer(view.view, {100.6, 100});
  EXPECT_TRUE(log.Take().empty()) << "0.6 pixels send nothing";
  view.pump.Advance(2ms);
  // The 0.4 added to the pending 0.6 makes 1. The -1.5 is cut towards zero to -1, and -0.5 stays
  // pending.
  xt::MovePointer(view.view, {101.0, 98.5});
  EXPECT_EQ(log.Take(), (Lines{"move 1 -1"}));
  // Within the millisecond only the pending motion grows.
  view.pump.Advance(500us);
  xt::MovePointer(view.view, {104.0, 98.5});
  EXPECT_TRUE(log.Take().empty());
  // Now 1.1 ms have passed since the last send, so the pending 3 and the new 1 go out together as
  // 4.
  view.pump.Advance(600us);
  xt::MovePointer(view.view, {105.0, 98.5});
  EXPECT_EQ(log.Take(), (Lines{"move 4 0"}));
  view.pump.Advance(100us);
  xt::MovePointer(view.view, {107.0, 100.0});
  router->Detach();
  EXPECT_EQ(log.Take(), (Lines{"move 2 1"})) << "detach flushes; -0.5 carried, +1.5 added";
}

// 144 / 96 = 1.5, so a move of 10 by 2 view units is sent as 15 by 3.
TEST_F(RouterTest, RelativeMotionIsInPhysicalPixels) {
  view.window->SetDpi_(144);  // scale 1.5
  HotKey('M');
  xt::MovePointer(view.view, {10, 10});
  view.pump.Advance(2ms);
  xt::MovePointer(view.view, {20, 12});
  EXPECT_EQ(log.Take(), (Lines{"move 15 3"}));
}

TEST_F(RouterTest, CaptureModeCapturesThePointerOnPressAndReleasesOnToggle) {
  EXPECT_EQ(HotKey('C'), Lines{"capture on"});
  xt::PressPointer(view.view, xt::MouseButton::Left);
  EXPECT_EQ(view.view->PointerCaptures().size(), 1u);
  // HotKey empties the log, which also drops the line of the button press above.
  EXPECT_EQ(HotKey('C'), Lines{"capture off"});
  EXPECT_TRUE(view.view->PointerCaptures().empty());
  xt::MovePointer(view.view, {0, 0});
  EXPECT_EQ(log.Take(), Lines{"pos 0 0 30720 17280"}) << "absolute again";
}

// The hot key is sent to the stream view's root while the other window is in front, so a router
// that clipped to the foreground window would give the wrong rectangle.
TEST_F(RouterTest, ClipModeClipsToTheStreamWindowEvenWithAnotherInFront) {
  auto other = xaml::make<xaml::Window>();
  other->Content(xaml::make<xaml::Grid>());
  other->AppWindow()->Resize({400, 300});
  cur::SetWindowClient_(other->NativeHandle(), 2000, 1000, 400, 300);
  other->Activate();
  ASSERT_EQ(cur::GetForegroundWindow(), other->NativeHandle());
  EXPECT_EQ(HotKey('L'), Lines{"capture on"});
  cur::RECT clip;
  ASSERT_TRUE(cur::GetClipCursor(&clip));
  // The client area starts at (100, 50), so it ends at 100 + 1920 and 50 + 1080. Its centre is
  // (100 + 960, 50 + 540), the cursor position expected below.
  EXPECT_EQ(clip, (cur::RECT{100, 50, 2020, 1130}));
  cur::POINT p;
  cur::GetCursorPos(&p);
  EXPECT_EQ(p, (cur::POINT{1060, 590}));
  // A move is sent as motion, then the pointer goes back to the centre.
  xt::MovePointer(view.view, {500, 500});
  view.pump.Advance(2ms);
  // Displaces the cursor by hand, so that finding it at the centre afterwards shows that this move
  // put it back.
  cur::SetCursorPos(1100, 600);
  xt::MovePointer(view.view, {540, 510});
  EXPECT_TRUE(log.Take().empty()) << "the centring forgot the last position";
  cur::GetCursorPos(&p);
  EXPECT_EQ(p, (cur::POINT{1060, 590}));
  EXPECT_EQ(HotKey('L'), Lines{"capture off"});
  EXPECT_FALSE(cur::IsClipped_());
  other->Close();
}

TEST_F(RouterTest, DetachReleasesTheClipAndTheHook) {
  HotKey('L');
  HotKey('K');
  // Without these two checks the test would also pass if neither mode had been turned on.
  ASSERT_TRUE(cur::IsClipped_());
  ASSERT_EQ(kb::InstalledHooks_(), 1u);
  router->Detach();
  EXPECT_FALSE(cur::IsClipped_());
  EXPECT_EQ(kb::InstalledHooks_(), 0u);
}

TEST_F(RouterTest, ResetTurnsEveryModeOffAndSaysSoEvenWhenNothingWasOn) {
  EXPECT_EQ(HotKey('Z'), Lines{"capture off"});
  HotKey('L');
  HotKey('K');
  // Two modes were on, yet the change is reported once.
  EXPECT_EQ(HotKey('Z'), Lines{"capture off"});
  EXPECT_FALSE(cur::IsClipped_());
  EXPECT_EQ(kb::InstalledHooks_(), 0u);
  xt::MovePointer(view.view, {1, 1});
  EXPECT_EQ(log.Take(), Lines{"pos 16 16 30720 17280"});
}

// Press and Release return false for a swallowed key. The host still gets it, and R carries Win's
// bit 8 although the view never saw Win go down.
TEST_F(RouterTest, HookSwallowsOnlyWithTheStreamWindowInFrontAndForwardsWhatItSwallows) {
  HotKey('K');
  ASSERT_EQ(kb::InstalledHooks_(), 1u);
  EXPECT_FALSE(view.Press(kTab)) << "swallowed before the view";
  EXPECT_FALSE(view.Release(kTab));
  EXPECT_FALSE(view.Press(kLWin));
  EXPECT_TRUE(view.Press('R')) << "other keys reach the view";
  EXPECT_EQ(log.Take(), (Lines{"key 9 down 0", "key 9 up 0", "key 91 down 8", "key 82 down 8"}));
  // Tab down, Tab up and Win down.
  ASSERT_EQ(kb::Swallowed_().size(), 3u);

  // Another program in front keeps its keys.
  auto other = xaml::make<xaml::Window>();
  auto box = xaml::make<xaml::Grid>();
  // The box must be able to take focus, or the Tab below would not reach its handler.
  box->IsTabStop(true);
  other->Content(box);
  other->Activate();
  box->Focus(xaml::FocusState::Programmatic);
  int seen = 0;
  box->KeyDown([&](const auto&, const xaml::KeyRoutedEventArgs&) { ++seen; });
  EXPECT_TRUE(xt::KeyDown(other->XamlRoot(), kTab));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(kb::Swallowed_().size(), 3u);
  other->Close();
  // The stream window is in front again, so the Tab below passes because it is injected and not
  // because of the foreground check.
  view.window->Activate();
  // Injected keys pass too.
  EXPECT_TRUE(xt::KeyDown(view.Root(), kTab, /*injected=*/true));
}

// The hold must count from the key the router is given with the hook installed, and Esc must reach
// the host once, not twice.
TEST_F(RouterTest, EscHeldThroughTheHookStillLeaves) {
  HotKey('K');
  view.Press(kEsc);
  view.pump.Advance(2s);
  EXPECT_EQ(log.Take(), (Lines{"key 27 down 0", "action esc hold"}));
}

// A press sends down for each button now held and a release sends up for each one not held.
// Pressing X2 therefore repeats button 1, and releasing Left sends up for 1 to 4 but not for 5,
// which is still down. A wheel delta of 0 sends nothing.
TEST_F(RouterTest, ButtonsAndWheels) {
  xt::PressPointer(view.view, xt::MouseButton::Left);
  xt::PressPointer(view.view, xt::MouseButton::X2);
  xt::ReleasePointer(view.view, xt::MouseButton::Left);
  xt::Wheel(view.view, 120);
  xt::Wheel(view.view, -240, /*horizontal=*/true);
  xt::Wheel(view.view, 0);
  EXPECT_EQ(log.Take(), (Lines{"button 1 down", "button 1 down", "button 5 down", "button 1 up", "button 2 up",
                               "button 3 up", "button 4 up", "scroll 120", "hscroll -240"}));
}

// Without a session the router still marks the key handled, so it goes no further in the app.
TEST(RouterWithoutSession, HandlesKeysAndSendsNothing) {
  StreamView view;
  InputRouter router(nullptr, {});
  router.Attach(view.view);
  bool handled = false;
  // Added after Attach, so it reads Handled as the router left it.
  view.view->KeyDown([&](const auto&, const xaml::KeyRoutedEventArgs& e) { handled = e.Handled; });
  EXPECT_TRUE(view.Press('A'));
  EXPECT_TRUE(handled);
}

}  // namespace
