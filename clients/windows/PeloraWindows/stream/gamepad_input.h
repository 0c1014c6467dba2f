// The first game controller the system reports, forwarded to the streaming
// host as controller 0: polled on a UI-thread timer every 8 ms, its whole
// state sent on every tick, an arrival report once per connection, and the
// host's rumble played on it. UI thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/dispatcher.h"

namespace pelora::client {
class StreamSession;
}
namespace pelora::platform::gaming {
class Gamepad;
}

namespace pelora::stream::input {

class SessionSends;
struct GamepadInputTestAccess;

// The host's button bits.
inline constexpr uint32_t kDPadUp = 0x0001, kDPadDown = 0x0002, kDPadLeft = 0x0004, kDPadRight = 0x0008, kMenu = 0x0010,
                          kView = 0x0020, kLeftThumb = 0x0040, kRightThumb = 0x0080, kLeftShoulder = 0x0100,
                          kRightShoulder = 0x0200, kButtonA = 0x1000, kButtonB = 0x2000, kButtonX = 0x4000,
                          kButtonY = 0x8000;

// A stick value (-1 to 1) as the host's signed 16 bits, and a trigger (0 to
// 1) as 0 to 255: to the nearest integer, halves away from zero, clamped.
int16_t StickValue(double v);
uint8_t TriggerValue(double v);

class GamepadInput : public std::enable_shared_from_this<GamepadInput> {
 public:
  // `session` may be null: the poll runs and nothing is sent.
  GamepadInput(pelora::client::StreamSession* session, pelora::platform::DispatcherQueue* queue);
  ~GamepadInput();
  GamepadInput(const GamepadInput&) = delete;
  GamepadInput& operator=(const GamepadInput&) = delete;

  void Start();
  // Ends polling and silences the controller; sends nothing.
  void Stop();
  // Plays the host's rumble (0 to 65535 per motor) on the held controller.
  void SetRumble(uint16_t lowFreq, uint16_t highFreq);
  // The host's values as the session reports them: each clamped to 0 to 65535 first.
  void SetRumble(int32_t lowFreq, int32_t highFreq);

 private:
  friend struct GamepadInputTestAccess;
  GamepadInput(std::unique_ptr<SessionSends> sends, pelora::platform::DispatcherQueue* queue);
  void Tick();

  std::unique_ptr<SessionSends> sends_;
  pelora::platform::DispatcherQueue queue_{nullptr};
  pelora::platform::DispatcherQueueTimer timer_{nullptr};
  std::shared_ptr<pelora::platform::gaming::Gamepad> gamepad_;
  bool connected_ = false, arrivalSent_ = false;
};

}  // namespace pelora::stream::input
