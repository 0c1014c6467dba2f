/*
 * Keeps one process-wide clipboard in memory and lets two sets of calls work on it: the Clipboard
 * class and Win32-style functions that pass global memory handles. Both reach the same Store under
 * its mutex, so text set through one side can be read through the other. On the Win32 side, data
 * goes in as a block that is allocated, filled through GlobalLock and handed over between
 * OpenClipboard and CloseClipboard; text comes out as a block that lasts until the close. Apart
 * from a reset, content changes run the handlers once the lock is released.
 */
#include "platform/clipboard.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/error.h"

namespace pelora::platform {

namespace {
struct Block {
  std::vector<uint8_t> bytes;
  int locks = 0;
  bool system = false;  // the clipboard's own: the program must not free it
};
struct Store {
  std::recursive_mutex mu;
  DataPackage content;
  std::set<uint32_t> otherFormats;
  win32::HWND owner = 0;
  std::map<int64_t, std::function<void()>> handlers;
  int64_t next = 1;
  // The Win32 face.
  bool open = false;
  win32::HWND openOwner = 0;
  // Set when EmptyClipboard ran in a session opened with owner 0; SetClipboardData then refuses
  // until the next OpenClipboard clears it.
  bool emptiedWithoutOwner = false;
  bool heldElsewhere = false;
  std::map<win32::HGLOBAL, Block> blocks;
  win32::HGLOBAL nextBlock = 0x1000;
  std::vector<win32::HGLOBAL> readBlocks;  // handed out by GetClipboardData, freed on close
};
Store& store() {
  static Store* s = new Store;
  return *s;
}
// Copies the handlers under the lock and runs them after releasing it, so a slow handler does not
// block other threads' clipboard calls. Callers leave their own locked scope first. A handler
// removed after the copy was taken can still run once more.
void changed() {
  std::vector<std::function<void()>> hs;
  {
    std::lock_guard lk(store().mu);
    for (auto& [t, h] : store().handlers) hs.push_back(h);
  }
  for (auto& h : hs) h();
}

// The store keeps code points; the Win32 face speaks UTF-16 units.
std::wstring FromUtf16(const uint16_t* units, size_t n) {
  std::wstring out;
  for (size_t i = 0; i < n; ++i) {
    const uint16_t u = units[i];
    // A high unit followed by a low one becomes one code point: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. The i + 1 < n test keeps a high unit at the end from reading past the
    // input; unpaired surrogates pass through unchanged.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(u));
    }
  }
  return out;
}
std::vector<uint16_t> ToUtf16(const std::wstring& text) {
  std::vector<uint16_t> out;
  for (wchar_t w : text) {
    const auto c = static_cast<uint32_t>(w);
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<uint16_t>(c > 0x10FFFF ? 0xFFFD : c));
    }
  }
  // The terminator is part of the result, so empty text still gives one unit.
  out.push_back(0);
  return out;
}
}  // namespace

void Clipboard::SetContent(const DataPackage& content) {
  {
    std::lock_guard lk(store().mu);
    store().content = content;
    store().otherFormats.clear();
    store().owner = 0;
  }
  changed();
}

std::optional<std::wstring> Clipboard::GetText() {
  std::lock_guard lk(store().mu);
  if (store().heldElsewhere) throw hresult_error(CLIPBRD_E_CANT_OPEN, L"Another program has the clipboard open.");
  return store().content.Text();
}

void Clipboard::Clear() {
  {
    std::lock_guard lk(store().mu);
    store().content = DataPackage();
    store().otherFormats.clear();
    store().owner = 0;
  }
  changed();
}

int64_t Clipboard::ContentChanged(std::function<void()> handler) {
  std::lock_guard lk(store().mu);
  int64_t t = store().next++;
  store().handlers.emplace(t, std::move(handler));
  return t;
}

void Clipboard::ContentChanged(int64_t token) {
  std::lock_guard lk(store().mu);
  store().handlers.erase(token);
}

}  // namespace pelora::platform

namespace pelora::platform::win32 {

HGLOBAL GlobalAlloc(uint32_t, size_t bytes) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  const HGLOBAL h = s.nextBlock++;
  s.blocks[h].bytes.assign(bytes, 0);
  return h;
}

void* GlobalLock(HGLOBAL memory) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.blocks.find(memory);
  if (it == s.blocks.end()) return nullptr;
  ++it->second.locks;
  // An empty block still locks to a valid address.
  return it->second.bytes.empty() ? static_cast<void*>(&it->second) : it->second.bytes.data();
}

bool GlobalUnlock(HGLOBAL memory) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.blocks.find(memory);
  if (it == s.blocks.end() || it->second.locks == 0) return false;
  // True means locks remain, so the unlock that takes the count from 1 to 0 gives false, just as
  // an unknown handle does.
  return --it->second.locks > 0;
}

size_t GlobalSize(HGLOBAL memory) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.blocks.find(memory);
  return it == s.blocks.end() ? 0 : it->second.bytes.size();
}

HGLOBAL GlobalFree(HGLOBAL memory) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.blocks.find(memory);
  if (it == s.blocks.end() || it->second.system) return memory;
  s.blocks.erase(it);
  return 0;
}

bool IsClipboardFormatAvailable(uint32_t format) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  if (format == CF_UNICODETEXT || format == CF_TEXT) return s.content.Text().has_value();
  return s.otherFormats.count(format) > 0;
}

bool OpenClipboard(HWND owner) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  if (s.open || s.heldElsewhere) return false;
  s.open = true;
  s.openOwner = owner;
  s.emptiedWithoutOwner = false;
  return true;
}

bool EmptyClipboard() {
  {
    auto& s = store();
    std::lock_guard lk(s.mu);
    if (!s.open) return false;
    s.content = DataPackage();
    s.otherFormats.clear();
    s.owner = s.openOwner;
    s.emptiedWithoutOwner = s.openOwner == 0;
  }
  changed();
  return true;
}

HGLOBAL SetClipboardData(uint32_t format, HGLOBAL memory) {
  {
    auto& s = store();
    std::lock_guard lk(s.mu);
    auto it = s.blocks.find(memory);
    if (!s.open || s.emptiedWithoutOwner || it == s.blocks.end() || it->second.system) return 0;
    if (format == CF_UNICODETEXT) {
      const auto& b = it->second.bytes;
      // An odd last byte is dropped, and the text ends at the first zero unit or at the end of the
      // block, so an unterminated block is not read past its size.
      const size_t units = b.size() / 2;
      std::vector<uint16_t> text(units);
      if (units) std::memcpy(text.data(), b.data(), units * 2);
      size_t n = 0;
      while (n < units && text[n] != 0) ++n;
      s.content.SetText(FromUtf16(text.data(), n));
    } else {
      s.otherFormats.insert(format);
    }
    // The clipboard owns the memory now.
    s.blocks.erase(it);
  }
  changed();
  return memory;
}

// Each successful call makes a new block with its own copy of the text, marked system so that
// GlobalFree and SetClipboardData refuse it. The size counts the terminator: "hi" takes 3 units, 6
// bytes.
HGLOBAL GetClipboardData(uint32_t format) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  if (!s.open || format != CF_UNICODETEXT || !s.content.Text()) return 0;
  const auto units = ToUtf16(*s.content.Text());
  const HGLOBAL h = s.nextBlock++;
  Block& b = s.blocks[h];
  b.system = true;
  b.bytes.resize(units.size() * 2);
  std::memcpy(b.bytes.data(), units.data(), b.bytes.size());
  s.readBlocks.push_back(h);
  return h;
}

bool CloseClipboard() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  if (!s.open) return false;
  s.open = false;
  // Handles given out by GetClipboardData end here; the content and its owner stay for the next
  // open.
  for (auto h : s.readBlocks) s.blocks.erase(h);
  s.readBlocks.clear();
  return true;
}

void HoldByAnotherProgram_(bool held) {
  auto& s = store();
  std::lock_guard lk(s.mu);
  s.heldElsewhere = held;
}

void SetOtherFormat_(uint32_t format) {
  {
    auto& s = store();
    std::lock_guard lk(s.mu);
    s.content = DataPackage();
    s.otherFormats = {format};
    s.owner = 0;
  }
  changed();
}

size_t LiveGlobalBlocks_() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  size_t n = 0;
  for (const auto& [h, b] : s.blocks)
    if (!b.system) ++n;
  return n;
}

HWND ClipboardOwner_() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  return s.owner;
}

// Change handlers are not run and stay registered, and blocks the program allocated itself
// survive. nextBlock keeps counting, so an old handle does not match a later block.
void ResetClipboard_() {
  auto& s = store();
  std::lock_guard lk(s.mu);
  s.content = DataPackage();
  s.otherFormats.clear();
  s.owner = 0;
  s.open = false;
  s.openOwner = 0;
  s.emptiedWithoutOwner = false;
  s.heldElsewhere = false;
  for (auto h : s.readBlocks) s.blocks.erase(h);
  s.readBlocks.clear();
}

}  // namespace pelora::platform::win32
