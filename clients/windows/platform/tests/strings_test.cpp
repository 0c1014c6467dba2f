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
