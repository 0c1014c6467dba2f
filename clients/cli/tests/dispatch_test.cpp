/*
 * Checks the command-line program at two levels. The first tests call its word parsing, exit-code
 * and telemetry functions in this process, through tables of cases. The others start the built
 * binary and compare its exit code, its output and the requests the loopback fakes recorded. The
 * fakes' addresses and the temporary home reach each child through the environment, so both must
 * exist before the program starts. Usage reports arrive on their own time, so tests that count
 * several wait for the fake to record them before they look.
 */
#include <csignal>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "cli/api.h"
#include "cli/apps.h"
#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/envs.h"
#include "cli/files.h"
#include "cli/help.h"
#include "cli/orgs.h"
#include "cli/telemetry.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

using test::BinaryRun;
using test::FakeWorld;
using test::runPelora;
using test::TempHome;

// The last --org before a bare -- wins, and each one found there is cut out together with its
// value. What follows -- belongs to the job: "run --org a -- x.py --org b" gives the org "a" and
// keeps "--org b" in the rest. An empty value is accepted in both spellings, but a missing value,
// or one that looks like a flag such as -x, is an error.
TEST(OrgFlag, Removal) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> rest;
    std::string org;
    // Rows that leave this out expect success. In a failing row the org is not compared.
    bool fails = false;
  } cases[] = {
      {{"--org", "acme"}, {}, "acme"},
      {{"--org", "a", "list", "--org", "b"}, {"list"}, "b"},
      {{"run", "--size", "48x64", "echo", "--org", "x"}, {"run", "--size", "48x64", "echo"}, "x"},
      {{"run", "--org", "a", "--", "x.py", "--org", "b"}, {"run", "--", "x.py", "--org", "b"}, "a"},
      {{"list", "--org="}, {"list"}, ""},
      {{"--org", "", "list"}, {"list"}, ""},
      {{"--org=  spaced  ", "list"}, {"list"}, "spaced"},
      {{"--org"}, {}, "", true},
      {{"list", "--org", "-x"}, {}, "", true},
      {{"--organization", "x"}, {"--organization", "x"}, ""},
  };
  for (const auto& c : cases) {
    // Fresh outputs for each case, so nothing from the row before can make this one pass.
    std::vector<std::string> rest;
    std::string org;
    Error e = extractOrgFlag(c.in, rest, org);
    EXPECT_EQ(static_cast<bool>(e), c.fails);
    if (c.fails) {
      EXPECT_EQ(e.text(), "--org needs an organization's name or id (`pelora org` lists them)");
      // In "list --org -x" the word "list" comes before the bad flag, so an extraction that handed
      // words over as it went would fail here.
      EXPECT_TRUE(rest.empty());
      continue;
    }
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(org, c.org);
  }
}

// The last --label that has a value wins. A trailing --label without one is passed over and does
// not clear an earlier value: "setup --label a --label" still gives "a".
TEST(SshWords, SetupLabel) {
  struct Case {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"setup"}, ""},
      {{"setup", "--label"}, ""},
      {{"setup", "--label", "laptop"}, "laptop"},
      {{"setup", "--label", "a", "x", "--label", "b"}, "b"},
      {{"setup", "--label", "a", "--label"}, "a"},
      {{"setup", "other", "words"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sshSetupLabel(c.words), c.want);
}

// Wrapping must not hide the cause: a cancellation gives 130 and a job's code 3 stays 3 under a
// prefix. Job codes that cannot stand as a failing exit status become 1: 0 would read as success,
// and 300 would be cut to its low eight bits, 44.
TEST(ExitCodes, Rules) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {Error(), 0},
      {newError("x"), 1},
      {wrapError("Get \"u\": ", errCanceled()), 130},
      {wrapError("", errDeadlineExceeded()), 1},
      {wrapError("run: ", jobExitError(3)), 3},
      {jobExitError(130), 130},
      {jobExitError(300), 1},
      {jobExitError(0), 1},
      {jobExitError(-2), 1},
  };
  // The error's text names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(exitCodeFor(c.err), c.want) << c.err.text();
  EXPECT_EQ(jobExitError(3).text(), "the job exited 3");
}

// Aliases are folded into one reported name, so "jobs log" counts as "job logs" and "orgs" as "org
// list". A word the user made up does not reach the name: "apps my-ws" is reported as "apps list".
// No value means that the command is not reported at all, as for help words, "ssh proxy" and "auth
// import".
TEST(CommandWords, ReportedNames) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> want;
  } cases[] = {
      {{"jobs", "log", "42"}, "job logs"},
      {{"orgs"}, "org list"},
      {{"org", "frobnicate"}, "org list"},
      {{"org", "-h"}, std::nullopt},
      {{"machine"}, std::nullopt},
      {{"machines", "bogus"}, std::nullopt},
      {{"machine", "sizes"}, "machine sizes"},
      {{"ssh", "proxy", "ws", "22"}, std::nullopt},
      {{"ssh", "setup"}, "ssh setup"},
      {{"auth", "import"}, std::nullopt},
      {{"apps", "help"}, std::nullopt},
      {{"apps", "my-ws"}, "apps list"},
      {{"apps", "logs"}, "apps log"},
      {{"mcp"}, std::nullopt},
      {{"credit"}, "billing"},
      {{"workspaces", "extra"}, "list"},
      {{"help"}, std::nullopt},
      {{}, std::nullopt},
      {{"env", "save"}, "env promote"},
      {{"env"}, std::nullopt},
  };
  // The table holds a row without words, so words[0] needs this guard when that row's message is
  // built.
  for (const auto& c : cases) EXPECT_EQ(commandWords(c.words), c.want) << (c.words.empty() ? "" : c.words[0]);
}

TEST(Telemetry, SwitchAndInstallIdPattern) {
  // Spaces around the word and its case do not matter. Only words that mean off switch telemetry
  // off; an empty value or "no" leaves it on.
  for (const char* off : {" OFF ", "False", "0", "off"}) EXPECT_TRUE(telemetryDisabled(off)) << off;
  for (const char* on : {"no", "1", "", "true"}) EXPECT_FALSE(telemetryDisabled(on)) << on;
  EXPECT_TRUE(isInstallID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // The same id in upper case is refused. The next test plants exactly this one as a stored id
  // that has to be replaced.
  EXPECT_FALSE(isInstallID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(isInstallID("0f8fad5b-d9cb-169f-a165-70867728950e"));  // version 1
  EXPECT_FALSE(isInstallID("0f8fad5b-d9cb-469f-c165-70867728950e"));  // wrong variant
}

TEST(Telemetry, BadStoredIdIsReplaced) {
  TempHome home;
  // Reset before and after, so that an id this process already holds cannot hide the planted file,
  // and the id made here does not carry over to a later test with another home.
  resetInstallIDForTests();
  ASSERT_FALSE(makeDirs(home.path() + "/.pelora"));
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before installID() looks at it.
  std::ofstream(home.path() + "/.pelora/analytics-id") << "0F8FAD5B-D9CB-469F-A165-70867728950E\n";
  std::string id = installID();
  EXPECT_TRUE(isInstallID(id));
  std::string stored;
  readFile(home.path() + "/.pelora/analytics-id", stored);
  // The replacement must be written back, not just returned, or the next run would report under a
  // different id.
  EXPECT_EQ(stored, id + "\n");
  resetInstallIDForTests();
}

// --- the real program -----------------------------------------------------------

TEST(Program, UsageAndUnknownWords) {
  // A fresh home holds no credentials, which is why whoami in the table below answers that nobody
  // is signed in.
  TempHome home;
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}, {"--org", "acme"}}) {
    // Usage goes to standard error with exit code 0. "--org acme" alone belongs here because
    // nothing is left once the flag is cut out, the same as no words at all.
    BinaryRun r = runPelora(words);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usageText());
  }
  // Command words are matched with their case, so "Help" is an unknown command: the usage text,
  // then the error line, and exit code 1.
  BinaryRun r = runPelora({"Help"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, usageText() + "pelora: unknown command \"Help\"\n");
  // A bad --org fails before "list" is run, and its message comes without the usage text.
  r = runPelora({"list", "--org", "-x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelora: --org needs an organization's name or id (`pelora org` lists them)\n");
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"ssh"}, "pelora: usage: pelora ssh config | pelora ssh proxy <workspace> <port>\n"},
      {{"ssh", "proxy"}, "pelora: usage: pelora ssh proxy <workspace> <port>\n"},
      {{"ssh", "bogus"}, "pelora: unknown ssh command \"bogus\"\n"},
      {{"auth"}, "pelora: usage: pelora auth import   (reads {\"refresh_token\": \"...\"} on stdin)\n"},
      {{"whoami"}, "pelora: not signed in — run `pelora login`\n"},
  };
  for (const auto& c : cases) {
    r = runPelora(c.words);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // 87 lines, ending in a line break.
  EXPECT_EQ(std::count(usageText().begin(), usageText().end(), '\n'), 87);
}

class ProgramWithFakes : public ::testing::Test {
 protected:
  // A snapshot of the reports recorded so far. One still on its way is missing from it.
  std::vector<pelora::testing::Request> events() { return world.service().RequestsTo("POST", "/v1/events"); }
  // For tests whose commands send the service nothing but their reports:
  // waits until the fake has recorded n of them, rather than look at once.
  bool waitForReports(size_t n) { return world.service().DefaultHost().WaitForRequests(n, std::chrono::seconds(60)); }
  // Each report gets a minute instead of 1.5 s, so a fake slowed by a loaded
  // machine delays a report the test counts instead of losing it.
  const std::pair<std::string, std::string> patient = {"PELORA_TEST_REPORT_LIMIT_MS", "60000"};
  // Declared before the fakes, so HOME already points to the fresh folder when they start and is
  // put back only after they have stopped.
  TempHome home;
  FakeWorld world;
};

TEST_F(ProgramWithFakes, LoginWhoamiLogout) {
  // A scripted browser follows the sign-in through to the callback, so login can finish with
  // nobody at the screen.
  std::string browser = test::builtProgram("testing/fake_idp/pelora-fake-idp") + " browse";
  BinaryRun r = runPelora({"login"}, {{"BROWSER", browser}, patient});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("Opening your browser to sign in…\n"), std::string::npos);
  EXPECT_NE(r.err.find("Signed in as ada@example.com.\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(home.credentials().c_str(), &st), 0);
  // The file holds tokens, so only its owner may read or write it. The mask drops the file type
  // bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r = runPelora({"whoami"}, {patient});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ada@example.com\n");

  r = runPelora({"logout"}, {patient});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "Signed out.\n");
  EXPECT_FALSE(std::filesystem::exists(home.credentials()));
  // login, whoami and logout (with the token found at start) were reported.
  EXPECT_TRUE(waitForReports(3));
  // An assertion that stops the test, because events()[2] below would read past the end if fewer
  // reports had come.
  ASSERT_EQ(events().size(), 3u);
  EXPECT_NE(events()[2].body.find("\"command\":\"logout\""), std::string::npos);
}

TEST_F(ProgramWithFakes, AuthImportTakesARefreshTokenOnStdin) {
  std::string refresh = world.idp().IssueRefreshToken("user-ada");
  // White space before the object and keys the program does not know must not make the import
  // fail.
  BinaryRun r = runPelora({"auth", "import"}, {}, "  {\"refresh_token\": \"" + refresh + "\", \"extra\": 1}");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Signed in as ada@example.com.\n");
  Tokens t;
  ASSERT_FALSE(loadTokens(t));
  EXPECT_EQ(t.refresh, refresh);  // the reply had none: the handed-over one is kept
  EXPECT_EQ(runPelora({"whoami"}).out, "ada@example.com\n");

  struct Case {
    std::string input, err;
  } cases[] = {
      {"", "pelora: reading the credentials on stdin: unexpected end of JSON input\n"},
      {"{\"refresh_token\": \"   \"}", "pelora: stdin must carry {\"refresh_token\": \"...\"}\n"},
      {"{\"refresh_token\": 5}",
       "pelora: reading the credentials on stdin: field \"refresh_token\": json: cannot "
       "read number as string\n"},
      {"{\"refresh_token\": \"unknown\"}",
       "pelora: the handed-over session was refused: token endpoint answered 400\n"},
  };
  // The rows fail at different stages: empty input and a number in place of the token fail while
  // the input is read, a blank token counts as none, and an unknown one is refused only by the
  // identity provider.
  for (const auto& c : cases) {
    r = runPelora({"auth", "import"}, {}, c.input);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(std::filesystem::exists(home.credentials()));  // failures left it as it was
}

TEST_F(ProgramWithFakes, OneReportPerCommand) {
  world.signIn();
  // The --org pair is removed before the command is named, so the report below says just "whoami".
  BinaryRun r = runPelora({"--org", "x", "whoami"}, {patient});
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_TRUE(waitForReports(1));
  ASSERT_EQ(events().size(), 1u);
  // Copied, because events() returns a temporary list and a reference to its element would dangle
  // after this statement.
  const pelora::testing::Request ev = events()[0];
  EXPECT_EQ(ev.HeaderValue("Authorization"), "Bearer token-ada");
  EXPECT_EQ(ev.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(ev.HeaderValue("X-Pelora-Platform"), "cli");
  EXPECT_EQ(ev.HeaderValue("X-Pelora-Version"), "3.11.0");
  EXPECT_FALSE(ev.HeaderValue("X-Pelora-Session").empty());
  std::string id;
  readFile(home.path() + "/.pelora/analytics-id", id);
  // The id file ends in a line break, which the header leaves out.
  EXPECT_EQ(ev.HeaderValue("X-Pelora-Install") + "\n", id);
  // Only the two times may vary. The match covers the whole body, so an added, missing or
  // reordered field fails the test.
  std::regex shape(R"(\{"events":\[\{"name":"cli_command","params":\{"command":"whoami","duration_ms":\d+,)"
                   R"("exit_code":0\},"at_ms":\d+\}\]\})");
  EXPECT_TRUE(std::regex_match(ev.body, shape)) << ev.body;

  // Not reported: help words, unknown commands, auth import.
  runPelora({"help"});
  runPelora({"bogus"});
  runPelora({"auth", "import"}, {}, "");
  EXPECT_EQ(events().size(), 1u);
  // Nothing at all with analytics off, and no id file made.
  std::filesystem::remove(home.path() + "/.pelora/analytics-id");
  // The id file was removed just above, so if it is there afterwards, this run made it.
  r = runPelora({"whoami"}, {{"PELORA_TELEMETRY", " OFF "}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.pelora/analytics-id"));
}

TEST_F(ProgramWithFakes, TokenAboutToExpireIsNotUsedForTheReport) {
  // With 20 seconds left the token is too close to its end for a report: whoami still exits with
  // 0, but nothing is sent.
  world.signIn(20);
  EXPECT_EQ(runPelora({"whoami"}).exitCode, 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(ProgramWithFakes, BlackHoledReportDoesNotHoldTheCommand) {
  world.signIn();
  pelora::testing::Failure never;
  never.kind = pelora::testing::Failure::Kind::NeverAnswer;
  // Limits the failure to the reports, so other requests would still be answered.
  never.path_prefix = "/v1/events";
  world.service().AddFailure(never);
  // The process ends by itself although the report is never answered.
  BinaryRun r = runPelora({"whoami"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ada@example.com\n");
  // The fake records a request when it arrives, so one that is never answered still counts.
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(ProgramWithFakes, TwoProcessesLeaveOneInstallId) {
  world.signIn();
  std::vector<Process> ps(2);
  // Both processes start before either is waited for, so they can race to create the id file in
  // the fresh home. Whichever wins, both reports and the file must carry the same id.
  for (auto& p : ps) {
    ProcessOptions o;
    o.argv = {test::builtProgram("clients/cli/pelora"), "whoami"};
    // Output is thrown away, so no pipe has to be drained while the two run.
    o.out = ProcessOptions::Stream::Null;
    o.env = {patient};
    ASSERT_FALSE(Process::start(o, p));
  }
  for (auto& p : ps) {
    int code = -1;
    p.wait(Context(), code);
    EXPECT_EQ(code, 0);
  }
  EXPECT_TRUE(waitForReports(2));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0].HeaderValue("X-Pelora-Install"), events()[1].HeaderValue("X-Pelora-Install"));
  std::string id;
  readFile(home.path() + "/.pelora/analytics-id", id);
  EXPECT_EQ(id, events()[0].HeaderValue("X-Pelora-Install") + "\n");
  for (auto& e : std::filesystem::directory_iterator(home.path() + "/.pelora")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();  // no temporary file left behind
  }
}

TEST_F(ProgramWithFakes, InterruptedRequestExitsWith130Silently) {
  pelora::testing::Failure never;
  never.kind = pelora::testing::Failure::Kind::NeverAnswer;
  // No path prefix is set, so the token request is held whatever its path.
  world.idp().Http().AddFailure(never);
  ProcessOptions o;
  o.argv = {test::builtProgram("clients/cli/pelora"), "auth", "import"};
  o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
  Process p;
  ASSERT_FALSE(Process::start(o, p));
  std::string input = "{\"refresh_token\":\"r\"}";
  ASSERT_EQ(write(p.stdinFd(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  p.closeStdin();
  // The signal may go out only once the request has reached the fake. Sent earlier, it would test
  // an interrupt during start-up, not one during a request.
  ASSERT_TRUE(world.idp().Http().WaitForRequests(1, std::chrono::seconds(60)));
  kill(p.pid(), SIGINT);
  int code = -1;
  p.wait(Context(), code);
  EXPECT_EQ(code, 130);
  // Read after the process has ended: its end of the pipe is closed by then, so the loop stops at
  // the end of the data.
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = read(p.stderrFd(), buf, sizeof buf)) > 0) err.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(err, "");
}

// Help words and flags: the dispatcher answers them before any command runs.
// Each row is one command line with what it prints, its exit code and what
// reached the fakes (nothing at all for help and bad flags, usage report
// included: telemetry is on).
TEST(CommandLine, HelpFlagsAndTheJobsOwnWords) {
  // Written out in full, so the three rows that use it check the actual wording. Many other rows
  // compare with the program's own help functions, which shows only that the right text was
  // chosen.
  const std::string pauseHelp =
      "usage:\n  pelora pause [ws]               stop the workspace's own desktop; its machines keep running\n";
  // The last rows show where pelora's own words end. After -- everything goes to the job, even
  // --org and --help. Without it, the job starts at the first word that is not pelora's: in "run
  // -w design -m train echo -n hi -d" the -n stays with echo, while the -d at the end is still
  // taken out, which leaves "echo -n hi".
  struct Row {
    const char* name;
    std::vector<std::string> words;
    int code;
    std::string err;
    // The job command `run` sent; empty: no request may reach the fakes.
    std::string job = {};
  } rows[] = {
      {"pause --help", {"pause", "--help"}, 0, pauseHelp},
      {"help pause", {"help", "pause"}, 0, pauseHelp},
      {"help among other words", {"pause", "design", "-h"}, 0, pauseHelp},
      {"resume -h", {"resume", "-h"}, 0, commandHelp("resume")},
      {"env promote --help", {"env", "promote", "--help"}, 0, envUsage() + "\n"},
      {"org create --help", {"org", "create", "--help"}, 0, orgUsage() + "\n"},
      {"apps install --help", {"apps", "install", "comfyui", "--help"}, 0, appsUsage() + "\n"},
      {"machine rm --help", {"machine", "rm", "--help"}, 0, "usage:\n  pelora machine pause|resume|rm <name>\n"},
      {"help machine", {"help", "machines"}, 0, commandHelp("machine")},
      {"run --help", {"run", "--machine", "m", "--help"}, 0, commandHelp("run")},
      {"login --help", {"login", "--help"}, 0, commandHelp("login")},
      {"logout --help", {"logout", "--help"}, 0, commandHelp("logout")},
      {"ssh setup --help", {"ssh", "setup", "--help"}, 0, commandHelp("ssh setup")},
      {"auth import --help",
       {"auth", "import", "--help"},
       0,
       "usage: pelora auth import   (reads {\"refresh_token\": \"...\"} on stdin)\n"},
      {"help of no command", {"help", "bogus"}, 1, usageText() + "pelora: unknown command \"bogus\"\n"},
      {"help of help", {"help", "--help"}, 0, usageText()},
      {"unknown flag",
       {"machine", "list", "--bogus"},
       1,
       "pelora: unknown flag --bogus\nusage: pelora machine list [ws]\n"},
      {"unknown short flag", {"pause", "-f"}, 1, "pelora: unknown flag -f\nusage: pelora pause [ws]\n"},
      {"flag after a value",
       {"machine", "quote", "--disk", "10", "gpu-24", "--gpu"},
       1,
       "pelora: unknown flag --gpu\nusage: pelora machine quote <cell>\n"},
      {"org create --bogus",
       {"org", "create", "--bogus"},
       1,
       "pelora: unknown flag --bogus\nusage: pelora org create <name>\n"},
      {"login takes no flags", {"login", "--web"}, 1, "pelora: unknown flag --web\nusage: pelora login\n"},
      {"-- ends pelora's words",
       {"run", "-w", "design", "--machine", "train", "-d", "--", "ls", "-la"},
       0,
       "",
       "ls -la"},
      {"--org after -- stays",
       {"run", "-w", "design", "-m", "train", "-d", "--", "python", "x.py", "--org", "prod"},
       0,
       "",
       "python x.py --org prod"},
      {"--help after -- is the job's",
       {"run", "-w", "design", "-m", "train", "-d", "--", "grep", "--help"},
       0,
       "",
       "grep --help"},
      {"other words join the command",
       {"run", "-w", "design", "-m", "train", "echo", "-n", "hi", "-d"},
       0,
       "",
       "echo -n hi"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempHome home;
    FakeWorld world;
    // Signed in on purpose: a command that wrongly ran in spite of --help would have the
    // credentials to reach the fakes, and would be noticed.
    world.signIn();
    BinaryRun r = runPelora(row.words);
    EXPECT_EQ(r.exitCode, row.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (row.job.empty()) {
      EXPECT_EQ(r.err, row.err);
      EXPECT_TRUE(world.service().Requests().empty());
      EXPECT_TRUE(world.idp().Http().Requests().empty());
      // This catches "logout --help" signing out, and the next check catches "ssh setup --help"
      // creating a key.
      EXPECT_TRUE(std::filesystem::exists(home.credentials()));
      EXPECT_FALSE(std::filesystem::exists(home.path() + "/.pelora/id_ed25519"));
      continue;
    }
    // The path shows that the name "design" was resolved to the id ws-design before the job was
    // sent.
    auto posts = world.service().RequestsTo("POST", "/v1/workspaces/ws-design/machines/train/jobs");
    ASSERT_EQ(posts.size(), 1u) << r.err;
    // A body without a command gives an empty string here, so the row fails by comparison and not
    // by an exception.
    EXPECT_EQ(nlohmann::json::parse(posts[0].body).value("command", ""), row.job);
  }
}
// A command that sends no request never loads the network libraries
// (libcurl, OpenSSL's libcrypto): the dynamic loader's own log names every
// object it opens.
TEST(CommandLine, NoNetworkLibraryWithoutARequest) {
  TempHome home;
  // The home has no sign-in during this loop, so even logout has nothing to send.
  for (std::vector<std::string> words :
       {std::vector<std::string>{"help"}, {"machine", "list", "--bogus"}, {"bogus"}, {"pause", "--help"}, {"logout"}}) {
    // The loader writes its log to standard error, so it arrives in r.err. Telemetry is off
    // because a report is itself a request and would load the libraries.
    BinaryRun r = runPelora(words, {{"LD_DEBUG", "files"}, {"PELORA_TELEMETRY", "off"}});
    // Shows that the log is there at all. Without it the two checks for absent names would pass on
    // empty output.
    EXPECT_NE(r.err.find("libc.so"), std::string::npos) << "no loader log";
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << words[0];
    EXPECT_EQ(r.err.find("libcrypto"), std::string::npos) << words[0];
  }
  // A command that makes a request loads it then.
  FakeWorld world;
  world.signIn();
  BinaryRun r = runPelora({"list"}, {{"LD_DEBUG", "files"}, {"PELORA_TELEMETRY", "off"}});
  EXPECT_EQ(r.exitCode, 0);
  // The counterpart to the loop: it proves that the library would show up in the log under this
  // name.
  EXPECT_NE(r.err.find("libcurl"), std::string::npos);
}

}  // namespace
}  // namespace pelora::cli
