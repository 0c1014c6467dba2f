/*
 * Simulates a low-level keyboard hook chain and the key state that goes with it, all in one
 * process-wide state behind one mutex. A driver sends each key through RunHookChain_ first and
 * calls SetKeyDown_ only afterwards, so hooks see the modifiers as they were before that key. A
 * hook passes a key on through CallNextHookEx, and a nonzero result from the head discards it.
 * Hook procedures run with the mutex released, because they call back into these functions.
 */
#include "platform/keyboard_hook.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace pelora::platform::keyboard {

namespace {
struct Hook {
  HHOOK handle;
  HookProc proc;
};
struct State {
  std::mutex mu;
  std::vector<Hook> chain;  // head first
  // Starts at 1 because 0 means no hook. Reset_ leaves it alone, so a handle from before a reset
  // never matches a later hook.
  HHOOK next = 1;
  bool refuse = false;
  std::map<int32_t, bool> down;
  std::vector<SwallowedKey> swallowed;
};
State& state() {
  static State* s = new State;
  return *s;
}
}  // namespace

HHOOK SetWindowsHookExW(int kind, HookProc proc, uint64_t, uint32_t) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (kind != WH_KEYBOARD_LL || !proc || s.refuse) return 0;
  const HHOOK h = s.next++;
  s.chain.insert(s.chain.begin(), Hook{h, proc});
  return h;
}

bool UnhookWindowsHookEx(HHOOK hook) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto it = std::find_if(s.chain.begin(), s.chain.end(), [&](const Hook& h) { return h.handle == hook; });
  if (it == s.chain.end()) return false;
  s.chain.erase(it);
  return true;
}

intptr_t CallNextHookEx(HHOOK hook, int code, uintptr_t wParam, const KBDLLHOOKSTRUCT* info) {
  HookProc next = nullptr;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    auto it = std::find_if(s.chain.begin(), s.chain.end(), [&](const Hook& h) { return h.handle == hook; });
    // The increment steps past the caller's own entry. At the end of the chain, or for a handle no
    // longer in it, next stays null and the result is 0.
    if (it != s.chain.end() && ++it != s.chain.end()) next = it->proc;
    if (!hook && !s.chain.empty()) next = s.chain.front().proc;
  }
  return next ? next(code, wParam, info) : 0;
}

CoreVirtualKeyStates GetKeyStateForCurrentThread(int32_t virtualKey) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.down.find(virtualKey);
  return it != s.down.end() && it->second ? CoreVirtualKeyStates::Down : CoreVirtualKeyStates::None;
}

bool RunHookChain_(int32_t virtualKey, bool down, bool injected) {
  HookProc head = nullptr;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    if (!s.chain.empty()) head = s.chain.front().proc;
  }
  if (!head) return false;
  KBDLLHOOKSTRUCT info;
  info.vkCode = static_cast<uint32_t>(virtualKey);
  info.flags = injected ? LLKHF_INJECTED : 0;
  // Alt's own press therefore goes out as WM_KEYDOWN, since its state is still up, and its release
  // as WM_SYSKEYUP.
  const bool alt = GetKeyStateForCurrentThread(18) == CoreVirtualKeyStates::Down;
  const uintptr_t msg = alt ? (down ? WM_SYSKEYDOWN : WM_SYSKEYUP) : (down ? WM_KEYDOWN : WM_KEYUP);
  if (head(HC_ACTION, msg, &info) == 0) return false;
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.swallowed.push_back({virtualKey, down});
  return true;
}

void SetKeyDown_(int32_t virtualKey, bool down) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.down[virtualKey] = down;
  // A left or right modifier also moves its generic key, as the system's
  // key state does.
  static constexpr int32_t kPairs[][3] = {{16, 160, 161}, {17, 162, 163}, {18, 164, 165}};
  // With 160 and 161 both down, releasing 160 leaves 16 down until 161 is released too.
  for (const auto& p : kPairs)
    if (virtualKey == p[1] || virtualKey == p[2]) s.down[p[0]] = s.down[p[1]] || s.down[p[2]];
}

std::vector<SwallowedKey> Swallowed_() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.swallowed;
}

size_t InstalledHooks_() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.chain.size();
}

void RefuseInstall_(bool refuse) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.refuse = refuse;
}

void Reset_() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.chain.clear();
  s.refuse = false;
  s.down.clear();
  s.swallowed.clear();
}

}  // namespace pelora::platform::keyboard
