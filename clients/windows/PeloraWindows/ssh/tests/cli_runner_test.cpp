// The runner of the command-line program: quoting, running a child to its
// end (with shell scripts standing in for `pelora`), the error line, the
// host names of ssh_config, where the program is looked for, and the PATH
// command.
#include "PeloraWindows/ssh/cli_runner.h"

#include <nlohmann/json.hpp>

#include "PeloraWindows/ssh/setup.h"
#include "PeloraWindows/ssh/tests/bridge_fixture.h"
#include "platform/process.h"
#include "platform/url_scheme.h"

namespace pelora::ssh {
namespace {

using namespace std::chrono_literals;
using testing::BridgeFolders;
using testing::Slurp;

// An empty quoted text means that the exact quoted form is not compared and the case checks the
// round trip alone. The empty argument is no exception, since its quoted form is the two quote
// marks.
struct QuoteCase {
  const char* name;
  std::wstring arg;
  std::wstring quoted;
};

class QuoteArgumentTable : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgumentTable, QuotesAndSplitsBackIntact) {
  const auto& c = GetParam();
  if (!c.quoted.empty()) {
    EXPECT_EQ(QuoteArgument(c.arg), c.quoted);
  }
  EXPECT_EQ(platform::SplitCommandLine(L"\"p\" " + QuoteArgument(c.arg) + L" " + QuoteArgument(L"next")),
            (std::vector<std::wstring>{L"p", c.arg, L"next"}));
}

// Backslashes double only in front of a quote mark. One backslash and a quote become 2*1+1 = 3
// backslashes and the quote, two become 2*2+1 = 5, and a trailing one becomes two because the
// closing quote follows it. The backslashes inside C:\a\b stay single.
INSTANTIATE_TEST_SUITE_P(Cases, QuoteArgumentTable,
                         ::testing::Values(QuoteCase{"empty", L"", L"\"\""}, QuoteCase{"plain", L"abc", L"\"abc\""},
                                           QuoteCase{"space", L"a b", L"\"a b\""},
                                           QuoteCase{"quote", L"a\"b", L"\"a\\\"b\""},
                                           QuoteCase{"backslash_quote", L"a\\\"b", L"\"a\\\\\\\"b\""},
                                           QuoteCase{"trailing_backslash", L"C:\\dir\\", L"\"C:\\dir\\\\\""},
                                           QuoteCase{"inner_backslashes", L"C:\\a\\b", L"\"C:\\a\\b\""},
                                           QuoteCase{"two_backslashes_quote", L"\\\\\"", L"\"\\\\\\\\\\\"\""},
                                           QuoteCase{"non_ascii", L"Zo\u00eb \u65e5\u672c \U0001F600", L""},
                                           QuoteCase{"forty_kib", std::wstring(40 * 1024, L'q') + L"\\\"", L""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The quoted arguments reach a real child as its argv, one each.
TEST(QuoteArgument, ReachesAChildAsOneArgumentEach) {
  BridgeFolders f;
  // The script writes each argument it received on a line of its own, so the empty second argument
  // must show up as a blank line between the other two; a dropped argument would leave no such
  // line.
  f.InstallScript("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n");
  const std::wstring a = L"it's \"a\" \\\"test\\\" \\", b = L"", c = L"Zo\u00eb";
  bool ok = false;
  RunCli(f.CliW(),
         QuoteArgument(f.CliW()) + L" " + QuoteArgument(a) + L" " + QuoteArgument(b) + L" " + QuoteArgument(c), {}, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Slurp(f.Cli().string() + ".args"), platform::to_utf8(a) + "\n\n" + platform::to_utf8(c) + "\n");
}

struct RunCase {
  const char* name;
  std::string script;
  bool ok;
  std::wstring message;
};

class RunCliOutcomes : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCliOutcomes, GiveTheMessageForTheUser) {
  BridgeFolders f;
  f.InstallScript(GetParam().script);
  // Starts as the opposite of the expected value, so the check fails if RunCli leaves the flag
  // untouched.
  bool ok = !GetParam().ok;
  const std::wstring message = RunCli(f.CliW(), QuoteArgument(f.CliW()) + L" x", {}, ok);
  EXPECT_EQ(ok, GetParam().ok);
  EXPECT_EQ(message, GetParam().message);
}

// The exit code alone decides success: an error line with exit code 0 still gives an empty
// message. On a failure the last line that is not blank is used. In the second case the two blank
// lines at the end are passed over, "pelora: refused" loses its carriage return and then its
// prefix, and "refused" is left. Output without such a line gives the general sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunCliOutcomes,
    ::testing::Values(
        RunCase{"ok_with_an_error_line", "echo 'pelora: looks bad' >&2\nexit 0\n", true, L""},
        RunCase{"prefix_then_blank_crlf_lines", "printf 'warming\\npelora: refused\\r\\n\\r\\n \\r\\n'\nexit 1\n",
                false, L"refused"},
        RunCase{"trailing_spaces", "printf 'last line  \\t\\n'\nexit 3\n", false, L"last line"},
        RunCase{"blanks_only", "printf '\\n \\r\\n\\t\\n'\nexit 1\n", false, L"the setup tool reported a failure"},
        RunCase{"no_output", "exit 1\n", false, L"the setup tool reported a failure"},
        RunCase{"bare_prefix", "printf 'pelora:\\n'\nexit 1\n", false, L"pelora:"},
        RunCase{"prefix_not_first", "printf ' pelora: x\\n'\nexit 1\n", false, L" pelora: x"},
        RunCase{"stderr_counts", "echo 'pelora: from stderr' >&2\nexit 1\n", false, L"from stderr"},
        // More than the 1 MiB a pipe holds: read while the child runs.
        RunCase{"two_mib_then_its_last_line",
                "head -c 2097152 /dev/zero | tr '\\0' x\nprintf '\\npelora: the end\\n'\nexit 1\n", false, L"the end"}),
    [](const auto& info) { return std::string(info.param.name); });

// No script is installed here, so the start itself fails. That has a message of its own, apart
// from the one for a tool that ran and reported a failure.
TEST(RunCli, AMissingProgramCannotStart) {
  BridgeFolders f;
  bool ok = true;
  EXPECT_EQ(RunCli(f.CliW(), QuoteArgument(f.CliW()) + L" logout", {}, ok), L"could not start the setup tool");
  EXPECT_FALSE(ok);
}

TEST(RunCli, AtItsTimeLimitTheChildAndItsGrandchildEnd) {
  BridgeFolders f;
  // The background sleep is the grandchild. The exec puts the second sleep in the shell's place
  // under the same process id, so the number in the .child file is that of the process the runner
  // started.
  f.InstallScript("sleep 1000 &\necho $! > \"$0.grandchild\"\necho $$ > \"$0.child\"\nexec sleep 1000\n");
  bool ok = true;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCliFor(f.CliW(), QuoteArgument(f.CliW()), {}, ok, 700ms), L"the setup tool did not finish in time");
  EXPECT_FALSE(ok);
  // Both sleeps last 1000 seconds, so returning within 30 shows that the limit of 700 ms ended the
  // run and not the child.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const int child = std::stoi(Slurp(f.Cli().string() + ".child"));
  const int grandchild = std::stoi(Slurp(f.Cli().string() + ".grandchild"));
  // A killed process takes a moment to disappear, so its end is polled for up to 5 seconds instead
  // of being checked once.
  EXPECT_TRUE(testing::GoneWithin(child, 5000ms));
  EXPECT_TRUE(testing::GoneWithin(grandchild, 5000ms));
}

TEST(RunCli, AGrandchildHoldingTheOutputDoesNotHoldTheRunUp) {
  BridgeFolders f;
  // The child ends at once; what it left behind keeps the output pipe open.
  f.InstallScript("sleep 1000 &\necho $! > \"$0.grandchild\"\necho 'pelora: done'\nexit 0\n");
  bool ok = false;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunCliFor(f.CliW(), QuoteArgument(f.CliW()), {}, ok, 60s), L"");
  EXPECT_TRUE(ok);
  // A runner that read until the pipe closed would sit there for its whole limit of 60 seconds,
  // because the sleep inherited the output. Staying under 30 shows that the child's own end
  // finishes the run.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // What the child left behind is ended along with the run, although the run succeeded.
  EXPECT_TRUE(testing::GoneWithin(std::stoi(Slurp(f.Cli().string() + ".grandchild")), 5000ms));
}

TEST(RunCli, StandardInputIsWrittenWholeThenClosed) {
  BridgeFolders f;
  // cat returns only at the end of its input, so the run can succeed only if the runner closes the
  // pipe after writing.
  f.InstallScript("cat > \"$0.stdin\"\n");
  // Holds what JSON must escape (a quote, a backslash, control characters) and a letter that takes
  // two bytes in UTF-8, so the parse below proves both the escaping and the encoding.
  const std::wstring token = L"a\"b\\c\u0001\n\tz\u00e9";
  bool ok = false;
  RunCli(f.CliW(), QuoteArgument(f.CliW()) + L" auth import", AuthImportInput(token), ok);
  ASSERT_TRUE(ok);
  const std::string sent = Slurp(f.Cli().string() + ".stdin");
  EXPECT_EQ(sent, AuthImportInput(token));
  auto j = nlohmann::json::parse(sent);
  EXPECT_EQ(j.size(), 1u);
  EXPECT_EQ(platform::to_wide(j["refresh_token"].get<std::string>()), token);
  EXPECT_EQ(AuthImportInput(L"tok-1"), "{\"refresh_token\":\"tok-1\"}");
}

struct LineCase {
  const char* name;
  std::string output;
  std::wstring line;
};

class LastErrorLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LastErrorLineTable, IsTheLastNonBlankLineWithoutThePrefix) {
  EXPECT_EQ(LastErrorLine(GetParam().output), GetParam().line);
}

// Trailing blanks go before the prefix is looked for: "pelora: " shrinks to "pelora:", which no
// longer has the space that belongs to the prefix, and so stays whole. A carriage return alone
// also ends a line, which makes "two" the last line of "one\rtwo". Leading spaces are kept.
INSTANTIATE_TEST_SUITE_P(Cases, LastErrorLineTable,
                         ::testing::Values(LineCase{"empty", "", L""}, LineCase{"blanks", " \r\n\t\n", L""},
                                           LineCase{"prefixed", "a\npelora: b\r\n\r\n", L"b"},
                                           LineCase{"exactly_prefix_and_space", "pelora: ", L"pelora:"},
                                           LineCase{"seven_chars", "pelora:", L"pelora:"},
                                           LineCase{"leading_spaces_stay", "x\n  indented  \n", L"  indented"},
                                           LineCase{"carriage_return_only", "one\rtwo", L"two"},
                                           LineCase{"utf8", "pelora: caf\xc3\xa9\n", L"caf\u00e9"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostsCase {
  const char* name;
  std::string text;
  std::vector<std::wstring> hosts;
};

class ConfiguredHostsTable : public ::testing::TestWithParam<HostsCase> {};

TEST_P(ConfiguredHostsTable, ReadsTheHostEntriesOfTheFile) {
  BridgeFolders f;
  f.WriteSshConfig(GetParam().text);
  EXPECT_EQ(ConfiguredHosts(), GetParam().hosts);
}

// Names are compared with their case, so a and A are two hosts, while the keyword matches in any
// case. Entries with *, ? or ! are patterns and not machines to connect to, so they are left out.
// The file may be read while it is being written: a last line without a line break still counts,
// so "Host be" gives be, but "Ho" gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfiguredHostsTable,
    ::testing::Values(
        HostsCase{"keyword_any_case", "host a\nHOST b\nHoSt c\n", {L"a", L"b", L"c"}},
        HostsCase{"indented", "  Host a\n\t\tHost b\n", {L"a", L"b"}},
        HostsCase{"second_pattern_ignored", "Host a b\n", {L"a"}},
        HostsCase{"duplicates_once", "Host a\nHost a\nHost A\n", {L"a", L"A"}},
        HostsCase{"patterns_and_negation", "Host *\nHost a?\nHost !b\nHost *.x\nHost ok\n", {L"ok"}},
        HostsCase{"comments_keyword_alone_and_longer_keywords",
                  "# Host x\n  #Host y\nHost\nHost   \nHostname z\nHosts w\n  HostName a\n",
                  {}},
        HostsCase{"crlf_like_lf", "Host a\r\n  HostName 1.2.3.4\r\nHost b\r\n", {L"a", L"b"}},
        HostsCase{"generated_blocks",
                  "# Generated by pelora\nHost bench bench.ssh.test\n  HostName bench.ssh.test\n  User ada\n\nHost "
                  "gpu-box\n  ProxyCommand pelora ssh proxy ws 22\n",
                  {L"bench", L"gpu-box"}},
        HostsCase{"half_written", "Host alpha\n  HostName a\nHost be", {L"alpha", L"be"}},
        HostsCase{"half_written_keyword", "Host alpha\nHo", {L"alpha"}}, HostsCase{"empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfiguredHosts, NoProfileFolderOrNoFileIsAnEmptyList) {
  BridgeFolders f;
  EXPECT_TRUE(ConfiguredHosts().empty());  // no .pelora folder
  std::filesystem::create_directories(f.SshConfig().parent_path());
  EXPECT_TRUE(ConfiguredHosts().empty());  // no ssh_config
  f.WriteSshConfig("Host a\n");
  // The file from the line above still exists, so the empty list can come only from the missing
  // profile variable.
  testing::EnvVar unset("USERPROFILE", std::nullopt);
  EXPECT_TRUE(ConfiguredHosts().empty());
}

TEST(CliPath, OnlyARegularFileBesideTheProgramCounts) {
  BridgeFolders f;
  EXPECT_EQ(ProgramDirectory(), f.Bin().wstring());
  EXPECT_EQ(CliPath(), L"");  // missing
  std::filesystem::create_directory(f.Cli());
  EXPECT_EQ(CliPath(), L"");  // a folder of that name
  std::filesystem::remove(f.Cli());
  f.InstallScript("exit 0\n");
  EXPECT_EQ(CliPath(), f.CliW());
  std::filesystem::remove(f.Cli());
  // The target is never created: the link's name exists in the folder, but no regular file stands
  // behind it.
  std::filesystem::create_symlink(f.Root() / "elsewhere", f.Cli());
  EXPECT_EQ(CliPath(), L"");  // a dangling link
}

TEST(ProgramDirectory, KeepsARootAndTakesLongPaths) {
  BridgeFolders f;
  platform::SetModuleFileNameForTesting(L"/PeloraWindows");
  // Cutting at the last slash would leave an empty text here; the root keeps its slash.
  EXPECT_EQ(ProgramDirectory(), L"/");
  // The folder is 1+300+1+300 = 602 characters long, well past the 260 of MAX_PATH, so a buffer of
  // that fixed size would cut it short.
  const std::wstring deep = L"/" + std::wstring(300, L'd') + L"/" + std::wstring(300, L'e');
  platform::SetModuleFileNameForTesting(deep + L"//PeloraWindows");
  EXPECT_EQ(ProgramDirectory(), deep);
  platform::SetModuleFileNameForTesting(L"");
  EXPECT_EQ(ProgramDirectory(), L"");
}

TEST(PathCommand, DoublesEveryKindOfSingleQuoteAndExpandsTheInstallFolder) {
  // PowerShell takes the four typographic single quotes for the plain one, so any of them left
  // single would end the quoted text early. Each is doubled with itself: o'brien becomes o''brien.
  EXPECT_EQ(PathCommandFor(L"/home/o'brien/\u2018x\u2019\u201A\u201B"),
            L"[Environment]::SetEnvironmentVariable('Path', [Environment]::GetEnvironmentVariable('Path','User') + "
            L"';/home/o''brien/\u2018\u2018x\u2019\u2019\u201A\u201A\u201B\u201B', 'User')");
  BridgeFolders f;
  // An empty folder falls back to the install folder under LOCALAPPDATA. It has to be expanded
  // beforehand, as PowerShell does not replace %LocalAppData% in a string.
  const std::wstring fallback = PathCommandFor(L"");
  EXPECT_NE(fallback.find((f.Root() / "data" / "net.pelora" / "current").wstring()), std::wstring::npos) << fallback;
  EXPECT_EQ(fallback.find(L"%LocalAppData%"), std::wstring::npos);
  EXPECT_NE(PathCommand().find(f.Bin().wstring()), std::wstring::npos);
}

}  // namespace
}  // namespace pelora::ssh
