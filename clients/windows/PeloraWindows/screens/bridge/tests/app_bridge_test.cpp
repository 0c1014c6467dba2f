// App's side of the bridge with a script standing in for `pelora`: the SSH
// access block in each set-up state, its buttons, the set-up run's states,
// and what opening an app does with and without SSH host entries.
#include <fstream>
#include <future>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/ui_fixture.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/ssh/cli_runner.h"
#include "PeloraWindows/ssh/setup.h"
#include "PeloraWindows/ssh/tests/bridge_fixture.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "platform/clipboard.h"

namespace pelora::ui::testing {
namespace {

using namespace std::chrono_literals;
using pelora::ssh::testing::BridgeFolders;
using pelora::ssh::testing::Slurp;

// `pelora`: logs each run's words; "auth import" fails when the file
// "auth-import.fail" exists and waits while "auth-import.hold" exists;
// "ssh setup" writes the file "hosts" as ssh_config; "open" prints a starting
// event and ends.
constexpr const char* kScript = R"(dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
case "$1 $2" in
  "auth import")
    cat > /dev/null
    while [ -e "$dir/auth-import.hold" ]; do sleep 0.01; done
    if [ -e "$dir/auth-import.fail" ]; then echo "pelora: the handed-over session was refused: no"; exit 1; fi ;;
  "ssh setup")
    mkdir -p "$USERPROFILE/.pelora"
    [ -e "$dir/hosts" ] && cp "$dir/hosts" "$USERPROFILE/.pelora/ssh_config" ;;
  open*)
    echo '{"event":"starting"}' ;;
esac
exit 0
)";

// Runs the app against a shell script in place of the command-line program. Tests steer the script
// through control files made with Touch and read what it was asked to do through Calls. Each test
// begins with the launch set-up finished in state 2, the script installed and no run of it logged
// yet.
struct Bridge : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    folders = std::make_unique<BridgeFolders>();
    // Launched without the program: the start-up set-up finds none.
    Launch();
    // The launch set-up must end before the script is installed. Otherwise it could find the
    // script, leave another state behind and add a run to the log that tests count.
    ASSERT_TRUE(pump.RunUntil([&] { return !app->SshSetupRunning; }));
    ASSERT_EQ(app->SshSetupState, 2u);
    folders->InstallScript(kScript);
  }
  // The order matters: closing the tunnels lets their readers end, and waiting for them means no
  // more changes come from there. The pump then runs the strip refreshes already posted while the
  // app still exists. The folders go after that, once the script's processes are done with them.
  void TearDown() override {
    pelora::ssh::AppTunnels::Instance().CloseAll();
    pelora::ssh::AppTunnels::Instance().WaitForReadersForTesting(30000ms);
    pump.RunUntilIdle();
    folders.reset();
    AppFixture::TearDown();
  }
  std::string Calls() const { return Slurp(folders->Bin() / "calls"); }
  // An empty text still creates the file, which is enough for the script's existence checks. The
  // temporary stream closes at the end of the statement, so the content is on disk before the next
  // step.
  void Touch(const char* name, const std::string& text = {}) const { std::ofstream(folders->Bin() / name) << text; }
  std::vector<std::wstring> TailTexts() { return drv::VisibleTexts(app->BuildTerminalTail()); }
  // Matches the whole argument line, so a wrong workspace, machine or missing flag counts as not
  // opened. The log only grows, so once true this stays true for the test.
  bool Opened() const { return Calls().find("open comfyui ws-1 --machine gpu-box --install") != std::string::npos; }
  std::vector<pelora::ssh::AppTunnel> Tunnels() {
    return pelora::ssh::AppTunnels::Instance().List(pelora::ssh::AppTunnels::Key(L"ws-1", L"gpu-box"));
  }
  std::unique_ptr<BridgeFolders> folders;
};

// Compares whole strings. That is what lets a case demand kKeyHosts and forbid kKey, although the
// first begins with the second.
bool Has(const std::vector<std::wstring>& texts, const std::wstring& t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

struct TailCase {
  const char* name;
  // As RunSshSetup sets it: 0 running, 1 done, 2 no program, 3 failed. Any other value draws an
  // empty block.
  uint32_t state;
  std::wstring message;
  std::string hosts;  // ssh_config
  // These need to be present, in any order and among other texts. An empty list is stricter: the
  // block must then show no text at all.
  std::vector<std::wstring> shown;
  std::vector<std::wstring> absent;
};

class TerminalTail : public Bridge, public ::testing::WithParamInterface<TailCase> {};

// Sets the state directly instead of running a set-up. The hosts are read from ssh_config while
// the block is built, so the file has to be written before TailTexts.
TEST_P(TerminalTail, ShowsTheSetUpState) {
  const auto& c = GetParam();
  if (!c.hosts.empty()) folders->WriteSshConfig(c.hosts);
  app->SshSetupState = c.state;
  app->SshSetupMessage = c.message;
  const auto texts = TailTexts();
  for (const auto& t : c.shown) EXPECT_TRUE(Has(texts, t)) << pelora::util::ToUtf8(t);
  for (const auto& t : c.absent) EXPECT_FALSE(Has(texts, t)) << pelora::util::ToUtf8(t);
  if (c.shown.empty()) {
    EXPECT_TRUE(texts.empty());
  }
}

const std::wstring kKey = L"This PC has a key of its own.";
const std::wstring kKeyHosts = L"This PC has a key of its own. Connect to a workspace by its name:";

// Three and four hosts sit on either side of the list's limit. Three are all listed with no
// further line; with four, the fourth is replaced by the count 4 - 3 = 1.
INSTANTIATE_TEST_SUITE_P(
    States, TerminalTail,
    ::testing::Values(
        TailCase{"running", 0, L"", "", {L"Setting this PC up"}, {kKey}},
        TailCase{
            "done_without_hosts",
            1,
            L"",
            "",
            {kKey, L"The pelora command", L"Optional. ssh works without it.", L"Copy",
             L"Written on this PC: .pelora\\id_ed25519, .pelora\\ssh_config, and one Include line in .ssh\\config.",
             L"Refresh", L"Run after creating, renaming or deleting a workspace."},
            {kKeyHosts}},
        TailCase{"done_three_hosts",
                 1,
                 L"",
                 "Host a\nHost b\nHost c\n",
                 {kKeyHosts, L"ssh a", L"ssh b", L"ssh c"},
                 {kKey, L"and 1 more in .pelora\\ssh_config"}},
        TailCase{"done_four_hosts",
                 1,
                 L"",
                 "Host a\nHost b\nHost c\nHost d\n",
                 {L"ssh a", L"ssh c", L"and 1 more in .pelora\\ssh_config"},
                 {L"ssh d"}},
        TailCase{
            "no_program", 2, L"", "", {L"This build carries no command-line tool. Download it from pelora.net."}, {}},
        TailCase{"failed_without_message",
                 3,
                 L"",
                 "",
                 {L"This PC has no key of its own yet. Paste one above, or try again.", L"Setup failed.", L"Try again"},
                 {}},
        TailCase{"failed_with_message",
                 3,
                 L"could not reach the service",
                 "",
                 {L"could not reach the service"},
                 {L"Setup failed."}},
        TailCase{"unknown_state", 9, L"", "", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, TheBlockShowsThePathCommandAndCopyCopiesIt) {
  app->SshSetupState = 1;
  auto tail = app->BuildTerminalTail();
  EXPECT_TRUE(Has(drv::VisibleTexts(tail), pelora::ssh::PathCommand()));
  auto copy = drv::FindButton(tail, L"Copy");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(drv::Click(copy));
  EXPECT_EQ(pelora::platform::Clipboard::GetText(), pelora::ssh::PathCommand());
  // The click relabels the pressed button itself, so the new label is looked for in the same tree.
  EXPECT_TRUE(drv::FindButton(tail, L"Copied"));
  // Built again, it reads "Copy".
  EXPECT_TRUE(drv::FindButton(app->BuildTerminalTail(), L"Copy"));
}

// Follows one run from the press to its outcome by counting page builds: one for the first press,
// a second for the repeated press and a third when the run ends.
TEST_F(Bridge, RefreshShowsTheRunAtOnceAndItsOutcomeOnSettings) {
  Touch("hosts", "Host bench\n");
  app->CurrentPage = Page::Settings;
  app->SshSetupState = 1;
  app->Trace.pagesBuilt.clear();
  // Holds the script inside "auth import", so the running state can be checked without racing the
  // end of the run.
  Touch("auth-import.hold");
  ASSERT_TRUE(drv::Click(drv::FindButton(app->BuildTerminalTail(), L"Refresh")));
  // RunSshSetup sets the state before it first leaves the UI thread, so it can be read straight
  // after the click, without pumping.
  EXPECT_EQ(app->SshSetupState, 0u);
  EXPECT_EQ(app->Trace.pagesBuilt, std::vector<std::wstring>{L"settings"});
  EXPECT_TRUE(Has(TailTexts(), L"Setting this PC up"));
  // A second press starts no second run but rebuilds the page.
  app->SshSetupPressed();
  EXPECT_EQ(app->Trace.pagesBuilt.size(), 2u);
  std::filesystem::remove(folders->Bin() / "auth-import.hold");
  ASSERT_TRUE(pump.RunUntil([&] { return !app->SshSetupRunning; }, 30000ms));
  EXPECT_EQ(app->SshSetupState, 1u);
  EXPECT_EQ(app->Trace.pagesBuilt.size(), 3u);
  // First and last position agree when the words occur once; a second run would have logged them
  // again further down.
  EXPECT_EQ(Calls().find("auth import"), Calls().rfind("auth import"));  // one run
  EXPECT_TRUE(Has(TailTexts(), L"ssh bench"));
}

// The script prints its line with a "pelora: " prefix and exits with 1; the kept message is that
// line without the prefix. RunSshSetup is called directly because SshSetupPressed would add a page
// build of its own on Settings.
TEST_F(Bridge, AFailedRunKeepsItsLineAndElsewhereNothingIsRedrawn) {
  Touch("auth-import.fail");
  app->CurrentPage = Page::Workspace;
  app->Trace.pagesBuilt.clear();
  auto run = app->RunSshSetup();
  ASSERT_TRUE(pump.RunUntil([&] { return !app->SshSetupRunning; }, 30000ms));
  EXPECT_EQ(app->SshSetupState, 3u);
  EXPECT_EQ(app->SshSetupMessage, L"the handed-over session was refused: no");
  EXPECT_TRUE(app->Trace.pagesBuilt.empty());
}

TEST_F(Bridge, SignedOutTheRunAsksToSignIn) {
  pelora::auth::ClearTokens();
  auto run = app->RunSshSetup();
  ASSERT_TRUE(pump.RunUntil([&] { return !app->SshSetupRunning; }, 30000ms));
  EXPECT_EQ(app->SshSetupState, 3u);
  EXPECT_EQ(app->SshSetupMessage, L"Sign in first.");
  // An empty log shows that the missing token is noticed before the program is started at all.
  EXPECT_EQ(Calls(), "");
}

// ---- opening an app ---------------------------------------------------------

struct OpenCase {
  const char* name;
  std::string config;  // ssh_config before; empty: none
  bool answer;         // the set-up dialog's answer, when it is shown
  // What the script's "ssh setup" copies to ssh_config. When empty, the script still exits with 0
  // but leaves no host behind, which the app has to treat as a failure.
  std::string hostsWritten;
  // Null when the set-up is not made to fail.
  const char* failFile;  // makes the set-up fail
  bool noProgram;
  bool signedOut;
  // Whether the set-up question is expected at all.
  bool dialog;
  std::wstring info;  // the failure dialog's text; empty: none
  bool opened;
};

class OpenAppTunnelDecision : public Bridge, public ::testing::WithParamInterface<OpenCase> {};

// Prepares the files and the session, opens the app, answers the question if one is due, then
// checks the failure dialog and the script's log. All preparation comes first because
// OpenAppTunnel looks at the hosts as soon as it is called.
TEST_P(OpenAppTunnelDecision, OpensOrExplains) {
  const auto& c = GetParam();
  if (!c.config.empty()) folders->WriteSshConfig(c.config);
  if (!c.hostsWritten.empty()) Touch("hosts", c.hostsWritten);
  if (c.failFile) Touch(c.failFile);
  // The fixture has installed the script by now, so this case takes it away again.
  if (c.noProgram) std::filesystem::remove(folders->Cli());
  if (c.signedOut) pelora::auth::ClearTokens();
  app->OpenAppTunnel({L"comfyui", L"ComfyUI"}, L"ws-1", L"gpu-box");
  pump.RunUntilIdle();
  auto dialog = drv::OpenDialog(Root());
  // Stops the test on a mismatch, since the later steps would answer or wait for the wrong dialog.
  ASSERT_EQ(static_cast<bool>(dialog), c.dialog);
  if (dialog) {
    EXPECT_EQ(x::unbox_string(dialog->Title()).value_or(L""), L"Set up SSH access first");
    const auto texts = drv::VisibleTexts(x::as<x::UIElement>(dialog->Content()));
    EXPECT_TRUE(Has(texts,
                    L"This computer needs a key registered before ComfyUI can open here. Pelora can add one now \u2014 "
                    L"nothing to paste."));
    EXPECT_TRUE(
        Has(texts, L"The key belongs to this computer alone, and you can remove it in Settings \u2192 SSH keys."));
    EXPECT_EQ(dialog->PrimaryButtonText(), L"Set up access");
    EXPECT_EQ(dialog->CloseButtonText(), L"Cancel");
    ASSERT_TRUE(c.answer ? drv::AnswerDialog(Root(), x::ContentDialogButton::Primary)
                         : drv::AnswerDialog(Root(), L"Cancel"));
    // The set-up runs off the UI thread, so its end is awaited through what it leads to: a failure
    // dialog or an open call in the log. After Cancel neither is due, and the wait ends at once.
    ASSERT_TRUE(pump.RunUntil([&] { return drv::OpenDialog(Root()) || Opened() || !c.answer; }, 30000ms));
    pump.RunUntilIdle();
  }
  // The question has been answered by now, so a dialog still open here is the one that explains a
  // failure.
  auto info = drv::OpenDialog(Root());
  EXPECT_EQ(static_cast<bool>(info), !c.info.empty());
  if (info) {
    EXPECT_EQ(x::unbox_string(info->Title()).value_or(L""), L"Could not set up SSH access");
    EXPECT_EQ(x::unbox_string(info->Content()).value_or(L""), c.info);
    EXPECT_TRUE(drv::AnswerDialog(Root(), L"OK"));
    pump.RunUntilIdle();
  }
  if (c.opened) {
    // When hosts existed from the start, nothing has waited for the program yet. Its process
    // writes the log in its own time, so the single check below needs this wait first.
    EXPECT_TRUE(pump.RunUntil([&] { return Opened(); }, 30000ms));
  }
  EXPECT_EQ(Opened(), c.opened);
  // With no question asked, or with Cancel, no set-up may have run behind the user's back.
  if (!c.dialog || !c.answer) {
    EXPECT_EQ(Calls().find("auth import"), std::string::npos);
  }
}

// A host entry for another workspace is enough to open at once, while "Host *" names no host and
// still brings up the question. A set-up that succeeds but leaves no host has no message of its
// own, so the general failure text is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAppTunnelDecision,
    ::testing::Values(OpenCase{"another_workspaces_host_opens_at_once", "Host other\n", false, "", nullptr, false,
                               false, false, L"", true},
                      OpenCase{"cancel_does_nothing", "Host *\n", false, "", nullptr, false, false, true, L"", false},
                      OpenCase{"set_up_then_open", "", true, "Host bench\n", nullptr, false, false, true, L"", true},
                      OpenCase{"set_up_leaving_no_host", "", true, "", nullptr, false, false, true,
                               L"The setup tool reported a failure.", false},
                      OpenCase{"set_up_refused", "", true, "Host bench\n", "auth-import.fail", false, false, true,
                               L"the handed-over session was refused: no", false},
                      OpenCase{"no_program", "", true, "", nullptr, true, false, true,
                               L"This build has no command-line tool.", false},
                      OpenCase{"signed_out", "", true, "Host bench\n", nullptr, false, true, true, L"Sign in first.",
                               false}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the branch where no host is configured but another set-up is busy: opening has to wait
// for it and then use the hosts it wrote, without asking.
TEST_F(Bridge, OpeningWaitsForASetUpUnderWayThenLooksAgain) {
  Touch("hosts", "Host bench\n");
  Touch("auth-import.hold");
  // Calls the set-up directly on another thread, so the app's own SshSetupRunning stays false and
  // the wait must come from the shared command-line state.
  auto setup = std::async(std::launch::async, [] { return pelora::ssh::SetUpSsh(L"tok", L"pc"); });
  // Once the script has logged this run it is held there, so the set-up is surely under way when
  // the app is opened.
  ASSERT_TRUE(pelora::ssh::testing::Within(30000ms, [&] { return Calls().find("auth import") != std::string::npos; }));
  app->OpenAppTunnel({L"comfyui", L"ComfyUI"}, L"ws-1", L"gpu-box");
  // The condition is never met, so this pumps for the full 200 ms and gives a dialog or tunnel
  // that comes too early time to appear.
  pump.RunUntil([] { return false; }, 200ms);
  EXPECT_FALSE(drv::OpenDialog(Root()));
  EXPECT_TRUE(Tunnels().empty());
  std::filesystem::remove(folders->Bin() / "auth-import.hold");
  // Releasing the hold lets the script go on to write the hosts; get() returns after the whole
  // set-up has ended.
  EXPECT_TRUE(setup.get().ok);
  ASSERT_TRUE(pump.RunUntil([&] { return Opened(); }, 30000ms));
  EXPECT_FALSE(drv::OpenDialog(Root()));  // the hosts were there by then
  // Still a single import: opening the app used the finished set-up and started none of its own.
  EXPECT_EQ(Calls().find("auth import"), Calls().rfind("auth import"));
}

}  // namespace
}  // namespace pelora::ui::testing
