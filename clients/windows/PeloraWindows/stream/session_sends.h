// The input sends the stream's input components make, as one small
// interface over the stream session, so their tests can record them.
#pragma once

#include <cstdint>
#include <memory>

namespace pelora::client {
class StreamSession;
}

namespace pelora::stream::input {

class SessionSends {
 public:
  virtual ~SessionSends() = default;
  virtual void sendKey(uint16_t keyCode, bool down, uint8_t modifiers) = 0;
  virtual void sendMouseButton(uint8_t button, bool down) = 0;
  virtual void sendMousePosition(int x, int y, int referenceWidth, int referenceHeight) = 0;
  virtual void sendMouseMove(int dx, int dy) = 0;
  virtual void sendScroll(int amount) = 0;
  virtual void sendHScroll(int amount) = 0;
  virtual void sendControllerArrival(uint8_t controller, uint8_t type, uint16_t capabilities,
                                     uint32_t supportedButtons) = 0;
  virtual void sendControllerState(uint8_t controller, uint16_t activeMask, uint32_t buttons, uint8_t leftTrigger,
                                   uint8_t rightTrigger, int leftX, int leftY, int rightX, int rightY) = 0;
};

// The sends of a session; null when there is no session (nothing is sent).
std::unique_ptr<SessionSends> SendsOf(pelora::client::StreamSession* session);

}  // namespace pelora::stream::input
