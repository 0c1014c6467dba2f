// Session hand-over and SSH set-up through a script standing in for
// `pelora`: which command lines run in which order, what each failure gives,
// and how a sign-out and a set-up share the one turn.
#include "PeloraWindows/ssh/setup.h"

#include <atomic>
#include <fstream>
#include <future>

#include "PeloraWindows/ssh/cli_runner.h"
#include "PeloraWindows/ssh/tests/bridge_fixture.h"
#include "platform/device.h"

namespace pelora::ssh {
namespace {

using namespace std::chrono_literals;
using testing::BridgeFolders;
using testing::Slurp;

// Logs every command line (one argument a line, blank line between runs, a
// run's record in one write) and answers by the command words. A file named
// after the words ("auth-import.fail", "logout.fail") makes that command fail;
// a file "auth-import.hold" makes the import wait until it is removed.
constexpr const char* kScript = R"(dir=$(dirname "$0")
rec=$(for a in "$@"; do printf '%s\n' "$a"; done; echo .)
printf '%s\n' "${rec%.}" >> "$dir/calls"
words="$1-$2"
case "$1" in logout) words=logout ;; esac
if [ "$words" = auth-import ]; then
  cat > "$dir/stdin"
  while [ -e "$dir/auth-import.hold" ]; do sleep 0.01; done
fi
if [ -e "$dir/$words.fail" ]; then echo "pelora: $words refused"; exit 1; fi
exit 0
)";

struct SetupFixture : ::testing::Test {
  void SetUp() override { f.InstallScript(kScript); }
  std::string Calls() const { return Slurp(f.Bin() / "calls"); }
  void Touch(const char* name) const { std::ofstream(f.Bin() / name) << ""; }
  BridgeFolders f;
};

TEST_F(SetupFixture, ImportsThenSetsUpWithTheLabelAsOneArgument) {
  auto r = SetUpSsh(L"tok", L"Ada's \"PC\" \\");
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.no_tool);
  EXPECT_EQ(r.message, L"");
  EXPECT_EQ(Calls(), "auth\nimport\n\nssh\nsetup\n--label\nAda's \"PC\" \\\n\n");
  EXPECT_EQ(Slurp(f.Bin() / "stdin"), "{\"refresh_token\":\"tok\"}");
}

TEST_F(SetupFixture, AnEmptyLabelTakesTheComputerName) {
  ASSERT_FALSE(platform::ComputerName().empty());
  EXPECT_TRUE(SetUpSsh(L"tok", L"").ok);
  EXPECT_NE(Calls().find("--label\n" + platform::to_utf8(platform::ComputerName()) + "\n"), std::string::npos);
}

TEST_F(SetupFixture, AFailedImportStopsBeforeSetUp) {
  Touch("auth-import.fail");
  auto r = SetUpSsh(L"tok", L"pc");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, L"auth-import refused");
  EXPECT_EQ(Calls().find("setup"), std::string::npos);
}

TEST_F(SetupFixture, AFailedSetUpGivesItsLine) {
  Touch("ssh-setup.fail");
  auto r = SetUpSsh(L"tok", L"pc");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, L"ssh-setup refused");
}

TEST_F(SetupFixture, NoTokenRunsNothing) {
  auto r = SetUpSsh(L"", L"pc");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, L"Sign in first.");
  EXPECT_EQ(Calls(), "");
}

TEST(Setup, NoProgramWinsOverEverything) {
  BridgeFolders f;
  auto r = SetUpSsh(L"", L"pc");
  EXPECT_TRUE(r.no_tool);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, L"");
  LogOutCli();  // nothing to run, nothing noted
  EXPECT_FALSE(LogoutPendingNow());
}

TEST_F(SetupFixture, ASignOutDuringTheHandOverWaitsThenUndoesIt) {
  Touch("auth-import.hold");
  auto setup = std::async(std::launch::async, [] { return SetUpSsh(L"tok", L"pc"); });
  ASSERT_TRUE(testing::Within(30000ms, [&] { return std::filesystem::exists(f.Bin() / "stdin"); }));
  EXPECT_TRUE(CliBusy());
  auto logout = std::async(std::launch::async, [] { LogOutCli(); });
  // The logout waits for its turn while the import runs.
  EXPECT_EQ(logout.wait_for(200ms), std::future_status::timeout);
  std::filesystem::remove(f.Bin() / "auth-import.hold");
  auto r = setup.get();
  logout.get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, L"Sign in first.");
  // No set-up after the sign-out; the logout ran last.
  EXPECT_EQ(Calls(), "auth\nimport\n\nlogout\n\n");
  EXPECT_FALSE(LogoutPendingNow());
  EXPECT_FALSE(CliBusy());
}

TEST_F(SetupFixture, ASetUpQueuedBehindASignOutReadsNoToken) {
  // The token is read when the set-up has its turn: after the sign-out
  // cleared it, there is nothing to hand over.
  std::atomic<bool> signedOut{false};
  Touch("auth-import.hold");
  auto first = std::async(std::launch::async, [] { return SetUpSsh(L"tok", L"pc"); });
  ASSERT_TRUE(testing::Within(30000ms, [&] { return std::filesystem::exists(f.Bin() / "stdin"); }));
  auto second = std::async(std::launch::async, [&] {
    return SetUpSshWith([&] { return signedOut ? std::wstring() : std::wstring(L"tok"); }, L"pc");
  });
  signedOut = true;  // the sign-out clears the stored sign-in before its logout
  std::filesystem::remove(f.Bin() / "auth-import.hold");
  first.get();
  EXPECT_EQ(second.get().message, L"Sign in first.");
}

TEST_F(SetupFixture, AFailedLogoutIsRunAgainBeforeTheNextRun) {
  Touch("logout.fail");
  LogOutCli();
  EXPECT_TRUE(LogoutPendingNow());
  RetryPendingLogout();  // still failing: still pending
  EXPECT_TRUE(LogoutPendingNow());
  std::filesystem::remove(f.Bin() / "logout.fail");
  EXPECT_TRUE(SetUpSsh(L"tok", L"pc").ok);
  EXPECT_FALSE(LogoutPendingNow());
  EXPECT_EQ(Calls(), "logout\n\nlogout\n\nlogout\n\nauth\nimport\n\nssh\nsetup\n--label\npc\n\n");
}

TEST_F(SetupFixture, APendingLogoutIsRunAtTheNextStart) {
  Touch("logout.fail");
  LogOutCli();
  std::filesystem::remove(f.Bin() / "logout.fail");
  RetryPendingLogout();
  EXPECT_FALSE(LogoutPendingNow());
  EXPECT_EQ(Calls(), "logout\n\nlogout\n\n");
}

}  // namespace
}  // namespace pelora::ssh
