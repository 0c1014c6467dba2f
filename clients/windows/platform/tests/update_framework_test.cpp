// The local update feed behind the update framework's C interface.
#include "platform/update_framework.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/url_scheme.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own tree: bin stands for the install folder with the version file, feed
// holds releases.txt and the packages, and the root doubles as LOCALAPPDATA, where downloads land.
class UpdateFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and neighbouring tests out of
    // each other's files.
    root_ = fs::temp_directory_path() / ("pelora-feed-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "feed");
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    // The install is found through the module path, so pelora-version.txt has to sit beside this
    // name. The program file itself is never created.
    pelora::platform::SetModuleFileNameForTesting((root_ / "bin" / "PeloraWindows").wstring());
    // The line ending is deliberate: the version must still read as the six characters 1.10.0.
    std::ofstream(root_ / "bin" / "pelora-version.txt") << "1.10.0\r\n";
  }
  void TearDown() override {
    pelora::platform::SetModuleFileNameForTesting(std::nullopt);
    fs::remove_all(root_);
  }
  // The caller owns the manager and frees it. A failed creation is recorded without stopping the
  // test, and the result is then null.
  vpkc_update_manager_t* Manager() {
    vpkc_update_manager_t* m = nullptr;
    EXPECT_TRUE(vpkc_new_update_manager((root_ / "feed").c_str(), nullptr, nullptr, &m));
    return m;
  }
  // The first call, without a buffer, only asks for the length, which sizes the string that the
  // second call fills.
  static std::string LastError() {
    std::string s(vpkc_get_last_error(nullptr, 0), '\0');
    vpkc_get_last_error(s.data(), s.size());
    return s;
  }
  fs::path root_;
};

TEST_F(UpdateFeed, CheckResults) {
  struct Case {
    const char* releases;  // null: no releases.txt
    vpkc_update_check_t want;
    const char* version;
  };
  // The installed version is 1.10.0. In the third case the best release equals it, so there is no
  // update, although text order would put 1.9.9 higher. A package name that climbs out of the
  // feed, or a line without a package name, is an error.
  const Case cases[] = {
      {nullptr, VPKC_REMOTE_IS_EMPTY, nullptr},
      {"\n\n", VPKC_REMOTE_IS_EMPTY, nullptr},
      {"1.10.0 a.pkg\n1.9.9 b.pkg\n", VPKC_NO_UPDATE_AVAILABLE, nullptr},
      {"1.9.0 a.pkg\n1.10.1 b.pkg\n1.2.0 c.pkg\n", VPKC_UPDATE_AVAILABLE, "1.10.1"},  // numeric, not text order
      {"1.11.0-beta b.pkg\n", VPKC_UPDATE_AVAILABLE, "1.11.0-beta"},
      {"1.11.0 ../../etc/passwd\n", VPKC_UPDATE_ERROR, nullptr},
      {"1.11.0\n", VPKC_UPDATE_ERROR, nullptr},
  };
  for (const auto& c : cases) {
    fs::remove(root_ / "feed" / "releases.txt");
    if (c.releases) std::ofstream(root_ / "feed" / "releases.txt") << c.releases;
    auto* m = Manager();
    vpkc_update_info_t* info = nullptr;
    EXPECT_EQ(vpkc_check_for_updates(m, &info), c.want) << (c.releases ? c.releases : "(none)");
    if (c.version) {
      ASSERT_NE(info, nullptr);
      EXPECT_STREQ(info->version, c.version);
    } else {
      EXPECT_EQ(info, nullptr);
    }
    // Cases without an update pass null here, so the free call has to accept it.
    vpkc_free_update_info(info);
    vpkc_free_update_manager(m);
  }
}

TEST_F(UpdateFeed, DownloadCopiesThePackageAndVersionIsTheInstalledOne) {
  std::ofstream(root_ / "feed" / "releases.txt") << "2.0.0 p.pkg\n";
  std::ofstream(root_ / "feed" / "p.pkg") << "bytes";
  auto* m = Manager();
  char small[3];
  EXPECT_EQ(vpkc_get_current_version(m, nullptr, 0), 6u);
  // A buffer that is too small still yields the full length, 6, so a caller can learn the size
  // needed. The terminator is not counted, hence the 7 characters of buf below.
  EXPECT_EQ(vpkc_get_current_version(m, small, sizeof small), 6u);
  char buf[7];
  vpkc_get_current_version(m, buf, sizeof buf);
  EXPECT_STREQ(buf, "1.10.0");
  vpkc_update_info_t* info = nullptr;
  ASSERT_EQ(vpkc_check_for_updates(m, &info), VPKC_UPDATE_AVAILABLE);
  // The release line carries no size; 5 is the length of the package file in the feed.
  EXPECT_EQ(info->size, 5u);
  ASSERT_TRUE(vpkc_download_updates(m, info, nullptr, nullptr));
  std::ifstream in(root_ / "Pelora" / "updates" / "packages" / "p.pkg");
  std::string got;
  in >> got;
  EXPECT_EQ(got, "bytes");
  // A package missing from the feed fails with a text.
  fs::remove(root_ / "feed" / "p.pkg");
  EXPECT_FALSE(vpkc_download_updates(m, info, nullptr, nullptr));
  EXPECT_NE(LastError().find("p.pkg"), std::string::npos);
  vpkc_free_update_info(info);
  vpkc_free_update_manager(m);
}

TEST_F(UpdateFeed, NoManagerWithoutAnInstallOrForARemoteFeed) {
  vpkc_update_manager_t* m = nullptr;
  // The version file is still in place here, so the refusal comes from the feed address alone.
  EXPECT_FALSE(vpkc_new_update_manager("https://updates.example/desktop/velopack", nullptr, nullptr, &m));
  EXPECT_NE(LastError().find("local"), std::string::npos);
  fs::remove(root_ / "bin" / "pelora-version.txt");
  EXPECT_FALSE(vpkc_new_update_manager((root_ / "feed").c_str(), nullptr, nullptr, &m));
  EXPECT_NE(LastError().find("not installed"), std::string::npos);
  EXPECT_EQ(m, nullptr);
}

TEST(ModuleFileName, TruncationIsReportedAsAFullBuffer) {
  pelora::platform::SetModuleFileNameForTesting(L"/opt/p");
  wchar_t buf[7];
  EXPECT_EQ(pelora::platform::GetModuleFileNameW(buf, 7), 6u);
  EXPECT_STREQ(buf, L"/opt/p");
  // Six characters plus a terminator need 7 places. With room for 6 the result equals the buffer
  // size, which is how a caller tells a cut path from a whole one.
  EXPECT_EQ(pelora::platform::GetModuleFileNameW(buf, 6), 6u);  // did not fit
  pelora::platform::SetModuleFileNameForTesting(std::nullopt);
  EXPECT_FALSE(pelora::platform::ModuleFileName().empty());
  EXPECT_EQ(pelora::platform::UrlSchemeProgram(L"\"/opt/p\" \"%1\""), L"/opt/p");
}

}  // namespace
