#include "PeloraWindows/ssh/cli_runner.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "PeloraWindows/app/request_headers.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/strings.h"
#include "platform/url_scheme.h"

namespace pelora::ssh {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring ProgramDirectory() {
  std::wstring buf(260, L'\0');
  uint32_t n = 0;
  for (;;) {
    n = platform::GetModuleFileNameW(buf.data(), static_cast<uint32_t>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size() - 1) break;
    buf.resize(buf.size() * 2);
  }
  buf.resize(n);
  size_t end = buf.size();
  while (end > 0 && !IsSeparator(buf[end - 1])) --end;  // the file name
  const size_t name_start = end;
  while (end > 0 && IsSeparator(buf[end - 1])) --end;  // the separators before it
  if (name_start == 0) return {};                      // a bare name: no folder known
  // A root keeps its separator ("/", "C:\").
  if (end == 0 || (end == 2 && buf[1] == L':')) ++end;
  return buf.substr(0, end);
}

std::wstring CliFileName() {
#ifdef _WIN32
  return L"pelora.exe";
#else
  return L"pelora";
#endif
}

std::wstring CliPath() {
  const std::wstring dir = ProgramDirectory();
  if (dir.empty()) return {};
  const std::filesystem::path path = std::filesystem::path(dir) / CliFileName();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return {};
  return path.wstring();
}

std::wstring QuoteArgument(std::wstring_view argument) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes + 1, L'\\');
      backslashes = 0;
    } else {
      backslashes = 0;
    }
    out.push_back(c);
  }
  out.append(backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring RunCli(const std::wstring& program, const std::wstring& commandLine, std::string_view input, bool& ok) {
  return RunCliFor(program, commandLine, input, ok, kRunLimit);
}

std::wstring RunCliFor(const std::wstring& program, const std::wstring& commandLine, std::string_view input, bool& ok,
                       std::chrono::milliseconds limit) {
  ok = false;
  platform::ProcessStartInfo si;
  si.program = program;
  si.command_line = commandLine;
  si.environment_block = analytics::ChildEnvironment();
  si.combine_output = true;
  // The group stands in for a job with kill-on-close: whatever the child
  // leaves behind ends with it, and at the deadline the whole group goes.
  si.kill_on_close = true;
  // The output is drained while the child runs (so a chatty child never
  // waits on a full pipe); only its end matters, for the error line.
  si.output_tail_limit = kRunOutputTail;
  platform::ProcessResult r;
  try {
    r = platform::ChildProcess::Run(si, input, limit);
  } catch (const std::exception&) {
    return L"could not start the setup tool";
  }
  if (r.timed_out) return L"the setup tool did not finish in time";
  if (r.exit_code == 0) {
    ok = true;
    return {};
  }
  std::wstring line = LastErrorLine(r.standard_output);
  return line.empty() ? L"the setup tool reported a failure" : line;
}

std::vector<std::wstring> ConfiguredHosts() {
  const char* profile = std::getenv("USERPROFILE");
  if (!profile || !*profile) return {};
  std::ifstream in(std::filesystem::path(profile) / ".pelora" / "ssh_config", std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return HostsOfConfig(Widen(bytes));
}

std::wstring PathCommandFor(const std::wstring& folder) {
  std::wstring dir = folder;
  if (dir.empty()) dir = (platform::LocalAppDataFolder() / "net.pelora" / "current").wstring();
  std::wstring quoted;
  for (wchar_t c : dir) {
    // PowerShell ends a single-quoted string at any of these five quotes;
    // each is doubled to stand for itself.
    if (c == L'\'' || c == L'\u2018' || c == L'\u2019' || c == L'\u201A' || c == L'\u201B') quoted.push_back(c);
    quoted.push_back(c);
  }
  return L"[Environment]::SetEnvironmentVariable('Path', [Environment]::GetEnvironmentVariable('Path','User') + ';" +
         quoted + L"', 'User')";
}

std::wstring PathCommand() { return PathCommandFor(ProgramDirectory()); }

}  // namespace pelora::ssh
