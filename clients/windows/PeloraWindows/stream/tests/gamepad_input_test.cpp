// The gamepad poller on the manual clock with scripted gamepads, against a
// recording stand-in for the session's sends.
#include "PeloraWindows/stream/gamepad_input.h"

#include <gtest/gtest.h>

#include "PeloraWindows/stream/stream_preferences.h"
#include "PeloraWindows/stream/tests/input_fixture.h"
#include "platform/gamepad.h"
#include "platform/test_pump.h"

using namespace std::chrono_literals;
namespace gi = pelora::platform::gaming;
using namespace pelora::stream::testsupport;

namespace pelora::stream::input {
// GamepadInput is built here with a direct new and handed straight to a shared_ptr. make_shared
// would run the constructor from library code, outside any access this struct has been given.
struct GamepadInputTestAccess {
  static std::shared_ptr<GamepadInput> Make(std::unique_ptr<SessionSends> sends,
                                            pelora::platform::DispatcherQueue* queue) {
    return std::shared_ptr<GamepadInput>(new GamepadInput(std::move(sends), queue));
  }
};
}  // namespace pelora::stream::input

namespace {

using pelora::stream::input::GamepadInputTestAccess;
using pelora::stream::input::StickValue;
using pelora::stream::input::TriggerValue;
using Lines = std::vector<std::string>;

// One input is put through both conversions, so each row holds the stick and the trigger result
// for the same value.
struct ValueCase {
  const char* name;
  double value;
  int stick, trigger;
};
class GamepadValues : public ::testing::TestWithParam<ValueCase> {};
// Sticks scale by 32767 and triggers by 255. For 0.5 that gives 16383.5 and 127.5, which round
// away from zero to 16384 and 128. A stick at -1.5 scales to -49150.5 and clamps to -32768, one
// lower than the -32767 of a full deflection; a negative trigger becomes 0.
TEST_P(GamepadValues, RoundHalvesAwayAndClamp) {
  EXPECT_EQ(StickValue(GetParam().value), GetParam().stick);
  EXPECT_EQ(TriggerValue(GetParam().value), GetParam().trigger);
}
INSTANTIATE_TEST_SUITE_P(Values, GamepadValues,
                         ::testing::Values(ValueCase{"Zero", 0, 0, 0}, ValueCase{"Full", 1.0, 32767, 255},
                                           ValueCase{"FullDown", -1.0, -32767, 0}, ValueCase{"Half", 0.5, 16384, 128},
                                           ValueCase{"Past", 1.5, 32767, 255}, ValueCase{"PastDown", -1.5, -32768, 0},
                                           ValueCase{"SmallNegative", -0.00001, 0, 0}),
                         [](const auto& i) { return std::string(i.param.name); });

struct GamepadTest : ::testing::Test {
  // Connected gamepads and stream preferences are global state, so they are cleared before and
  // after each test; otherwise a swapAB set in one test would change the button bits in the next.
  // The queue must be filled before its address goes to the poller.
  GamepadTest() {
    gi::DisconnectAll_();
    pelora::stream::CurrentStreamPreferences() = {};
    queue = pump.Queue();
    input = GamepadInputTestAccess::Make(std::make_unique<RecordingSends>(log), &queue);
  }
  ~GamepadTest() override {
    // The poller goes first, while the pump, queue and log it was built on still exist.
    input.reset();
    gi::DisconnectAll_();
    pelora::stream::CurrentStreamPreferences() = {};
  }
  pelora::platform::TestPump pump;
  pelora::platform::DispatcherQueue queue{nullptr};
  EventLog log;
  std::shared_ptr<pelora::stream::input::GamepadInput> input;
};

TEST_F(GamepadTest, SendsTheFirstGamepadEvery8MsWithOneArrivalPerConnection) {
  auto pad = gi::Connect_(L"first");
  auto second = gi::Connect_(L"second");
  gi::GamepadReading r;
  // A gives 4096 and DPadUp gives 1, which makes the 4097 expected below; Paddle1 adds no bit.
  r.Buttons = gi::GamepadButtons::A | gi::GamepadButtons::DPadUp | gi::GamepadButtons::Paddle1;
  r.LeftTrigger = 0.5;
  r.LeftThumbstickX = -1.0;
  r.RightThumbstickY = 1.0;
  pad->SetReading_(r);
  second->SetReading_({0, gi::GamepadButtons::Y});
  input->Start();
  input->Start();  // a second start adds no timer
  // The first tick comes a full 8 ms after Start, so nothing is sent at 7 ms.
  pump.Advance(7ms);
  EXPECT_TRUE(log.Take().empty());
  pump.Advance(1ms);
  EXPECT_EQ(log.Take(), (Lines{"arrival 0 1 3 65535", "state 0 1 4097 128 0 -32767 0 0 32767"}));
  pump.Advance(16ms);
  EXPECT_EQ(log.Take(), (Lines{"state 0 1 4097 128 0 -32767 0 0 32767", "state 0 1 4097 128 0 -32767 0 0 32767"}));

  gi::Disconnect_(pad);
  gi::Disconnect_(second);
  // Three ticks pass with no gamepad left, yet just the first sends a state. Its second number
  // drops from 1 to 0 along with the inputs.
  pump.Advance(24ms);
  EXPECT_EQ(log.Take(), (Lines{"state 0 0 0 0 0 0 0 0 0"})) << "one all-zero state, then nothing";
  auto back = gi::Connect_(L"back");
  pump.Advance(8ms);
  EXPECT_EQ(log.Take(), (Lines{"arrival 0 1 3 65535", "state 0 1 0 0 0 0 0 0 0"}));
}

TEST_F(GamepadTest, ButtonBitsAndTheSwapPreferenceReadOnEveryTick) {
  auto pad = gi::Connect_(L"pad");
  using B = gi::GamepadButtons;
  pad->SetReading_({0, B::A | B::X | B::Menu | B::View | B::LeftShoulder | B::RightThumbstick});
  input->Start();
  pump.Advance(8ms);
  // Changed between two ticks without a restart. A's 4096 becomes B's 8192, taking 20912 to 25008,
  // while X keeps its bit. In the third state B is sent as 4096 and Y is unchanged.
  pelora::stream::CurrentStreamPreferences().swapAB = true;
  pump.Advance(8ms);
  pad->SetReading_({0, B::B | B::Y | B::DPadDown | B::DPadLeft | B::DPadRight | B::RightShoulder | B::LeftThumbstick});
  pump.Advance(8ms);
  EXPECT_EQ(log.Take(), (Lines{"arrival 0 1 3 65535", "state 0 1 20912 0 0 0 0 0 0", "state 0 1 25008 0 0 0 0 0 0",
                               "state 0 1 37454 0 0 0 0 0 0"}));
}

TEST_F(GamepadTest, ReadingsFollowTheirScriptOverTime) {
  auto pad = gi::Connect_(L"pad");
  gi::GamepadReading pressed;
  pressed.RightTrigger = 1.0;
  // Ticks fall at 8, 16, 24, 32 and 40 ms, so the press from 20 to 30 ms is seen by the 24 ms tick
  // alone. One arrival and five states make the six lines.
  pad->Script_({{0ms, {}}, {20ms, pressed}, {30ms, {}}});
  input->Start();
  pump.Advance(40ms);
  auto lines = log.Take();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "state 0 1 0 0 0 0 0 0 0");    // 16 ms
  EXPECT_EQ(lines[3], "state 0 1 0 0 255 0 0 0 0");  // 24 ms
  EXPECT_EQ(lines[4], "state 0 1 0 0 0 0 0 0 0");    // 32 ms
}

TEST_F(GamepadTest, AFailingReadingEndsOnlyItsTick) {
  auto pad = gi::Connect_(L"pad");
  input->Start();
  pad->FailReading_(true);
  pump.Advance(8ms);
  // The arrival goes out before the reading is taken, so it survives the failure and is not
  // repeated on the next tick.
  EXPECT_EQ(log.Take(), (Lines{"arrival 0 1 3 65535"}));
  pad->FailReading_(false);
  pump.Advance(8ms);
  EXPECT_EQ(log.Take(), (Lines{"state 0 1 0 0 0 0 0 0 0"}));
}

TEST_F(GamepadTest, RumbleWritesTheMotorsAndStopSilencesThem) {
  auto pad = gi::Connect_(L"pad");
  input->SetRumble(65535, 0);  // no gamepad held yet: nothing
  EXPECT_TRUE(pad->VibrationWrites_().empty());
  input->Start();
  // The first tick is what makes the poller hold the pad; rumble reaches the motors from here on.
  pump.Advance(8ms);
  // Motor levels are the value divided by 65535, so 13107 gives 0.2.
  input->SetRumble(uint16_t{65535}, uint16_t{13107});
  input->SetRumble(70000, -5);  // clamped
  pad->FailVibration_(true);
  input->SetRumble(1, 1);  // refused, and ignored
  pad->FailVibration_(false);
  // Empties the log of the tick above, so that the last check sees just what follows Stop.
  log.Take();
  input->Stop();
  const auto writes = pad->VibrationWrites_();
  // Two accepted rumbles and the zero write from Stop; the refused one leaves no entry.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], (gi::GamepadVibration{1.0, 0.2, 0, 0}));
  EXPECT_EQ(writes[1], (gi::GamepadVibration{1.0, 0.0, 0, 0}));
  EXPECT_EQ(writes[2], (gi::GamepadVibration{0, 0, 0, 0}));
  pump.Advance(40ms);
  EXPECT_TRUE(log.Take().empty()) << "nothing is sent on or after stop";
}

}  // namespace
