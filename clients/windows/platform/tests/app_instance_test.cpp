#include "platform/app_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/random.h"
#include "testing/kit/other_user.h"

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

// Abstract socket names are shared by every user of the computer. Another
// user who takes the name a key's holder would listen on, worked out from
// the lock file's path, keeps neither the program from starting nor a second
// start from handing its activation over.
TEST_F(InstanceTest, AnotherUserCannotTakeTheActivationAddressFirst) {
  const auto h = Sha256((root_ / "Pelora" / "instance-Squat.lock").string());
  std::string name = "pelora-instance-";
  for (size_t i = 0; i < 16; ++i) {
    name.push_back("0123456789abcdef"[h[i] >> 4]);
    name.push_back("0123456789abcdef"[h[i] & 15]);
  }
  const int squatter = pelora::testing::ListenAtAbstractName(name);
  ASSERT_GE(squatter, 0);
  AppInstance main(nullptr);
  ASSERT_NO_THROW(main = AppInstance::RegisterForTesting(L"Squat"));
  EXPECT_TRUE(main.IsCurrent());
  std::vector<std::wstring> seen;
  std::mutex mu;
  main.Activated([&](const AppActivationArguments& a) {
    std::lock_guard lk(mu);
    seen.push_back(a.arguments.at(0));
  });
  AppInstance::RegisterForTesting(L"Squat").RedirectActivationToAsync({{L"second"}}).get();
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, std::vector<std::wstring>{L"second"});
  ::close(squatter);
}

// The name the key's holder listens on, as its lock file gives it.
std::string HolderName(const std::filesystem::path& lock) {
  std::ifstream in(lock);
  std::string name;
  std::getline(in, name, '\0');
  return name;
}

// The holder quits after a second start found it, and another user binds the
// name it let go (every user sees the names in /proc/net/unix). The second
// start sends nothing there and learns that the key is free; the next start
// takes it under a fresh name, and a start after that hands its activation
// to that one.
TEST_F(InstanceTest, AnotherUsersSocketAtTheNameAQuitHolderLetGoIsNoHolder) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "binding as another user needs root";
  const auto lock = root_ / "Pelora" / "instance-Quit.lock";
  auto holder = AppInstance::RegisterForTesting(L"Quit");
  ASSERT_TRUE(holder.IsCurrent());
  const std::string name = HolderName(lock);
  ASSERT_EQ(name.size(), 48u);
  auto second = AppInstance::RegisterForTesting(L"Quit");
  ASSERT_FALSE(second.IsCurrent());

  holder = AppInstance(nullptr);  // quits: the name and the key are let go
  pelora::testing::OtherUserChild squatter([&name](int report) {
    const int s = pelora::testing::ListenAtAbstractName(name);
    if (s < 0) ::_exit(3);
    pelora::testing::OtherUserChild::Report(report, 'b');
  });
  ASSERT_EQ(squatter.Next(), 'b');

  int32_t code = 0;
  try {
    second.RedirectActivationToAsync({{L"lost"}}).get();
  } catch (const hresult_error& e) {
    code = e.code();
  }
  EXPECT_EQ(code, E_NOT_FOUND) << "the key is free: register again";

  auto next = AppInstance::RegisterForTesting(L"Quit");
  ASSERT_TRUE(next.IsCurrent());
  EXPECT_NE(HolderName(lock), name);
  std::vector<std::wstring> seen;
  std::mutex mu;
  next.Activated([&](const AppActivationArguments& a) {
    std::lock_guard lk(mu);
    seen.push_back(a.arguments.at(0));
  });
  AppInstance::RegisterForTesting(L"Quit").RedirectActivationToAsync({{L"third"}}).get();
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, std::vector<std::wstring>{L"third"});
}

// A disk that has filled up since the last start keeps no start from
// becoming the key's holder, whatever lock file the last one left: an empty
// one (as a version that wrote no name there left it), where no name can be
// written and a second start finds the key held, or one with a name, over
// which the new one goes in the bytes the file has, so that a second start
// still hands its activation over.
TEST_F(InstanceTest, AFullDiskDoesNotKeepTheProgramFromStarting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "a lock file with a name" : "an empty lock file");
    const std::filesystem::path small = root_ / (named ? "named" : "empty");
    std::filesystem::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
    struct Unmount {
      std::filesystem::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    ::setenv("LOCALAPPDATA", small.c_str(), 1);
    if (named) {
      AppInstance::RegisterForTesting(L"Full");
    } else {
      std::filesystem::create_directories(small / "Pelora");
      std::ofstream(small / "Pelora" / "instance-Full.lock");
    }
    const int filler = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    const int full = errno;
    ::close(filler);
    ASSERT_EQ(full, ENOSPC);

    AppInstance main(nullptr);
    ASSERT_NO_THROW(main = AppInstance::RegisterForTesting(L"Full"));
    ASSERT_TRUE(main.IsCurrent());
    AppInstance second = AppInstance::RegisterForTesting(L"Full");
    EXPECT_FALSE(second.IsCurrent());
    if (!named) continue;
    std::vector<std::wstring> seen;
    std::mutex mu;
    main.Activated([&](const AppActivationArguments& a) {
      std::lock_guard lk(mu);
      seen.push_back(a.arguments.at(0));
    });
    second.RedirectActivationToAsync({{L"second"}}).get();
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, std::vector<std::wstring>{L"second"});
  }
}

}  // namespace
