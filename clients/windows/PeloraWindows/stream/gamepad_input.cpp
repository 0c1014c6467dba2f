/*
 * Polls the first controller and turns each reading into one state message for the session. Start
 * sets up a repeating timer; its tick takes the pad, reports an arrival if none was sent yet, then
 * sends buttons, triggers and sticks. When the pad list turns empty, a single zeroed state goes
 * out. The flags and the held pad carry the connection from tick to tick, and Stop clears them, so
 * a later Start reports the arrival again.
 */
#include "PeloraWindows/stream/gamepad_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "PeloraWindows/stream/session_sends.h"
#include "PeloraWindows/stream/stream_preferences.h"
#include "platform/debug.h"
#include "platform/gamepad.h"

namespace pelora::stream::input {

namespace gi = pelora::platform::gaming;

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(8);
}

int16_t StickValue(double v) {
  return static_cast<int16_t>(std::clamp<double>(std::round(v * 32767.0), -32768.0, 32767.0));
}

uint8_t TriggerValue(double v) { return static_cast<uint8_t>(std::clamp<double>(std::round(v * 255.0), 0.0, 255.0)); }

GamepadInput::GamepadInput(pelora::client::StreamSession* session, pelora::platform::DispatcherQueue* queue)
    : GamepadInput(SendsOf(session), queue) {}

GamepadInput::GamepadInput(std::unique_ptr<SessionSends> sends, pelora::platform::DispatcherQueue* queue)
    : sends_(std::move(sends)), queue_(queue ? *queue : pelora::platform::DispatcherQueue(nullptr)) {}

GamepadInput::~GamepadInput() { Stop(); }

void GamepadInput::Start() {
  // Without a queue there is no polling, and a second Start keeps the running timer.
  if (!queue_ || timer_) return;
  timer_ = queue_.CreateTimer();
  timer_.Interval(kPollInterval);
  timer_.IsRepeating(true);
  // The timer outlives nothing: Stop (or the destructor) stops it first.
  timer_.Tick([this] { Tick(); });
  timer_.Start();
}

void GamepadInput::Stop() {
  if (timer_) {
    timer_.Stop();
    timer_ = nullptr;
  }
  if (gamepad_) {
    // Has to come before the reset: SetRumble does nothing once the pad is gone, and the motors
    // would keep their last setting.
    SetRumble(uint16_t{0}, uint16_t{0});
    gamepad_.reset();
  }
  connected_ = arrivalSent_ = false;
}

void GamepadInput::SetRumble(uint16_t lowFreq, uint16_t highFreq) {
  if (!gamepad_) return;
  gi::GamepadVibration v;
  v.LeftMotor = lowFreq / 65535.0;
  v.RightMotor = highFreq / 65535.0;
  try {
    gamepad_->Vibration(v);
  } catch (...) {
    // A controller that refuses vibration still plays.
  }
}

void GamepadInput::SetRumble(int32_t lowFreq, int32_t highFreq) {
  // Clamping comes before narrowing: a bare cast would wrap 70000 to 4464 and turn -1 into full
  // strength.
  SetRumble(static_cast<uint16_t>(std::clamp(lowFreq, 0, 65535)),
            static_cast<uint16_t>(std::clamp(highFreq, 0, 65535)));
}

void GamepadInput::Tick() {
  try {
    const auto pads = gi::Gamepad::Gamepads();
    if (pads.empty()) {
      // Only the first empty tick after a connection goes on to send the zeroed state, which lets
      // go of whatever was held when the pad vanished.
      if (!connected_) return;
      connected_ = arrivalSent_ = false;
      gamepad_.reset();
      if (sends_) sends_->sendControllerState(0, 0, 0, 0, 0, 0, 0, 0, 0);
      return;
    }
    gamepad_ = pads.front();
    connected_ = true;
    if (!arrivalSent_) {
      if (sends_) sends_->sendControllerArrival(0, 1, 3, 65535);
      // Set after the send, so an arrival that throws is tried again on the next tick.
      arrivalSent_ = true;
    }
    const auto r = gamepad_->GetCurrentReading();
    // Read on every tick, so a changed preference applies without a restart.
    const bool swap = CurrentStreamPreferences().swapAB;
    using B = gi::GamepadButtons;
    static constexpr std::pair<B, uint32_t> kMap[] = {{B::DPadUp, kDPadUp},
                                                      {B::DPadDown, kDPadDown},
                                                      {B::DPadLeft, kDPadLeft},
                                                      {B::DPadRight, kDPadRight},
                                                      {B::Menu, kMenu},
                                                      {B::View, kView},
                                                      {B::LeftThumbstick, kLeftThumb},
                                                      {B::RightThumbstick, kRightThumb},
                                                      {B::LeftShoulder, kLeftShoulder},
                                                      {B::RightShoulder, kRightShoulder},
                                                      {B::X, kButtonX},
                                                      {B::Y, kButtonY}};
    uint32_t buttons = 0;
    for (const auto& [flag, bit] : kMap)
      if (gi::HasFlag(r.Buttons, flag)) buttons |= bit;
    // A and B stay out of the table because the preference can cross them: with the swap on, A
    // sends 0x2000 and B sends 0x1000.
    if (gi::HasFlag(r.Buttons, B::A)) buttons |= swap ? kButtonB : kButtonA;
    if (gi::HasFlag(r.Buttons, B::B)) buttons |= swap ? kButtonA : kButtonB;
    if (sends_)
      sends_->sendControllerState(0, 1, buttons, TriggerValue(r.LeftTrigger), TriggerValue(r.RightTrigger),
                                  StickValue(r.LeftThumbstickX), StickValue(r.LeftThumbstickY),
                                  StickValue(r.RightThumbstickX), StickValue(r.RightThumbstickY));
  } catch (const std::exception& e) {
    // The next tick tries again.
    pelora::platform::OutputDebugStringA(std::string("gamepad: ") + e.what());
  }
}

}  // namespace pelora::stream::input
