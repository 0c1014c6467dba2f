// The provider's vocabulary: path forms, temporary upload names, the
// progress throttle and its scaling, the sync-root identifier and the
// folder the sync roots live in.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PeloraWindows/files/local_paths.h"
#include "PeloraWindows/files/registration.h"
#include "PeloraWindows/files/roots.h"
#include "platform/error.h"
#include "platform/strings.h"
#include "testing/kit/shared_folder.h"

using namespace pelora::winclient::files;

namespace {

// The relative form uses backslashes and has no leading one; the remote form uses slashes and
// starts with one. The name only labels the test instance, through the lambda at the end of the
// suite.
struct RemoteCase {
  const char* name;
  std::wstring relative;
  std::string remote;
};
class RemotePathOf : public ::testing::TestWithParam<RemoteCase> {};
TEST_P(RemotePathOf, GivesTheRemoteForm) { EXPECT_EQ(RemotePath(GetParam().relative), GetParam().remote); }
// A run of leading backslashes collapses into the single slash that starts a remote path, a
// trailing one is dropped, and the empty relative path is the root "/". The last case pins the
// encoding: U+00E9 becomes the bytes c3 a9 and U+00E0 becomes c3 a0.
INSTANTIATE_TEST_SUITE_P(Paths, RemotePathOf,
                         ::testing::Values(RemoteCase{"root", L"", "/"}, RemoteCase{"nested", L"a\\b", "/a/b"},
                                           RemoteCase{"leading", L"\\\\a", "/a"},
                                           RemoteCase{"trailing", L"a\\b\\", "/a/b"},
                                           RemoteCase{"utf8", L"d\u00e9j\u00e0", "/d\xc3\xa9j\xc3\xa0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An expected nullopt means the path must be refused. That differs from an empty string, which is
// the valid answer for the root.
struct LocalCase {
  const char* name;
  std::string remote;
  std::optional<std::wstring> relative;
};
class LocalRelativePathOf : public ::testing::TestWithParam<LocalCase> {};
TEST_P(LocalRelativePathOf, GivesTheLocalFormOrRefusesIt) {
  EXPECT_EQ(LocalRelativePath(GetParam().remote), GetParam().relative);
}
// A remote name comes from the server, so whatever could change its meaning as a local path is
// refused. "/a/../../x" would climb above the root, and the backslashes in "/a\..\..\x" would turn
// one remote name into several local segments. One trailing slash is tolerated, while an empty
// segment in the middle is not.
INSTANTIATE_TEST_SUITE_P(Paths, LocalRelativePathOf,
                         ::testing::Values(LocalCase{"root", "/", L""}, LocalCase{"nested", "/a/b", L"a\\b"},
                                           LocalCase{"trailing", "/a/b/", L"a\\b"},
                                           LocalCase{"dotdot", "/a/../../x", std::nullopt},
                                           LocalCase{"dotdot_alone", "/..", std::nullopt},
                                           LocalCase{"dot", "/a/./b", std::nullopt},
                                           LocalCase{"empty_segment", "/a//b", std::nullopt},
                                           LocalCase{"backslash_in_name", "/a\\..\\..\\x", std::nullopt},
                                           LocalCase{"control", "/a\x01", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PathForms, JoinsLeavesAncestorsAndPrefixes) {
  // The root already ends in its separator, so joining to it must not give "//x". Locally the root
  // is the empty string, and a join must not start with a backslash.
  EXPECT_EQ(JoinRemote("/", "x"), "/x");
  EXPECT_EQ(JoinRemote("/a", "x"), "/a/x");
  EXPECT_EQ(JoinLocal(L"", L"x"), L"x");
  EXPECT_EQ(JoinLocal(L"a", L"x"), L"a\\x");
  EXPECT_EQ(LeafName(L"a\\b\\c.txt"), L"c.txt");
  EXPECT_EQ(LeafName(L"c.txt"), L"c.txt");
  // The nearest folder comes first and the root, an empty string, comes last. The root itself has
  // no ancestors, so a loop over them ends there.
  EXPECT_EQ(Ancestors(L"a\\b\\c"), (std::vector<std::wstring>{L"a\\b", L"a", L""}));
  EXPECT_EQ(Ancestors(L"a"), (std::vector<std::wstring>{L""}));
  EXPECT_TRUE(Ancestors(L"").empty());
  // A prefix counts only when it ends at a separator: "a\b" is under "a", but "ab" merely shares
  // its first letter.
  EXPECT_TRUE(IsSameOrUnder(std::wstring_view(L"a\\b"), L"a", L'\\'));
  EXPECT_FALSE(IsSameOrUnder(std::wstring_view(L"ab"), L"a", L'\\'));
  // The two spellings of the root need their own handling. The empty prefix holds everything, and
  // "/" already ends in the separator, so in "/x/y" the character after the prefix is "x" and not
  // another slash.
  EXPECT_TRUE(IsSameOrUnder(std::wstring_view(L"x"), L"", L'\\'));
  EXPECT_TRUE(IsSameOrUnder(std::string_view("/x/y"), "/", '/'));
  EXPECT_TRUE(IsSameOrUnder(std::string_view("/x"), "/x", '/'));
  EXPECT_FALSE(IsSameOrUnder(std::string_view("/xy"), "/x", '/'));
}

struct TempCase {
  const char* name;
  const char* text;
  bool temp;
};
class TempUploadName : public ::testing::TestWithParam<TempCase> {};
TEST_P(TempUploadName, IsRecognisedInBothForms) {
  // The texts are plain ASCII, so widening them character by character gives the same name, and
  // the narrow and wide overloads can be held to one expected answer.
  const std::string s = GetParam().text;
  EXPECT_EQ(IsTempUploadName(std::string_view(s)), GetParam().temp);
  EXPECT_EQ(IsTempUploadName(std::wstring_view(std::wstring(s.begin(), s.end()))), GetParam().temp);
}
// The accepted shape is a dot, a name that isn't empty, ".pelora-put-", at least one digit, a
// hyphen and exactly eight lower-case hex digits. In "marker_second" the marker follows the first
// dot directly, so no name is left between them and it is refused.
INSTANTIATE_TEST_SUITE_P(Names, TempUploadName,
                         ::testing::Values(TempCase{"shape", ".report.pdf.pelora-put-12-0a1b2c3d", true},
                                           TempCase{"one_digit", ".a.pelora-put-7-deadbeef", true},
                                           TempCase{"upper_hex", ".report.pdf.pelora-put-12-0A1B2C3D", false},
                                           TempCase{"seven_hex", ".report.pdf.pelora-put-12-0a1b2c3", false},
                                           TempCase{"nine_hex", ".report.pdf.pelora-put-12-0a1b2c3d4", false},
                                           TempCase{"no_dot", "report.pdf.pelora-put-12-0a1b2c3d", false},
                                           TempCase{"no_digits", ".report.pdf.pelora-put--0a1b2c3d", false},
                                           TempCase{"marker_second", "..pelora-put-12-0a1b2c3d", false},
                                           TempCase{"plain", "report.pdf", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The steps of a case run in order on one throttle, so whether a step reports depends on the last
// step that did.
struct ThrottleStep {
  uint64_t done;
  int64_t ms;
  bool report;
};
struct ThrottleCase {
  const char* name;
  uint64_t total;
  std::vector<ThrottleStep> steps;
};
class Throttle : public ::testing::TestWithParam<ThrottleCase> {};
TEST_P(Throttle, ReportsOnAStepOfOnePercentOrAfter500ms) {
  TransferThrottle t;
  t.Start(GetParam().total);
  // The throttle takes its time in nanoseconds, hence the factor of a million on the milliseconds
  // of the table.
  for (const auto& s : GetParam().steps)
    EXPECT_EQ(t.ShouldReport(s.done, s.ms * 1'000'000), s.report) << s.done << " at " << s.ms << " ms";
}
// The first call reports whatever the count. In "percent", 1500 is only 500 bytes past the report
// at 1000, so it stays quiet. In "interval", 20 bytes are enough once 500 ms have passed. In
// "no_growth", even 5 seconds bring no report without new bytes. With a total of 500, a single new
// byte already reports.
INSTANTIATE_TEST_SUITE_P(
    Progress, Throttle,
    ::testing::Values(
        // 1 % of 100000 is 1000 bytes.
        ThrottleCase{"percent", 100000, {{0, 0, true}, {999, 1, false}, {1000, 2, true}, {1500, 3, false}}},
        ThrottleCase{"interval", 100000, {{0, 0, true}, {10, 499, false}, {20, 500, true}}},
        ThrottleCase{"no_growth", 100000, {{500, 0, true}, {500, 5000, false}, {400, 6000, false}}},
        ThrottleCase{"end", 100000, {{0, 0, true}, {100000, 1, true}}},
        ThrottleCase{"small_total", 500, {{0, 0, true}, {1, 1, true}, {2, 2, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Progress, ScaleKeepsTheProportionAbove4GiB) {
  // The arguments are total and then completed, but the result is completed and then total. Values
  // that fit in 32 bits come back unchanged, and a count beyond the total is cut to the total.
  EXPECT_EQ(ScaleProgress(100, 40), std::make_pair(40u, 100u));
  EXPECT_EQ(ScaleProgress(100, 400), std::make_pair(100u, 100u));
  // 10 << 32 doesn't fit in 32 bits, so both numbers must shrink together; half done has to stay
  // exactly half.
  auto [done, total] = ScaleProgress(10ull << 32, 5ull << 32);
  EXPECT_LE(total, 0xFFFFFFFFu);
  EXPECT_EQ(done * 2, total);
  // The limit is inclusive: 8388608 bytes count as large, one byte less does not.
  EXPECT_TRUE(IsLargeTransfer(8 * 1024 * 1024));
  EXPECT_FALSE(IsLargeTransfer(8 * 1024 * 1024 - 1));
  EXPECT_EQ(UploadFailureText(L"a.txt"), L"Couldn't upload a.txt. It will try again.");
}

struct IdCase {
  const char* name;
  std::wstring root;
  std::wstring id;
};
class SyncRootId : public ::testing::TestWithParam<IdCase> {};
TEST_P(SyncRootId, KeepsSafeCharactersOnly) {
  EXPECT_EQ(MakeSyncRootId(L"Pelora", L"S-1-5-21-1", GetParam().root), GetParam().id);
}
// An exclamation mark separates the three parts of the id, so one inside the last part must be
// replaced too: "a b/c!d" followed by U+00E9 becomes "a_b_c_d_". An empty root gives "_", so the
// last part is not left empty.
INSTANTIATE_TEST_SUITE_P(Registration, SyncRootId,
                         ::testing::Values(IdCase{"plain", L"ws-1.a_b", L"Pelora!S-1-5-21-1!ws-1.a_b"},
                                           IdCase{"replaced", L"a b/c!d\u00e9", L"Pelora!S-1-5-21-1!a_b_c_d_"},
                                           IdCase{"empty", L"", L"Pelora!S-1-5-21-1!_"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user without USERPROFILE and HOME (here "nobody", whose home does not
// exist) keeps the synced folders in a folder of the user's own, never in one
// that another user made in the shared temporary folder first.
TEST(FilesHome, WithoutAProfileFolderTheFolderMustBeTheUsersOwn) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/pelora-files-home-XXXXXX";
  // mkdtemp fills in the X characters in place, so the template has to be a writable array. It
  // creates the folder with mode 0700, and the other user must be able to pass through it, hence
  // the chmod.
  const fs::path root = ::mkdtemp(tmpl);
  ::chmod(root.c_str(), 0755);
  const fs::path shared = root / "tmp";
  pelora::testing::MakeSharedFolder(shared);
  const uid_t user = pelora::testing::kOtherUser;
  // FilesHomeFolder as the user, in a child: 0 with the folder on out, 2 when refused.
  auto run = [&](std::string& home) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    // Giving up root can't be undone and the environment belongs to the whole process, so both
    // changes are made in a child.
    pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      ::unsetenv("USERPROFILE");
      ::unsetenv("HOME");
      ::setenv("TMPDIR", shared.c_str(), 1);
      // The group goes first: after setuid the process no longer has the right to change it.
      if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(5);
      try {
        std::string text = pelora::platform::to_utf8(FilesHomeFolder());
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
      } catch (const pelora::platform::hresult_error& e) {
        ::_exit(e.code() == pelora::platform::E_ACCESSDENIED ? 2 : 3);
      }
    }
    ::close(out[1]);
    // The parent has closed its own write end, so read returns 0 once the child is gone. Reading
    // comes before waitpid so that the child can't block on a full pipe.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) home.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // Another user (here root) made both the old fixed name and the user's own one first.
  const fs::path own = shared / ("pelora-" + std::to_string(user));
  pelora::testing::PlantFolder(shared / "Pelora" / "files", 0);
  pelora::testing::PlantFolder(own, 0);
  std::string home;
  EXPECT_EQ(run(home), 2) << home;

  // Only the user's own name is freed. The planted "Pelora/files" stays, so the success below
  // shows that the fixed name isn't used.
  fs::remove(own);
  home.clear();
  ASSERT_EQ(run(home), 0);
  EXPECT_EQ(home, own.string() + "\\.pelora\\files");
  for (const fs::path& p : {own, own / ".pelora", own / ".pelora" / "files"}) {
    // lstat doesn't follow links, so a link to a suitable folder would not pass for the folder
    // itself.
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, user) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  fs::remove_all(root);
}

// With a home, the synced folders live in its ".pelora\files": a folder on
// the way there that another user may write to, or a files folder that is a
// link of theirs, is refused as the data folder is; the home as users have it
// is taken.
TEST(FilesHome, AFolderOnTheWayThatAnotherUserCouldChangeIsRefused) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/pelora-files-home-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path home = root / "home";
  // The values are copied because setenv and unsetenv may invalidate what getenv returned.
  // Afterwards the pointers only tell whether a variable was set at all.
  const char* saved_profile = std::getenv("USERPROFILE");
  const std::string profile = saved_profile ? saved_profile : "";
  ::unsetenv("USERPROFILE");
  const char* saved_home = std::getenv("HOME");
  const std::string old_home = saved_home ? saved_home : "";
  ::setenv("HOME", home.c_str(), 1);
  auto code = [] {
    try {
      FilesHomeFolder();
    } catch (const pelora::platform::hresult_error& e) {
      return e.code();
    }
    return 0;
  };
  // The mode is set with chmod because the umask would strip bits from a mode given at creation.
  fs::create_directories(home / ".pelora");
  ::chmod((home / ".pelora").c_str(), 0777);
  EXPECT_EQ(code(), pelora::platform::E_ACCESSDENIED);
  // The refusal has to come before anything is created below the open folder.
  EXPECT_FALSE(fs::exists(home / ".pelora" / "files"));
  ::chmod((home / ".pelora").c_str(), 0700);
  fs::create_directories(root / "theirs");
  // The folder above is back to 0700, so the link alone must cause this refusal.
  pelora::testing::PlantLink(home / ".pelora" / "files", root / "theirs");
  EXPECT_EQ(code(), pelora::platform::E_ACCESSDENIED);
  // This removes the link and not the folder it points to.
  fs::remove(home / ".pelora" / "files");
  EXPECT_EQ(code(), 0);
  EXPECT_TRUE(fs::is_directory(home / ".pelora" / "files"));
  // Later tests in this process share the environment, so a variable that was unset before is
  // unset again and not left empty.
  if (saved_home)
    ::setenv("HOME", old_home.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (saved_profile) ::setenv("USERPROFILE", profile.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
