// The clipboard's Win32 face over the same store as the data-transfer face:
// formats, open with or without an owner, the ownership rule, memory
// ownership, another program holding it.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/error.h"

using namespace pelora::platform;
namespace w = pelora::platform::win32;

namespace {

// Makes a movable block holding the text and its terminator, which c_str() supplies and the + 1
// makes room for. The block is returned unlocked and belongs to the caller until SetClipboardData
// accepts it.
w::HGLOBAL Utf16Block(const std::u16string& text) {
  const size_t bytes = (text.size() + 1) * 2;
  auto h = w::GlobalAlloc(w::GMEM_MOVEABLE, bytes);
  std::memcpy(w::GlobalLock(h), text.c_str(), bytes);
  w::GlobalUnlock(h);
  return h;
}

// The clipboard is shared by the whole process, so it is reset on both sides of each test.
struct ClipboardWin32 : ::testing::Test {
  ClipboardWin32() { w::ResetClipboard_(); }
  ~ClipboardWin32() override { w::ResetClipboard_(); }
};

TEST_F(ClipboardWin32, TextSetWithAnOwnerReachesBothFacesAndTheMemoryGoesToTheClipboard) {
  const size_t before = w::LiveGlobalBlocks_();
  ASSERT_TRUE(w::OpenClipboard(42));
  EXPECT_FALSE(w::OpenClipboard(42)) << "open once";
  // Emptying makes the window that opened the clipboard its owner, which the set below needs.
  ASSERT_TRUE(w::EmptyClipboard());
  auto mem = Utf16Block(u"h\u00e9llo \U0001F600");
  EXPECT_EQ(w::SetClipboardData(w::CF_UNICODETEXT, mem), mem);
  EXPECT_TRUE(w::CloseClipboard());
  EXPECT_EQ(w::LiveGlobalBlocks_(), before) << "the clipboard owns the memory";
  // GlobalFree gives 0 on success and the handle on failure, so a nonzero result means it was
  // refused.
  EXPECT_NE(w::GlobalFree(mem), 0u) << "not the program's to free";
  EXPECT_EQ(w::ClipboardOwner_(), 42u);
  EXPECT_TRUE(w::IsClipboardFormatAvailable(w::CF_UNICODETEXT));
  EXPECT_EQ(Clipboard::GetText().value(), std::wstring(L"h\u00e9llo \U0001F600"));

  // Reading needs no owner, so 0 will do here.
  ASSERT_TRUE(w::OpenClipboard(0));
  auto data = w::GetClipboardData(w::CF_UNICODETEXT);
  ASSERT_NE(data, 0u);
  const auto* units = static_cast<const char16_t*>(w::GlobalLock(data));
  EXPECT_EQ(std::u16string(units), u"h\u00e9llo \U0001F600");
  // Six units up to the space, two for the emoji and one terminator make 9 units, or 18 bytes.
  EXPECT_EQ(w::GlobalSize(data), 9u * 2) << "surrogate pair and terminator";
  w::GlobalUnlock(data);
  EXPECT_EQ(w::GetClipboardData(w::CF_BITMAP), 0u);
  w::CloseClipboard();
  EXPECT_EQ(w::GetClipboardData(w::CF_UNICODETEXT), 0u) << "only while open";
}

// Opening with 0 and then emptying leaves the clipboard without an owner, so the set is refused
// and the block stays with the caller, who must free it.
TEST_F(ClipboardWin32, AfterAnOpenWithoutOwnerAndAnEmptyASetFails) {
  ASSERT_TRUE(w::OpenClipboard(0));
  ASSERT_TRUE(w::EmptyClipboard());
  auto mem = Utf16Block(u"lost");
  EXPECT_EQ(w::SetClipboardData(w::CF_UNICODETEXT, mem), 0u);
  w::CloseClipboard();
  EXPECT_EQ(w::GlobalFree(mem), 0u) << "still the caller's";
  EXPECT_FALSE(w::IsClipboardFormatAvailable(w::CF_UNICODETEXT));
}

TEST_F(ClipboardWin32, ASetNeedsTheClipboardOpen) {
  auto mem = Utf16Block(u"x");
  EXPECT_EQ(w::SetClipboardData(w::CF_UNICODETEXT, mem), 0u);
  EXPECT_EQ(w::GlobalFree(mem), 0u);
}

// Both faces meet the same hold but report it differently: OpenClipboard returns false, while
// GetText throws.
TEST_F(ClipboardWin32, HeldByAnotherProgramNeitherFaceOpens) {
  DataPackage p;
  p.SetText(L"mine");
  Clipboard::SetContent(p);
  w::HoldByAnotherProgram_(true);
  EXPECT_FALSE(w::OpenClipboard(42));
  EXPECT_THROW(Clipboard::GetText(), hresult_error);
  w::HoldByAnotherProgram_(false);
  EXPECT_TRUE(w::OpenClipboard(42));
  w::CloseClipboard();
}

TEST_F(ClipboardWin32, AnImageIsNoText) {
  w::SetOtherFormat_(w::CF_DIB);
  EXPECT_TRUE(w::IsClipboardFormatAvailable(w::CF_DIB));
  EXPECT_FALSE(w::IsClipboardFormatAvailable(w::CF_UNICODETEXT));
  // Content without text gives an empty optional, not an exception.
  EXPECT_FALSE(Clipboard::GetText());
}

}  // namespace
