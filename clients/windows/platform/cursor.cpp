/*
 * Models a desktop's pointer, foreground window and cursor clip in memory, with one process-wide
 * state behind a single mutex. Callers register windows with their client areas first; focus,
 * client size and coordinate conversion are then answered from that table. Setting the position or
 * the clip ends in the same confinement step, so a stored position follows the clip in force.
 * Cursors that are created are kept with copies of their masks for later inspection.
 */
#include "platform/cursor.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

namespace pelora::platform::cursor {

namespace {
struct Client {
  int32_t x = 0, y = 0, width = 0, height = 0;
};
struct State {
  std::mutex mu;
  HWND foreground = 0;
  std::map<HWND, Client> windows;
  std::optional<RECT> clip;
  POINT pos{};
  HCURSOR next = 1;
  bool refuse = false;
  std::vector<CreatedCursor> cursors;
};
// Allocated once and not deleted, so calls made during static destruction still find a live mutex.
State& state() {
  static State* s = new State;
  return *s;
}
RECT bounds(const State& s) { return s.clip ? *s.clip : RECT{0, 0, kScreenWidth, kScreenHeight}; }
// Call with the mutex held. Right and bottom are exclusive: a clip from 100 to 200 lets x reach
// 199. The inner max covers an empty clip: with left and right both 100, the upper limit is 100
// rather than 99, since std::clamp needs low <= high.
void confine(State& s) {
  const RECT r = bounds(s);
  s.pos.x = std::clamp(s.pos.x, r.left, std::max(r.left, r.right - 1));
  s.pos.y = std::clamp(s.pos.y, r.top, std::max(r.top, r.bottom - 1));
}
}  // namespace

HWND GetForegroundWindow() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.foreground;
}

bool SetForegroundWindow(HWND window) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Zero clears the foreground; an unregistered window is refused and the current one stays.
  if (window != 0 && !s.windows.count(window)) return false;
  s.foreground = window;
  return true;
}

bool GetClientRect(HWND window, RECT* rect) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end() || !rect) return false;
  *rect = {0, 0, it->second.width, it->second.height};
  return true;
}

bool ClientToScreen(HWND window, POINT* point) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end() || !point) return false;
  point->x += it->second.x;
  point->y += it->second.y;
  return true;
}

bool ClipCursor(const RECT* rect) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (rect) {
    // The clip is held to the screen, as the system does.
    RECT r{std::max(rect->left, 0), std::max(rect->top, 0), std::min(rect->right, kScreenWidth),
           std::min(rect->bottom, kScreenHeight)};
    s.clip = r;
  } else {
    s.clip.reset();
  }
  // A new clip pulls the pointer inside at once, without waiting for the next move.
  confine(s);
  return true;
}

bool GetClipCursor(RECT* rect) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!rect) return false;
  *rect = bounds(s);
  return true;
}

bool SetCursorPos(int32_t x, int32_t y) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.pos = {x, y};
  confine(s);
  return true;
}

bool GetCursorPos(POINT* point) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (!point) return false;
  *point = s.pos;
  return true;
}

HCURSOR CreateCursor(uint64_t, int32_t hotX, int32_t hotY, int32_t width, int32_t height, const void* andMask,
                     const void* xorMask) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.refuse || width < 1 || height < 1 || !andMask || !xorMask) return 0;
  // One bit per pixel, each row padded to 16 bits: width 17 gives 4 bytes a row, so 68 for 17
  // rows. Both masks must hold this many bytes.
  const size_t bytes = static_cast<size_t>((width + 15) / 16 * 2) * height;
  CreatedCursor c;
  c.handle = s.next++;
  c.hotX = hotX;
  c.hotY = hotY;
  c.width = width;
  c.height = height;
  c.andMask.assign(static_cast<const uint8_t*>(andMask), static_cast<const uint8_t*>(andMask) + bytes);
  c.xorMask.assign(static_cast<const uint8_t*>(xorMask), static_cast<const uint8_t*>(xorMask) + bytes);
  s.cursors.push_back(std::move(c));
  return s.cursors.back().handle;
}

void SetWindowClient_(HWND window, int32_t screenX, int32_t screenY, int32_t width, int32_t height) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.windows[window] = {screenX, screenY, width, height};
}

void SetWindowClientSize_(HWND window, int32_t width, int32_t height) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // An unknown window is added here with its origin at 0,0; a known one keeps its origin.
  auto& c = s.windows[window];
  c.width = width;
  c.height = height;
}

void RemoveWindow_(HWND window) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.windows.erase(window);
  // Keeps the foreground either zero or a registered window.
  if (s.foreground == window) s.foreground = 0;
}

bool IsClipped_() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.clip.has_value();
}

std::vector<CreatedCursor> CreatedCursors_() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  return s.cursors;
}

void RefuseCreateCursor_(bool refuse) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.refuse = refuse;
}

// Registered windows stay, and handle numbering continues, so earlier handles are not given out
// again.
void Reset_() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.foreground = 0;
  s.clip.reset();
  s.pos = {};
  s.refuse = false;
  s.cursors.clear();
}

}  // namespace pelora::platform::cursor
