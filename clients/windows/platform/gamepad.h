// Game controllers as the system reports them (the gaming input API): the
// list of connected gamepads, each one's current reading and its vibration.
// Headless: tests connect scripted gamepads, whose readings follow a script
// over time on the current clock, and read back every vibration written.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pelora::platform::gaming {

// The reading's button flags, with the system's values.
enum class GamepadButtons : uint32_t {
  None = 0,
  Menu = 0x1,
  View = 0x2,
  A = 0x4,
  B = 0x8,
  X = 0x10,
  Y = 0x20,
  DPadUp = 0x40,
  DPadDown = 0x80,
  DPadLeft = 0x100,
  DPadRight = 0x200,
  LeftShoulder = 0x400,
  RightShoulder = 0x800,
  LeftThumbstick = 0x1000,
  RightThumbstick = 0x2000,
  Paddle1 = 0x4000,
  Paddle2 = 0x8000,
  Paddle3 = 0x10000,
  Paddle4 = 0x20000,
};
constexpr GamepadButtons operator|(GamepadButtons a, GamepadButtons b) {
  return static_cast<GamepadButtons>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool HasFlag(GamepadButtons set, GamepadButtons flag) {
  return (static_cast<uint32_t>(set) & static_cast<uint32_t>(flag)) != 0;
}

struct GamepadReading {
  uint64_t Timestamp = 0;
  GamepadButtons Buttons = GamepadButtons::None;
  double LeftTrigger = 0, RightTrigger = 0;                                                     // 0 to 1
  double LeftThumbstickX = 0, LeftThumbstickY = 0, RightThumbstickX = 0, RightThumbstickY = 0;  // -1 to 1, up positive
};

struct GamepadVibration {
  double LeftMotor = 0, RightMotor = 0, LeftTrigger = 0, RightTrigger = 0;  // 0 to 1
  friend bool operator==(const GamepadVibration&, const GamepadVibration&) = default;
};

class Gamepad {
 public:
  explicit Gamepad(std::wstring name) : name_(std::move(name)) {}
  // The connected gamepads, oldest connection first.
  static std::vector<std::shared_ptr<Gamepad>> Gamepads();

  // Raises hresult_error when the gamepad was disconnected or a test made it fail.
  GamepadReading GetCurrentReading() const;
  GamepadVibration Vibration() const;
  // Raises hresult_error when a test made vibration fail.
  void Vibration(const GamepadVibration& v);

  // ---- tests ----
  const std::wstring& Name_() const { return name_; }
  // Readings from their start times on (on the current clock); the last one
  // whose time has come is current.
  struct Step {
    std::chrono::steady_clock::duration after{};
    GamepadReading reading;
  };
  void Script_(std::vector<Step> steps);
  void SetReading_(const GamepadReading& r);
  std::vector<GamepadVibration> VibrationWrites_() const;
  void FailReading_(bool fail);
  void FailVibration_(bool fail);

 private:
  friend std::shared_ptr<Gamepad> Connect_(const std::wstring& name);
  friend void Disconnect_(const std::shared_ptr<Gamepad>& pad);
  std::wstring name_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point start_{};
  std::vector<Step> script_;
  GamepadVibration vibration_;
  std::vector<GamepadVibration> writes_;
  bool connected_ = false, failReading_ = false, failVibration_ = false;
};

// Plugs a scripted gamepad in (it joins the end of the list) and pulls it out.
std::shared_ptr<Gamepad> Connect_(const std::wstring& name);
void Disconnect_(const std::shared_ptr<Gamepad>& pad);
void DisconnectAll_();

}  // namespace pelora::platform::gaming
