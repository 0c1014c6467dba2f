/*
 * Runs the command-line program to hand over the user's session, set up SSH and log out again. One
 * mutex lets a single such job run at a time. A count of sign-outs tells a running setup that the
 * user has left meanwhile, and a marker file keeps an unfinished logout pending across restarts
 * until a later call completes it.
 */
#include "PeloraWindows/ssh/setup.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/ssh/cli_runner.h"
#include "platform/device.h"
#include "platform/folders.h"
#include "platform/strings.h"

namespace pelora::ssh {

namespace {

std::mutex g_turn;
std::atomic<int> g_holders{0};
// Moves on at every sign-out, before the logout waits for its turn.
std::atomic<uint64_t> g_signouts{0};

// The count rises after the lock is taken and falls before the lock member is released, so threads
// still waiting are not counted.
struct Turn {
  Turn() : lock(g_turn) { ++g_holders; }
  ~Turn() { --g_holders; }
  std::unique_lock<std::mutex> lock;
};

std::filesystem::path PendingLogoutMarker() { return platform::PerUserDataFolder() / "cli-logout-pending"; }

// An error while looking counts as no pending logout.
bool LogoutPending() {
  std::error_code ec;
  return std::filesystem::exists(PendingLogoutMarker(), ec);
}

void MarkLogoutPending() { std::ofstream(PendingLogoutMarker()) << "1\n"; }

// Under the turn.
void RunLogout(const std::wstring& path) {
  // The marker goes only after a successful logout; after a failure it stays, and the next setup
  // or RetryPendingLogout tries again.
  bool ok = false;
  RunCli(path, QuoteArgument(path) + L" logout", {}, ok);
  if (ok) {
    std::error_code ec;
    std::filesystem::remove(PendingLogoutMarker(), ec);
  }
}

void AppendJsonString(std::string& out, const std::string& s) {
  out.push_back('"');
  // Read as unsigned, UTF-8 bytes from 0x80 up pass through unchanged instead of comparing as
  // negative control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// This text goes to the child's standard input, which keeps the token out of its command line.
std::string AuthImportInput(const std::wstring& refreshToken) {
  std::string out = "{\"refresh_token\":";
  AppendJsonString(out, platform::to_utf8(refreshToken));
  out.push_back('}');
  return out;
}

SetupResult SetUpSsh(const std::wstring& refreshToken, const std::wstring& label) {
  return SetUpSshWith([&] { return refreshToken; }, label);
}

// The callback runs while the turn is held, so it must not call anything here that takes the turn:
// the mutex is not recursive.
SetupResult SetUpSshWith(const std::function<std::wstring()>& refreshToken, const std::wstring& label) {
  SetupResult r;
  const std::wstring path = CliPath();
  if (path.empty()) {
    r.no_tool = true;
    return r;
  }
  Turn turn;
  // An older logout must run before the import, or it would end the new session.
  if (LogoutPending()) RunLogout(path);
  // Counted before the token is read, so a sign-out between the two is noticed too.
  const uint64_t signouts = g_signouts.load();
  const std::wstring token = refreshToken ? refreshToken() : std::wstring();
  if (token.empty()) {
    r.message = L"Sign in first.";
    return r;
  }
  bool ok = false;
  std::wstring message = RunCli(path, QuoteArgument(path) + L" auth import", AuthImportInput(token), ok);
  if (!ok) {
    r.message = message;
    return r;
  }
  if (g_signouts.load() != signouts) {
    // Signed out while the session was handed over: the logout waiting for
    // its turn undoes the import; nothing more is set up.
    r.message = L"Sign in first.";
    return r;
  }
  std::wstring chosen = label;
  if (chosen.empty()) chosen = platform::ComputerName();
  if (chosen.empty()) chosen = L"Windows PC";
  message = RunCli(path, QuoteArgument(path) + L" ssh setup --label " + QuoteArgument(chosen), {}, ok);
  if (ok)
    r.ok = true;
  else
    r.message = message;
  return r;
}

std::wstring StoredRefreshToken() {
  try {
    // No stored tokens also give empty text, which SetUpSshWith answers with "Sign in first."
    auto stored = auth::LoadTokens();
    return stored ? stored->refresh : std::wstring();
  } catch (const std::exception&) {
    return {};  // an unreadable store: no refresh token to hand on
  }
}

void LogOutCli() {
  const std::wstring path = CliPath();
  if (path.empty()) return;
  // Raised before waiting, so a setup holding the turn sees the change once its import returns.
  ++g_signouts;
  // Noted before waiting for the turn: a program that ends meanwhile (or a
  // logout that fails) leaves it for the next run.
  MarkLogoutPending();
  Turn turn;
  RunLogout(path);
}

void RetryPendingLogout() {
  if (!LogoutPending()) return;
  const std::wstring path = CliPath();
  if (path.empty()) return;
  Turn turn;
  // Asked again under the turn, since the job waited for may have completed the logout.
  if (LogoutPending()) RunLogout(path);
}

bool LogoutPendingNow() { return LogoutPending(); }

bool CliBusy() { return g_holders.load() > 0; }

// The lock is released at once, so another job may start as soon as this returns.
void WaitForCliIdle() { std::lock_guard lk(g_turn); }

}  // namespace pelora::ssh
