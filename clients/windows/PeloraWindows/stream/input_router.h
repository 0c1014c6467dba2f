// Keyboard and mouse of the stream surface to the streaming host, and the
// stream's local control keys: the Ctrl+Alt+Shift hot keys, Esc held for
// 2 seconds to leave, the mouse modes (absolute pointer, relative motion with
// pointer capture, relative motion with the cursor clipped to the stream
// window) and the optional low-level keyboard hook that keeps Tab, Esc and the
// Windows and Applications keys for the stream while its window is in front.
// UI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "platform/dispatcher.h"
#include "platform/ui/controls.h"

namespace pelora::client {
class StreamSession;
}

namespace pelora::stream::input {

namespace xaml = pelora::platform::xaml;
using pelora::platform::xaml::Ref;

class SessionSends;
struct InputRouterTestAccess;

// What the stream screen does for the local keys; each may be empty.
struct InputActions {
  std::function<void()> OnDisconnect, OnQuit, OnToggleFullScreen, OnMinimize, OnToggleStats, OnTypeClipboard,
      OnPushClipboard, OnEscHold;
  std::function<void(bool)> OnCaptureChanged;  // relative mode on or off
};

// Modifier bits sent with every key: 1 Shift, 2 Control, 4 Alt, 8 Windows.
uint8_t CurrentModifiers();

class InputRouter {
 public:
  // `session` may be null: then nothing is sent, but keys are still handled.
  InputRouter(pelora::client::StreamSession* session, InputActions actions);
  ~InputRouter();
  InputRouter(const InputRouter&) = delete;
  InputRouter& operator=(const InputRouter&) = delete;

  void Attach(const Ref<xaml::UIElement>& element);
  void Detach();
  void HandleEscHold(bool held);

 private:
  friend struct InputRouterTestAccess;
  friend struct HookAccess;
  InputRouter(std::unique_ptr<SessionSends> sends, InputActions actions);

  void OnKeyDown(const xaml::KeyRoutedEventArgs& e);
  void OnKeyUp(const xaml::KeyRoutedEventArgs& e);
  void OnPointerMoved(const xaml::PointerRoutedEventArgs& e);
  void OnPointerPressed(const xaml::PointerRoutedEventArgs& e);
  void OnPointerReleased(const xaml::PointerRoutedEventArgs& e);
  void OnPointerWheel(const xaml::PointerRoutedEventArgs& e);
  void OnLostFocus();
  bool RunHotKey(int32_t key);
  void SendKey(int32_t key, bool down);
  void ReleaseHeldKeys();
  void SendPoint(const xaml::Point& p, int scale, int refW, int refH);
  void Flush(bool forced);
  bool InstallHook();
  void RemoveHook();
  // The stream window's native handle: the window that shows the element.
  uint64_t StreamWindow() const;
  void ClipCursor();
  void ReleaseClip();
  void CentreCursor();
  void CaptureChanged(bool on);

  std::unique_ptr<SessionSends> sends_;
  InputActions actions_;
  Ref<xaml::UIElement> element_;
  xaml::event_token keyDown_, keyUp_, moved_, pressed_, released_, wheel_, lostFocus_;
  bool relative_ = false, capture_ = false, hookOn_ = false, clipOn_ = false, lastKnown_ = false;
  double lastX_ = 0, lastY_ = 0;
  double pendingDx_ = 0, pendingDy_ = 0;
  int64_t lastMoveNs_ = 0;
  pelora::platform::DispatcherQueueTimer escTimer_{nullptr};
  bool escHeld_ = false;
  // Keys sent down and not yet up, released when focus goes or on detach.
  std::set<uint16_t> keysDown_;
  // Keys the hook took before the key state saw them, for the modifier bits.
  std::set<uint16_t> hookedDown_;
};

}  // namespace pelora::stream::input
