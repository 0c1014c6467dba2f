// The program's entry and start-up: the update framework's hook, the URL
// scheme, the single-instance check (a second start hands its activation to
// the running program and ends), the delayed update check, the UI loop with
// the App, and the quit-time analytics flush and exit hook.
//
// Headless runs: PELORA_HEADLESS_QUIT=start ends the UI loop right after the
// launch; PELORA_HEADLESS_QUIT=activation:N ends it after N handed-over
// activations. Each handed-over activation is written to standard output as
// "activation: <link>" in both modes.
#pragma once

#include <string>
#include <vector>

namespace pelora::shell {

inline constexpr const wchar_t* kSingleInstanceKey = L"PeloraWindowsMain";

// Writes the per-user registration of the program's URL scheme; silent on
// every failure.
void RegisterUrlScheme();
// True when this process is a secondary instance whose activation has been
// handed to the main instance; false when it is the main instance.
bool SingleInstance();

}  // namespace pelora::shell

namespace pelora::entry {

struct HeadlessQuit {
  bool after_start = false;
  int after_activations = 0;  // 0: not by count
};
HeadlessQuit HeadlessQuitFromEnvironment();

// The entry: arguments are the command line after the program name.
// Returns 0 on every path that returns, but 1 when the per-user data folder
// is one another user could change (the reason is written to standard error).
int Run(std::vector<std::wstring> arguments);
// At process exit: toasts unregistered, then crash reporting closed.
void ExitHook();

}  // namespace pelora::entry
