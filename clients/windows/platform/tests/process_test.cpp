// The child-process contract, through a small child of our own
// (tools/process_child.cpp) that prints what it was given.
#include "platform/process.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/strings.h"

namespace {

using pelora::platform::ChildProcess;
using pelora::platform::ProcessStartInfo;
using pelora::platform::SplitCommandLine;
using pelora::platform::to_utf8;
using pelora::platform::to_wide;
using namespace std::chrono_literals;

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
      out.append(run + 1, L'\\');
      run = 0;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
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
    r.push_back(out.substr(colon + 1, len));
    i = colon + 1 + len + 1;
  }
  return r;
}

ProcessStartInfo Child(const char* mode, std::wstring env_extra = {}) {
  ProcessStartInfo si;
  si.program = PELORA_PROCESS_CHILD;
  si.command_line = Quote(kChild);
  std::wstring block = L"PELORA_CHILD=" + to_wide(mode) + L'\0';
  block += env_extra;
  si.environment_block = block + L'\0';
  return si;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  // Real processes end on their own schedule; this only bounds the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct QuotingCase {
  const char* name;
  std::wstring arg;
};

class CommandLineQuoting : public testing::TestWithParam<QuotingCase> {};

TEST_P(CommandLineQuoting, ReachesTheChildIntact) {
  const std::wstring& arg = GetParam().arg;
  ProcessStartInfo si = Child("argv");
  si.command_line += L" " + Quote(arg) + L" " + Quote(L"after");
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
  si.command_line = L"pelora.exe " + Quote(L"x");
  auto r = ChildProcess::Run(si, {}, 60s);
  EXPECT_EQ(Records(r.standard_output), (std::vector<std::string>{"pelora.exe", "x"}));

  si.arguments = {L"y"};  // both forms at once
  EXPECT_THROW(ChildProcess::Start(si), pelora::platform::hresult_error);
}

}  // namespace
