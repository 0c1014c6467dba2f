/*
 * Keeps one process-wide list of scripted controllers and answers readings from a timed script
 * instead of hardware. Connecting adds a pad to the list and starts its clock. Each reading then
 * picks a step by the time elapsed since that start, and vibration writes are logged so they can
 * be read back. One mutex guards the list and another, inside each pad, guards that pad's state.
 */
#include "platform/gamepad.h"

#include "platform/clock.h"
#include "platform/error.h"

namespace pelora::platform::gaming {

namespace {
std::mutex g_gamepad_mu;
std::vector<std::shared_ptr<Gamepad>>& pads() {
  // Allocated once and never freed, so the list stays usable while other static objects are being
  // destroyed at exit.
  static auto* p = new std::vector<std::shared_ptr<Gamepad>>;
  return *p;
}
}  // namespace

std::vector<std::shared_ptr<Gamepad>> Gamepad::Gamepads() {
  std::lock_guard lk(g_gamepad_mu);
  return pads();
}

GamepadReading Gamepad::GetCurrentReading() const {
  std::lock_guard lk(mu_);
  if (!connected_ || failReading_) throw hresult_error(E_FAIL, L"The gamepad gave no reading.");
  const auto now = current_clock()->now();
  // Steps are tried in script order and the last due one wins, so they should be listed by rising
  // time. With steps at 0 and 100 ms, a call at 150 ms gives the second; before the first is due,
  // the default reading stands.
  GamepadReading r;
  for (const auto& s : script_)
    if (now >= start_ + s.after) r = s.reading;
  r.Timestamp =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count());
  return r;
}

GamepadVibration Gamepad::Vibration() const {
  std::lock_guard lk(mu_);
  return vibration_;
}

void Gamepad::Vibration(const GamepadVibration& v) {
  std::lock_guard lk(mu_);
  if (failVibration_) throw hresult_error(E_FAIL, L"The gamepad refused the vibration.");
  vibration_ = v;
  writes_.push_back(v);
}

void Gamepad::Script_(std::vector<Step> steps) {
  std::lock_guard lk(mu_);
  start_ = current_clock()->now();
  script_ = std::move(steps);
}

void Gamepad::SetReading_(const GamepadReading& r) { Script_({{std::chrono::steady_clock::duration{}, r}}); }

std::vector<GamepadVibration> Gamepad::VibrationWrites_() const {
  std::lock_guard lk(mu_);
  return writes_;
}

void Gamepad::FailReading_(bool fail) {
  std::lock_guard lk(mu_);
  failReading_ = fail;
}

void Gamepad::FailVibration_(bool fail) {
  std::lock_guard lk(mu_);
  failVibration_ = fail;
}

std::shared_ptr<Gamepad> Connect_(const std::wstring& name) {
  auto pad = std::make_shared<Gamepad>(name);
  pad->connected_ = true;
  pad->start_ = current_clock()->now();
  std::lock_guard lk(g_gamepad_mu);
  pads().push_back(pad);
  return pad;
}

void Disconnect_(const std::shared_ptr<Gamepad>& pad) {
  {
    // The pad's lock is released before the list's is taken, so the two are never held together.
    std::lock_guard lk(pad->mu_);
    pad->connected_ = false;
  }
  std::lock_guard lk(g_gamepad_mu);
  std::erase(pads(), pad);
}

void DisconnectAll_() {
  for (auto& p : Gamepad::Gamepads()) Disconnect_(p);
}

}  // namespace pelora::platform::gaming
