// The App side of the stream controller: its creation and its relaunches.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/stream/stream_controller.h"

namespace PeloraWindows::implementation {

pelora::stream::StreamController* App::CreateStreamController(
    std::function<void(const pelora::stream::SessionEvent&)> onEvent) {
  auto* controller = new pelora::stream::StreamController(UiDispatcher, std::move(onEvent));
  controller->ResetReconnectAttempts();
  // Called on a session thread. The App owns the controller and ends it (its
  // Stop joins the session's threads) before it goes, so a plain pointer is
  // safe here, and no reference of the App is ever dropped on that thread.
  App* self = this;
  controller->SetRelaunchCallback([self](int attempt, int delayMs) { self->ScheduleRelaunch(attempt, delayMs); });
  Stream = controller;
  return controller;
}

}  // namespace PeloraWindows::implementation
