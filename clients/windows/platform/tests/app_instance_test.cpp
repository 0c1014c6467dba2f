#include "platform/app_instance.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/error.h"

using namespace pelora::platform;

namespace {

class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-instance-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(InstanceTest, SecondRegistrationHandsItsArgumentsToTheFirst) {
  auto main = AppInstance::RegisterForTesting(L"PeloraWindowsMain");
  ASSERT_TRUE(main.IsCurrent());
  std::mutex mu;
  std::vector<AppActivationArguments> got;
  main.Activated([&](const AppActivationArguments& a) {
    std::lock_guard lk(mu);
    got.push_back(a);
  });

  auto second = AppInstance::RegisterForTesting(L"PeloraWindowsMain");
  EXPECT_FALSE(second.IsCurrent());
  second.RedirectActivationToAsync({{L"net.pelora://open?x=\u00E9"}}).get();
  second.RedirectActivationToAsync({}).get();  // a plain second start
  std::lock_guard lk(mu);
  ASSERT_EQ(got.size(), 2u);  // taken before the redirect completes
  EXPECT_EQ(got[0].arguments, std::vector<std::wstring>{L"net.pelora://open?x=\u00E9"});
  EXPECT_TRUE(got[1].arguments.empty());
}

TEST_F(InstanceTest, KeyIsFreedWithItsHolderAndOtherKeysAreApart) {
  {
    auto main = AppInstance::RegisterForTesting(L"K");
    EXPECT_TRUE(main.IsCurrent());
    EXPECT_TRUE(AppInstance::RegisterForTesting(L"Other").IsCurrent());
    EXPECT_FALSE(AppInstance::RegisterForTesting(L"K").IsCurrent());
  }
  EXPECT_TRUE(AppInstance::RegisterForTesting(L"K").IsCurrent());
}

TEST_F(InstanceTest, ActivationsWaitForTheFirstHandler) {
  auto main = AppInstance::RegisterForTesting(L"W");
  auto second = AppInstance::RegisterForTesting(L"W");
  second.RedirectActivationToAsync({{L"early"}}).get();
  std::vector<std::wstring> seen;
  main.Activated([&](const AppActivationArguments& a) { seen.push_back(a.arguments.at(0)); });
  EXPECT_EQ(seen, std::vector<std::wstring>{L"early"});
}

TEST_F(InstanceTest, FindOrRegisterKeepsTheKeyForTheProcess) {
  auto a = AppInstance::FindOrRegisterForKey(L"Proc");
  auto b = AppInstance::FindOrRegisterForKey(L"Proc");
  EXPECT_TRUE(a.IsCurrent());
  EXPECT_TRUE(b.IsCurrent());
  EXPECT_EQ(b.Key(), L"Proc");
  AppInstance::SetCommandLineArguments({L"net.pelora://x"});
  EXPECT_EQ(AppInstance::GetCurrent().GetActivatedEventArgs().arguments, std::vector<std::wstring>{L"net.pelora://x"});
}

}  // namespace
