// The child-process contract, through a small child of our own
// (tools/process_child.cpp) that prints what it was given.
#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/strings.h"
#include "platform/url_scheme.h"

namespace {

using pelora::platform::ChildProcess;
using pelora::platform::ProcessStartInfo;
using pelora::platform::SplitCommandLine;
using pelora::platform::to_utf8;
using pelora::platform::to_wide;
using namespace std::chrono_literals;

// Used twice over: as the quoted first token of command lines and as the argv[0] the child is
// expected to report.
const std::wstring kChild = to_wide(PELORA_PROCESS_CHILD);

// A Windows caller's quoting (every argument quoted; a run of n backslashes
// becomes 2n+1 before a quote and 2n at the end).
std::wstring Quote(std::wstring_view arg) {
  std::wstring out = L"\"";
  size_t run = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++run;
    } else if (c == L'"') {
      // The run of n backslashes is already in the output, so n + 1 more give 2n + 1. For `a\"b` n
      // is 1, and three backslashes precede the quote.
      out.append(run + 1, L'\\');
      run = 0;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
  // The closing quote follows, so a trailing run is doubled: `C:\dir\` ends in two backslashes and
  // then the quote. A single one would escape that quote.
  out.append(run, L'\\');
  out.push_back(L'"');
  return out;
}

// Splits the child's "<bytes>:<text>\n" records.
std::vector<std::string> Records(const std::string& out) {
  std::vector<std::string> r;
  size_t i = 0;
  while (i < out.size()) {
    size_t colon = out.find(':', i);
    if (colon == std::string::npos) break;
    size_t len = std::stoul(out.substr(i, colon - i));
    // Text is taken by its length, not up to a newline, so arguments may hold colons and newlines.
    // The step below skips the colon, the text and the final newline.
    r.push_back(out.substr(colon + 1, len));
    i = colon + 1 + len + 1;
  }
  return r;
}

// Environment entries, each ended by a NUL (the block's own end is added by Child).
std::wstring Entries(std::initializer_list<std::wstring_view> entries) {
  std::wstring out;
  // The NUL is added as a character; inside a string literal it would end the text and be lost.
  for (auto e : entries) (out += e) += L'\0';
  return out;
}

// Builds the start of every child here. The mode travels in PELORA_CHILD, leaving the command line
// free for the tests. As the block is not empty, the child gets these entries alone and nothing
// from this program's environment.
ProcessStartInfo Child(const char* mode, std::wstring env_extra = {}) {
  ProcessStartInfo si;
  si.program = PELORA_PROCESS_CHILD;
  si.command_line = Quote(kChild);
  std::wstring block = L"PELORA_CHILD=" + to_wide(mode) + L'\0';
  block += env_extra;
  // The extra NUL ends the block: each entry has its own, so the text closes with two.
  si.environment_block = block + L'\0';
  return si;
}

// A killed grandchild may linger as a zombie until whoever adopted it reaps
// it; that counts as gone.
bool Alive(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still answers,
  // hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return false;
  char state = 0;
  // Skips the pid and the name and keeps the state letter. Skipped fields do not count, so a good
  // scan gives 1.
  int scanned = std::fscanf(f, "%*d %*s %c", &state);
  std::fclose(f);
  return scanned == 1 && state != 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  // Real processes end on their own schedule; this only bounds the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The name becomes part of the test's name, so it is kept to letters and underscores.
struct QuotingCase {
  const char* name;
  std::wstring arg;
};

class CommandLineQuoting : public testing::TestWithParam<QuotingCase> {};

TEST_P(CommandLineQuoting, ReachesTheChildIntact) {
  const std::wstring& arg = GetParam().arg;
  ProcessStartInfo si = Child("argv");
  // The trailing "after" shows where the tested argument ends: a wrongly quoted last backslash or
  // quote would pull it into the argument before.
  si.command_line += L" " + Quote(arg) + L" " + Quote(L"after");
  // The same line is split in this process and then by a real start, so the two must agree.
  EXPECT_EQ(SplitCommandLine(si.command_line), (std::vector<std::wstring>{kChild, arg, L"after"}));
  auto r = ChildProcess::Run(si, {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.standard_error;
  EXPECT_EQ(Records(r.standard_output), (std::vector<std::string>{to_utf8(kChild), to_utf8(arg), "after"}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineQuoting,
    testing::Values(QuotingCase{"empty", L""}, QuotingCase{"space", L"a b  c"}, QuotingCase{"quote", L"say \"hi\""},
                    QuotingCase{"backslash_quote", L"a\\\"b"}, QuotingCase{"trailing_backslash", L"C:\\dir\\"},
                    QuotingCase{"two_backslashes_quote", L"\\\\\""}, QuotingCase{"inner_backslashes", L"C:\\a\\\\b c"},
                    QuotingCase{"non_ascii", L"Zo\u00eb \u65e5\u672c \U0001F600"}, QuotingCase{"tab", L"a\tb"},
                    QuotingCase{"forty_kib", std::wstring(40 * 1024, L'q') + L"\\\""}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const char* name;
  std::wstring line;
  std::vector<std::wstring> argv;
};

class CommandLineSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(CommandLineSplit, FollowsTheConvention) { EXPECT_EQ(SplitCommandLine(GetParam().line), GetParam().argv); }

// An even run before a quote is halved and the quote groups: `a\\"b c"` gives the one argument
// `a\b c`. An odd run is halved and the quote is literal: `a\\\"b c` gives `a\"b` and `c`.
// Backslashes not before a quote stay as they are.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineSplit,
                         testing::Values(SplitCase{"blank", L" \t ", {}},
                                         SplitCase{"bare_words", L"  a\tb   c ", {L"a", L"b", L"c"}},
                                         SplitCase{"empty_quoted", L"p \"\" x", {L"p", L"", L"x"}},
                                         SplitCase{"backslashes_not_before_quote", L"a\\\\b\\c", {L"a\\\\b\\c"}},
                                         SplitCase{"even_run_before_quote", L"a\\\\\"b c\"", {L"a\\b c"}},
                                         SplitCase{"odd_run_before_quote", L"a\\\\\\\"b c", {L"a\\\"b", L"c"}},
                                         SplitCase{"quotes_join_pieces", L"ab\"c d\"e f", {L"abc de", L"f"}},
                                         SplitCase{"unclosed_quote_runs_to_end", L"a \"b c", {L"a", L"b c"}},
                                         SplitCase{"first_token_split_alike",
                                                   L"\"C:\\Program Files\\p.exe\" x",
                                                   {L"C:\\Program Files\\p.exe", L"x"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessCommandLine, FirstTokenIsOnlyTheNameTheChildSees) {
  ProcessStartInfo si = Child("argv");
  // The program to run still comes from `si.program`; this token names no file and merely arrives
  // as argv[0].
  si.command_line = L"pelora.exe " + Quote(L"x");
  auto r = ChildProcess::Run(si, {}, 60s);
  EXPECT_EQ(Records(r.standard_output), (std::vector<std::string>{"pelora.exe", "x"}));

  si.arguments = {L"y"};  // both forms at once
  EXPECT_THROW(ChildProcess::Start(si), pelora::platform::hresult_error);
}

TEST(ProcessEnvironment, BlockBecomesTheWholeEnvironment) {
  ProcessStartInfo si = Child("env", Entries({L"NAME=Zo\u00eb \u65e5", L"EMPTY="}));
  auto r = ChildProcess::Run(si, {}, 60s);
  auto entries = Records(r.standard_output);
  // The order in which the child lists its environment is not part of the contract, so it is
  // sorted before comparing.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"EMPTY=", "NAME=Zo\xc3\xab \xe6\x97\xa5", "PELORA_CHILD=env"}));
}

TEST(ProcessEnvironment, EmptyBlockInherits) {
  ::setenv("PELORA_CHILD", "env", 1);
  ::setenv("PELORA_INHERITED_MARK", "yes", 1);
  ProcessStartInfo si = Child("env");
  // An empty block means inherit. The child then takes its mode from this process, which is why
  // PELORA_CHILD is set here as well as the mark.
  si.environment_block.clear();
  auto r = ChildProcess::Run(si, {}, 60s);
  ::unsetenv("PELORA_CHILD");
  ::unsetenv("PELORA_INHERITED_MARK");
  auto entries = Records(r.standard_output);
  EXPECT_NE(std::find(entries.begin(), entries.end(), "PELORA_INHERITED_MARK=yes"), entries.end());
}

TEST(ProcessStreams, SeparateCombinedAndNoInput) {
  auto separate = ChildProcess::Run(Child("both"), {}, 60s);
  EXPECT_EQ(separate.standard_output, "out\n");
  EXPECT_EQ(separate.standard_error, "err\n");

  ProcessStartInfo si = Child("both");
  si.combine_output = true;
  auto p = ChildProcess::Start(si);
  // Combined output has no error pipe of its own. Both lines come through the one output pipe, in
  // the order they were written.
  EXPECT_EQ(p.ErrorFd(), -1);
  EXPECT_EQ(p.ReadOutputLine().value(), "out");
  EXPECT_EQ(p.ReadOutputLine().value(), "err");
  EXPECT_FALSE(p.ReadOutputLine());
  EXPECT_EQ(p.Wait(), 0);

  // Without an input pipe the child reads an empty input at once.
  ProcessStartInfo cat = Child("cat");
  cat.redirect_stdin = false;
  auto none = ChildProcess::Start(cat);
  EXPECT_FALSE(none.WriteInput("x"));
  // The child copies its input until it ends. Exiting with 0 within the limit shows that it met
  // the end of input rather than waiting.
  EXPECT_EQ(none.WaitFor(60s), 0);
  EXPECT_FALSE(none.ReadOutputLine());
}

TEST(ProcessStreams, OnlyTheChildsOwnEndsAreInherited) {
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // without close-on-exec, as other code may open one
  // If the stray pipe leaked into the child, its list would hold numbers beyond 0, 1 and 2.
  auto r = ChildProcess::Run(Child("fds"), {}, 60s);
  ::close(stray[0]);
  ::close(stray[1]);
  EXPECT_EQ(r.standard_output, "0\n1\n2\n");
}

TEST(ProcessStreams, TwoMebibytesOfOutputArriveWhole) {
  // 2 x 1024 x 1024 bytes are far more than a pipe holds, so Run must read while the child writes;
  // waiting for the exit first would block both.
  auto r = ChildProcess::Run(Child("spew", Entries({L"PELORA_CHILD_BYTES=2097152"})), {}, 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  // The extra 4 are the closing "end\n".
  ASSERT_EQ(r.standard_output.size(), 2097152u + 4);
  EXPECT_EQ(r.standard_output.substr(r.standard_output.size() - 4), "end\n");
}

TEST(ProcessStreams, WritingToAChildThatEndedFailsWithoutSignal) {
  auto p = ChildProcess::Start(Child("exit", Entries({L"PELORA_CHILD_CODE=5"})));
  // Waiting first makes sure the child is gone, and its reading end with it, before anything is
  // written.
  EXPECT_EQ(p.Wait(), 5);
  // SIGPIPE would end this test program here.
  EXPECT_FALSE(p.WriteInput(std::string(1 << 20, 'x')));
  EXPECT_FALSE(p.WriteInput("more"));
  EXPECT_FALSE(p.Terminate(1));  // it had ended: its own code stays
  EXPECT_EQ(p.Wait(), 5);
}

TEST(ProcessTerminate, ReportsTheGivenCodeForAChildIgnoringSigterm) {
  auto p = ChildProcess::Start(Child("stubborn"));
  // The line shows that the child is up and running in its mode before it is told to end.
  ASSERT_EQ(p.ReadOutputLine().value(), "ready");
  EXPECT_FALSE(p.WaitFor(10ms));
  EXPECT_TRUE(p.Terminate(1));
  // The code given to Terminate is what Wait reports, though the child never exited with it.
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_FALSE(p.ReadOutputLine());

  auto q = ChildProcess::Start(Child("stubborn"));
  ASSERT_EQ(q.ReadOutputLine().value(), "ready");
  // Code 0 must come back as a result of its own, distinct from the empty one WaitFor gives while
  // the child still runs.
  EXPECT_TRUE(q.Terminate(0));
  EXPECT_EQ(q.WaitFor(60s), 0);
}

TEST(ProcessTerminate, EndsAChildAnotherThreadWaitsFor) {
  auto p = ChildProcess::Start(Child("stubborn"));
  ASSERT_EQ(p.ReadOutputLine().value(), "ready");
  int code = -1;
  std::thread waiter([&] { code = p.Wait(); });
  // Whether the waiter is already blocked or has yet to call Wait, it gets 3. `code` is read only
  // after the join.
  EXPECT_TRUE(p.Terminate(3));
  waiter.join();
  EXPECT_EQ(code, 3);
}

// The grandchild keeps standard error open after its parent ended: the end of
// that stream comes only once the group is ended.
pid_t StartGrandchild(ChildProcess& p, bool kill_on_close) {
  // Gives back the grandchild's pid, which the child prints as its one line, or -1 if no line
  // came. The child itself has exited with 0 and been waited for on return.
  ProcessStartInfo si = Child("grandchild");
  si.kill_on_close = kill_on_close;
  p = ChildProcess::Start(si);
  auto line = p.ReadOutputLine();
  EXPECT_TRUE(line);
  EXPECT_FALSE(p.ReadOutputLine());
  EXPECT_EQ(p.Wait(), 0);
  return line ? static_cast<pid_t>(std::stol(*line)) : -1;
}

TEST(ProcessGroup, TerminateEndsADescendantHoldingStderr) {
  ChildProcess p;
  const pid_t grandchild = StartGrandchild(p, false);
  ASSERT_GT(grandchild, 0);
  pollfd pf{p.ErrorFd(), POLLIN, 0};
  // Zero means the wait passed with neither data nor a hang-up. Had the last write end closed,
  // poll would report that at once.
  EXPECT_EQ(::poll(&pf, 1, 50), 0);  // still held open
  EXPECT_TRUE(Alive(grandchild));
  // False speaks of the child alone; the rest of its group is ended by the same call, as the next
  // checks show.
  EXPECT_FALSE(p.Terminate(1));  // the child itself had ended
  char c;
  // Zero bytes is the end of the stream. This read would block if the grandchild were still alive.
  EXPECT_EQ(p.ReadError(&c, 1), 0u);  // every write end is closed now
  EXPECT_TRUE(GoneWithin(grandchild, 30s));
  EXPECT_EQ(p.Wait(), 0);
}

TEST(ProcessGroup, ClosingEndsTheGroupWhenAsked) {
  // The pids are kept outside the blocks because each ChildProcess closes at the end of its own
  // block, and the checks come after that.
  pid_t held, ended;
  {
    ChildProcess p;
    held = StartGrandchild(p, false);
  }
  {
    ChildProcess p;
    ended = StartGrandchild(p, true);
  }
  EXPECT_TRUE(GoneWithin(ended, 30s));
  EXPECT_TRUE(Alive(held));  // a plain close leaves the group to run
  ::kill(held, SIGKILL);
}

TEST(ProcessGroup, RunEndsTheGroupAtTheDeadline) {
  // The child exits at once, but its grandchild holds standard error.
  auto r = ChildProcess::Run(Child("grandchild"), {}, 300ms);
  EXPECT_TRUE(r.timed_out);
  // The run timed out, yet the child had exited by itself, so its own code is kept.
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.standard_output.empty());
  EXPECT_TRUE(GoneWithin(static_cast<pid_t>(std::stol(r.standard_output)), 30s));
}

TEST(ProcessGroup, RunOfAKillOnCloseChildEndsWithTheChild) {
  // The grandchild holding standard error goes as the child ends, as with a
  // job closed by its caller: the run does not last until its deadline.
  ProcessStartInfo si = Child("grandchild");
  si.kill_on_close = true;
  const auto started = std::chrono::steady_clock::now();
  auto r = ChildProcess::Run(si, {}, 60s);
  // Half of the 60 s limit: far above what a prompt end takes, yet enough to tell it from a run
  // that lasted to its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_FALSE(r.standard_output.empty());
  EXPECT_TRUE(GoneWithin(static_cast<pid_t>(std::stol(r.standard_output)), 30s));
}

TEST(ProcessRun, AChildThatClosedItsOutputIsWaitedForOnlyToTheDeadline) {
  auto r = ChildProcess::Run(Child("quiet"), {}, 300ms);
  EXPECT_TRUE(r.timed_out);
  // Here the child itself was still running at the deadline, so Run ended it and its code is 1.
  EXPECT_EQ(r.exit_code, 1);
}

TEST(ProcessRun, KeepsOnlyTheTailOfEachOutputWhenAsked) {
  ProcessStartInfo si = Child("spew", Entries({L"PELORA_CHILD_BYTES=2097152"}));
  si.output_tail_limit = 1000;
  auto r = ChildProcess::Run(si, {}, 60s);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.standard_output.size(), 1000u);
  // The last 1000 bytes are kept, so the closing four start at 996; keeping the first ones would
  // lose them.
  EXPECT_EQ(r.standard_output.substr(996), "end\n");
}

}  // namespace

namespace {

TEST(ModulePath, IsTheRunningProgramAsProcNamesIt) {
  // Clears any name set for testing, so that the real one is compared.
  pelora::platform::SetModuleFileNameForTesting(std::nullopt);
  EXPECT_EQ(pelora::platform::ModuleFileName(), to_wide(std::filesystem::read_symlink("/proc/self/exe").string()));
}

}  // namespace
