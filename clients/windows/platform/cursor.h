// The system pointer and the windows under it: the foreground window, each
// window's client rectangle on the screen, the pointer's position and the
// rectangle it is clipped to, and cursors made from bit masks. Headless: the
// windows of platform/ui register their geometry here; tests read the clip
// and position as the user would feel them.
#pragma once

#include <cstdint>
#include <vector>

namespace pelora::platform::cursor {

using HWND = uint64_t;     // a window's native handle; 0 is none
using HCURSOR = uint64_t;  // 0 is none

struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const RECT&, const RECT&) = default;
};
struct POINT {
  int32_t x = 0, y = 0;
  friend bool operator==(const POINT&, const POINT&) = default;
};

HWND GetForegroundWindow();
bool SetForegroundWindow(HWND window);
// The client area in client coordinates (left and top 0); false for an unknown window.
bool GetClientRect(HWND window, RECT* rect);
// Client coordinates to screen coordinates; false for an unknown window.
bool ClientToScreen(HWND window, POINT* point);
// Confines the pointer to the rectangle (screen coordinates); null frees it.
bool ClipCursor(const RECT* rect);
// The rectangle the pointer is confined to: the clip, or the whole screen.
bool GetClipCursor(RECT* rect);
bool SetCursorPos(int32_t x, int32_t y);
bool GetCursorPos(POINT* point);
// A monochrome cursor of width x height pixels from its AND and XOR masks
// (one bit a pixel, rows padded to 16 bits).
HCURSOR CreateCursor(uint64_t instance, int32_t hotX, int32_t hotY, int32_t width, int32_t height, const void* andMask,
                     const void* xorMask);

// ---- the window side and tests ------------------------------------------------

// A window's client area: its top-left on the screen and its size.
void SetWindowClient_(HWND window, int32_t screenX, int32_t screenY, int32_t width, int32_t height);
// The client size alone; a new window's client area starts at the screen's top-left.
void SetWindowClientSize_(HWND window, int32_t width, int32_t height);
void RemoveWindow_(HWND window);
bool IsClipped_();
struct CreatedCursor {
  HCURSOR handle = 0;
  int32_t hotX = 0, hotY = 0, width = 0, height = 0;
  std::vector<uint8_t> andMask, xorMask;
};
std::vector<CreatedCursor> CreatedCursors_();
// The next CreateCursor calls fail (tests).
void RefuseCreateCursor_(bool refuse);
// The screen the pointer lives on, in physical pixels.
inline constexpr int32_t kScreenWidth = 3840, kScreenHeight = 2160;
void Reset_();

}  // namespace pelora::platform::cursor
