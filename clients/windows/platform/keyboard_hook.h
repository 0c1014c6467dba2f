// The keyboard below the controls: the low-level keyboard hook chain, which
// sees every key before any window does (a hook that returns nonzero
// discards the key system-wide), and the current thread's key state that
// key handlers read for modifiers. Headless: keys come from the test driver,
// which runs the chain first and only then updates the key state and raises
// the key event on the focused element.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace pelora::platform::keyboard {

inline constexpr int WH_KEYBOARD_LL = 13;
inline constexpr int HC_ACTION = 0;
inline constexpr uint32_t WM_KEYDOWN = 0x0100;
inline constexpr uint32_t WM_KEYUP = 0x0101;
inline constexpr uint32_t WM_SYSKEYDOWN = 0x0104;
inline constexpr uint32_t WM_SYSKEYUP = 0x0105;
inline constexpr uint32_t LLKHF_INJECTED = 0x10;

struct KBDLLHOOKSTRUCT {
  uint32_t vkCode = 0;
  uint32_t scanCode = 0;
  uint32_t flags = 0;
  uint32_t time = 0;
};

using HHOOK = uint64_t;  // 0: none
using HookProc = intptr_t (*)(int code, uintptr_t wParam, const KBDLLHOOKSTRUCT* info);

// Installs a hook at the head of the chain (the newest runs first); 0 when
// the kind is not the low-level keyboard one or installing is refused.
HHOOK SetWindowsHookExW(int kind, HookProc proc, uint64_t module, uint32_t threadId);
bool UnhookWindowsHookEx(HHOOK hook);
// Passes the event to the hooks after `hook` in the chain; 0 at its end.
intptr_t CallNextHookEx(HHOOK hook, int code, uintptr_t wParam, const KBDLLHOOKSTRUCT* info);

// The current thread's view of a key (InputKeyboardSource).
enum class CoreVirtualKeyStates : uint32_t { None = 0, Down = 1, Locked = 2 };
CoreVirtualKeyStates GetKeyStateForCurrentThread(int32_t virtualKey);

// ---- the simulated keyboard (test driver and tests) ------------------------

// Runs a key through the hook chain; true when a hook discarded it (the key
// is then recorded as swallowed and reaches no window).
bool RunHookChain_(int32_t virtualKey, bool down, bool injected = false);
// Sets the key state the handlers read (the driver's step after the chain).
void SetKeyDown_(int32_t virtualKey, bool down);
struct SwallowedKey {
  int32_t virtualKey = 0;
  bool down = false;
};
std::vector<SwallowedKey> Swallowed_();
size_t InstalledHooks_();
// Refuses the next installs (tests); clears every hook and key state with Reset_.
void RefuseInstall_(bool refuse);
void Reset_();

}  // namespace pelora::platform::keyboard
