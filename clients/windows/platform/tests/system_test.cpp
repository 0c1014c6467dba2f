#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/launcher.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/strings.h"
#include "platform/test_pump.h"
#include "testing/kit/shared_folder.h"

using namespace pelora::platform;
namespace fs = std::filesystem;

namespace {

// Points the per-user environment at a fresh folder for one test.
class ScopedEnv {
 public:
  ScopedEnv() {
    char tmpl[] = "/tmp/pelora-platform-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "TMPDIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~ScopedEnv() {
    for (auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Folders, PerUserFolderFollowsOneRule) {
  ScopedEnv env;
  ::setenv("LOCALAPPDATA", (env.root() / "local").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (env.root() / "xdg").c_str(), 1);
  ::setenv("HOME", (env.root() / "home").c_str(), 1);
  EXPECT_EQ(PerUserDataFolder(), env.root() / "local" / "Pelora");
  EXPECT_TRUE(fs::is_directory(env.root() / "local" / "Pelora"));
  EXPECT_EQ(mode_of(env.root() / "local" / "Pelora"), 0700u);

  ::setenv("LOCALAPPDATA", "", 1);  // empty counts as unset
  EXPECT_EQ(PerUserDataFolder(), env.root() / "xdg" / "Pelora");
  ::unsetenv("LOCALAPPDATA");
  ::setenv("XDG_DATA_HOME", "relative/path", 1);  // not absolute: ignored
  EXPECT_EQ(PerUserDataFolder(), env.root() / "home" / ".local" / "share" / "Pelora");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // Without HOME: the home of the password database, never the shared
  // temporary folder.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(LocalAppDataFolder(),
            (fs::is_directory(pw->pw_dir) ? fs::path(pw->pw_dir) : PrivateTemporaryFolder()) / ".local" / "share");
}

// A user without a home keeps data in "pelora-<uid>" of the temporary
// folder, which every user may write to: only a folder of the user's own,
// owner-only, is taken.
TEST(Folders, ThePrivateTemporaryFolderMustBeTheUsersOwn) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  ScopedEnv env;
  const fs::path shared = env.root() / "tmp";
  pelora::testing::MakeSharedFolder(shared);
  ::setenv("TMPDIR", shared.c_str(), 1);
  const fs::path own = shared / ("pelora-" + std::to_string(::geteuid()));
  auto code = [] {
    try {
      PrivateTemporaryFolder();
    } catch (const hresult_error& e) {
      return e.code();
    }
    return 0;
  };
  pelora::testing::PlantFolder(own);  // another user made it first
  EXPECT_EQ(code(), E_ACCESSDENIED);
  fs::remove(own);
  fs::create_directory(env.root() / "elsewhere");
  pelora::testing::PlantLink(own, env.root() / "elsewhere");  // or linked it to a folder of ours
  EXPECT_EQ(code(), E_ACCESSDENIED);
  fs::remove(own);

  EXPECT_EQ(PrivateTemporaryFolder(), own);
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(own.c_str(), 0755);  // the user's own, opened up: narrowed again
  EXPECT_EQ(PrivateTemporaryFolder(), own);
  EXPECT_EQ(mode_of(own), 0700u);
}

// Another user who may write to a folder above the data folder could make
// it first, or move it away and put one of theirs in its place (with the
// vault's key, or a link as the instance lock, in it). The folder and the
// chain above it, up to the home, are checked as OpenSSH checks ~/.ssh: a
// folder another user could change is refused, by a message that names it
// and how to mend it, and nothing is made inside it.
TEST(Folders, TheDataFolderIsUsedOnlyWhereNoOtherUserCanChangeIt) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  ScopedEnv env;
  const fs::path home = env.root() / "home", local = home / ".local", share = local / "share";
  const fs::path data = share / "Pelora";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("LOCALAPPDATA");
  const uid_t other = pelora::testing::kOtherUser;
  struct Case {
    const char* name;
    std::function<void()> make;
    fs::path named;  // the folder the refusal names
  };
  const Case refused[] = {
      {"data home open to all", [&] { ::chmod(share.c_str(), 0777); }, share},
      {"a folder above it open to a group of others",
       [&] {
         (void)!::chown(local.c_str(), -1, other);
         ::chmod(local.c_str(), 0775);
       },
       local},
      {"the home open to others", [&] { ::chmod(home.c_str(), 0703); }, home},
      {"data home of another user's", [&] { (void)!::chown(share.c_str(), other, other); }, share},
      {"the folder made first by another user",
       [&] {
         fs::create_directory(data);
         (void)!::chown(data.c_str(), other, other);
       },
       data},
      {"the folder a link of another user's",
       [&] {
         fs::create_directories(env.root() / "theirs");
         pelora::testing::PlantLink(data, env.root() / "theirs");
       },
       data},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(env.root() / "theirs");
    fs::create_directories(share);
    c.make();
    std::wstring message;
    int32_t code = 0;
    try {
      PerUserDataFolder();
    } catch (const hresult_error& e) {
      code = e.code();
      message = e.message();
    }
    EXPECT_EQ(code, E_ACCESSDENIED);
    EXPECT_NE(message.find(L", but " + to_wide(c.named.string()) + L" "), std::wstring::npos) << to_utf8(message);
    std::error_code ec;
    if (c.named != data) EXPECT_FALSE(fs::exists(data, ec)) << "made inside a folder another user can change";
  }
  // Message for a folder open to others says how to mend it.
  fs::remove_all(home);
  fs::create_directories(share);
  ::chmod(share.c_str(), 0777);
  try {
    PerUserDataFolder();
    ADD_FAILURE() << "not refused";
  } catch (const hresult_error& e) {
    EXPECT_NE(e.message().find(L"chmod go-w " + to_wide(share.string())), std::wstring::npos) << to_utf8(e.message());
  }

  // What passes: folders others may read, a sticky folder such as the
  // temporary folder above a folder of the user's own, the user's own link to
  // a folder elsewhere; the user's own folder opened to others is narrowed.
  fs::remove_all(home);
  fs::create_directories(share);
  ::chmod(home.c_str(), 0755);
  EXPECT_EQ(PerUserDataFolder(), data);
  ::chmod(data.c_str(), 0777);
  EXPECT_EQ(PerUserDataFolder(), data);
  EXPECT_EQ(mode_of(data), 0700u);
  fs::remove_all(data);
  fs::create_directories(env.root() / "elsewhere" / "P");
  fs::create_directory_symlink(env.root() / "elsewhere" / "P", data);
  EXPECT_EQ(PerUserDataFolder(), data);
  const fs::path shared = env.root() / "tmp";
  pelora::testing::MakeSharedFolder(shared);
  fs::create_directory(shared / "mine");
  ::setenv("LOCALAPPDATA", (shared / "mine").c_str(), 1);
  EXPECT_EQ(PerUserDataFolder(), shared / "mine" / "Pelora");

  // A home made with a umask of 002 on a system that gives each user a group
  // of their own: its folders writable by that group, which holds the user
  // alone, are the user's alone.
  ::setenv("LOCALAPPDATA", data.parent_path().c_str(), 1);
  const passwd* me = ::getpwuid(::geteuid());
  const group* mine = me ? ::getgrgid(me->pw_gid) : nullptr;
  if (mine == nullptr || mine->gr_mem[0] != nullptr) GTEST_SKIP() << "this user's group is not a group of its own";
  fs::remove_all(home);
  fs::create_directories(share);
  for (const fs::path& d : {home, local, share}) {
    (void)!::chown(d.c_str(), -1, me->pw_gid);
    ::chmod(d.c_str(), 0775);
  }
  EXPECT_EQ(PerUserDataFolder(), data);
}

TEST(Files, AtomicWriteReplacesWholeFileOwnerOnly) {
  ScopedEnv env;
  auto f = env.root() / "state.json";
  WriteFileAtomic(f, "first");
  WriteFileAtomic(f, "second");
  EXPECT_EQ(ReadFileBytes(f).value(), "second");
  EXPECT_EQ(mode_of(f), 0600u);
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(env.root())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
  EXPECT_FALSE(TryWriteFileAtomic(env.root() / "missing" / "x", "y"));
  EXPECT_FALSE(ReadFileBytes(env.root() / "nope"));
  EXPECT_TRUE(EnsureDirectory(env.root() / "a" / "b"));
  EXPECT_EQ(mode_of(env.root() / "a" / "b"), 0700u);
}

TEST(Registry, KeysAndValuesPersistInTheStoreFile) {
  ScopedEnv env;
  ::setenv("LOCALAPPDATA", env.root().c_str(), 1);
  const wchar_t* key = L"Software\\Classes\\net.pelora\\shell\\open\\command";
  EXPECT_FALSE(registry::KeyExists(key));
  EXPECT_TRUE(registry::SetString(key, L"", L"\"/opt/pelora\" \"%1\""));
  EXPECT_TRUE(registry::SetString(L"Software\\Classes\\net.pelora", L"URL Protocol", L""));
  EXPECT_TRUE(registry::SetDword(L"Software\\Classes\\net.pelora", L"EditFlags", 2));
  EXPECT_EQ(registry::GetString(L"software\\CLASSES\\net.pelora\\shell\\open\\command", L"").value(),
            L"\"/opt/pelora\" \"%1\"");
  EXPECT_EQ(registry::GetDword(L"Software\\Classes\\net.pelora", L"editflags").value(), 2u);
  EXPECT_FALSE(registry::GetString(L"Software\\Classes\\net.pelora", L"EditFlags"));  // wrong type
  EXPECT_EQ(registry::SubKeys(L"Software\\Classes\\net.pelora"), std::vector<std::wstring>{L"shell"});
  EXPECT_EQ(mode_of(registry::StoreFile()), 0600u);
  EXPECT_TRUE(registry::DeleteValue(L"Software\\Classes\\net.pelora", L"EditFlags"));
  EXPECT_FALSE(registry::DeleteValue(L"Software\\Classes\\net.pelora", L"EditFlags"));
  EXPECT_TRUE(registry::DeleteTree(L"Software\\Classes\\net.pelora"));
  EXPECT_FALSE(registry::KeyExists(key));
  EXPECT_TRUE(registry::KeyExists(L"Software\\Classes"));
}

TEST(Registry, UnreadableStoreCountsAsEmpty) {
  ScopedEnv env;
  ::setenv("LOCALAPPDATA", env.root().c_str(), 1);
  WriteFileAtomic(registry::StoreFile(), "{not json");
  EXPECT_FALSE(registry::GetString(L"A", L"b"));
  EXPECT_TRUE(registry::SetString(L"A", L"b", L"c"));
  EXPECT_EQ(registry::GetString(L"a", L"B").value(), L"c");
}

TEST(Process, PipesCarryInputAndOutputAndExitCode) {
  ProcessStartInfo si;
  si.program = "/bin/sh";
  si.arguments = {L"-c", L"read line; echo \"out:$line\"; echo \"err:$1\" >&2; exit 3", L"sh", L"a b"};
  auto r = ChildProcess::Run(si, "hello\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.standard_output, "out:hello\n");
  EXPECT_EQ(r.standard_error, "err:a b\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, EnvironmentBlockReplacesOurs) {
  ProcessStartInfo si;
  si.program = "sh";  // looked up on PATH
  si.arguments = {L"-c", L"echo \"$PELORA_TELEMETRY-${HOME:-none}\""};
  si.environment_block = std::wstring(L"PELORA_TELEMETRY=0\0PATH=/usr/bin:/bin\0\0", 39);
  EXPECT_EQ(ChildProcess::Run(si).standard_output, "0-none\n");
  EXPECT_EQ(SplitEnvironmentBlock(si.environment_block).size(), 2u);
}

TEST(Process, LinesKillAndMissingProgram) {
  ProcessStartInfo si;
  si.program = "/bin/sh";
  si.arguments = {L"-c", L"echo one; echo two; exec sleep 60"};
  auto p = ChildProcess::Start(si);
  EXPECT_EQ(p.ReadOutputLine().value(), "one");
  EXPECT_EQ(p.ReadOutputLine().value(), "two");
  EXPECT_FALSE(p.HasExited());
  EXPECT_TRUE(p.Kill());
  EXPECT_EQ(p.Wait(), 128 + 9);
  EXPECT_FALSE(p.ReadOutputLine());
  EXPECT_FALSE(p.Kill());

  ProcessStartInfo missing;
  missing.program = "/nonexistent/pelora-tool";
  EXPECT_THROW(ChildProcess::Start(missing), hresult_error);
}

TEST(Process, RunKillsAtTheDeadlineAndSurvivesAClosedInput) {
  ProcessStartInfo si;
  si.program = "/bin/sh";
  si.arguments = {L"-c", L"exec sleep 60"};
  auto r = ChildProcess::Run(si, {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(r.timed_out);
  // The child ignores its input and ends: writing a large input must not end us.
  si.arguments = {L"-c", L"exit 0"};
  auto r2 = ChildProcess::Run(si, std::string(1 << 20, 'x'));
  EXPECT_EQ(r2.exit_code, 0);
}

TEST(Random, BytesUuidsHashAndBase64) {
  auto a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  std::set<std::wstring> ids;
  for (int i = 0; i < 100; ++i) {
    auto s = UuidToString(UuidCreate());
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[8], L'-');
    EXPECT_EQ(s[14], L'4');
    for (wchar_t c : s) EXPECT_TRUE(c == L'-' || (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'));
    ids.insert(s);
  }
  EXPECT_EQ(ids.size(), 100u);
  auto h = Sha256("abc");
  EXPECT_EQ(h[0], 0xba);
  EXPECT_EQ(h[31], 0xad);
  struct Case {
    std::string raw, b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw.data(), c.raw.size()), c.b64);
    std::vector<uint8_t> out;
    ASSERT_TRUE(Base64Decode(c.b64, out));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.raw);
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(Base64Decode("Zm8", out));  // padding optional
  EXPECT_FALSE(Base64Decode("Zm9v!", out));
  EXPECT_FALSE(Base64Decode("Z", out));
}

TEST(Device, NamesAndTestOverride) {
  EXPECT_FALSE(ComputerName().empty());
  SetDeviceFriendlyNameForTesting(L"");
  EXPECT_EQ(DeviceFriendlyName(), L"");
  SetDeviceFriendlyNameForTesting(std::nullopt);
  EXPECT_FALSE(DeviceFriendlyName().empty());
}

TEST(Launcher, TestHandlerRecordsLaunches) {
  TestPump pump;
  std::vector<std::wstring> launched;
  Launcher::SetLaunchHandlerForTesting([&](const std::wstring& u) {
    launched.push_back(u);
    return true;
  });
  auto op = Launcher::LaunchUriAsync(Uri(L"https://pelora.example/billing?x=a b"));
  EXPECT_TRUE(pump.Await(op));
  Launcher::SetLaunchHandlerForTesting(nullptr);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0], L"https://pelora.example/billing?x=a%20b");
}

}  // namespace

namespace {

TEST(Process, WaitForGivesTheCodeOrNothingInTime) {
  ProcessStartInfo si;
  si.program = "/bin/sh";
  si.arguments = {L"-c", L"read x; exit 7"};
  auto p = ChildProcess::Start(si);
  EXPECT_FALSE(p.WaitFor(std::chrono::milliseconds(20)));
  p.CloseInput();
  EXPECT_EQ(p.WaitFor(std::chrono::seconds(30)), 7);
  EXPECT_EQ(p.Wait(), 7);
}

}  // namespace
