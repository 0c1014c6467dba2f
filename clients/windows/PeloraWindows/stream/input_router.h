// Keyboard and mouse input of the stream surface, sent to the session.
#pragma once

#include <functional>

#include "core/client/session.h"
#include "platform/ui/controls.h"

namespace pelora::stream::input {

struct InputActions {
  std::function<void()> OnDisconnect, OnQuit, OnToggleFullScreen, OnMinimize, OnToggleStats, OnTypeClipboard,
      OnPushClipboard, OnEscHold;
  std::function<void(bool)> OnCaptureChanged;
};

class InputRouter {
 public:
  InputRouter(pelora::client::StreamSession* session, InputActions actions);
  ~InputRouter();
  void Attach(const pelora::platform::xaml::Ref<pelora::platform::xaml::UIElement>& element);
  void Detach();
  void HandleEscHold(bool held);
};

}  // namespace pelora::stream::input
