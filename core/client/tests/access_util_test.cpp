/*
 * Checks the hex, URL encoding and data folder helpers against fixed inputs and environment
 * settings.
 */
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "core/client/util.h"

using namespace pelora::client::util;

TEST(AccessUtil, HexRoundTripAndRejects) {
  EXPECT_EQ(HexEncode(std::vector<uint8_t>{0x64, 0x51, 0x50, 0x13, 0x26, 0xff, 0xff, 0xbb}), "6451501326ffffbb");
  EXPECT_EQ(HexEncode(std::vector<uint8_t>{}), "");
  EXPECT_EQ(HexDecode("6451501326FFffBB"), (std::vector<uint8_t>{0x64, 0x51, 0x50, 0x13, 0x26, 0xff, 0xff, 0xbb}));
  // Odd lengths and non-hex characters give an empty result, the same as empty input, so a caller
  // cannot tell the two apart by the result.
  for (const char* bad : {"abc", "zz", "0g", "a ", "--"}) EXPECT_TRUE(HexDecode(bad).empty()) << bad;
  EXPECT_TRUE(HexDecode("").empty());
}

TEST(AccessUtil, UrlEncodeKeepsOnlyUnreserved) {
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncode("a b/+=&"), "a%20b%2F%2B%3D%26");
  // Encoding works on bytes, so one two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(UrlEncode("\xc3\xa9"), "%C3%A9");
}

TEST(AccessUtil, AppDataDirFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> local, xdg, home;
    std::string expected;
  } cases[] = {
      {"/l", "/x", "/h", "/l/Pelora"},
      {"", "/x", "/h", "/x/Pelora"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/share/Pelora"},
  };
  // Keeps unset and empty apart. An empty LOCALAPPDATA must be passed over just like a missing
  // one.
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  };
  for (const auto& c : cases) {
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    EXPECT_EQ(AppDataDir().string(), c.expected);
  }
  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With none of the three variables set, the folder falls back to the system's temporary
  // directory.
  EXPECT_EQ(AppDataDir().filename(), "Pelora");
  EXPECT_EQ(AppDataDir().parent_path(), std::filesystem::temp_directory_path());
}
