// The gamepad poller: controller state sent to the session, rumble from it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/client/session.h"
#include "platform/dispatcher.h"

namespace pelora::stream::input {

class GamepadInput : public std::enable_shared_from_this<GamepadInput> {
 public:
  GamepadInput(pelora::client::StreamSession* session, pelora::platform::DispatcherQueue* queue);
  ~GamepadInput();
  void Start();
  void Stop();
  void SetRumble(uint16_t lowFreq, uint16_t highFreq);
};

}  // namespace pelora::stream::input
