// Handing the desktop sign-in to the command-line program and having it set
// up SSH access for this computer; signing it out again.
//
// Every run of `pelora` that changes its state (import, set-up, logout) takes
// one process-wide turn, so two set-ups never write ssh_config at once and a
// sign-out waits for a set-up under way. A set-up reads the refresh token only
// once it has its turn and stops before `ssh setup` when a sign-out came in
// meanwhile, so it never signs the command-line program in again after a
// sign-out. A logout that fails is noted in the per-user folder and run again
// before the next run (or at the next start).
#pragma once

#include <functional>
#include <string>

namespace pelora::ssh {

struct SetupResult {
  bool ok = false;       // both command lines ended with exit code 0
  bool no_tool = false;  // no command-line program beside the desktop program; nothing was run
  std::wstring message;  // for the user when neither flag is set
};

// The standard input of `auth import`: {"refresh_token":"..."} in UTF-8, the
// token as a JSON string, no line break after it.
std::string AuthImportInput(const std::wstring& refreshToken);

// Blocking; call them off the UI thread.
SetupResult SetUpSsh(const std::wstring& refreshToken, const std::wstring& label);
// The same, reading the refresh token when the run has its turn.
SetupResult SetUpSshWith(const std::function<std::wstring()>& refreshToken, const std::wstring& label);
// The stored sign-in's refresh token, empty when none is stored.
std::wstring StoredRefreshToken();
void LogOutCli();
// A logout that failed (or did not get its turn) waits to be run again.
bool LogoutPendingNow();
// Runs the logout that a failed one left pending, if any.
void RetryPendingLogout();
// True while a run holds the turn; WaitForCliIdle blocks until none does.
bool CliBusy();
void WaitForCliIdle();

}  // namespace pelora::ssh
