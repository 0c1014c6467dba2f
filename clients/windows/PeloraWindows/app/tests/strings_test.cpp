/*
 * Pins the exact results of the helpers in pelora::util for text, hex, URLs, the data folder, the
 * device name and the website. The conversion, trimming, joining, hex and URL tests compare inputs
 * with outputs and share no state. The other three override something the whole process sees,
 * namely LOCALAPPDATA, the device name or the launch handler, and undo that at their end so that
 * later tests are not affected.
 */
#include "PeloraWindows/app/strings.h"

#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/orchestrator/workstation_records.h"
#include "platform/device.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/test_pump.h"

using namespace pelora::util;

namespace {

TEST(UtilStrings, ConversionsRoundTrip) {
  EXPECT_EQ(ToUtf8(L""), "");
  EXPECT_EQ(FromUtf8(""), L"");
  std::wstring astral = L"a";
  astral.push_back(static_cast<wchar_t>(0x1F600));
  EXPECT_EQ(FromUtf8(ToUtf8(astral)), astral);
  // A lead byte without its second byte becomes one replacement character; it is neither dropped
  // nor an error.
  EXPECT_EQ(FromUtf8("\xC3"), L"\uFFFD");
  EXPECT_EQ(Narrow(L"host-1.example"), "host-1.example");
  // Narrow keeps just the low byte of a character, so 0x141 turns into 0x41, the letter A. It
  // suits ASCII text only.
  EXPECT_EQ(Narrow(std::wstring(1, static_cast<wchar_t>(0x141))), "\x41");
  // Only ASCII letters change case; the accented capital stays as it is.
  EXPECT_EQ(Lower(L"AbC\u00C9"), L"abc\u00C9");
}

TEST(UtilStrings, TrimsAndFirstWordTable) {
  EXPECT_EQ(Trim(L" \t\r\n "), L"");
  EXPECT_EQ(Trim(L"  line one\nline two \n"), L"line one\nline two");
  EXPECT_EQ(Trim(L"\fkey\f"), L"\fkey\f");  // form feeds stay for the trims
  EXPECT_EQ(TrimMove(L"\t what changed \r\n"), L"what changed");
  EXPECT_EQ(TrimHstring(std::make_shared<std::wstring>(L" name ")), L"name");
  EXPECT_EQ(TrimHstring(std::shared_ptr<std::wstring>()), L"");
  EXPECT_EQ(TrimNarrow("  gpu  "), "gpu");
  struct Case {
    const wchar_t* in;
    const wchar_t* want;
  } words[] = {
      {L"Ada Lovelace", L"Ada"},
      {L"  ada@example.com  ", L"ada@example.com"},
      {L"Ada ada@example.com", L"Ada ada@example.com"},
      {L"\fAda\vLovelace\f", L"Ada"},
      {L" \t ", L""},
      {L"Single", L"Single"},
  };
  for (const auto& c : words) EXPECT_EQ(FirstWord(c.in), c.want) << c.in;
}

TEST(UtilStrings, JoinsAndKeys) {
  // The order is by character code: B (0x42) comes before a (0x61), and a before ab. The same set
  // therefore gives the same text whatever order it came in.
  EXPECT_EQ(JoinSorted({L"b", L"a", L"B", L"ab"}), L"B,a,ab,b");
  EXPECT_EQ(JoinSorted({L"ab", L"b", L"B", L"a"}), JoinSorted({L"b", L"a", L"B", L"ab"}));
  EXPECT_EQ(JoinSorted({}), L"");
  EXPECT_EQ(JoinAnd({}), "");
  EXPECT_EQ(JoinAnd({"a"}), "a");
  EXPECT_EQ(JoinAnd({"a", "b"}), "a and b");
  EXPECT_EQ(JoinAnd({"a", "b", "c", "d"}), "a, b, c and d");
  EXPECT_EQ(CouldntTryAgain("load billing"), "Couldn't load billing. Try again.");
  pelora::orchestrator::MachineHold hold;
  hold.device_id = L"dev-1";
  hold.held_by = L"Ada";
  EXPECT_EQ(PairKey(L"gpu-1", hold), L"gpu-1=dev-1/Ada");
}

TEST(UtilStrings, HexRoundTripsWithTheHexAlphabet) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(HexDecode(HexEncode(all)), all);
  EXPECT_EQ(HexEncode({0x0A, 0xFF, 0x10}), "0aff10");
  EXPECT_EQ(HexEncode({}), "");
  EXPECT_EQ(HexDecode("0aFF"), (std::vector<uint8_t>{0x0A, 0xFF}));
  // An odd length or one bad digit empties the whole result; "00zz" does not yield its good first
  // byte. Empty input gives the same answer, so a caller can't tell the two apart.
  EXPECT_TRUE(HexDecode("abc").empty());
  EXPECT_TRUE(HexDecode("0g").empty());
  EXPECT_TRUE(HexDecode("00zz").empty());
  EXPECT_TRUE(HexDecode("").empty());
}

TEST(UtilStrings, UrlEncodeAndUriComponent) {
  EXPECT_EQ(UrlEncode("a b/c~d"), "a%20b%2Fc~d");
  // Escaping works byte by byte and does not ask for valid UTF-8.
  EXPECT_EQ(UrlEncode("\xC3"), "%C3");
  EXPECT_EQ(UrlEncode("k=v&x+y"), "k%3Dv%26x%2By");
  EXPECT_EQ(EscapeUriComponent(L""), "");
  // Wide text is turned into UTF-8 first, so one accented letter becomes the two escapes C3 and
  // A9.
  EXPECT_EQ(EscapeUriComponent(L"org 1/\u00E9"), "org%201%2F%C3%A9");
}

TEST(UtilStrings, AppDataDirUsesThePerUserRule) {
  char tmpl[] = "/tmp/pelora-app-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  const char* saved = std::getenv("LOCALAPPDATA");
  // The value is copied because setenv may invalidate the pointer that getenv returned; afterwards
  // saved only tells whether the variable was set.
  std::string saved_value = saved ? saved : "";
  ::setenv("LOCALAPPDATA", root.c_str(), 1);
  EXPECT_EQ(AppDataDir(), std::filesystem::path(root) / "Pelora");
  // The new root has no Pelora folder, so AppDataDir itself must have created it.
  EXPECT_TRUE(std::filesystem::is_directory(AppDataDir()));
  ::unsetenv("LOCALAPPDATA");
  EXPECT_EQ(AppDataDir(), pelora::platform::PerUserDataFolder());
  if (saved) ::setenv("LOCALAPPDATA", saved_value.c_str(), 1);
  std::filesystem::remove_all(root);
}

TEST(UtilStrings, DeviceNameFallsBack) {
  pelora::platform::SetDeviceFriendlyNameForTesting(L"");
  EXPECT_EQ(DeviceName(), L"Pelora (Windows)");
  pelora::platform::SetDeviceFriendlyNameForTesting(L"Ada's laptop");
  EXPECT_EQ(DeviceName(), L"Ada's laptop");
  pelora::platform::SetDeviceFriendlyNameForTesting(std::nullopt);
}

TEST(UtilStrings, OpenWebsiteLaunchesBasePlusPath) {
  pelora::platform::TestPump pump;
  // The handler writes seen on a pool thread while the wait below reads it here, so both take the
  // lock.
  std::mutex mu;
  std::vector<std::wstring> seen;  // the launch runs on the pool
  pelora::platform::Launcher::SetLaunchHandlerForTesting([&](const std::wstring& u) {
    std::lock_guard lk(mu);
    seen.push_back(u);
    return true;
  });
  OpenWebsite("/dashboard/billing");
  pump.RunUntil([&] {
    std::lock_guard lk(mu);
    return !seen.empty();
  });
  // The handler refers to mu and seen, so it is removed before they go out of scope.
  pelora::platform::Launcher::SetLaunchHandlerForTesting(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], WebsiteBase() + L"/dashboard/billing");
}

}  // namespace
