/*
 * Carries plain text between the Win32 clipboard, which holds UTF-16, and the UTF-8 strings the
 * stream uses. SetText writes incoming text; PushChangedText reads the clipboard through
 * TakeChangedText and hands it to the caller's sender. Both directions share last_, the only state
 * that changes after construction. The clipboard is opened and closed again within one call, so
 * other programs are not kept out of it between calls.
 */
#include "PeloraWindows/stream/clipboard_bridge.h"

#include <cstring>
#include <vector>

#include "platform/clipboard.h"
#include "platform/strings.h"

namespace pelora::stream {

namespace w32 = pelora::platform::win32;

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // The index check comes first so that a high surrogate at the very end is treated as a lone
    // one. For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra ++i
    // skips the second half.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;  // a lone surrogate
    }
    pelora::platform::append_utf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (wchar_t w : pelora::platform::to_wide(text)) {
    const auto c = static_cast<char32_t>(w);
    // With the 16-bit wchar_t of Windows this is never true: surrogate pairs arrive already split
    // and pass through the other branch unchanged. The split serves a wider wchar_t.
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

ClipboardSync::ClipboardSync(uint64_t streamWindow) : window_(streamWindow) {}

void ClipboardSync::SetText(const std::string& text) {
  if (text.empty() || text == last_) return;
  last_ = text;
  const auto wide = Utf8ToUtf16(text);
  if (wide.empty()) return;
  // CF_UNICODETEXT must end in a null, so one more unit is counted: "hi" takes 6 bytes.
  const size_t bytes = (wide.size() + 1) * 2;
  const w32::HGLOBAL memory = w32::GlobalAlloc(w32::GMEM_MOVEABLE, bytes);
  if (!memory) return;
  if (void* p = w32::GlobalLock(memory)) {
    std::memcpy(p, wide.c_str(), bytes);
    w32::GlobalUnlock(memory);
  } else {
    w32::GlobalFree(memory);
    return;
  }
  bool given = false;
  if (w32::OpenClipboard(window_)) {
    // EmptyClipboard makes the stream window the owner, so it must come before the write. Once
    // SetClipboardData succeeds the system owns the memory, which is why it is freed below only
    // when it was not given.
    if (w32::EmptyClipboard()) given = w32::SetClipboardData(w32::CF_UNICODETEXT, memory) != 0;
    w32::CloseClipboard();
  }
  if (!given) w32::GlobalFree(memory);
}

std::optional<std::string> ClipboardSync::TakeChangedText() {
  if (!w32::IsClipboardFormatAvailable(w32::CF_UNICODETEXT)) return std::nullopt;
  if (!w32::OpenClipboard(window_)) return std::nullopt;
  std::string text;
  bool read = false;
  if (const w32::HGLOBAL data = w32::GetClipboardData(w32::CF_UNICODETEXT)) {
    if (const void* p = w32::GlobalLock(data)) {
      const size_t units = w32::GlobalSize(data) / 2;
      std::u16string wide(units, u'\0');
      std::memcpy(wide.data(), p, units * 2);
      // GlobalSize can exceed the text's own length, so the copy is cut at the first null;
      // otherwise trailing units would make unchanged text look different from last_.
      wide.resize(std::char_traits<char16_t>::length(wide.c_str()));
      text = Utf16ToUtf8(wide);
      read = true;
      w32::GlobalUnlock(data);
    }
  }
  w32::CloseClipboard();
  if (!read || text.empty() || text == last_) return std::nullopt;
  return text;
}

void ClipboardSync::NoteSent(const std::string& text) { last_ = text; }

bool ClipboardSync::PushChangedText(const std::function<bool(const std::string&)>& send) {
  auto text = TakeChangedText();
  if (!text || !send) return false;
  if (!send(*text)) return false;
  NoteSent(*text);
  return true;
}

std::optional<std::string> ClipboardTextToType() {
  try {
    auto text = pelora::platform::Clipboard::GetText();
    if (!text || text->empty()) return std::nullopt;
    return pelora::platform::to_utf8(*text);
  } catch (...) {
    return std::nullopt;  // another program holds the clipboard: nothing is typed
  }
}

}  // namespace pelora::stream
