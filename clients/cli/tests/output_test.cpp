// Output that could not be written is a failure of the command that wrote
// it: the real program with its standard output (or, for the usage text,
// its standard error) on /dev/full, a closed descriptor, a pipe.
#include <chrono>
#include <csignal>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli/process.h"
#include "cli/text.h"
#include "helpers.h"

namespace pelora::cli {
namespace {

using test::BinaryRun;
using test::FakeWorld;
using test::TempHome;

// The program with the words, its descriptors redirected as `redirect` says
// in the shell's words (">/dev/full", "2>/dev/full", ">&-").
BinaryRun runRedirected(const std::vector<std::string>& words, const std::string& redirect,
                        const std::string& input = {}) {
  std::vector<std::string> line = {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirect,
                                   test::builtProgram("clients/cli/pelora")};
  line.insert(line.end(), words.begin(), words.end());
  ProcessOptions o;
  o.argv = line;
  o.in = ProcessOptions::Stream::Pipe;
  o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = {{"PELORA_TELEMETRY", "off"}};
  RunResult r;
  runProcess(Context(), o, input, r);
  return {r.exitCode, r.out, r.err};
}

// Enough workspaces for a list of more than 100 KiB, more than the output's
// buffer and a pipe hold.
void manyWorkspaces(FakeWorld& world) {
  world.service().WithState([](nlohmann::json& s) {
    nlohmann::json ws = s["workstations"][0];
    for (int i = 0; i < 800; ++i) {
      ws["id"] = "ws-many-" + std::to_string(i);
      ws["name"] = std::string(150, 'w') + std::to_string(i);
      ws["slug"] = "many-" + std::to_string(i);
      s["workstations"].push_back(ws);
    }
  });
}

const char kFull[] = "pelora: write standard output: No space left on device\n";

TEST(StandardOutput, AFullDiskFailsTheCommand) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  struct Row {
    std::vector<std::string> words;
    std::string input;
  } rows[] = {
      {{"list"}, ""},
      {{"org", "people"}, ""},
      {{"job", "list", "design"}, ""},
      {{"whoami"}, ""},
      {{"machine", "list", "design"}, ""},
      {{"mcp"}, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(joinStrings(row.words, " "));
    // The same command writes its output when it can.
    BinaryRun fine = runRedirected(row.words, "", row.input);
    ASSERT_EQ(fine.exitCode, 0) << fine.err;
    ASSERT_FALSE(fine.out.empty());
    BinaryRun full = runRedirected(row.words, ">/dev/full", row.input);
    EXPECT_EQ(full.exitCode, 1) << full.err;
    EXPECT_TRUE(hasSuffix(full.err, kFull)) << full.err;
  }
}

// More than the buffer holds: the first failed write is the one reported,
// and the command still ends with it.
TEST(StandardOutput, AFullDiskPartWayThroughALongList) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  manyWorkspaces(world);
  BinaryRun fine = runRedirected({"list"}, "");
  ASSERT_EQ(fine.exitCode, 0) << fine.err;
  ASSERT_GT(fine.out.size(), 100u * 1024);
  BinaryRun full = runRedirected({"list"}, ">/dev/full");
  EXPECT_EQ(full.exitCode, 1) << full.err;
  EXPECT_EQ(full.err, kFull);
}

// A reader that stops reading: the command waits for room in its output
// and Ctrl-C still ends it, with 130 and no line, as it ends any wait.
TEST(StandardOutput, AnInterruptEndsAWaitForAReader) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  manyWorkspaces(world);
  ProcessOptions o;
  o.argv = {test::builtProgram("clients/cli/pelora"), "list"};
  o.out = o.err = ProcessOptions::Stream::Pipe;
  o.env = {{"PELORA_TELEMETRY", "off"}};
  Process p;
  ASSERT_FALSE(Process::start(o, p));
  // The pipe full (to within a page): the program waits for room in it.
  const int room = ::fcntl(p.stdoutFd(), F_GETPIPE_SZ) - 4096;
  int queued = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (queued < room && std::chrono::steady_clock::now() < limit) {
    if (::ioctl(p.stdoutFd(), FIONREAD, &queued) != 0) break;
    (void)::poll(nullptr, 0, 5);  // a look every few milliseconds, bounded by the limit
  }
  ASSERT_GE(queued, room) << "the program never filled its output";
  ::kill(p.pid(), SIGINT);
  int code = -1;
  auto [ctx, cancel] = withTimeout(Context(), std::chrono::seconds(60));
  Error e = p.wait(ctx, code);
  EXPECT_FALSE(ctx.done()) << "still waiting for room a minute later";
  EXPECT_EQ(code, 130) << e.text();
  char buf[256];
  EXPECT_EQ(::read(p.stderrFd(), buf, sizeof buf), 0);  // no error line
}

// The usage text is what help answers, on standard error: it fails when it
// cannot be written there, and nothing of it goes to standard output.
TEST(StandardOutput, HelpFailsWhenItsTextCannotBeWritten) {
  TempHome home;
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {}, {"help", "list"}, {"list", "--help"}}) {
    SCOPED_TRACE(joinStrings(words, " "));
    EXPECT_EQ(runRedirected(words, "2>/dev/full").exitCode, 1);
    BinaryRun toFullOut = runRedirected(words, ">/dev/full");
    EXPECT_EQ(toFullOut.exitCode, 0) << toFullOut.err;
    EXPECT_NE(toFullOut.err.find("usage"), std::string::npos) << toFullOut.err;
  }
}

// A closed standard output reads as /dev/null, as it always has: the
// command's output goes nowhere and the command succeeds.
TEST(StandardOutput, AClosedOutputStaysSilent) {
  TempHome home;
  FakeWorld world;
  world.signIn();
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{{"list"}, {"whoami"}}) {
    SCOPED_TRACE(joinStrings(words, " "));
    BinaryRun r = runRedirected(words, ">&-");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("write standard output"), std::string::npos) << r.err;
  }
}

// A command that failed keeps its own error, full output or not.
TEST(StandardOutput, ACommandsOwnErrorComesFirst) {
  TempHome home;
  FakeWorld world;
  BinaryRun r = runRedirected({"list"}, ">/dev/full");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "pelora: not signed in — run `pelora login`\n");
}

}  // namespace
}  // namespace pelora::cli
