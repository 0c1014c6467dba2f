// The keyboard hook chain, the key state, the pointer's clip and position
// and the foreground window, as the input router relies on them.
#include <gtest/gtest.h>

#include "platform/cursor.h"
#include "platform/keyboard_hook.h"

using namespace pelora::platform;

namespace {

// Records the hooks in the order they ran. The hooks are plain functions and cannot capture, so
// the record and the handles below are globals.
std::vector<std::string> g_calls;
keyboard::HHOOK g_first = 0, g_second = 0;

intptr_t FirstHook(int code, uintptr_t wParam, const keyboard::KBDLLHOOKSTRUCT* info) {
  g_calls.push_back("first " + std::to_string(info->vkCode));
  // Passing the call on is each hook's own duty: without it the older hooks never see the key.
  return keyboard::CallNextHookEx(g_first, code, wParam, info);
}
// Swallows Tab unless it was injected.
intptr_t SecondHook(int code, uintptr_t wParam, const keyboard::KBDLLHOOKSTRUCT* info) {
  g_calls.push_back("second " + std::to_string(info->vkCode) + (wParam == keyboard::WM_KEYDOWN ? " down" : " other"));
  // Nonzero ends the chain here, so no older hook runs. An injected Tab fails the flag test and is
  // passed on like other keys.
  if (info->vkCode == 9 && !(info->flags & keyboard::LLKHF_INJECTED)) return 1;
  return keyboard::CallNextHookEx(g_second, code, wParam, info);
}

// Hooks and key states outlive a single test, so they are reset on both sides of it.
struct KeyboardHook : ::testing::Test {
  KeyboardHook() {
    keyboard::Reset_();
    g_calls.clear();
  }
  ~KeyboardHook() override { keyboard::Reset_(); }
};

TEST_F(KeyboardHook, TheNewestHookRunsFirstAndOneThatReturnsNonzeroSwallows) {
  g_first = keyboard::SetWindowsHookExW(keyboard::WH_KEYBOARD_LL, &FirstHook, 0, 0);
  g_second = keyboard::SetWindowsHookExW(keyboard::WH_KEYBOARD_LL, &SecondHook, 0, 0);
  ASSERT_NE(g_first, 0u);
  ASSERT_NE(g_second, 0u);
  // Tab (9) stops at the second hook, which makes the chain report true. Key 65 and the injected
  // Tab pass through both hooks and report false, giving the five calls below: one, two and two.
  EXPECT_TRUE(keyboard::RunHookChain_(9, true));
  EXPECT_FALSE(keyboard::RunHookChain_(65, true));
  EXPECT_FALSE(keyboard::RunHookChain_(9, true, /*injected=*/true));
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"second 9 down", "second 65 down", "first 65", "second 9 down", "first 9"}));
  ASSERT_EQ(keyboard::Swallowed_().size(), 1u);
  EXPECT_EQ(keyboard::Swallowed_()[0].virtualKey, 9);
  EXPECT_TRUE(keyboard::UnhookWindowsHookEx(g_second));
  EXPECT_FALSE(keyboard::UnhookWindowsHookEx(g_second));
  // With the swallowing hook gone, the same Tab now reaches just the first hook and passes.
  EXPECT_FALSE(keyboard::RunHookChain_(9, true));
  EXPECT_EQ(keyboard::InstalledHooks_(), 1u);
}

TEST_F(KeyboardHook, OnlyTheLowLevelKindInstallsAndARefusalGivesNoHandle) {
  EXPECT_EQ(keyboard::SetWindowsHookExW(2, &FirstHook, 0, 0), 0u);
  // The refusal is tried with the kind that normally installs, so the zero handle can come from
  // nothing else.
  keyboard::RefuseInstall_(true);
  EXPECT_EQ(keyboard::SetWindowsHookExW(keyboard::WH_KEYBOARD_LL, &FirstHook, 0, 0), 0u);
}

TEST_F(KeyboardHook, ASideModifierMovesItsGenericKey) {
  keyboard::SetKeyDown_(163, true);  // right Control
  EXPECT_EQ(keyboard::GetKeyStateForCurrentThread(17), keyboard::CoreVirtualKeyStates::Down);
  // Left Control goes down before the right one is released. The generic key 17 must stay down
  // while either side is held, and come up with the last.
  keyboard::SetKeyDown_(162, true);
  keyboard::SetKeyDown_(163, false);
  EXPECT_EQ(keyboard::GetKeyStateForCurrentThread(17), keyboard::CoreVirtualKeyStates::Down);
  keyboard::SetKeyDown_(162, false);
  EXPECT_EQ(keyboard::GetKeyStateForCurrentThread(17), keyboard::CoreVirtualKeyStates::None);
}

struct Pointer : ::testing::Test {
  Pointer() { cursor::Reset_(); }
  ~Pointer() override {
    // Window 7 is removed apart from the reset, also when a test stopped early on a failed
    // assertion.
    cursor::RemoveWindow_(7);
    cursor::Reset_();
  }
};

TEST_F(Pointer, ClientRectangleToScreenAndTheClipHoldsThePointer) {
  cursor::SetWindowClient_(7, 100, 50, 800, 600);
  EXPECT_TRUE(cursor::SetForegroundWindow(7));
  EXPECT_EQ(cursor::GetForegroundWindow(), 7u);
  EXPECT_FALSE(cursor::SetForegroundWindow(8)) << "no such window";
  cursor::RECT client;
  ASSERT_TRUE(cursor::GetClientRect(7, &client));
  EXPECT_EQ(client, (cursor::RECT{0, 0, 800, 600}));
  // Client coordinates start at 0,0, so the far corner 800,600 becomes 900,650 once the window's
  // origin 100,50 is added.
  cursor::POINT br{client.right, client.bottom};
  ASSERT_TRUE(cursor::ClientToScreen(7, &br));
  EXPECT_EQ(br, (cursor::POINT{900, 650}));
  EXPECT_FALSE(cursor::GetClientRect(8, &client));

  cursor::RECT clip{100, 50, 900, 650};
  // Put outside the coming clip on purpose: setting the clip must itself move the pointer, to the
  // nearest corner 100,50.
  cursor::SetCursorPos(5, 5);
  ASSERT_TRUE(cursor::ClipCursor(&clip));
  cursor::POINT p;
  cursor::GetCursorPos(&p);
  EXPECT_EQ(p, (cursor::POINT{100, 50})) << "the pointer moves into the clip";
  cursor::SetCursorPos(2000, 2000);
  cursor::GetCursorPos(&p);
  // The right and bottom edges lie outside the clip, so the furthest point is 900 - 1 and 650 - 1.
  EXPECT_EQ(p, (cursor::POINT{899, 649}));
  cursor::RECT now;
  cursor::GetClipCursor(&now);
  EXPECT_EQ(now, clip);
  cursor::ClipCursor(nullptr);
  EXPECT_FALSE(cursor::IsClipped_());
  cursor::GetClipCursor(&now);
  // With no clip set, the reported rectangle is the whole screen, not an empty one.
  EXPECT_EQ(now, (cursor::RECT{0, 0, cursor::kScreenWidth, cursor::kScreenHeight}));
  cursor::RemoveWindow_(7);
  EXPECT_EQ(cursor::GetForegroundWindow(), 0u) << "a closed window is not in front";
}

TEST_F(Pointer, CreateCursorRecordsItsMasksAndCanBeRefused) {
  // One bit for each pixel: 32 x 32 / 8 = 128 bytes in each mask.
  const std::vector<uint8_t> andMask(128, 0xFF), xorMask(128, 0x00);
  const auto h = cursor::CreateCursor(0, 0, 0, 32, 32, andMask.data(), xorMask.data());
  ASSERT_NE(h, 0u);
  const auto made = cursor::CreatedCursors_();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].andMask, andMask);
  EXPECT_EQ(made[0].xorMask, xorMask);
  cursor::RefuseCreateCursor_(true);
  EXPECT_EQ(cursor::CreateCursor(0, 0, 0, 32, 32, andMask.data(), xorMask.data()), 0u);
}

}  // namespace
