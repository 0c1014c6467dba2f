// Scripted gamepads: the system's list in connection order, readings over
// time on the manual clock, vibration writes and failures.
#include "platform/gamepad.h"

#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/test_pump.h"

using namespace std::chrono_literals;
using namespace pelora::platform;

namespace {

TEST(Gamepads, ListReadingsOverTimeAndVibration) {
  TestPump pump;
  // The list of gamepads is shared by the whole process, so it is emptied first, and again at the
  // end, to keep the counts and positions true.
  gaming::DisconnectAll_();
  auto a = gaming::Connect_(L"a");
  auto b = gaming::Connect_(L"b");
  ASSERT_EQ(gaming::Gamepad::Gamepads().size(), 2u);
  EXPECT_EQ(gaming::Gamepad::Gamepads()[0], a);
  gaming::GamepadReading later;
  later.Buttons = gaming::GamepadButtons::B;
  // Each entry holds from its time on: the empty reading at 0 ms, B from exactly 10 ms. Only the
  // pump's clock moves between them.
  a->Script_({{0ms, {}}, {10ms, later}});
  EXPECT_EQ(a->GetCurrentReading().Buttons, gaming::GamepadButtons::None);
  pump.Advance(10ms);
  EXPECT_EQ(a->GetCurrentReading().Buttons, gaming::GamepadButtons::B);
  EXPECT_EQ(static_cast<uint32_t>(gaming::GamepadButtons::B), 8u);
  EXPECT_EQ(static_cast<uint32_t>(gaming::GamepadButtons::DPadUp), 0x40u);

  a->Vibration({0.5, 0.25, 0, 0});
  EXPECT_EQ(a->Vibration(), (gaming::GamepadVibration{0.5, 0.25, 0, 0}));
  a->FailVibration_(true);
  EXPECT_THROW(a->Vibration({1, 1, 0, 0}), hresult_error);
  // The refused write is not recorded, so the list still holds just the first one.
  EXPECT_EQ(a->VibrationWrites_().size(), 1u);

  gaming::Disconnect_(a);
  EXPECT_THROW(a->GetCurrentReading(), hresult_error) << "a gamepad pulled out gives no reading";
  ASSERT_EQ(gaming::Gamepad::Gamepads().size(), 1u);
  // The gap closes: `b` moves from place 1 to place 0.
  EXPECT_EQ(gaming::Gamepad::Gamepads()[0], b);
  gaming::DisconnectAll_();
  EXPECT_TRUE(gaming::Gamepad::Gamepads().empty());
}

}  // namespace
