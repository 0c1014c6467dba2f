// Finding and running the command-line program `pelora`, which ships beside
// the desktop program: the desktop program makes no SSH keys, configuration
// or tunnels of its own but starts `pelora` as a hidden child and reads what
// it prints. Free functions without state; a missing program file is a
// normal state ("no command-line tool"), found through an empty CliPath.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "PeloraWindows/ssh/readers.h"

namespace pelora::ssh {

// Time limit of one run, and how much of its output is kept for the error
// line (the rest is read and dropped as it comes).
inline constexpr std::chrono::milliseconds kRunLimit{120000};
inline constexpr size_t kRunOutputTail = 64 * 1024;

// The folder of the running desktop program; empty when it cannot be found.
std::wstring ProgramDirectory();
// The command-line program's file name ("pelora.exe" on Windows).
std::wstring CliFileName();
// The full path of the command-line program beside the desktop program when
// it is a regular file (links followed), else empty.
std::wstring CliPath();
// One argument as one quoted command-line token (the C runtime's convention:
// n backslashes before a quote become 2n+1, at the end 2n). Every argument is
// quoted, the empty one and one without spaces included.
std::wstring QuoteArgument(std::wstring_view argument);
// Runs the program with the whole command line (its first token is only the
// name the child sees), writes `input` to its standard input and closes it,
// and reads its combined output while it runs, for at most kRunLimit. Empty
// on success (`ok` true); else a message for the user. Never raises; blocks,
// so never call it on the UI thread. The child leads a process group of its
// own, which ends with it (and whole at the deadline), so nothing it started
// outlives the run or holds its output open.
std::wstring RunCli(const std::wstring& program, const std::wstring& commandLine, std::string_view input, bool& ok);
// The same with another time limit (tests).
std::wstring RunCliFor(const std::wstring& program, const std::wstring& commandLine, std::string_view input, bool& ok,
                       std::chrono::milliseconds limit);
// The host names of the command-line program's ssh_config (.pelora in the
// profile folder, USERPROFILE), in file order, without duplicates or patterns.
std::vector<std::wstring> ConfiguredHosts();
// A PowerShell command that puts the program folder on the user's Path, for
// the user to copy; the desktop program never runs it.
std::wstring PathCommand();
// The same for a given folder (an empty one: the default install folder,
// expanded from LOCALAPPDATA when that is set).
std::wstring PathCommandFor(const std::wstring& folder);

}  // namespace pelora::ssh
