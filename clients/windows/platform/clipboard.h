// The clipboard, as the program's own process-wide store (headless: no other
// program shares it, though tests can make one hold it). Text is what the
// program moves through it; other formats only need to be there or not.
//
// Two faces reach the one store: the data-transfer face (Clipboard,
// DataPackage) and the Win32 face (pelora::platform::win32: open, empty,
// set and get data in global memory, close), as the platform has both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pelora::platform {

class DataPackage {
 public:
  void SetText(std::wstring text) { text_ = std::move(text); }
  std::optional<std::wstring> Text() const { return text_; }

 private:
  std::optional<std::wstring> text_;
};

// The error the data-transfer face raises while another program holds the clipboard.
inline constexpr int32_t CLIPBRD_E_CANT_OPEN = static_cast<int32_t>(0x800401D0u);

class Clipboard {
 public:
  // Replaces the content; ContentChanged handlers run on the calling thread.
  static void SetContent(const DataPackage& content);
  // The text on the clipboard, or nothing when it holds none. Raises
  // hresult_error(CLIPBRD_E_CANT_OPEN) while another program holds it.
  static std::optional<std::wstring> GetText();
  static void Clear();
  static int64_t ContentChanged(std::function<void()> handler);
  static void ContentChanged(int64_t token);
};

}  // namespace pelora::platform

namespace pelora::platform::win32 {

inline constexpr uint32_t CF_TEXT = 1;
inline constexpr uint32_t CF_BITMAP = 2;
inline constexpr uint32_t CF_DIB = 8;
inline constexpr uint32_t CF_UNICODETEXT = 13;
inline constexpr uint32_t GMEM_MOVEABLE = 0x0002;

using HWND = uint64_t;     // 0: no owner window
using HGLOBAL = uint64_t;  // 0: none

// Global memory blocks. GlobalFree gives 0 on success, the handle on failure.
HGLOBAL GlobalAlloc(uint32_t flags, size_t bytes);
void* GlobalLock(HGLOBAL memory);
bool GlobalUnlock(HGLOBAL memory);
size_t GlobalSize(HGLOBAL memory);
HGLOBAL GlobalFree(HGLOBAL memory);

bool IsClipboardFormatAvailable(uint32_t format);
// False while another program (or this one) has it open.
bool OpenClipboard(HWND owner);
// Clears every format and makes the opener's window the owner; after an
// open without an owner window the clipboard then has no owner, and a set
// fails, as on the platform.
bool EmptyClipboard();
// On success the clipboard owns the memory and gives its handle; on failure 0
// and the caller still owns (and frees) it. Only while open.
HGLOBAL SetClipboardData(uint32_t format, HGLOBAL memory);
// The clipboard's own memory for the format (valid until it closes); 0 when
// the format is not there or the clipboard is not open.
HGLOBAL GetClipboardData(uint32_t format);
bool CloseClipboard();

// ---- tests ----
// Another program opens the clipboard (and keeps it) or lets it go.
void HoldByAnotherProgram_(bool held);
// Puts a format other than text on the clipboard (an image, say), replacing its content.
void SetOtherFormat_(uint32_t format);
// Global blocks the program allocated and has not freed or given away.
size_t LiveGlobalBlocks_();
// The owner window of the content (0: none).
HWND ClipboardOwner_();
// Back to empty, closed and not held.
void ResetClipboard_();

}  // namespace pelora::platform::win32
