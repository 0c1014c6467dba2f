#include "platform/strings.h"

#include <gtest/gtest.h>

#include "platform/error.h"

using namespace pelora::platform;

namespace {

TEST(PlatformStrings, ConvertsValidTextBothWays) {
  const std::string utf8 = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
  std::wstring wide = to_wide(utf8);
  EXPECT_EQ(wide, std::wstring(L"caf\u00E9 \u20AC ") + static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(to_utf8(wide), utf8);
  EXPECT_EQ(to_wide(""), L"");
  EXPECT_EQ(to_utf8(L""), "");
}

TEST(PlatformStrings, ReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"a\x80"
       "b",
       L"a\uFFFDb"},                                      // stray continuation byte
      {"\xC3", L"\uFFFD"},                                // truncated at the end
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong form
      {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82"
       "x",
       L"\uFFFDx"},  // truncated sequence, one replacement
      {"\xFF", L"\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wide(c.in), c.out) << c.in;
}

TEST(PlatformStrings, JoinsSurrogatePairsAndReplacesLoneOnes) {
  std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  EXPECT_EQ(to_utf8(pair), "\xF0\x9F\x98\x80");
  std::wstring lone = {L'a', static_cast<wchar_t>(0xDC00), L'b'};
  EXPECT_EQ(to_utf8(lone),
            "a\xEF\xBF\xBD"
            "b");
  std::wstring big = {static_cast<wchar_t>(0x110000)};
  EXPECT_EQ(to_utf8(big), "\xEF\xBF\xBD");
}

TEST(PlatformStrings, Utf16RecordsCarryPairsBothWays) {
  // U+1F600 is one wide character here and a pair in UTF-16.
  const std::wstring wide = {L'a', static_cast<wchar_t>(0x1F600), L'\u00E9'};
  const std::u16string utf16 = {u'a', 0xD83D, 0xDE00, u'\u00E9'};
  EXPECT_EQ(to_utf16(wide), utf16);
  EXPECT_EQ(from_utf16(utf16), wide);
  // A pair already in a wide text stays one pair; lone halves become U+FFFD.
  EXPECT_EQ(to_utf16(std::wstring{static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)}),
            (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(from_utf16(std::u16string{u'x', 0xDE00, 0xD83D}), (std::wstring{L'x', L'\uFFFD', L'\uFFFD'}));
  EXPECT_EQ(to_utf16(std::wstring{static_cast<wchar_t>(0x110000)}), u"\uFFFD");
}

// A name on the disk is bytes: whatever they are, the wide name gives them
// back, through the name's UTF-16 form too; a byte of no UTF-8 sequence is a
// lone surrogate there, and a well-formed name converts as text does.
TEST(PlatformStrings, FileNamesOfAnyBytesSurviveTheWideNameAndItsUtf16Form) {
  constexpr wchar_t kE9 = 0xDCE9;
  struct Case {
    std::string bytes;
    std::wstring wide;
  };
  const Case cases[] = {
      {"caf\xe9.txt", std::wstring(L"caf") + kE9 + L".txt"},
      {"d\xe9p\xf4t", std::wstring(L"d") + kE9 + L"p" + static_cast<wchar_t>(0xDCF4) + L"t"},
      // An encoded surrogate, a cut sequence and an overlong form: each byte.
      {"\xed\xa0\x80", {static_cast<wchar_t>(0xDCED), static_cast<wchar_t>(0xDCA0), static_cast<wchar_t>(0xDC80)}},
      {"x\xf0\x9f\x98",
       {L'x', static_cast<wchar_t>(0xDCF0), static_cast<wchar_t>(0xDC9F), static_cast<wchar_t>(0xDC98)}},
      {"\xc0\xaf", {static_cast<wchar_t>(0xDCC0), static_cast<wchar_t>(0xDCAF)}},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", std::wstring(L"caf\u00E9 ") + static_cast<wchar_t>(0x1F600)},
      {"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(name_to_wide(c.bytes), c.wide);
    EXPECT_EQ(name_to_utf8(c.wide), c.bytes);
    EXPECT_EQ(name_to_utf8(name_from_utf16(name_to_utf16(name_to_wide(c.bytes)))), c.bytes);
  }
  EXPECT_EQ(name_to_utf16(std::wstring(L"a") + kE9), (std::u16string{u'a', 0xDCE9}));
  // Text is not names: it keeps its replacement characters.
  EXPECT_EQ(to_wide("caf\xe9"), L"caf\uFFFD");
  EXPECT_EQ(to_utf8(std::wstring(L"caf") + kE9), "caf\xEF\xBF\xBD");
}

TEST(PlatformError, CarriesCodeAndMessage) {
  hresult_error e(E_INVALIDARG, L"bad \u00E9");
  EXPECT_EQ(e.code(), E_INVALIDARG);
  EXPECT_EQ(e.message(), L"bad \u00E9");
  EXPECT_STREQ(e.what(), "bad \xC3\xA9");
  EXPECT_EQ(hresult_error(E_FAIL).message(), L"Unspecified error");
  EXPECT_EQ(hresult_from_errno(2), static_cast<int32_t>(0x80070002u));
  try {
    throw_errno(2, L"open x");
  } catch (...) {
    EXPECT_EQ(to_hresult(), E_FILE_NOT_FOUND);
    EXPECT_EQ(current_exception_message().rfind(L"open x: ", 0), 0u);
  }
  try {
    throw std::bad_alloc();
  } catch (...) {
    EXPECT_EQ(to_hresult(), E_OUTOFMEMORY);
  }
}

}  // namespace
