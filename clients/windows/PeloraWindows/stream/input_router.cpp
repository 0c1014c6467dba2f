/*
 * Turns the keyboard, pointer and wheel events of one attached element into messages for the
 * session. Attach subscribes the handlers, and Detach undoes all of it: it sends the remaining
 * motion, unsubscribes, releases held keys and lifts the clip and the hook. A key press is first
 * tried as a local hot key and otherwise goes through SendKey, which records what is down so that
 * it can be released later. Pointer motion goes out as absolute points or, in relative mode, as
 * accumulated deltas through Flush. The optional keyboard hook feeds keys that the system would
 * otherwise act on into the same SendKey.
 */
#include "PeloraWindows/stream/input_router.h"

#include <chrono>
#include <cmath>

#include "PeloraWindows/stream/session_sends.h"
#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/debug.h"
#include "platform/keyboard_hook.h"
#include "platform/ui/window.h"

namespace pelora::stream::input {

namespace kb = pelora::platform::keyboard;
namespace cur = pelora::platform::cursor;

namespace {

constexpr int32_t kEsc = 27;
constexpr int32_t kV = 86;
constexpr auto kEscHold = std::chrono::seconds(2);
constexpr int64_t kMoveIntervalNs = 1000000;  // at most one relative move a millisecond

bool Down(int32_t vk) { return kb::GetKeyStateForCurrentThread(vk) == kb::CoreVirtualKeyStates::Down; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             pelora::platform::current_clock()->now().time_since_epoch())
      .count();
}

// Nearest integer, halves away from zero, in single precision as the
// pointer's coordinates are.
int RoundPoint(double position, int scale) {
  return static_cast<int>(std::lround(static_cast<float>(position) * static_cast<float>(scale)));
}

// Handlers end here: nothing a handler raises reaches the control tree.
template <class F>
void Guarded(const char* what, F&& body) {
  try {
    body();
  } catch (const std::exception& e) {
    pelora::platform::OutputDebugStringA(std::string("input: ") + what + ": " + e.what());
  } catch (...) {
    pelora::platform::OutputDebugStringA(std::string("input: ") + what + " failed");
  }
}

// The process's one low-level keyboard hook and the router it serves.
kb::HHOOK g_hook = 0;
// The router that installed last gets the hooked keys; null while no hook is set.
InputRouter* g_hookOwner = nullptr;

// Virtual key codes of Tab, Esc, the left and right Windows keys and the menu key.
bool HookedKey(uint32_t vk) { return vk == 9 || vk == 27 || vk == 91 || vk == 92 || vk == 93; }

}  // namespace

// Gives the hook's plain callback function a way to the members of the router that owns the hook.
// Keys it takes are sent to the host and withheld from the local system; all others travel on down
// the hook chain.
struct HookAccess {
  static intptr_t Proc(int code, uintptr_t wParam, const kb::KBDLLHOOKSTRUCT* info) {
    InputRouter* owner = g_hookOwner;
    // Injected keys pass through untouched, so input synthesised by programs on this machine keeps
    // its normal local effect.
    if (code == kb::HC_ACTION && info && !(info->flags & kb::LLKHF_INJECTED) && HookedKey(info->vkCode) && owner &&
        owner->element_) {
      // Only while the stream window is in front: other programs keep their keys.
      const uint64_t window = owner->StreamWindow();
      if (window != 0 && cur::GetForegroundWindow() == window) {
        // A key pressed while Alt is held arrives as WM_SYSKEYDOWN, as Tab does in Alt+Tab, so
        // both messages count as a press.
        const bool down = wParam == kb::WM_KEYDOWN || wParam == kb::WM_SYSKEYDOWN;
        const auto vk = static_cast<int32_t>(info->vkCode);
        // The key never reaches the stream view, so it is sent from here.
        Guarded("hook", [&] {
          if (down) {
            // Recorded before the send and, on release, erased after it, so that both messages of
            // a Windows key carry the Windows modifier bit that SendKey derives from this set.
            owner->hookedDown_.insert(static_cast<uint16_t>(vk));
            if (vk == kEsc) owner->HandleEscHold(true);
            owner->SendKey(vk, true);
          } else {
            if (vk == kEsc) owner->HandleEscHold(false);
            owner->SendKey(vk, false);
            owner->hookedDown_.erase(static_cast<uint16_t>(vk));
          }
        });
        // A nonzero result swallows the key. It is reached even when the handler throws, since
        // Guarded ends the exception.
        return 1;
      }
    }
    return kb::CallNextHookEx(g_hook, code, wParam, info);
  }
};

// Bit 1 is Shift, 2 is Ctrl, 4 is Alt and 8 is a Windows key, each tested by its general code
// where there is one and by its left and right codes. Ctrl, Alt and Shift together give 7, the
// value the hot keys look for.
uint8_t CurrentModifiers() {
  uint8_t bits = 0;
  if (Down(16) || Down(160) || Down(161)) bits |= 1;
  if (Down(17) || Down(162) || Down(163)) bits |= 2;
  if (Down(18) || Down(164) || Down(165)) bits |= 4;
  if (Down(91) || Down(92)) bits |= 8;
  return bits;
}

InputRouter::InputRouter(pelora::client::StreamSession* session, InputActions actions)
    : InputRouter(SendsOf(session), std::move(actions)) {}

InputRouter::InputRouter(std::unique_ptr<SessionSends> sends, InputActions actions)
    : sends_(std::move(sends)), actions_(std::move(actions)) {}

InputRouter::~InputRouter() {
  // Guarded because an exception that leaves a destructor ends the process.
  Guarded("detach", [&] { Detach(); });
  if (escTimer_) escTimer_.Stop();
  escTimer_ = nullptr;
}

void InputRouter::Attach(const Ref<xaml::UIElement>& element) {
  // A second Attach must not leave the handlers on the old element or its keys down on the host.
  Detach();
  element_ = element;
  lastMoveNs_ = NowNs();
  if (!element_) return;
  // A control that is no tab stop cannot take the focus, and without focus no key events arrive.
  if (auto control = xaml::as<xaml::Control>(element_)) control->IsTabStop(true);
  element_->Focus(xaml::FocusState::Programmatic);
  // The handlers capture this router, so the tokens are kept for Detach to unsubscribe them before
  // it goes away.
  keyDown_ = element_->KeyDown([this](const Ref<xaml::Object>&, const xaml::KeyRoutedEventArgs& e) {
    Guarded("key down", [&] { OnKeyDown(e); });
  });
  keyUp_ = element_->KeyUp(
      [this](const Ref<xaml::Object>&, const xaml::KeyRoutedEventArgs& e) { Guarded("key up", [&] { OnKeyUp(e); }); });
  moved_ = element_->PointerMoved([this](const Ref<xaml::Object>&, const xaml::PointerRoutedEventArgs& e) {
    Guarded("pointer moved", [&] { OnPointerMoved(e); });
  });
  pressed_ = element_->PointerPressed([this](const Ref<xaml::Object>&, const xaml::PointerRoutedEventArgs& e) {
    Guarded("pointer pressed", [&] { OnPointerPressed(e); });
  });
  released_ = element_->PointerReleased([this](const Ref<xaml::Object>&, const xaml::PointerRoutedEventArgs& e) {
    Guarded("pointer released", [&] { OnPointerReleased(e); });
  });
  wheel_ = element_->PointerWheelChanged([this](const Ref<xaml::Object>&, const xaml::PointerRoutedEventArgs& e) {
    Guarded("wheel", [&] { OnPointerWheel(e); });
  });
  lostFocus_ = element_->LostFocus([this](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    Guarded("lost focus", [&] { OnLostFocus(); });
  });
}

void InputRouter::Detach() {
  // Forced, so motion held back by the one millisecond limit is sent before the pending amounts
  // are cleared below.
  if (sends_) Flush(true);
  if (element_) {
    if (keyDown_) element_->KeyDown(keyDown_);
    if (keyUp_) element_->KeyUp(keyUp_);
    if (moved_) element_->PointerMoved(moved_);
    if (pressed_) element_->PointerPressed(pressed_);
    if (released_) element_->PointerReleased(released_);
    if (wheel_) element_->PointerWheelChanged(wheel_);
    if (lostFocus_) element_->LostFocus(lostFocus_);
  }
  keyDown_ = keyUp_ = moved_ = pressed_ = released_ = wheel_ = lostFocus_ = {};
  // The host must not keep keys down that this view will never release.
  ReleaseHeldKeys();
  lastKnown_ = false;
  pendingDx_ = pendingDy_ = 0;
  escHeld_ = false;
  if (escTimer_) escTimer_.Stop();
  if (clipOn_) ReleaseClip();
  if (hookOn_) RemoveHook();
  clipOn_ = hookOn_ = false;
  // Cleared last, as unsubscribing needs it. From here on the hook callback passes keys through.
  element_ = nullptr;
}

// Fires OnEscHold when Esc stays down for two seconds. Key events and the hook both report here; a
// release before then stops the timer.
void InputRouter::HandleEscHold(bool held) {
  if (!held) {
    escHeld_ = false;
    if (escTimer_) escTimer_.Stop();
    return;
  }
  if (escHeld_) return;  // repeats of a held Esc: the 2 s count from the first press
  escHeld_ = true;
  // Made on the first press and reused afterwards. On a thread without a dispatcher queue no timer
  // exists and a hold has no effect.
  if (!escTimer_) {
    auto queue = pelora::platform::DispatcherQueue::GetForCurrentThread();
    if (!queue) return;
    escTimer_ = queue.CreateTimer();
    escTimer_.Interval(kEscHold);
    escTimer_.IsRepeating(false);
    escTimer_.Tick([this] {
      escTimer_.Stop();
      // Covers a tick that still arrives after the key was released.
      if (!escHeld_) return;
      escHeld_ = false;
      if (actions_.OnEscHold) actions_.OnEscHold();
    });
  }
  escTimer_.Start();
}

void InputRouter::OnKeyDown(const xaml::KeyRoutedEventArgs& e) {
  // Marked even when nothing can be sent, so that keys meant for the stream do not also work the
  // surrounding controls.
  e.Handled = true;
  if (!sends_) return;
  const int32_t key = e.Key;
  // The mask ignores the Windows bit. A combination that RunHotKey does not know, such as
  // Ctrl+Alt+Shift+A, goes on to the host as an ordinary key.
  if ((CurrentModifiers() & 7) == 7 && RunHotKey(key)) return;
  if (key == kEsc) HandleEscHold(true);
  // The host pastes what this side copied: the clipboard goes first.
  if (key == kV && (CurrentModifiers() & 2) && actions_.OnPushClipboard) actions_.OnPushClipboard();
  SendKey(key, true);
}

void InputRouter::OnKeyUp(const xaml::KeyRoutedEventArgs& e) {
  e.Handled = true;
  if (!sends_) return;
  if (e.Key == kEsc) {
    escHeld_ = false;
    if (escTimer_) escTimer_.Stop();
  }
  SendKey(e.Key, false);
}

void InputRouter::SendKey(int32_t key, bool down) {
  if (!sends_) return;
  uint8_t bits = CurrentModifiers();
  // A Windows key the hook swallowed does not show in this thread's key state, so its bit is added
  // from the hook's own record.
  if (hookedDown_.count(91) || hookedDown_.count(92)) bits |= 8;
  const auto code = static_cast<uint16_t>(key);
  sends_->sendKey(code, down, bits);
  // Auto-repeat sends further presses but leaves one entry in the set, so a later cleanup releases
  // each key once.
  if (down)
    keysDown_.insert(code);
  else
    keysDown_.erase(code);
}

void InputRouter::ReleaseHeldKeys() {
  // Copied and cleared before sending, so a send that throws does not leave stale entries for the
  // next cleanup.
  const auto held = keysDown_;
  keysDown_.clear();
  hookedDown_.clear();
  if (!sends_) return;
  for (uint16_t key : held) sends_->sendKey(key, false, 0);
}

// Runs the local action for a Ctrl+Alt+Shift letter and returns true if there is one, in which
// case the press is not sent. The character constants work because the virtual key codes of
// letters equal their uppercase ASCII codes.
bool InputRouter::RunHotKey(int32_t key) {
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  switch (key) {
    case 'C':
      capture_ = !capture_;
      if (capture_) {
        relative_ = true;
        // The next move then only sets a new starting point, instead of sending the distance from
        // an old position as a jump.
        lastKnown_ = false;
      } else {
        if (element_) element_->ReleasePointerCaptures();
        relative_ = false;
      }
      CaptureChanged(relative_);
      return true;
    case 'D':
      call(actions_.OnMinimize);
      return true;
    case 'E':
      call(actions_.OnQuit);
      return true;
    case 'K':
      if (hookOn_)
        RemoveHook();
      else
        hookOn_ = InstallHook();
      return true;
    case 'L':
      clipOn_ = !clipOn_;
      if (clipOn_) {
        relative_ = true;
        lastKnown_ = false;
        ClipCursor();
        CentreCursor();
      } else {
        ReleaseClip();
        if (element_) element_->ReleasePointerCaptures();
        relative_ = false;
      }
      CaptureChanged(relative_);
      return true;
    case 'M':
      relative_ = !relative_;
      lastKnown_ = false;
      // Motion gathered before the switch must not be sent in the new mode.
      pendingDx_ = pendingDy_ = 0;
      CaptureChanged(relative_);
      return true;
    case 'Q':
      call(actions_.OnDisconnect);
      return true;
    case 'S':
      call(actions_.OnToggleStats);
      return true;
    case 'V':
      call(actions_.OnTypeClipboard);
      return true;
    case 'X':
      call(actions_.OnToggleFullScreen);
      return true;
    case 'Z':
      // Gives the pointer and keyboard back in one step, whichever modes were on; RemoveHook
      // clears the hook's flag itself.
      relative_ = capture_ = clipOn_ = lastKnown_ = false;
      pendingDx_ = pendingDy_ = 0;
      if (element_) element_->ReleasePointerCaptures();
      ReleaseClip();
      RemoveHook();
      CaptureChanged(false);
      return true;
    default:
      return false;
  }
}

void InputRouter::CaptureChanged(bool on) {
  if (actions_.OnCaptureChanged) actions_.OnCaptureChanged(on);
}

void InputRouter::OnPointerMoved(const xaml::PointerRoutedEventArgs& e) {
  if (!sends_ || !element_) return;
  if (!relative_) {
    auto fe = xaml::as<xaml::FrameworkElement>(element_);
    if (!fe) return;
    const int w = static_cast<int>(fe->ActualWidth());
    const int h = static_cast<int>(fe->ActualHeight());
    if (w < 1 || h < 1) return;
    // Whole-number scaling keeps fractions of a position while the larger side stays within 32000.
    // A 1280 by 720 view gets 32000 / 1280 = 25, so a reference of 32000 by 18000, and x = 640.5
    // is sent as 16013. A side above 32000 keeps a scale of 1.
    const int scale = std::max(1, 32000 / std::max(w, h));
    const int refW = w * scale, refH = h * scale;
    // Fast motion keeps its shape: every point the pointer passed is sent.
    if (e.IntermediatePoints.size() >= 2) {
      // Walked from the end to the front, so the first entry is sent last and is where the host's
      // pointer comes to rest.
      for (auto it = e.IntermediatePoints.rbegin(); it != e.IntermediatePoints.rend(); ++it)
        SendPoint(*it, scale, refW, refH);
    } else {
      SendPoint(e.Position, scale, refW, refH);
    }
    return;
  }
  const double x = e.Position.X, y = e.Position.Y;
  if (lastKnown_) {
    double s = 1.0;
    // Converts view units to physical pixels: at a scale of 1.5, a move of 2 units adds 3. Without
    // a root the factor stays 1.
    if (auto root = element_->XamlRoot(); root && root->RasterizationScale() > 0) s = root->RasterizationScale();
    pendingDx_ += (x - lastX_) * s;
    pendingDy_ += (y - lastY_) * s;
  }
  lastX_ = x;
  lastY_ = y;
  lastKnown_ = true;
  Flush(false);
  if (clipOn_) {
    CentreCursor();
    lastKnown_ = false;  // the jump to the centre is no motion
  }
}

void InputRouter::SendPoint(const xaml::Point& p, int scale, int refW, int refH) {
  // The last valid coordinate is one below the reference size: at a width of 1280 the right edge
  // scales to 32000 and is sent as 31999. Positions outside the view land on its border.
  const int x = std::clamp(RoundPoint(p.X, scale), 0, refW - 1);
  const int y = std::clamp(RoundPoint(p.Y, scale), 0, refH - 1);
  sends_->sendMousePosition(x, y, refW, refH);
}

void InputRouter::Flush(bool forced) {
  if (!sends_) return;
  const int64_t now = NowNs();
  if (!forced && now - lastMoveNs_ < kMoveIntervalNs) return;
  const int dx = static_cast<int>(std::trunc(pendingDx_));
  const int dy = static_cast<int>(std::trunc(pendingDy_));
  if (dx == 0 && dy == 0) return;
  pendingDx_ -= dx;
  pendingDy_ -= dy;
  sends_->sendMouseMove(dx, dy);
  lastMoveNs_ = now;
}

void InputRouter::OnPointerPressed(const xaml::PointerRoutedEventArgs& e) {
  if (!sends_ || !element_) return;
  // With the pointer captured, moves and the release still arrive after it leaves the element.
  if (relative_) element_->CapturePointer(e.PointerId);
  // The order sets the numbers sent: left 1, middle 2, right 3, then 4 and 5 for the extra
  // buttons. Every button that is down is reported, so one already held is sent again.
  const bool pressed[5] = {e.LeftButton, e.MiddleButton, e.RightButton, e.XButton1, e.XButton2};
  for (uint8_t b = 0; b < 5; ++b)
    if (pressed[b]) sends_->sendMouseButton(static_cast<uint8_t>(b + 1), true);
  // A click on the view brings the keyboard back to it after the focus was elsewhere.
  if (xaml::as<xaml::Control>(element_)) element_->Focus(xaml::FocusState::Programmatic);
}

void InputRouter::OnPointerReleased(const xaml::PointerRoutedEventArgs& e) {
  if (!sends_ || !element_) return;
  const bool pressed[5] = {e.LeftButton, e.MiddleButton, e.RightButton, e.XButton1, e.XButton2};
  // The event tells which buttons are still down, not which one rose, so a release goes out for
  // each that is up: letting go of left while right is held sends 1, 2, 4 and 5.
  for (uint8_t b = 0; b < 5; ++b)
    if (!pressed[b]) sends_->sendMouseButton(static_cast<uint8_t>(b + 1), false);
  if (relative_) element_->ReleasePointerCapture(e.PointerId);
}

void InputRouter::OnPointerWheel(const xaml::PointerRoutedEventArgs& e) {
  if (!sends_ || !element_ || e.WheelDelta == 0) return;
  if (e.IsHorizontalMouseWheel)
    sends_->sendHScroll(e.WheelDelta);
  else
    sends_->sendScroll(e.WheelDelta);
}

void InputRouter::OnLostFocus() {
  // The release of Esc will go to whatever has the focus now, so the hold is ended here.
  escHeld_ = false;
  if (escTimer_) escTimer_.Stop();
  // Keys still held would stay down on the host: release them there.
  ReleaseHeldKeys();
}

bool InputRouter::InstallHook() {
  // The process holds at most one hook; a second router takes over the existing one. Windows calls
  // a low-level hook on the thread that installed it, which therefore needs a running message
  // loop.
  if (g_hook == 0) g_hook = kb::SetWindowsHookExW(kb::WH_KEYBOARD_LL, &HookAccess::Proc, 0, 0);
  if (g_hook != 0) g_hookOwner = this;
  return g_hook != 0;
}

void InputRouter::RemoveHook() {
  hookOn_ = false;
  hookedDown_.clear();
  // A router whose hook was taken over must not remove it from the new owner.
  if (g_hookOwner != this) return;
  if (g_hook != 0) kb::UnhookWindowsHookEx(g_hook);
  g_hook = 0;
  g_hookOwner = nullptr;
}

// Finds the open window that shares the element's XAML root. The result is 0 while the element is
// in none, and then the hook lets keys pass and the cursor is neither clipped nor centred.
uint64_t InputRouter::StreamWindow() const {
  if (!element_) return 0;
  auto root = element_->XamlRoot();
  if (!root) return 0;
  for (const auto& w : xaml::Application::Current()->OpenWindows())
    if (w->XamlRoot() == root) return w->NativeHandle();
  return 0;
}

void InputRouter::ClipCursor() {
  const uint64_t window = StreamWindow();
  cur::RECT client;
  if (window == 0 || !cur::GetClientRect(window, &client)) return;
  // The client rectangle is relative to the window, while the clip needs screen coordinates, so
  // both corners are converted. If any step fails, the clip stays as it was.
  cur::POINT tl{client.left, client.top}, br{client.right, client.bottom};
  if (!cur::ClientToScreen(window, &tl) || !cur::ClientToScreen(window, &br)) return;
  cur::RECT screen{tl.x, tl.y, br.x, br.y};
  cur::ClipCursor(&screen);
}

void InputRouter::ReleaseClip() { cur::ClipCursor(nullptr); }

void InputRouter::CentreCursor() {
  const uint64_t window = StreamWindow();
  cur::RECT client;
  if (window == 0 || !cur::GetClientRect(window, &client)) return;
  cur::POINT tl{client.left, client.top}, br{client.right, client.bottom};
  if (!cur::ClientToScreen(window, &tl) || !cur::ClientToScreen(window, &br)) return;
  // The midpoint of the client area on the screen: corners (100, 50) and (1380, 770) give (740,
  // 410).
  cur::SetCursorPos((tl.x + br.x) / 2, (tl.y + br.y) / 2);
}

}  // namespace pelora::stream::input
